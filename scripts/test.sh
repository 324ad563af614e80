#!/bin/sh
# Builds everything and runs every test: the C++ tests, the Python tests
# against the freshly built module, the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and every fuzz target for a bounded time. Warnings in our
# own code fail the main build.
# Each stage's line gives the time since the start.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
start=$(date +%s)

# stage NAME: announces a stage, with the minutes and seconds since the start.
stage() {
    t=$(($(date +%s) - start))
    printf '== %s [%d:%02d]\n' "$1" $((t / 60)) $((t % 60))
}

"$root/scripts/deps.sh"

stage "build"
QV_WERROR=ON "$root/scripts/build.sh" "$root/build"
stage "C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
stage "Python tests"
PYTHONPATH="$root/build/python" /usr/bin/python3 -m pytest -q --durations=10 "$root/tests/python"

stage "build (address, undefined)"
"$root/scripts/build.sh" "$root/build-asan" address,undefined
stage "C++ tests (address, undefined)"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
# The module's thread races under the same sanitizers (local connections, and
# closes racing calls on remote pools and hosted members): the interpreter
# itself is not instrumented, so the runtime is preloaded.
stage "Python thread tests (address, undefined)"
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 \
    PYTHONPATH="$root/build-asan/python" /usr/bin/python3 -m pytest -q "$root/tests/python/test_threads.py" \
    "$root/tests/python/test_cluster_threads.py"
# ThreadSanitizer over the code whose threads share state: dial watchdogs,
# in-flight connection registries, the standard-error lock, failpoints, the
# node's runtime, peer links and connection threads, the remote pool, and
# whole clusters with their pumps and tickers.
tsan_tests="transport/transport_tests platform/platform_tests
node/node_link_tests node/node_runtime_tests node/node_replication_tests node/node_transfer_tests remote/remote_tests
remote/remote_cluster_tests node/ticker_tests node/image_worker_tests node/reclamation_worker_tests
node/cluster_tests node/cluster_crash_tests node/payload_send_tests journal/payload_race_tests
node/transfer_cluster_tests"
# The hosted member and the gateway relay.
tsan_tests="$tsan_tests hosted/hosted_tests node/node_gateway_tests"
# The client server on nodes.
tsan_tests="$tsan_tests client/client_server_tests node/cluster_write_path_tests"
# Voter replacement and enrollment served by a node.
tsan_tests="$tsan_tests node/replacement_tests"
# SQL functions drawing random bytes from each thread's own store.
tsan_tests="$tsan_tests sql/sql_tests"
stage "build (thread)"
# shellcheck disable=SC2046
"$root/scripts/build.sh" "$root/build-tsan" thread $(for t in $tsan_tests; do basename "$t"; done)
stage "threaded tests (thread)"
for t in $tsan_tests; do
    QV_SOURCE_DIR="$root" QV_BUILD_DIR="$root/build-tsan" TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" \
        "$root/build-tsan/tests/$t"
done
stage "fuzzing (${QV_FUZZ_SECONDS:-10} s per target)"
"$root/scripts/fuzz.sh"
stage "all tests passed"
