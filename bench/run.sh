#!/usr/bin/env bash
# Runs the microbenchmarks and the end-to-end benchmark from a Release build
# folder and writes bench/results/latest.md (and the two JSON files beside it).
#
#   bench/run.sh BUILD_DIR
#
# The end-to-end part starts the program on TCP port 38144 and stops with a
# clear message if anything else listens there (a `make test` run, say).
set -euo pipefail

build_dir=${1:?usage: bench/run.sh BUILD_DIR}
here=$(cd "$(dirname "$0")" && pwd)
results="$here/results"
min_time=${BENCH_MIN_TIME:-0.3}
mkdir -p "$results"

echo "== microbenchmarks (min time ${min_time} s each)"
"$build_dir/xelb_microbench" --benchmark_min_time="$min_time" \
  --benchmark_out="$results/micro.json" --benchmark_out_format=json

echo "== end to end"
/usr/bin/python3 "$here/e2e/xelb_e2e.py" --program "$build_dir/xelbdevmgrx" --json "$results/e2e.json" \
  --port-wait "${BENCH_PORT_WAIT:-0}"

echo "== footprint (headless: start, memory, GUI libraries; --version, status)"
/usr/bin/python3 "$here/e2e/footprint.py" --program "$build_dir/xelbdevmgrx" \
  --json "$results/footprint.json" | tee "$results/footprint.md"

echo "== report"
/usr/bin/python3 "$here/report.py" "$results/micro.json" "$results/e2e.json" "$results/latest.md"
echo "written: $results/latest.md"
