#!/usr/bin/env bash
# Makes sure DIR holds a loopback test build and builds TARGETS in it:
#   bench/loopback_build.sh NAME DIR PORT TARGET...
# Configures a Release loopback test build for PORT when DIR has none
# (scripts/configure-test-build.sh), builds the targets, and refuses (status 1,
# NAME in the message) a build whose hosts are not loopback addresses: its
# lookups would leave the machine.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="$1"
dir="$2"
port="$3"
shift 3
if [[ ! -f "$dir/CMakeCache.txt" ]]; then
    "$ROOT/scripts/configure-test-build.sh" "$dir" "$port" -DCMAKE_BUILD_TYPE=Release \
        -DZUDIAG_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j2 --target "$@" >/dev/null
config="$dir/generated/zudiag_build_config.h"
if grep -E '^#define ZUDIAG_(SENTRY|PATCH|IPV4_ECHO|IPV6_ECHO)_HOST ' "$config" |
    grep -vqE '"(localhost|127\.0\.0\.1|\[::1\]):[0-9]+"$'; then
    echo "$name: $dir is not a loopback test build" >&2
    exit 1
fi
