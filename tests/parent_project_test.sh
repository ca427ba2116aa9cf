#!/usr/bin/env bash
# What the project decides for itself only when it is built on its own: the
# warnings as errors (FMCC_WERROR) and the build type. Configures the project
# on its own and inside tests/parent_project (add_subdirectory), and reads the
# compile commands and the cache the configure step wrote; nothing is built,
# since the compile commands are what the build would run.
#
#   parent_project_test.sh <cmake> <source dir> <generator> <c compiler> \
#                          <c++ compiler>
set -euo pipefail
cmake_cmd=$1
source=$2
generator=$3
cc=$4
cxx=$5

tmp=$(mktemp -d /tmp/fmcc-parent.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAILED: $*"
  failures=$((failures + 1))
}

# check <case> <parent|own> <build type expected> <-Werror: yes|no> [args...]
# Configures, then compares the cached build type and the flags of the
# project's own compile commands (its sources; the parent's program is not
# the project's) with what the case expects. The parent's program never gets
# -Werror from the project.
check() {
  local name=$1 project=$2 want_type=$3 want_werror=$4
  shift 4
  local dir=$source
  [ "$project" = parent ] && dir=$source/tests/parent_project
  echo "== $name"
  if ! "$cmake_cmd" -S "$dir" -B "$tmp/$name" -G "$generator" \
         -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
         -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DFMCC_SOURCE_DIR="$source" \
         -DFMCC_BUILD_TESTS=OFF -DFMCC_BUILD_BENCHMARKS=OFF \
         -DFMCC_INSTALL=OFF "$@" >"$tmp/$name.log" 2>&1; then
    cat "$tmp/$name.log"
    fail "$name: configure"
    return
  fi
  local type
  type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$tmp/$name/CMakeCache.txt")
  [ "$type" = "$want_type" ] ||
    fail "$name: CMAKE_BUILD_TYPE is '$type', expected '$want_type'"

  local commands=$tmp/$name/compile_commands.json
  local ours parent
  ours=$(grep -F "\"command\":" "$commands" | grep -F -- "-c $source/" |
         grep -vF "$source/tests/parent_project/" || true)
  parent=$(grep -F "\"command\":" "$commands" |
           grep -F "$source/tests/parent_project/" || true)
  local total wall werror
  total=$(grep -c . <<<"$ours" || true)
  wall=$(grep -c -- " -Wall " <<<"$ours" || true)
  werror=$(grep -c -- " -Werror " <<<"$ours" || true)
  echo "$total compile commands of the project: $wall with -Wall," \
       "$werror with -Werror"
  [ "$total" -gt 0 ] && [ "$wall" -eq "$total" ] ||
    fail "$name: not every compile command of the project has -Wall"
  if [ "$want_werror" = yes ]; then
    [ "$werror" -eq "$total" ] ||
      fail "$name: $werror of $total compile commands have -Werror"
  else
    [ "$werror" -eq 0 ] ||
      fail "$name: $werror compile commands have -Werror"
  fi
  if [ "$project" = parent ]; then
    [ -n "$parent" ] || fail "$name: no compile command of the parent"
    if grep -q -- " -Werror " <<<"$parent"; then
      fail "$name: the parent's program is compiled with -Werror"
    fi
  fi
}

#     case            project  build type      -Werror  arguments
check own             own      RelWithDebInfo  yes
check parent          parent   ""              no
check parent-werror   parent   ""              yes      -DFMCC_WERROR=ON

if [ $failures -ne 0 ]; then
  echo "parent_project_test: $failures failure(s)"
  exit 1
fi
echo "parent_project_test: passed"
