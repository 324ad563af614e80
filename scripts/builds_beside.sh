#!/bin/sh
# scripts/builds_beside.sh [TSAN_TARGET...]
# The sanitizer and fuzzing builds of scripts/test.sh, one after the other:
# AddressSanitizer with UndefinedBehaviorSanitizer (build-asan/), the named
# ThreadSanitizer targets (build-tsan/), and the fuzz targets (build-fuzz/).
# test.sh runs this in the idle scheduling class beside its test stages,
# which mostly wait on their clusters' ticks and sockets, so the builds take
# only the CPU the tests leave. Each build's output goes to beside.log in its
# tree, ending with the seconds it took, and its exit code to beside.rc once
# it has ended; test.sh waits for that file before the stage that needs it.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)

# build TREE COMMAND...: one build, logged and its exit code kept.
build() {
    tree=$1
    shift
    mkdir -p "$tree"
    start=$(date +%s)
    "$@" >"$tree/beside.log" 2>&1
    rc=$?
    echo "took $(($(date +%s) - start)) s" >>"$tree/beside.log"
    echo "$rc" >"$tree/beside.rc"
    return "$rc"
}

build "$root/build-asan" "$root/scripts/build.sh" "$root/build-asan" address,undefined &&
    build "$root/build-tsan" "$root/scripts/build.sh" "$root/build-tsan" thread "$@" &&
    build "$root/build-fuzz" "$root/scripts/fuzz.sh" build
