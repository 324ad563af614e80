#!/bin/sh
# scripts/build.sh [BUILD_DIR] [SANITIZERS]
# Configures and builds everything into BUILD_DIR (default build/), with the
# given sanitizers ("address,undefined" or "thread") when named.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-"$root/build"}
san=${2:-}
"$root/scripts/deps.sh" >/dev/null
cmake -S "$root" -B "$dir" -G Ninja -DQV_SANITIZE="$san" \
    -DPython3_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$dir"
