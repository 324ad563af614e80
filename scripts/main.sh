#!/bin/sh
# Builds what the main job needs (the Python module and vec0 beside it) and
# runs the quick-start example. Without an argument it uses a fresh data
# directory that is removed afterwards; a directory given as argument is kept.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" "" _qvbase qv_vec0_check
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/python/examples/quickstart.py" "$@"
