#!/usr/bin/env bash
# Times orvane-upgrade against floors it cannot beat, in interleaved runs set up alike.
#
# Usage: bench/run_benchmark.sh [--small] [--runs N] [--dir DIR] [--cold] [--terminal] [--tool PATH]
#                               [--baseline PATH] [--sizes "BYTES..."] [--no-empty]
#   --small     64 KiB, 1 MiB and 10 MiB files and 64,000 empty groups, instead of 64 KiB,
#               1 MiB, 10 MiB and 1 GiB files and 640,000 empty groups (a quick check that the
#               script works)
#   --runs N    timed rounds per file, after one untimed warm-up round (default 9)
#   --dir DIR   where the files go: a new directory is made inside DIR, and only it is removed
#               at the end (default: inside /var/tmp; needs about 4 GiB)
#   --cold      drop the page cache before each timed run (needs root), so that the input comes
#               from the disk; without root the script says so and runs warm
#   --terminal  the tool's standard output on a pseudo-terminal that `script` drains, compared
#               with the same run printing to /dev/null and with `cat` writing the very same
#               bytes to the terminal (what the terminal itself costs)
#   --tool PATH this executable instead of a Release build of the checkout
#   --baseline PATH  also this build of the tool in every round, on files of its own, with a
#               second set of rows giving its ratios (to compare two builds in the same rounds)
#   --sizes "BYTES..."  these file sizes instead (the empty groups are still run)
#   --no-empty  no file of empty groups
#
# Without --terminal, each round runs the tool and five floors, in an order that rotates from
# round to round, each on its own files:
#   - the least durable replacement (bench/least_durable_replace.c): the converted bytes
#     written in 1 MiB writes into a temporary file beside a copy of the data file, synced,
#     renamed over it, and the directory synced; what any crash-safe in-place tool must do at
#     least (the tool also makes its backup durable). The copy it replaces keeps a second
#     name, as the tool's data file keeps its backup, so that the rename frees no blocks.
#   - "keep", the same with a backup (least_durable_replace.c --backup): the data file also
#     gets a second name before the new file's sync, and the directory is synced before the
#     rename, so that the original survives any power cut under one of its names, as with the
#     tool: the same syncs as the tool makes, the floor for the small files.
#   - the disk's own write limit (bench/disk_write_limit.c): the converted size written past
#     the page cache from buffers on huge pages, 32 writes of 4 MiB in flight on threads, the
#     room given first, a sync at the end.
#   - the disk's read and write limit: the write limit above while `cat` reads the data file
#     beside it (with --cold from the disk, through the kernel's read-ahead): a cold
#     conversion must read its input from the same disk it writes to. (Reading with
#     dd iflag=direct bs=8M instead took twice as long: one read at a time waits behind 32
#     writes.)
#   - dd bs=1M conv=fsync copying a file of the converted size.
# Before each timed run, that command's own previous output is deleted, its inputs are made,
# everything is synced, and the inputs are read into the page cache (or, with --cold, the
# cache is dropped), all outside the timed window. A row gives the medians of a command's wall
# and CPU time (user + system) and peak memory, and, for a floor, the median of the per-round
# ratios of the tool's time to the floor's with their spread (min-max), so that a noisy
# machine shows as noise.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=9
sizes=(65536 1048576 10485760 1073741824)
empty_groups=640000
parent=/var/tmp
cold=false
terminal=false
usage="usage: $0 [--small] [--runs N] [--dir DIR] [--cold] [--terminal] [--tool PATH] [--baseline PATH] [--sizes \"BYTES...\"] [--no-empty]"
tool=""
baseline=""
while [ $# -gt 0 ]; do
  case "$1" in
    --small) sizes=(65536 1048576 10485760); empty_groups=64000 ;;
    --runs) runs=${2:?$usage}; shift ;;
    --dir) parent=${2:?$usage}; shift ;;
    --cold) cold=true ;;
    --terminal) terminal=true ;;
    --tool) tool=$(realpath "${2:?$usage}"); shift ;;
    --baseline) baseline=$(realpath "${2:?$usage}"); shift ;;
    --sizes) read -r -a sizes <<<"${2:?$usage}"; shift ;;
    --no-empty) empty_groups=0 ;;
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
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF \
  -DORVANE_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" --target orvane-upgrade orvane-generate orvane-measure least-durable-replace \
  disk-write-limit >/dev/null
[ -n "$tool" ] || tool="$build/src/orvane-upgrade"
generate="$build/tools/orvane-generate"
timer="$build/tools/orvane-measure"
replace="$build/bench/least-durable-replace"
limit="$build/bench/disk-write-limit"

# Everything the script makes goes in a directory of its own, so that removing it at the end
# never takes a file of the user's.
work=$(mktemp -d "$parent/orvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tool" "$work/baseline" "$work/replace" "$work/replace_backup" "$work/limit" \
         "$work/readwrite" "$work/floor"

# Makes the inputs of the next timed run as cached as the mode asks, outside the timed window.
settle() {
  sync
  if $cold; then
    echo 3 >/proc/sys/vm/drop_caches
  elif [ $# -gt 0 ]; then
    cat "$@" >/dev/null
  fi
}

# Each command's own previous output goes, then its inputs are made afresh.
setup_tool() {
  rm -f "$work/tool/data.ov" "$work/tool/\$\$backup.ov"
  cp "$work/source.ov" "$work/tool/data.ov"
  settle "$work/tool/data.ov"
}
setup_baseline() {
  rm -f "$work/baseline/data.ov" "$work/baseline/\$\$backup.ov"
  cp "$work/source.ov" "$work/baseline/data.ov"
  settle "$work/baseline/data.ov"
}
setup_replace() {
  rm -f "$work/replace/"*
  cp "$work/source.ov" "$work/replace/data.ov"
  ln "$work/replace/data.ov" "$work/replace/kept.ov"
  settle "$work/converted"
}
setup_replace_backup() {
  rm -f "$work/replace_backup/"*
  cp "$work/source.ov" "$work/replace_backup/data.ov"
  settle "$work/converted" "$work/replace_backup/data.ov"
}
setup_readwrite() {
  rm -f "$work/readwrite/"*
  cp "$work/source.ov" "$work/readwrite/data.ov"
  settle "$work/readwrite/data.ov"
}
setup_limit() {
  rm -f "$work/limit/written"
  settle
}
setup_floor() {
  rm -f "$work/floor/copy"
  settle "$work/converted"
}

# Each prints "wall cpu maxrss_kib" into the file named by its first argument.
run_tool() { (cd "$work/tool" && "$timer" --report "$1" "$tool" data.ov); }
run_baseline() { (cd "$work/baseline" && "$timer" --report "$1" "$baseline" data.ov); }
run_tool_to_null() { (cd "$work/tool" && "$timer" --keep-stdout --report "$1" "$tool" data.ov >/dev/null); }
run_replace() { "$timer" --report "$1" "$replace" "$work/converted" "$work/replace/data.ov"; }
run_replace_backup() {
  "$timer" --report "$1" "$replace" --backup "$work/replace_backup/kept.ov" "$work/converted" \
    "$work/replace_backup/data.ov"
}
# Both must succeed: the reading's status is waited for after the writing's.
run_readwrite() {
  "$timer" --report "$1" bash -c 'cat "$1" >/dev/null & r=$!; "$2" "$3" "$4" || exit 1; wait $r' \
    readwrite "$work/readwrite/data.ov" "$limit" "$work/readwrite/written" \
    "$(stat -c %s "$work/converted")"
}
run_limit() { "$timer" --report "$1" "$limit" "$work/limit/written" "$(stat -c %s "$work/converted")"; }
run_floor() { "$timer" --report "$1" dd if="$work/converted" of="$work/floor/copy" bs=1M conv=fsync status=none; }
# `script` gives the command a pseudo-terminal and drains it; its own copy goes to /dev/null.
on_terminal() { script -qec "$(printf '%q ' "$@")" /dev/null >/dev/null </dev/null; }
run_tool_on_terminal() { (cd "$work/tool" && on_terminal "$timer" --keep-stdout --report "$1" "$tool" data.ov); }
run_cat_on_terminal() { on_terminal "$timer" --keep-stdout --report "$1" cat "$work/printed"; }

# Reads lines of "round name wall cpu rss" and prints a row per name, in the order of the
# names given after the first three arguments: the medians, and the median and spread of the
# per-round ratios `top` / `bottom`, where either may be "this" (the row's own command). A row
# whose ratio would compare a command with itself shows none.
summarize() {
  local top=$1 bottom=$2 label=$3
  shift 3
  awk -v top="$top" -v bottom="$bottom" -v label="$label" -v names="$*" '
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
      rounds[round] = 1 }
    END {
      n = 0; for (r in rounds) n++
      count = split(names, order, " ")
      for (k = 1; k <= count; k++) {
        name = order[k]
        t = top == "this" ? name : top; b = bottom == "this" ? name : bottom
        for (r = 1; r <= n; r++) {
          w[r] = wall[name, r]; c[r] = cpu[name, r]; m[r] = rss[name, r]
          rw[r] = wall[b, r] > 0 ? wall[t, r] / wall[b, r] : 0
          rc[r] = cpu[b, r] > 0 ? cpu[t, r] / cpu[b, r] : 0
        }
        same = t == b
        printf "| %s | %s | %.4f | %.4f | %.1f | %s | %s |\n", label, name, median(w, n), median(c, n),
          median(m, n) / 1024, same ? "-" : spread(rw, n), same ? "-" : spread(rc, n)
      }
    }'
}

# A size for people: 65536 is "64 KiB".
size_label() {
  if [ $(($1 % 1073741824)) -eq 0 ]; then echo "$(($1 / 1073741824)) GiB"
  elif [ $(($1 % 1048576)) -eq 0 ]; then echo "$(($1 / 1048576)) MiB"
  elif [ $(($1 % 1024)) -eq 0 ]; then echo "$(($1 / 1024)) KiB"
  else echo "$1 bytes"; fi
}

mode=$($cold && echo cold || echo warm)
$terminal && mode="$mode, terminal"
echo "Mode: $mode; $runs timed rounds per file after one warm-up round."
if $terminal; then
  echo "| input | command | wall s | CPU s | peak RSS MiB | wall / to /dev/null | CPU / to /dev/null |"
else
  echo "| input | command | wall s | CPU s | peak RSS MiB | tool's wall / this | tool's CPU / this |"
fi
echo "|---|---|---|---|---|---|---|"

inputs=("${sizes[@]}")
[ "$empty_groups" -gt 0 ] && inputs+=("empty")
for input in "${inputs[@]}"; do
  if [ "$input" = empty ]; then
    # Many small groups: one line of marks per 48 bytes, the case where printing costs most.
    printf '\146\000\000\000' >"$work/source.ov"
    head -c $((48 * empty_groups)) /dev/zero >>"$work/source.ov"
    label="$empty_groups empty groups"
  else
    "$generate" "$work/source.ov" "$input" 100 7
    label=$(size_label "$input")
  fi
  # The floors write as many bytes as the tool writes; the terminal's floor prints what the
  # tool prints.
  cp "$work/source.ov" "$work/tool/data.ov"
  (cd "$work/tool" && "$tool" data.ov >"$work/printed")
  mv "$work/tool/data.ov" "$work/converted"
  : >"$work/rounds"
  if $terminal; then
    commands=("orvane-upgrade to a terminal:run_tool_on_terminal:setup_tool"
              "orvane-upgrade to /dev/null:run_tool_to_null:setup_tool"
              "cat of the same output to a terminal:run_cat_on_terminal:settle")
  else
    commands=("orvane-upgrade:run_tool:setup_tool"
              "least durable replacement:run_replace:setup_replace"
              "keep, the least durable replacement with a backup:run_replace_backup:setup_replace_backup"
              "disk write limit, 32 x 4 MiB direct:run_limit:setup_limit"
              "disk read and write limit:run_readwrite:setup_readwrite"
              "dd bs=1M conv=fsync:run_floor:setup_floor")
    [ -z "$baseline" ] || commands+=("baseline orvane-upgrade:run_baseline:setup_baseline")
  fi
  names=()
  for entry in "${commands[@]}"; do
    name=${entry%%:*}
    names+=("${name// /_}")
  done
  for round in $(seq 0 "$runs"); do
    # The order rotates from round to round, so that no command always follows the same one.
    for ((k = 0; k < ${#commands[@]}; k++)); do
      entry=${commands[$(((k + round) % ${#commands[@]}))]}
      name=${entry%%:*}
      rest=${entry#*:}
      runner=${rest%%:*}
      setup=${rest#*:}
      if [ "$setup" = settle ]; then settle "$work/printed"; else "$setup"; fi
      "$runner" "$work/figures"
      [ "$round" -gt 0 ] && echo "$round ${name// /_} $(cat "$work/figures")" >>"$work/rounds"
    done
  done
  if $terminal; then
    summarize this "orvane-upgrade_to_/dev/null" "$label" "${names[@]}" <"$work/rounds" | sed 's/_/ /g'
  else
    summarize orvane-upgrade this "$label" "${names[@]}" <"$work/rounds" | sed 's/_/ /g'
    if [ -n "$baseline" ]; then
      summarize baseline_orvane-upgrade this "$label, baseline's ratios" "${names[@]}" <"$work/rounds" |
        sed 's/_/ /g'
    fi
  fi
  rm -f "$work/source.ov" "$work/converted" "$work/printed" "$work/tool/"* "$work/baseline/"* \
        "$work/replace/"* "$work/replace_backup/"* "$work/limit/"* "$work/readwrite/"* \
        "$work/floor/"*
done
