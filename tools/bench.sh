#!/usr/bin/env bash
# The benchmarks: the indexing table (the real program over generated
# profiles), how it follows a profile after the scan (new files, idle, a
# burst), every benchmark program of the build (the dashboard's makes its
# 10,000-run database), then the dashboard's first pages in Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 tools/bench_index.py "$@"
echo "== tools/bench_live.py"
python3 tools/bench_live.py
for b in build/bench/*_bench; do
  [[ -x $b ]] || continue
  echo "== $b"
  "$b"
done
echo "== bench/first_page.cjs"
NODE_PATH=build/web-node/node_modules node bench/first_page.cjs build/runsift \
  build/bench-data/dashboard10k.sqlite3 build/bench-data/profile10k
