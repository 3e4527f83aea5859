#!/usr/bin/env bash
# fuzz/run.sh SECONDS [JOBS]: builds the libFuzzer targets and runs each for
# SECONDS, starting from the committed seeds; new inputs go to build/fuzz/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
jobs=${2:-1}
cmake --workflow --preset fuzz >/dev/null
for target in wod calibration; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus" build/fuzz/findings
  echo "== fuzz_$target for ${seconds}s"
  build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=20000 -timeout=10 \
    -rss_limit_mb=2048 -fork="$jobs" -ignore_crashes=0 -artifact_prefix=build/fuzz/findings/ \
    -print_final_stats=1 "$corpus" "fuzz/corpus/$target" 2>&1 | grep -E '^#|DONE|INITED|stat::|ERROR|SUMMARY|crash|Done' | tail -n 8
done
