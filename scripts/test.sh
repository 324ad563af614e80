#!/bin/sh
# Builds everything and runs every test: the C++ tests, the Python tests
# against the freshly built module, and the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/deps.sh"

echo "== build"
"$root/scripts/build.sh" "$root/build"
echo "== C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
echo "== Python tests"
PYTHONPATH="$root/build/python" /usr/bin/python3 -m pytest -q "$root/tests/python"

echo "== build (address, undefined)"
"$root/scripts/build.sh" "$root/build-asan" address,undefined
echo "== C++ tests (address, undefined)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
echo "== all tests passed"
