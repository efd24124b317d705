#!/usr/bin/env bash
# Runs clang-tidy (with .clang-tidy) and cppcheck over the product's sources; fails on any finding.
# Usage: tools/static_checks.sh BUILD_DIR   (a configured tree with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
# clang-tidy needs each file's compile command, so it sees the sources of this host's build;
# cppcheck reads the Windows layer too.
sources=$(git ls-files 'src/*.cc' ':!src/platform/windows_*')

status=0
# The file names hold no blanks, and each must be a word of its own.
# shellcheck disable=SC2086
clang-tidy -p "$build" --quiet $sources >"$build/clang-tidy.log" 2>&1 || status=$?
# Only findings count, not clang-tidy's count of the compiler warnings it did not show.
if [ "$status" -ne 0 ] || grep -q -v -E '^[0-9]+ warnings? generated\.$' "$build/clang-tidy.log"; then
  cat "$build/clang-tidy.log"
  echo "clang-tidy reported findings" >&2
  exit 1
fi

cppcheck --quiet --enable=warning,performance,portability,style --std=c++17 --language=c++ \
  --error-exitcode=1 --inline-suppr --suppressions-list=tools/cppcheck-suppressions.txt -I src src
echo "clang-tidy and cppcheck: no findings"
