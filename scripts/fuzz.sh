#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz with clang-16 (AddressSanitizer
# and UndefinedBehaviorSanitizer on) and runs each for a bounded time, from a
# seed corpus that the target writes with the project's own encoders, or
# from its corpus in tests/fuzz/corpus/<name>. The corpus grows in
# build-fuzz/corpus/ across runs.
#   QV_FUZZ_SECONDS  seconds per target (default 10; longer runs for soaks)
#   QV_FUZZ_TARGETS  names of the targets to run (default: every target)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${QV_FUZZ_SECONDS:-10}

"$root/scripts/deps.sh" fuzz >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DQV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$build" --target qv_fuzz_targets -- -j "${QV_FUZZ_JOBS:-$(nproc)}"

targets=${QV_FUZZ_TARGETS:-$(cd "$build/tests/fuzz" && ls fuzz_* | sed 's/^fuzz_//')}
for name in $targets; do
    bin="$build/tests/fuzz/fuzz_$name"
    corpus="$build/corpus/$name"
    log="$build/fuzz-$name.log"
    mkdir -p "$corpus"
    # A target with a corpus in the tree starts from it; the others write
    # their seeds with the project's own encoders.
    if [ -d "$root/tests/fuzz/corpus/$name" ]; then
        cp "$root/tests/fuzz/corpus/$name"/* "$corpus"/
    else
        QV_FUZZ_WRITE_SEEDS="$corpus" "$bin"
    fi
    echo "== fuzz $name (${seconds} s)"
    if ! "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        echo "fuzz: $name failed; the input is in $build (crash-*, leak-*, timeout-*), the log in $log" >&2
        exit 1
    fi
    grep -E '^Done [0-9]+ runs' "$log" || true
done
echo "== fuzzing passed"
