#!/usr/bin/env bash
# Sets up the machine, checks the format, builds and runs every test: first a
# plain test build (whose sources clang-tidy checks too), then the same tests
# again with AddressSanitizer and UndefinedBehaviorSanitizer, then the Debian
# packages (tests/package/test_packages.py), then every fuzz
# harness for a short while.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PORT="${ZUDIAG_TEST_PORT:-47443}"
JOBS="$(nproc)"

"$ROOT/scripts/install-deps.sh" --test

status=0

echo "=== format (the repository's .clang-format)"
"$ROOT/scripts/check-format.sh" || status=1

echo "=== test build (loopback build settings, port $PORT)"
"$ROOT/scripts/configure-test-build.sh" "$ROOT/build-test" "$PORT" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZUDIAG_WERROR=ON
cmake --build "$ROOT/build-test" -j"$JOBS"

echo "=== clang-tidy (the repository's .clang-tidy, on src/ as the test build compiles it)"
"$ROOT/scripts/check-tidy.sh" "$ROOT/build-test" || status=1

(cd "$ROOT/build-test" && ctest --output-on-failure --timeout 900) || status=1

echo "=== sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$ROOT/scripts/configure-test-build.sh" "$ROOT/build-asan" "$PORT" -DCMAKE_BUILD_TYPE=Debug \
    -DZUDIAG_SANITIZE=ON
cmake --build "$ROOT/build-asan" -j"$JOBS"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
(cd "$ROOT/build-asan" && ctest --output-on-failure --timeout 900 -L 'unit|process') || status=1

echo "=== Debian packages (built in a copy of the tree, lintian, installed with apt, run, purged)"
/usr/bin/python3 "$ROOT/tests/package/test_packages.py" || status=1

echo "=== fuzz harnesses (clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer, 15 s each)"
"$ROOT/scripts/configure-fuzz-build.sh" "$ROOT/build-fuzz"
cmake --build "$ROOT/build-fuzz" -j"$JOBS" --target fuzz
# A crash or a broken property fails the run; the reproducer's path is printed.
"$ROOT/tests/fuzz/run_harnesses.sh" "$ROOT/build-fuzz" 15 "$ROOT/build-fuzz/fuzz-results" || status=1

if [[ $status -ne 0 ]]; then
    echo "scripts/test.sh: some tests failed" >&2
fi
exit $status
