#!/bin/sh
# scripts/build.sh [BUILD_DIR] [SANITIZERS] [TARGET...]
# Configures and builds into BUILD_DIR (default build/), with the given
# sanitizers ("address,undefined" or "thread") when named, and only the named
# targets when any are given. QV_WERROR=ON turns warnings in our own code
# into errors (CI does); QV_JOBS caps the parallel jobs.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
san=${2:-}
[ $# -ge 2 ] && shift 2 || set --
"$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$dir" -G Ninja -DQV_SANITIZE="$san" -DQV_WERROR="${QV_WERROR:-OFF}" \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
jobs=${QV_JOBS:-$(nproc)}
if [ $# -gt 0 ]; then
    cmake --build "$dir" --target "$@" -- -j "$jobs"
else
    cmake --build "$dir" -- -j "$jobs"
fi
