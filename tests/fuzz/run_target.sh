#!/usr/bin/env bash
# Runs one libFuzzer target for $FP_FUZZ_SECONDS (default 30) on its working
# corpus and its seeds:
#   run_target.sh FUZZER SEEDS WORK
# New inputs go to WORK/corpus (kept between runs), a crashing, leaking or
# hanging input to WORK/artifacts. libFuzzer's exit status is the result.
set -euo pipefail
fuzzer=$1 seeds=$2 work=$3
seconds=${FP_FUZZ_SECONDS:-30}
mkdir -p "$work/corpus" "$work/artifacts"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" "$seeds"
