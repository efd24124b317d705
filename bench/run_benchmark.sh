#!/usr/bin/env bash
# Times orvane-upgrade against floors it cannot beat, in interleaved runs set up alike.
#
# Usage: bench/run_benchmark.sh [--small] [--runs N] [--dir DIR] [--cold] [--terminal] [--tool PATH]
#   --small     1 MiB and 10 MiB files and 64,000 empty groups, instead of 10 MiB and 1 GiB files
#               and 640,000 empty groups (a quick check that the script works)
#   --runs N    timed rounds per file, after one untimed warm-up round (default 7)
#   --dir DIR   where the files go: a new directory is made inside DIR, and only it is removed
#               at the end (default: inside /var/tmp; needs about 4 GiB)
#   --cold      drop the page cache before each timed run (needs root), so that the input comes
#               from the disk; without root the script says so and runs warm
#   --terminal  the tool's standard output on a pseudo-terminal that `script` drains, compared
#               with the same run printing to /dev/null and with `cat` writing the very same
#               bytes to the terminal (what the terminal itself costs)
#   --tool PATH this executable instead of a Release build of the checkout (to compare builds)
#
# Without --terminal, each round runs the tool and the I/O floor (dd writing a file of the
# converted size with fsync) one after the other, in alternating order, and, where fio is
# installed, the disk's own limit: the converted size written past the page cache with eight
# writes of 4 MiB in flight, then synced (dd oflag=direct is no limit: it writes one block at
# a time). Before each timed run,
# that command's own previous output is deleted, everything is synced, and the inputs are read
# into the page cache (or, with --cold, dropped from it), all outside the timed window. A row
# gives the medians of the wall and CPU times, and the median of the per-round ratios to the
# floor with their spread (min-max), so that a noisy machine shows as noise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=7
sizes=(10485760 1073741824)
empty_groups=640000
parent=/var/tmp
cold=false
terminal=false
usage="usage: $0 [--small] [--runs N] [--dir DIR] [--cold] [--terminal] [--tool PATH]"
tool=""
while [ $# -gt 0 ]; do
  case "$1" in
    --small) sizes=(1048576 10485760); empty_groups=64000 ;;
    --runs) runs=${2:?$usage}; shift ;;
    --dir) parent=${2:?$usage}; shift ;;
    --cold) cold=true ;;
    --terminal) terminal=true ;;
    --tool) tool=$(realpath "${2:?$usage}"); shift ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done

if $cold && ! { [ "$(id -u)" -eq 0 ] && [ -w /proc/sys/vm/drop_caches ]; }; then
  echo "--cold needs root to drop the page cache; running warm instead." >&2
  cold=false
fi
if $terminal && ! command -v script >/dev/null; then
  echo "--terminal needs script (util-linux)." >&2
  exit 2
fi

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-upgrade orvane-generate orvane-measure >/dev/null
[ -n "$tool" ] || tool="$build/src/orvane-upgrade"
generate="$build/tools/orvane-generate"
timer="$build/tools/orvane-measure"

# Everything the script makes goes in a directory of its own, so that removing it at the end
# never takes a file of the user's.
work=$(mktemp -d "$parent/orvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tool" "$work/floor"

# Makes the inputs of the next timed run as cached as the mode asks, outside the timed window.
settle() {
  sync
  if $cold; then
    echo 3 >/proc/sys/vm/drop_caches
  else
    cat "$@" >/dev/null
  fi
}

# The tool's own previous output goes, then a fresh copy of the input is made.
setup_tool() {
  rm -f "$work/tool/data.ov" "$work/tool/\$\$backup.ov"
  cp "$work/source.ov" "$work/tool/data.ov"
  settle "$work/tool/data.ov"
}

setup_floor() {
  rm -f "$work/floor/copy"
  settle "$work/floor-source"
}

# Each prints "wall cpu maxrss_kib" into the file named by its first argument.
run_tool() { (cd "$work/tool" && "$timer" --report "$1" "$tool" data.ov); }
run_tool_to_null() { (cd "$work/tool" && "$timer" --keep-stdout --report "$1" "$tool" data.ov >/dev/null); }
run_floor() { "$timer" --report "$1" dd if="$work/floor-source" of="$work/floor/copy" bs=1M conv=fsync status=none; }
run_disk_limit() {
  local size block=4M
  size=$(stat -c %s "$work/floor-source")
  # A file smaller than one 4 MiB write is written in 64 KiB pieces.
  [ "$size" -ge 4194304 ] || block=64k
  "$timer" --report "$1" fio --name=limit --filename="$work/floor/copy" --rw=write --direct=1 \
    --bs="$block" --iodepth=8 --ioengine=libaio --size="$size" --end_fsync=1 --output=/dev/null
}
# `script` gives the command a pseudo-terminal and drains it; its own copy goes to /dev/null.
on_terminal() { script -qec "$(printf '%q ' "$@")" /dev/null >/dev/null </dev/null; }
run_tool_on_terminal() { (cd "$work/tool" && on_terminal "$timer" --keep-stdout --report "$1" "$tool" data.ov); }
run_cat_on_terminal() { on_terminal "$timer" --keep-stdout --report "$1" cat "$work/printed"; }

# Reads lines of "name wall cpu rss" for one round each and prints, per name, the medians and
# the median and spread of the per-round ratios to the name given as the base.
summarize() {
  awk -v base="$1" -v size="$2" -v label="$3" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j > 0 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    function spread(a, n,   i, lo, hi) {
      lo = a[1]; hi = a[1]
      for (i = 2; i <= n; i++) { if (a[i] < lo) lo = a[i]; if (a[i] > hi) hi = a[i] }
      return sprintf("%.2f [%.2f-%.2f]", median(a, n), lo, hi)
    }
    { round = $1; name = $2; wall[name, round] = $3; cpu[name, round] = $4; rss[name, round] = $5
      if (!(name in seen)) { seen[name] = 1; order[++names] = name } rounds[round] = 1 }
    END {
      n = 0; for (r in rounds) n++
      for (k = 1; k <= names; k++) {
        name = order[k]
        for (r = 1; r <= n; r++) {
          w[r] = wall[name, r]; c[r] = cpu[name, r]; m[r] = rss[name, r]
          rw[r] = wall[base, r] > 0 ? wall[name, r] / wall[base, r] : 0
          rc[r] = cpu[base, r] > 0 ? cpu[name, r] / cpu[base, r] : 0
        }
        mw = median(w, n); mc = median(c, n); mm = median(m, n)
        printf "| %s | %s | %.3f | %.3f | %s | %s | %s | %.1f |\n", label, name, mw, mc,
          spread(rw, n), spread(rc, n), (mw > 0 ? sprintf("%.0f", size / 1e6 / mw) : "-"), mm / 1024
      }
    }'
}

mode=$($cold && echo cold || echo warm)
$terminal && mode="$mode, terminal"
echo "Mode: $mode; $runs timed rounds per file after one warm-up round."
if $terminal; then
  echo "| input | command | wall s | CPU s | wall / to /dev/null | CPU / to /dev/null | MB/s (input) | peak RSS MiB |"
else
  echo "| input | command | wall s | CPU s | wall / floor | CPU / floor | MB/s (input) | peak RSS MiB |"
fi
echo "|---|---|---|---|---|---|---|---|"

inputs=("${sizes[@]}" "empty")
for input in "${inputs[@]}"; do
  if [ "$input" = empty ]; then
    # Many small groups: one line of marks per 48 bytes, the case where printing costs most.
    printf '\146\000\000\000' >"$work/source.ov"
    head -c $((48 * empty_groups)) /dev/zero >>"$work/source.ov"
    label="$empty_groups empty groups"
  else
    "$generate" "$work/source.ov" "$input" 100 7
    label="$((input / 1048576)) MiB"
  fi
  input_bytes=$(stat -c %s "$work/source.ov")
  # The floor copies a file as large as the converted one; the terminal's floor prints what
  # the tool prints.
  cp "$work/source.ov" "$work/tool/data.ov"
  (cd "$work/tool" && "$tool" data.ov >"$work/printed")
  mv "$work/tool/data.ov" "$work/floor-source"
  : >"$work/rounds"
  for round in $(seq 0 "$runs"); do
    if $terminal; then
      commands=("orvane-upgrade to a terminal:run_tool_on_terminal" "orvane-upgrade to /dev/null:run_tool_to_null" "cat of the same output to a terminal:run_cat_on_terminal")
    else
      commands=("orvane-upgrade:run_tool" "dd bs=1M conv=fsync:run_floor")
      if command -v fio >/dev/null; then
        commands+=("fio direct, 8 x 4 MiB in flight:run_disk_limit")
      fi
    fi
    # The order alternates from round to round, so that neither command always goes first.
    if [ $((round % 2)) -eq 1 ]; then
      reversed=()
      for ((k = ${#commands[@]} - 1; k >= 0; k--)); do reversed+=("${commands[$k]}"); done
      commands=("${reversed[@]}")
    fi
    for entry in "${commands[@]}"; do
      name=${entry%%:*}
      runner=${entry##*:}
      case "$runner" in
        run_floor | run_disk_limit) setup_floor ;;
        run_cat_on_terminal) settle "$work/printed" ;;
        *) setup_tool ;;
      esac
      "$runner" "$work/figures"
      [ "$round" -gt 0 ] && echo "$round ${name// /_} $(cat "$work/figures")" >>"$work/rounds"
    done
  done
  base=$($terminal && echo "orvane-upgrade_to_/dev/null" || echo "dd_bs=1M_conv=fsync")
  summarize "$base" "$input_bytes" "$label" <"$work/rounds" | sed 's/_/ /g'
  rm -f "$work/source.ov" "$work/floor-source" "$work/printed" "$work/tool/data.ov" \
        "$work/tool/\$\$backup.ov" "$work/floor/copy"
done
