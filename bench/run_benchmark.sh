#!/usr/bin/env bash
# Times orvane-upgrade against the I/O floor (dd copying a file of the converted size, with fsync).
#
# Usage: bench/run_benchmark.sh [--small] [--runs N] [--dir DIR]
#   --small  1 MiB and 10 MiB files instead of 10 MiB and 1 GiB (a quick check that it works)
#   --runs   timed runs of each command per size, after one warm-up (default 5)
#   --dir    where the files go: a new directory is made inside DIR, and only it is removed
#            at the end (default: inside /var/tmp; needs about 4 GiB)
# Prints medians of wall and CPU time, their ratios to the floor, throughput and peak memory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
sizes=(10485760 1073741824)
parent=/var/tmp
while [ $# -gt 0 ]; do
  case "$1" in
    --small) sizes=(1048576 10485760) ;;
    --runs) runs=$2; shift ;;
    --dir) parent=$2; shift ;;
    *) echo "usage: $0 [--small] [--runs N] [--dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target orvane-upgrade orvane-generate orvane-measure >/dev/null
tool="$build/src/orvane-upgrade"
generate="$build/tools/orvane-generate"
timer="$build/tools/orvane-measure"

# Everything the script makes goes in a directory of its own, so that removing it at the end
# never takes a file of the user's.
work=$(mktemp -d "$parent/orvane-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Prints "wall cpu maxrss_kib" for one command, its standard output going through a pipe.
measure() { "$timer" "$@" 2>&1 >/dev/null; }

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

printf '| input | command | wall s | CPU s | wall / floor | CPU / floor | MB/s (input) | peak RSS MiB |\n'
printf '|---|---|---|---|---|---|---|---|\n'
for size in "${sizes[@]}"; do
  "$generate" "$work/source.ov" "$size" 100 7
  rm -rf "$work/run" && mkdir -p "$work/run"
  # The floor copies a file as large as the converted one.
  cp "$work/source.ov" "$work/run/data.ov"
  (cd "$work/run" && "$tool" data.ov >/dev/null)
  mv "$work/run/data.ov" "$work/floor-source"
  input_bytes=$(stat -c %s "$work/source.ov")
  : >"$work/tool.txt"
  : >"$work/floor.txt"
  for i in $(seq 0 "$runs"); do
    rm -f "$work/run/data.ov" "$work/run/\$\$backup.ov" "$work/run/copy"
    cp "$work/source.ov" "$work/run/data.ov"
    sync
    result=$(cd "$work/run" && measure "$tool" data.ov)
    [ "$i" -gt 0 ] && echo "$result" >>"$work/tool.txt"
    sync
    result=$(measure dd if="$work/floor-source" of="$work/run/copy" bs=1M conv=fsync status=none)
    [ "$i" -gt 0 ] && echo "$result" >>"$work/floor.txt"
  done
  floor_wall=$(cut -d' ' -f1 "$work/floor.txt" | median)
  floor_cpu=$(cut -d' ' -f2 "$work/floor.txt" | median)
  for name in tool floor; do
    wall=$(cut -d' ' -f1 "$work/$name.txt" | median)
    cpu=$(cut -d' ' -f2 "$work/$name.txt" | median)
    rss=$(cut -d' ' -f3 "$work/$name.txt" | median)
    label=$([ "$name" = tool ] && echo "orvane-upgrade" || echo "dd bs=1M conv=fsync")
    awk -v size="$input_bytes" -v label="$label" -v wall="$wall" -v cpu="$cpu" -v rss="$rss" \
        -v fw="$floor_wall" -v fc="$floor_cpu" 'BEGIN {
      ratio_cpu = fc > 0 ? sprintf("%.2f", cpu / fc) : "-"
      ratio_wall = fw > 0 ? sprintf("%.2f", wall / fw) : "-"
      mbs = wall > 0 ? sprintf("%.0f", size / 1e6 / wall) : "-"
      printf "| %.0f MiB | %s | %.3f | %.3f | %s | %s | %s | %.1f |\n", size / 1048576, label, wall, cpu, ratio_wall, ratio_cpu, mbs, rss / 1024
    }'
  done
  rm -f "$work/source.ov" "$work/floor-source"
done
