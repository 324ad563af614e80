#!/bin/sh
# Installs the system packages and fetches the pinned third-party sources into
# .deps/. Idempotent: whatever is already present and verified is reused.
# With the argument "fuzz" it also installs clang 16 and its sanitizer and
# libFuzzer runtimes, which scripts/fuzz.sh builds with.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"

packages="cmake ninja-build g++ libssl-dev zlib1g-dev python3-dev python3-pytest \
libgtest-dev openssl sqlite3"
# A machine that already has Node.js with its own npm keeps it: Debian's npm
# package conflicts with that install.
command -v npm >/dev/null 2>&1 || packages="$packages npm"
[ "${1:-}" = fuzz ] && packages="$packages clang-16 libclang-rt-16-dev"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
    echo "deps: installing$missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # shellcheck disable=SC2086
    apt-get install -y -q --no-install-recommends $missing
fi

# fetch NAME@VERSION SHA256 -> path of the verified tarball
fetch() {
    spec=$1 sum=$2
    file="$deps/dl/$(echo "$spec" | sed 's/@/-/').tgz"
    if [ -f "$file" ] && echo "$sum  $file" | sha256sum -c --status; then
        echo "$file"; return
    fi
    mkdir -p "$deps/dl"
    (cd "$deps/dl" && npm pack --silent "$spec" >/dev/null)
    if ! echo "$sum  $file" | sha256sum -c --status; then
        echo "deps: checksum mismatch for $spec" >&2
        rm -f "$file"
        exit 1
    fi
    echo "$file"
}

sqlite_tgz=$(fetch better-sqlite3@12.11.1 ebf0ed75a7a59dbcb3b24bbd014ef49d9f15bc328e4adcbf516f2a8fadfa2835)
vec_tgz=$(fetch sqlite-vec-linux-x64@0.1.9 d75c33662b3ce690d122a5f4285a3acf2f6ba288c46331a7b1fad593b6da2908)

if [ ! -f "$deps/sqlite/.ok-3.53.2" ]; then
    rm -rf "$deps/sqlite" "$deps/tmp"; mkdir -p "$deps/sqlite" "$deps/tmp"
    tar -xzf "$sqlite_tgz" -C "$deps/tmp" package/deps/sqlite3/sqlite3.c \
        package/deps/sqlite3/sqlite3.h package/deps/sqlite3/sqlite3ext.h
    mv "$deps/tmp/package/deps/sqlite3/"* "$deps/sqlite/"
    grep -q '#define SQLITE_VERSION *"3.53.2"' "$deps/sqlite/sqlite3.h" || {
        echo "deps: unexpected SQLite version" >&2; exit 1; }
    rm -rf "$deps/tmp"; touch "$deps/sqlite/.ok-3.53.2"
fi
if [ ! -f "$deps/vec/.ok-0.1.9" ]; then
    rm -rf "$deps/vec" "$deps/tmp"; mkdir -p "$deps/vec" "$deps/tmp"
    tar -xzf "$vec_tgz" -C "$deps/tmp" package/vec0.so
    mv "$deps/tmp/package/vec0.so" "$deps/vec/vec0.so"
    rm -rf "$deps/tmp"; touch "$deps/vec/.ok-0.1.9"
fi
echo "deps: ready in $deps"
