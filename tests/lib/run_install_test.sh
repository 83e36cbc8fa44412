#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds the C example against
# the installed library twice (CMake's find_package, then pkg-config, both
# shared and static), runs each on the sample table and compares its
# container with what the program writes for the same file.
#   run_install_test.sh <source dir> <build dir> <narvo binary>
# A sanitizer build names the C compiler of its runtime and the flags the
# example needs to load the library in NARVO_EXAMPLE_CC and
# NARVO_EXAMPLE_FLAGS.
set -euo pipefail
src=$1
build=$2
narvo=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
sample=$src/examples/sample.csv
cc=${NARVO_EXAMPLE_CC:-cc}
flags=${NARVO_EXAMPLE_FLAGS:-}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install into $prefix"
for f in include/narvo.h include/narvo_version.h; do
  [ -f "$prefix/$f" ] || fail "installed tree lacks $f"
done
pcdir=$(dirname "$(find "$prefix" -name narvo.pc -print -quit)")
[ -n "$pcdir" ] && [ "$pcdir" != . ] || fail "no narvo.pc under $prefix"
libdir=$(dirname "$pcdir")

# The libraries show the C interface alone: the archive defines no global
# name but narvo_* (the codecs' own are local to its one object), and every
# call of the shared library carries the version NARVO_1.0.
if [ -f "$libdir/libnarvo.a" ]; then
  others=$(nm -g --defined-only "$libdir/libnarvo.a" | awk 'NF == 3 && $3 !~ /^narvo_/ {print $3}')
  [ -z "$others" ] || fail "libnarvo.a defines internal symbols: $(echo $others | head -c 300)"
  nm -g --defined-only "$libdir/libnarvo.a" | grep -q ' T narvo_compress$' || fail "libnarvo.a lacks narvo_compress"
fi
so=$(find "$libdir" -name 'libnarvo.so.*' -type f -print -quit)
if [ -n "$so" ]; then
  # The symbols it defines: "name version" for each.
  defined=$(objdump -T "$so" | grep -E '^[0-9a-f]{16} ' | grep -v '\*UND\*' | awk '{print $NF, $(NF - 1)}')
  bad=$(echo "$defined" | awk '$1 != "NARVO_1.0" && ($1 !~ /^narvo_/ || $2 != "NARVO_1.0") {print $1}')
  [ -z "$bad" ] || fail "$so defines symbols outside NARVO_1.0's narvo_*: $bad"
  echo "$defined" | grep -q '^narvo_decompress_into NARVO_1.0$' || fail "$so lacks narvo_decompress_into@NARVO_1.0"
fi

"$narvo" c "$sample" "$work/expected.narvo" || fail "narvo c $sample"

# Runs one build of the example and compares its container with the program's.
check_example() {
  local name=$1 exe=$2
  local out=$work/$name.narvo
  local line
  line=$(LD_LIBRARY_PATH=$libdir "$exe" "$sample" "$out") || fail "$name: the example failed: $line"
  cmp "$work/expected.narvo" "$out" || fail "$name: container differs from narvo c"
  local want="$out: NARVO v1, original $(stat -c %s "$sample") bytes"
  case $line in
    "$want"*) ;;
    *) fail "$name: info line '$line', expected it to begin '$want'" ;;
  esac
  echo "ok: $name"
}

# find_package(narvo) with the prefix on CMAKE_PREFIX_PATH.
cmake -S "$src/examples" -B "$work/cmake" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null ||
  fail "configuring the example with find_package"
cmake --build "$work/cmake" >/dev/null || fail "building the example with find_package"
check_example find_package "$work/cmake/narvo_example"

# pkg-config with the prefix's .pc file, against the shared library and
# (--static) the archive.
mkdir "$work/pc"
cp "$src/examples/narvo_example.c" "$src/examples/Makefile" "$work/pc/"
PKG_CONFIG_PATH=$pcdir make -s -C "$work/pc" CC="$cc" CFLAGS="-O2 $flags" >/dev/null || fail "building the example with pkg-config"
check_example pkg-config "$work/pc/narvo_example"
if [ -f "$libdir/libnarvo.a" ]; then
  # shellcheck disable=SC2046
  # shellcheck disable=SC2086
  "$cc" $flags -o "$work/pc/narvo_example_static" "$src/examples/narvo_example.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --static --libs narvo | sed 's/-lnarvo/-l:libnarvo.a/') ||
    fail "building the example statically with pkg-config"
  if readelf -d "$work/pc/narvo_example_static" | grep -q 'libnarvo\.so'; then
    fail "static example still needs libnarvo.so"
  fi
  check_example pkg-config-static "$work/pc/narvo_example_static"
  # A program of its own may use the names the codecs use inside the
  # archive: they do not meet.
  cat >"$work/pc/own_names.c" <<'EOF_C'
int SELFTEST_CASES = 11;
const char MSG_NO_MEMORY[] = "mine";
int run_quiet(void) { return SELFTEST_CASES; }
EOF_C
  # shellcheck disable=SC2046
  # shellcheck disable=SC2086
  "$cc" $flags -o "$work/pc/narvo_example_own" "$src/examples/narvo_example.c" "$work/pc/own_names.c" \
    $(PKG_CONFIG_PATH=$pcdir pkg-config --cflags --static --libs narvo | sed 's/-lnarvo/-l:libnarvo.a/') ||
    fail "a program defining SELFTEST_CASES and MSG_NO_MEMORY does not link with libnarvo.a"
  check_example static-own-names "$work/pc/narvo_example_own"
fi
