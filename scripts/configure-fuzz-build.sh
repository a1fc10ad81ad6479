#!/usr/bin/env bash
# Configures the fuzzing build: scripts/configure-fuzz-build.sh DIR [cmake args...]
# clang with libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer; only
# the library, the program and the harnesses of tests/fuzz are built there.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"
shift
cmake -S "$ROOT" -B "$dir" \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUDIAG_FUZZ=ON -DZUDIAG_BUILD_TESTS=OFF \
    "$@"
