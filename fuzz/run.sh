#!/usr/bin/env bash
# Runs fuzz targets one after the other, each for a bounded time, on a working
# copy of its seed corpus (BUILD/fuzz-corpus/<target>; new inputs stay there,
# the seeds in fuzz/corpus are never written). Crash inputs are kept in
# BUILD/fuzz-artifacts, each run's log in BUILD/fuzz-logs.
#
#   fuzz/run.sh BUILD SECONDS [TARGET...]     (default: every target)
#
# Exits non-zero when any target crashed, leaked, timed out or broke one of
# its invariants; the end of that target's log is printed.
set -euo pipefail

cd "$(dirname "$0")/.."
build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(fuzz_protocol fuzz_daqread fuzz_portref)
fi

mkdir -p "$build/fuzz-artifacts" "$build/fuzz-logs"
failed=()
for target in "${targets[@]}"; do
  binary="$build/$target"
  if [ ! -x "$binary" ]; then
    echo "$target: not built ($binary missing)"
    failed+=("$target")
    continue
  fi
  work="$build/fuzz-corpus/$target"
  mkdir -p "$work"
  cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
  log="$build/fuzz-logs/$target.log"
  # The texts of the port parsers are refused from 300 characters on; the
  # byte streams are given room for many packets.
  max_len=4096
  [ "$target" = fuzz_portref ] && max_len=1024
  if "$binary" "$work" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -max_len="$max_len" -print_final_stats=1 \
      -artifact_prefix="$build/fuzz-artifacts/$target-" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "$target: clean, ${runs:-?} runs in ${seconds}s (log: $log)"
  else
    echo "$target: FAILED (log: $log)"
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing found problems in: ${failed[*]}"
  exit 1
fi
