#!/bin/sh
# Builds everything and runs the main job: the quick-start example against a
# fresh data directory.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build"
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/python/examples/quickstart.py" "$@"
