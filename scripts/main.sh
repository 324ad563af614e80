#!/bin/sh
# Builds what the main job needs (the Python module and vec0 beside it), runs
# the quick-start example, then the cluster example: three members in this
# process and a remote client of them. Without an argument the quick start
# uses a fresh data directory that is removed afterwards; a directory given
# as argument is kept. The cluster example always runs in a temporary one.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" "$root/build" "" _qvbase qv_vec0_check
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/python/examples/quickstart.py" "$@"
echo
PYTHONPATH="$root/build/python" /usr/bin/python3 "$root/python/examples/cluster.py"
