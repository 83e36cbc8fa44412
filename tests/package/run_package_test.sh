#!/usr/bin/env bash
# The Debian packages: scripts/package builds them (its build folder is
# the deb build dir, kept between runs), lintian finds no error and no
# warning, their control files hold the computed dependencies, libnarvo1's
# shlibs, symbols and trigger, and from a
# scratch root that dpkg -x fills the program compresses and restores the
# sample table, its man page renders, its completion completes, the C
# example builds against libnarvo-dev with pkg-config and with CMake and
# gives the program's container, and the Python module imports with its
# metadata and runs on libnarvo1's library.
#   run_package_test.sh <source dir> <deb build dir> <project version>
# Exits 77 (skipped) when the packaging tools are missing.
set -euo pipefail
src=$(realpath "$1")
deb_build=$(realpath -m "$2")
version=$3

for tool in dpkg-deb dpkg-shlibdeps dpkg-buildflags lintian cpack pkg-config cc make man; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is missing (scripts/deps installs the packaging tools)"
    exit 77
  fi
done
if [ ! -x /usr/bin/python3 ] || ! /usr/bin/python3 -c 'import pybind11' 2>/dev/null; then
  echo "skipped: /usr/bin/python3 with pybind11 is missing (python3-narvo is built for it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

NARVO_DEB_BUILD=$deb_build "$src/scripts/package" "$work/debs" >/dev/null || fail "scripts/package"
arch=$(dpkg --print-architecture)
for p in narvo libnarvo1 libnarvo-dev python3-narvo; do
  [ -f "$work/debs/${p}_${version}_$arch.deb" ] || fail "no ${p}_${version}_$arch.deb: $(ls "$work/debs")"
done
debs=("$work"/debs/*.deb)
[ ${#debs[@]} -eq 4 ] || fail "scripts/package made ${#debs[@]} packages: ${debs[*]}"

# lintian: no error and no warning (doc/building.md lists the informational
# tags that remain).
status=0
lintian "${debs[@]}" >"$work/lintian" 2>&1 || status=$?
if grep -E '^[EW]: ' "$work/lintian" >&2; then fail "lintian reports the errors and warnings above"; fi
[ $status -eq 0 ] || fail "lintian failed (status $status): $(head -c 300 "$work/lintian")"

# The control fields.
field() { dpkg-deb -f "$work/debs/${1}_${version}_$arch.deb" "$2"; }
has() { # has PACKAGE FIELD WORD...
  local p=$1 f=$2 value
  value=$(field "$p" "$f")
  shift 2
  for w in "$@"; do
    case ", $value," in *", $w"[\ ,]*) ;; *) fail "$p's $f lacks $w: '$value'" ;; esac
  done
}
has narvo Depends libc6 liblzma5
has libnarvo1 Depends libc6 liblzma5 libstdc++6
has libnarvo-dev Depends "libnarvo1 (= $version)" liblzma-dev
has python3-narvo Depends "libnarvo1 (= $version)" python3 libc6 libstdc++6
has python3-narvo Suggests python3-pandas python3-fsspec python3-dask
for p in narvo libnarvo1 libnarvo-dev python3-narvo; do
  [ "$(field "$p" Version)" = "$version" ] || fail "$p's version is '$(field "$p" Version)'"
done
control() { dpkg-deb --ctrl-tarfile "$work/debs/libnarvo1_${version}_$arch.deb" | tar -xO "./$1"; }
[ "$(control shlibs)" = "libnarvo 1 libnarvo1 (>= $version)" ] || fail "libnarvo1's shlibs: '$(control shlibs)'"
[ "$(control triggers)" = "activate-noawait ldconfig" ] || fail "libnarvo1's triggers: '$(control triggers)'"
scripts=$(dpkg-deb --ctrl-tarfile "$work/debs/libnarvo1_${version}_$arch.deb" | tar -t | grep -E 'post|pre' || true)
[ -z "$scripts" ] || fail "libnarvo1 has maintainer scripts: $scripts"
control symbols >"$work/symbols"
[ "$(head -n 1 "$work/symbols")" = "libnarvo.so.1 libnarvo1 #MINVER#" ] || fail "libnarvo1's symbols: $(head -n 1 "$work/symbols")"
grep -qx ' narvo_compress@NARVO_1.0 1.0' "$work/symbols" || fail "libnarvo1's symbols lack narvo_compress@NARVO_1.0"

root=$work/root
for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
for p in narvo libnarvo1 libnarvo-dev python3-narvo; do
  cmp -s "$root/usr/share/doc/$p/copyright" "$root/usr/share/doc/narvo/copyright" ||
    fail "$p has no copyright file"
done
grep -qx 'License: Expat' "$root/usr/share/doc/narvo/copyright" || fail "the copyright file names no licence"
libdir=$(dirname "$(find "$root/usr/lib" -name 'libnarvo.so.1' -print -quit)")
[ -n "$libdir" ] && [ "$libdir" != . ] || fail "libnarvo1 has no libnarvo.so.1"
readelf -d "$libdir/libnarvo.so.1" | grep -q 'SONAME.*\[libnarvo\.so\.1\]' || fail "libnarvo.so.1's SONAME"
# The symbols file lists every symbol the library exports, each once.
objdump -T "$libdir/libnarvo.so.1" | awk 'NF > 2 && $0 !~ /\*UND\*/ && $(NF - 1) ~ /^NARVO_/ {print " " $NF "@" $(NF - 1)}' |
  sort >"$work/exported"
[ -s "$work/exported" ] || fail "libnarvo.so.1 exports nothing"
grep '@NARVO_' "$work/symbols" | sed 's/ [^ ]*$//' | sort | diff "$work/exported" - >&2 ||
  fail "libnarvo1's symbols file is not the library's exports"

# The program.
narvo=$root/usr/bin/narvo
sample=$src/examples/sample.csv
first=$("$narvo" --help | head -n 1)
[ "$first" = "narvo $version - high-speed CSV compression (column transpose + xz)" ] ||
  fail "the help text begins '$first'"
"$narvo" c "$sample" "$work/expected.narvo" || fail "narvo c"
"$narvo" d "$work/expected.narvo" "$work/back.csv" || fail "narvo d"
cmp "$sample" "$work/back.csv" || fail "narvo d gives another table"
page=$(MANWIDTH=80 MANPAGER=cat man -l "$root/usr/share/man/man1/narvo.1.gz" 2>&1) || fail "man -l narvo.1.gz"
case $page in *"narvo $version"*) ;; *) fail "the man page lacks 'narvo $version': $(echo "$page" | tail -n 1)" ;; esac
"$src/tests/package/completion_test.sh" "$root/usr/share/bash-completion/completions/narvo" ||
  fail "the installed completion"

# The C example against libnarvo-dev, by pkg-config and by CMake.
check_example() {
  local name=$1 exe=$2
  LD_LIBRARY_PATH=$libdir "$exe" "$sample" "$work/$name.narvo" >/dev/null || fail "$name: the example failed"
  cmp "$work/expected.narvo" "$work/$name.narvo" || fail "$name: its container differs from narvo c's"
  readelf -d "$exe" | grep -q 'NEEDED.*\[libnarvo\.so\.1\]' || fail "$name: the example does not link libnarvo.so.1"
}
mkdir "$work/pc"
cp "$src/examples/narvo_example.c" "$src/examples/Makefile" "$work/pc/"
PKG_CONFIG_PATH=$libdir/pkgconfig make -s -C "$work/pc" >/dev/null || fail "building the example with pkg-config"
check_example pkg-config "$work/pc/narvo_example"
cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null ||
  fail "configuring the example with find_package"
cmake --build "$work/cmake" >/dev/null || fail "building the example with find_package"
check_example find_package "$work/cmake/narvo_example"

# The module, on libnarvo1's library, with its metadata.
site=$root/usr/lib/python3/dist-packages
ext=$(find "$site/narvo" -name '_narvo*.so' -print -quit)
[ -n "$ext" ] || fail "python3-narvo has no extension"
readelf -d "$ext" | grep -q 'NEEDED.*\[libnarvo\.so\.1\]' || fail "the extension does not link libnarvo.so.1"
if readelf -d "$ext" | grep -q 'NEEDED.*liblzma'; then fail "the extension links liblzma itself"; fi
PYTHONPATH=$site LD_LIBRARY_PATH=$libdir /usr/bin/python3 - "$version" "$root" "$sample" "$work/expected.narvo" <<'EOF_PY' ||
import base64, hashlib, importlib.metadata as m, os, sys
version, root, sample, expected = sys.argv[1:]
import narvo
assert narvo.__file__.startswith(root), narvo.__file__
assert m.version("narvo") == version == narvo.__version__, (m.version("narvo"), narvo.__version__)
assert m.metadata("narvo")["License"] == "MIT"
files = {str(f): f for f in m.files("narvo")}
for name in ["narvo/__init__.py", "narvo-%s.dist-info/METADATA" % version, os.path.relpath(narvo._narvo.__file__, os.path.dirname(os.path.dirname(narvo.__file__)))]:
    assert name in files, (name, sorted(files))
for f in files.values():
    if f.hash is not None:
        digest = base64.urlsafe_b64encode(hashlib.sha256(f.read_binary()).digest()).rstrip(b"=").decode()
        assert (f.hash.mode, f.hash.value, f.size) == ("sha256", digest, len(f.read_binary())), f
with open("/proc/self/maps") as maps:
    libs = {line.split()[-1] for line in maps if "libnarvo.so" in line}
assert libs and all(p.startswith(root) for p in libs), libs
data = open(sample, "rb").read()
packed = narvo.compress(data)
assert packed == open(expected, "rb").read()
assert narvo.decompress(packed) == data
with narvo.open(expected, "rb") as f:
    assert f.read() == data
print("ok: python3-narvo", version)
EOF_PY
  fail "the Python module"
echo "ok: packages ${version}"
