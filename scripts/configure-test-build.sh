#!/usr/bin/env bash
# Configures a test build whose build settings point at the local HTTPS test
# services on loopback: scripts/configure-test-build.sh DIR PORT [cmake args...]
# The compiled-in network-test document of a test build names only loopback
# addresses and "localhost", so no test run resolves a name off the machine.
# Its traceroute samples for 2 s instead of 20, so that every process test
# that runs the traceroute stays short (a later -D argument wins).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
port="$2"
shift 2
cmake -S "$ROOT" -B "$dir" \
    -DZUDIAG_SENTRY_HOST="localhost:$port" \
    -DZUDIAG_PATCH_HOST="localhost:$port" \
    -DZUDIAG_IPV4_ECHO_HOST="127.0.0.1:$port" \
    -DZUDIAG_IPV6_ECHO_HOST="[::1]:$port" \
    -DZUDIAG_NETWORKTEST_JSON="$ROOT/tests/data/NetworkTest.loopback.json" \
    -DZUDIAG_QUALITY_WINDOW_SECONDS=2 \
    "$@"
