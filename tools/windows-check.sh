#!/usr/bin/env bash
# What the Windows build must agree on with the Linux one, under wine:
# 1. Both index the same generated profile, kept in a folder whose name has
#    letters beyond ASCII, and their databases hold the same rows, table by
#    table, in UTC and in a European zone with summer time (wine sets the
#    Windows zone from TZ).
# 2. A fatal report's trace gives module+offset frames that mingw's
#    addr2line turns into our functions.
# Usage: tools/windows-check.sh <linux build folder> <windows build folder>
# with WINEPREFIX set; run inside a network namespace of its own.
set -euo pipefail
linux=$1/runsift windows=$2/runsift.exe genprofile=$1/tools/genprofile probe=$2/helpers/spool_probe.exe
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
home="$work/Jörvik Ærøskøbing"
"$genprofile" --out "$home/profile" --runs 300 --seed 11 >/dev/null

# Runs one program until it has indexed every run, then ends it.
index() {
  local log="$work/$1.log"; shift
  # SIGINT back to its default: a background job starts with it ignored.
  (trap - INT; exec "$@") >"$log" 2>&1 &
  local pid=$! waited=0
  until grep -q 'indexed all runs' "$log"; do
    sleep 0.2
    waited=$((waited + 1))
    if ! kill -0 "$pid" 2>/dev/null || [[ $waited -gt 600 ]]; then
      cat "$log" >&2
      echo "windows-check: $* did not index the profile" >&2
      exit 1
    fi
  done
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" || true
}

# Every table's rows in one order, one file per build and zone.
dump() {
  local db=$1 out=$2
  : >"$out"
  for table in $(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"); do
    echo "== $table" >>"$out"
    sqlite3 "$db" "SELECT * FROM \"$table\"" | sort >>"$out"
  done
}

status=0
for zone in UTC Europe/Berlin; do
  tag=${zone//\//-}
  TZ=$zone index "linux-$tag" "$linux" --headless --database "$home/linux-$tag.db" \
    --profile "$home/profile"
  TZ=$zone index "windows-$tag" wine "$windows" --headless --database "$home/windows-$tag.db" \
    --profile "$home/profile"
  dump "$home/linux-$tag.db" "$work/linux-$tag.txt"
  dump "$home/windows-$tag.db" "$work/windows-$tag.txt"
  rows=$(grep -vc '^== ' "$work/linux-$tag.txt")
  if cmp -s "$work/linux-$tag.txt" "$work/windows-$tag.txt"; then
    echo "windows-check: $zone: the same $rows rows"
  else
    echo "windows-check: $zone: the databases differ" >&2
    diff "$work/linux-$tag.txt" "$work/windows-$tag.txt" | head -20 >&2
    status=1
  fi
done
# The trace of a fatal report: the probe's frames, resolved from its
# preferred base (the PE header's ImageBase) plus each offset, less one to
# land in the call rather than after it; -i names the functions inlined
# there and the ones they were inlined into.
trace=$(wine "$probe" --panic 2>&1 || true)
base=$(x86_64-w64-mingw32-objdump -p "$probe" | awk '$1 == "ImageBase" {print $2}')
names=$(grep -o 'spool_probe\.exe+0x[0-9a-f]*' <<<"$trace" | sed 's/.*+//' |
  while read -r offset; do printf '0x%x\n' $((0x$base + offset - 1)); done |
  x86_64-w64-mingw32-addr2line -f -C -i -e "$probe" | grep -v '^??' || true)
if grep -q 'ProbeWorkerFails' <<<"$names"; then
  echo "windows-check: addr2line names the frames of a fatal trace"
else
  echo "windows-check: addr2line did not name the fatal trace's frames" >&2
  echo "$trace" >&2
  status=1
fi
exit $status
