#!/bin/sh
# Builds the benchmarks in release mode and runs them; each prints its
# comparison on the same disk (with raw SQLite, or the cluster with the
# standalone write path). Every round runs in a fresh directory inside one
# run directory, removed only once every benchmark has finished: deleting between rounds would make the later creates pay for it.
# Usage: scripts/bench.sh [directory on the disk to measure] [writes]
# QV_TRANSFER_MIB sets the size of the transferred image (default 1024), QV_SEGMENTS_DROPPED the
# journal segments every member drops under sustained writes (default 3).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
"$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
ninja -C "$build" -j "${QV_BENCH_JOBS:-4}" bench_write_path bench_local_api bench_cluster_write bench_transfer \
    bench_client_protocol bench_remote bench_reads bench_failover bench_large_writes bench_process_writers \
    bench_sustained_writes bench_long_read >/dev/null
run=$(mktemp -d "${1:-$build}/qv-bench-XXXXXX")
trap 'rm -rf "$run"' EXIT
"$build/bench/bench_write_path" "$run" "${2:-1000}"
"$build/bench/bench_local_api" "$run"
"$build/bench/bench_cluster_write" "$run" "${2:-1000}"
"$build/bench/bench_client_protocol" "$run"
"$build/bench/bench_remote" "$run"
"$build/bench/bench_reads" "$run"
"$build/bench/bench_long_read" "$run"
"$build/bench/bench_failover"
"$build/bench/bench_large_writes" "$run" "${2:-1000}"
"$build/bench/bench_process_writers" "$run" "${2:-1000}"
"$build/bench/bench_sustained_writes" "$run" "${QV_SEGMENTS_DROPPED:-3}"
"$build/bench/bench_process_writers" --load 60 "$run"
"$build/bench/bench_transfer" "$run" "${QV_TRANSFER_MIB:-1024}"
