#!/bin/sh
# Builds everything and runs every test: the C++ tests, the Python tests
# against the freshly built module, the C++ tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and every fuzz target for a bounded time. Warnings in our
# own code fail the main build.
#
# After the main build, the sanitizer and fuzzing builds run one after the
# other beside the test stages (scripts/builds_beside.sh), in the idle
# scheduling class: the tests mostly wait on their clusters' ticks and
# sockets, and a thread of the idle class runs only on a core no test
# thread wants, so the builds use the time the tests leave without delaying
# them. Each stage's line gives the time since the start.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
start=$(date +%s)

# stage NAME: announces a stage, with the minutes and seconds since the start.
stage() {
    t=$(($(date +%s) - start))
    printf '== %s [%d:%02d]\n' "$1" $((t / 60)) $((t % 60))
}

# after_build TREE: waits for that tree's build beside the tests, and stops
# with its log when it failed.
after_build() {
    while [ ! -f "$1/beside.rc" ]; do
        sleep 2
    done
    if [ "$(cat "$1/beside.rc")" != 0 ]; then
        tail -n 100 "$1/beside.log" >&2
        echo "test: the build of $1 failed; its log is $1/beside.log" >&2
        exit 1
    fi
    echo "   (built beside the tests in $(tail -n 1 "$1/beside.log" | cut -d' ' -f2) s)"
}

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

# With clang for the fuzzing build, installed before any build starts.
"$root/scripts/deps.sh" fuzz

stage "build"
QV_WERROR=ON "$root/scripts/build.sh" "$root/build"

# The builds beside the tests, in a session of their own so that a failed
# stage ends them too. Without the idle class (where a container refuses
# it), they run at the lowest niceness.
idle="chrt --idle 0"
$idle true 2>/dev/null || idle="nice -n 19"
for tree in build-asan build-tsan build-fuzz; do
    rm -f "$root/$tree/beside.rc"
done
# shellcheck disable=SC2046,SC2086
setsid $idle "$root/scripts/builds_beside.sh" $(for t in $tsan_tests; do basename "$t"; done) &
beside=$!
trap 'kill -- "-$beside" 2>/dev/null || true' EXIT
trap 'exit 1' INT TERM

stage "C++ tests"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
stage "Python tests"
PYTHONPATH="$root/build/python" /usr/bin/python3 -m pytest -q --durations=10 "$root/tests/python"

stage "build (address, undefined)"
after_build "$root/build-asan"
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
stage "build (thread)"
after_build "$root/build-tsan"
stage "threaded tests (thread)"
for t in $tsan_tests; do
    QV_SOURCE_DIR="$root" QV_BUILD_DIR="$root/build-tsan" TSAN_OPTIONS="halt_on_error=1 suppressions=$root/scripts/tsan.supp" \
        "$root/build-tsan/tests/$t"
done
stage "build (fuzzing)"
after_build "$root/build-fuzz"
stage "fuzzing (${QV_FUZZ_SECONDS:-10} s per target)"
"$root/scripts/fuzz.sh"
stage "all tests passed"
