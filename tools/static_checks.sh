#!/usr/bin/env bash
# Checks the format (.clang-format), then runs clang-tidy and cppcheck; fails on any finding.
# Usage: tools/static_checks.sh BUILD_DIR   (a configured tree with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: $0 BUILD_DIR}
# clang-tidy needs each file's compile command, so it sees the sources of this host's build;
# cppcheck reads the Windows layer too.
sources=$(git ls-files 'src/*.cc' ':!src/platform/windows_*')

# Every C and C++ file of the tree, tests and tools too, is kept in the one format.
if ! git ls-files '*.cc' '*.h' '*.c' | xargs clang-format --dry-run -Werror; then
  echo "clang-format: the files above are not in the format of .clang-format" >&2
  exit 1
fi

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
echo "clang-format, clang-tidy and cppcheck: no findings"
