#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds examples/embed
# against the installed package only, once through the CMake package and once
# through pkg-config, then runs both builds.
#
#   install_embed_test.sh <cmake> <build dir> <source dir> <libdir> \
#                         <c++ compiler> <sanitizer>
#
# Exits 77 (skipped) in a sanitizer build: a sanitized library cannot be
# linked into an ordinary program.
set -euo pipefail
cmake_cmd=$1
build=$2
source=$3
libdir=$4
cxx=$5
sanitize=${6:-}

if [ -n "$sanitize" ]; then
  echo "install_embed_test: SKIPPED: sanitizer build (FMCC_SANITIZE=$sanitize):" \
       "the installed sanitized libraries do not link an ordinary program"
  exit 77
fi

tmp=$(mktemp -d /tmp/fmcc-install.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

echo "== install into $prefix"
"$cmake_cmd" --install "$build" --prefix "$prefix" >"$tmp/install.log" ||
  { cat "$tmp/install.log"; echo "FAILED: cmake --install"; exit 1; }

# The installed package describes the installed tree only: no path into the
# build or the source tree.
if grep -rlF -e "$build" -e "$source" "$prefix/$libdir/cmake" \
     "$prefix/$libdir/pkgconfig" "$prefix/include"; then
  fail "installed package files name the build or source tree (above)"
fi

# Every installed library and plug-in finds the project's libraries it needs
# from where it is installed, without LD_LIBRARY_PATH.
while IFS= read -r -d '' lib; do
  if env -u LD_LIBRARY_PATH ldd "$lib" | grep -q "not found"; then
    env -u LD_LIBRARY_PATH ldd "$lib" | grep "not found"
    fail "$lib: libraries not found"
  fi
done < <(find "$prefix/$libdir" -name '*.so*' -type f -print0)

# The installed program: bin/fmcorr runs from the prefix alone and makes a
# working directory from the installed data files.
echo "== installed fmcorr"
fmcorr=$prefix/bin/fmcorr
if [ ! -x "$fmcorr" ]; then
  fail "bin/fmcorr is not installed"
else
  version=$(env -u LD_LIBRARY_PATH "$fmcorr" --version 2>&1) || true
  echo "$version"
  grep -qxE 'fmcorr [0-9]+\.[0-9]+\.[0-9]+' <<<"$version" ||
    fail "fmcorr --version printed '$version'"
  if ! (cd "$tmp" && env -u LD_LIBRARY_PATH -u FMCC_CONFIG "$fmcorr" \
          --dir "$tmp/work" init >"$tmp/init.log" 2>&1 &&
        env -u LD_LIBRARY_PATH -u FMCC_CONFIG "$fmcorr" --dir "$tmp/work" \
          simple list >>"$tmp/init.log" 2>&1); then
    cat "$tmp/init.log"
    fail "the installed fmcorr cannot make and read a working directory"
  fi
fi

# run <label> <program> [args]: the program passes every step, and reads the
# catalogue of the installed tree.
run() {
  local label=$1
  shift
  echo "== run $label"
  local out rc=0
  out=$(env -u LD_LIBRARY_PATH "$@" 2>"$tmp/$label.err") || rc=$?
  echo "$out"
  [ $rc -eq 0 ] || { cat "$tmp/$label.err"; fail "$label exited $rc"; }
  grep -qx "embed: all steps passed" <<<"$out" || fail "$label: steps failed"
  grep -qx "catalogue: $prefix/share/fm_correlate_common/messages.xml" \
    <<<"$out" || fail "$label: catalogue not read from the installed tree"
}

echo "== CMake package"
if "$cmake_cmd" -S "$source/examples/embed" -B "$tmp/embed-build" \
     -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_CXX_FLAGS=-Werror -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     >"$tmp/configure.log" 2>&1 &&
   "$cmake_cmd" --build "$tmp/embed-build" -j2 >"$tmp/build.log" 2>&1; then
  grep -qx "fm_correlate_common_DIR:PATH=$prefix/$libdir/cmake/fm_correlate_common" \
    "$tmp/embed-build/CMakeCache.txt" ||
    fail "the example did not find the installed package"
  run cmake-example "$tmp/embed-build/embed"
else
  cat "$tmp/configure.log" "$tmp/build.log" 2>/dev/null
  fail "the example does not build against the installed package"
fi

echo "== pkg-config"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
if flags=$(pkg-config --cflags --libs fm_correlate_common); then
  echo "$flags"
  grep -qF -- "-I$prefix/include" <<<"$flags" || fail "pkg-config: no -I"
  grep -qF -- "-L$prefix/$libdir" <<<"$flags" || fail "pkg-config: no -L"
  plugin=$(pkg-config --variable=plugindir fm_correlate_common)/librack_shelf_slot.so
  # shellcheck disable=SC2086 # the flags are separate words
  if "$cxx" -std=c++17 -Wall -Wextra -Werror "$source/examples/embed/embed.cc" \
       $flags -Wl,-rpath,"$prefix/$libdir" -o "$tmp/embed-pc" \
       >"$tmp/pc-build.log" 2>&1; then
    run pkg-config-example "$tmp/embed-pc" "$plugin"
  else
    cat "$tmp/pc-build.log"
    fail "the example does not build with the pkg-config flags"
  fi
else
  fail "pkg-config --cflags --libs fm_correlate_common"
fi

if [ $failures -ne 0 ]; then
  echo "install_embed_test: $failures failure(s)"
  exit 1
fi
echo "install_embed_test: passed"
