#!/bin/sh
# vec0.so must reach SQLite only through the routines table it is handed at
# registration: no undefined sqlite3_* symbol and no DT_NEEDED on libsqlite3.
set -eu
so=$1
if nm -D --undefined-only "$so" | grep -q ' sqlite3_'; then
    echo "check-vec0: $so has undefined sqlite3_ symbols" >&2; exit 1
fi
if readelf -d "$so" | grep NEEDED | grep -qi sqlite; then
    echo "check-vec0: $so depends on a shared SQLite" >&2; exit 1
fi
nm -D --defined-only "$so" | grep -q ' sqlite3_vec_init$' || {
    echo "check-vec0: $so lacks sqlite3_vec_init" >&2; exit 1; }
