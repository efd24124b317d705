#!/usr/bin/env bash
# Runs the Windows build's whole test suite under wine, in a wine prefix of the build's own.
# Usage: tools/windows_tests.sh [BUILD_DIR]   (default build/windows, made by the windows preset)
# Leaves BUILD_DIR/windows-tests.xml, each test executable's output as JUnit.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build/windows}" && pwd)
export WINEPREFIX="$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine's background services would otherwise hold ctest's pipes open: start them first, and
# stop them at the end, whatever happens.
mkdir -p "$WINEPREFIX"
wineserver -p
wine cmd /c exit >/dev/null 2>&1 || true
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# Each executable is one ctest test: its whole output (GoogleTest's line for each test, a skip's
# too) is kept in a JUnit file, which tools/test_counts.py reads.
ctest --test-dir "$build" --output-on-failure --no-tests=error -j 4 \
      --timeout 600 --output-junit "$build/windows-tests.xml" --test-output-size-passed 100000000 \
      --test-output-size-failed 100000000
