#!/usr/bin/env bash
# fuzz/run.sh <name> [seconds] [extra libFuzzer flags...]: runs build/fuzz/fuzz/fuzz_<name> (build it
# first: cmake --preset fuzz && cmake --build build/fuzz -j3 --target fuzz_<name>) on one core for
# <seconds> (default 600). New inputs go to build/fuzz/corpus/<name>; the kept seeds
# (fuzz/corpus/<name>, tests/data/<name>) are read, never written. Flags of fuzz/fuzz_<name>.options
# ("key = value" lines of its [libfuzzer] section) are passed as -key=value. Crash inputs land in
# build/fuzz/findings/<name>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
name=${1:?usage: fuzz/run.sh <name> [seconds] [flags...]}
seconds=${2:-600}
shift $(( $# >= 2 ? 2 : 1 ))
binary=$root/build/fuzz/fuzz/fuzz_$name
[ -x "$binary" ] || { echo "no $binary: build it with the fuzz preset" >&2; exit 1; }
flags=()
options=$root/fuzz/fuzz_$name.options
if [ -f "$options" ]; then
  section=
  while IFS= read -r line; do
    line=${line%%#*}
    [[ $line =~ ^[[:space:]]*\[(.*)\][[:space:]]*$ ]] && { section=${BASH_REMATCH[1]}; continue; }
    [[ $section == libfuzzer && $line =~ ^[[:space:]]*([a-z_]+)[[:space:]]*=[[:space:]]*([^[:space:]]+) ]] &&
      flags+=("-${BASH_REMATCH[1]}=${BASH_REMATCH[2]}")
  done < "$options"
fi
corpus=$root/build/fuzz/corpus/$name
findings=$root/build/fuzz/findings/$name
mkdir -p "$corpus" "$findings"
dirs=("$corpus")
for d in "$root/fuzz/corpus/$name" "$root/tests/data/$name"; do [ -d "$d" ] && dirs+=("$d"); done
# One process on one core (no -jobs/-workers: those fork workers that log to files).
exec "$binary" "${flags[@]}" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$findings/" "$@" "${dirs[@]}"
