#!/usr/bin/env bash
# The emulated CPU's engine in its version 2.1.1, for measuring the EXE on
# it beside the system's engine (make unicorn-2.1, then make bench):
# Debian's source tarball of it, refused unless its SHA-256 is the one
# below, built for x86 alone and installed into BUILD/unicorn-2.1.1
# (BUILD/unicorn-2.1.1/lib/libunicorn.so.2, which VPC_CPU_LIBRARY can name).
#
# usage: tools/unicorn-2.1.sh BUILD [JOBS]
#
# The tarball comes from the Debian archive this machine's apt uses (its
# first URI ending in /debian), or from DEBIAN_MIRROR where that is set.
set -euo pipefail

build=${1:?usage: tools/unicorn-2.1.sh BUILD [JOBS]}
jobs=${2:-2}
version=2.1.1
tarball=unicorn-engine_${version}.orig.tar.gz
sha256=8740b03053162c1ace651364c4c5e31859eeb6c522859aa00cb4c31fa9cbbed2
prefix=$(realpath -m "$build/unicorn-$version")
work=$(realpath -m "$build/unicorn-$version-source")

if [ -f "$prefix/lib/libunicorn.so.2" ]; then
  echo "unicorn $version: $prefix/lib/libunicorn.so.2 is built"
  exit 0
fi

# The archive's root: DEBIAN_MIRROR, else apt's own (deb822 .sources files
# first, then one-line sources.list entries).
archive() {
  if [ -n "${DEBIAN_MIRROR:-}" ]; then echo "${DEBIAN_MIRROR%/}"; return; fi
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' |
        grep -E '^https?://.*/debian/?$' | head -n 1 || true)
  if [ -z "$uri" ]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
          sed -n 's/^deb\(-src\)\?[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]\+\).*/\3/p' |
          grep -E '^https?://.*/debian/?$' | head -n 1 || true)
  fi
  if [ -z "$uri" ]; then
    echo "unicorn $version: no Debian archive in apt's sources; set DEBIAN_MIRROR to one" >&2
    exit 1
  fi
  echo "${uri%/}"
}

mkdir -p "$work"
if ! echo "$sha256  $work/$tarball" | sha256sum -c --quiet - >/dev/null 2>&1; then
  url="$(archive)/pool/main/u/unicorn-engine/$tarball"
  echo "unicorn $version: fetching $url"
  rm -f "$work/$tarball.part"
  curl -fsSL --retry 2 -o "$work/$tarball.part" "$url"
  if ! echo "$sha256  $work/$tarball.part" | sha256sum -c --quiet - >/dev/null 2>&1; then
    rm -f "$work/$tarball.part"
    echo "unicorn $version: $tarball does not have the SHA-256 $sha256; refused" >&2
    exit 1
  fi
  mv "$work/$tarball.part" "$work/$tarball"
fi

rm -rf "$work/unicorn-$version"
tar -C "$work" -xzf "$work/$tarball"
cmake -S "$work/unicorn-$version" -B "$work/unicorn-$version/build" -DCMAKE_BUILD_TYPE=Release \
  -DUNICORN_ARCH=x86 -DUNICORN_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib >/dev/null
cmake --build "$work/unicorn-$version/build" -j "$jobs"
cmake --install "$work/unicorn-$version/build" >/dev/null
test -f "$prefix/lib/libunicorn.so.2"
echo "unicorn $version: built $prefix/lib/libunicorn.so.2"
