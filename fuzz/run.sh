#!/usr/bin/env bash
# Builds the fuzz preset and runs every target for SECONDS (default 600) each, at most JOBS (default 3)
# at a time under nice, each from its seed corpus. New inputs go to build/fuzz/corpus/<target> (the
# kept seeds are not touched); a crash leaves its input in build/fuzz/findings/<target>.
#   fuzz/run.sh [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${SECONDS_PER_TARGET:-600}"
jobs="${JOBS:-3}"
export CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in build/fuzz/fuzz/fuzz_*; do targets+=("$(basename "$bin" | sed 's/^fuzz_//')"); done
fi
run_one() {
  local t="$1"
  mkdir -p "build/fuzz/corpus/$t" "build/fuzz/findings/$t" "fuzz/corpus/$t"
  nice -n 10 "build/fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
    -artifact_prefix="build/fuzz/findings/$t/" "build/fuzz/corpus/$t" "fuzz/corpus/$t" \
    >"build/fuzz/$t.log" 2>&1 && echo "$t: clean" || echo "$t: FAILED (build/fuzz/$t.log)"
}
export -f run_one
export seconds
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}'
