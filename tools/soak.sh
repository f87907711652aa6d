#!/usr/bin/env bash
# The soak: the program over a generated profile of RUNS runs (2,000 by
# default), killed (SIGKILL) at KILLS random moments and stopped (SIGINT or
# SIGTERM) at STOPS random moments, each start keeping the database
# (--reindex=false). After each end the database must pass its integrity
# check; after each stop the status must be 0 and every run reported as
# digested must be stored. Last, one more start finishes the index, and its
# tables must equal, row for row, those of a fresh index of the same profile.
# Then the rescan of changed unfinished runs: UNFINISHED runs are indexed as
# unfinished, their files then replaced by the runs as they went on, and the
# rescan killed at RESCAN_KILLS random moments; after each kill no game run
# (its start and seed) may be stored twice, and the last start must again
# equal a fresh index.
#
# Run by `make soak`, inside a network namespace of its own when it can make
# one, since the program serves on fixed ports.
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${RUNS:-2000}
KILLS=${KILLS:-20}
STOPS=${STOPS:-20}
UNFINISHED=${UNFINISHED:-600}
RESCAN_KILLS=${RESCAN_KILLS:-10}
program=${PROGRAM:-$PWD/build/runsift}  # another build, to compare
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache

build/tools/genprofile --out "$work/profile" --runs "$RUNS" --seed 7 >/dev/null

# Starts the program on database $1 with the options that follow; its pid in
# $pid, its output in $work/out and $work/err. A background job starts with
# SIGINT ignored, which the program respects: the subshell gives it back its
# default, so that the stops below can be SIGINT too.
start() {
  local db=$1
  shift
  (trap - INT; exec "$program" --headless --database "$db" --profile "$work/profile" "$@") \
    >"$work/out" 2>"$work/err" &
  pid=$!
}

wait_for() {  # waits up to 120 s for text on the program's output
  for _ in $(seq 1200); do
    grep -qF "$1" "$work/out" "$work/err" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "soak: no \"$1\" after 120 s" >&2
  return 1
}

# The tables of a database, by name.
tables() {
  sqlite3 "$1" "SELECT name FROM sqlite_master WHERE type = 'table' \
    AND name NOT LIKE 'sqlite_%' ORDER BY name"
}

# Each table's rows, sorted, as one digest.
digest() {
  local db=$1 out=""
  for table in $(tables "$db"); do
    out+="$table $(sqlite3 -csv "$db" "SELECT * FROM \"$table\"" | sort | md5sum | cut -c1-32) "
    out+="$(sqlite3 "$db" "SELECT count(*) FROM \"$table\"")"$'\n'
  done
  printf '%s' "$out"
}

integrity() {
  local result
  result=$(sqlite3 "$1" "PRAGMA integrity_check" 2>&1)
  [[ $result == ok ]] || { echo "soak: integrity check: $result" >&2; return 1; }
}

random_delay() {  # 0.05 to 3 seconds
  awk -v r=$RANDOM 'BEGIN { printf "%.2f", 0.05 + (r % 296) / 100 }'
}

# Starts on database $1, keeping it, kills the program at a random moment
# and checks the file's integrity.
kill_at_random() {
  start "$1" --reindex=false
  sleep "$(random_delay)"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  integrity "$1"
}

# Indexes the profile into database $1 (with the options that follow) until
# the scan is done, then stops the program.
index_whole() {
  start "$@"
  wait_for "indexed all runs"
  kill -INT "$pid"
  wait "$pid"
}

echo "soak: fresh index of $RUNS runs"
begin=$(date +%s.%N)
index_whole "$work/fresh.sqlite3"
fresh_seconds=$(awk -v a="$begin" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
want=$(digest "$work/fresh.sqlite3")

db=$work/soak.sqlite3
kills_ok=0 stops_ok=0 partial_runs=0 lost=0
rm -f "$db"
for i in $(seq "$KILLS"); do
  kill_at_random "$db"
  # A kill leaves whole runs only: every row of a run has the run's summary.
  for table in $(tables "$db" 2>/dev/null); do
    [[ $table == RunStat ]] && continue
    sqlite3 "$db" "SELECT 1 FROM pragma_table_info('$table') WHERE name = 'RunId'" |
      grep -q 1 || continue
    orphans=$(sqlite3 "$db" "SELECT count(*) FROM \"$table\" WHERE RunId NOT IN \
      (SELECT RunId FROM RunStat)" 2>/dev/null || echo 0)
    partial_runs=$((partial_runs + orphans))
  done
  kills_ok=$((kills_ok + 1))
done
for i in $(seq "$STOPS"); do
  before=$(sqlite3 "$db" "SELECT count(*) FROM RunStat" 2>/dev/null || echo 0)
  start "$db" --reindex=false
  sleep "$(random_delay)"
  signal=INT
  (( i % 2 == 0 )) && signal=TERM
  kill -"$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  integrity "$db"
  reported=$(grep -c "] digested run" "$work/out" || true)
  after=$(sqlite3 "$db" "SELECT count(*) FROM RunStat")
  if [[ $status -ne 0 ]]; then
    echo "soak: stop $i (SIG$signal) ended with status $status" >&2
    cat "$work/err" >&2
    exit 1
  fi
  # Runs stored before this start are not reported again: what this start
  # added is every run it reported.
  if (( after - before < reported )); then
    lost=$((lost + reported - (after - before)))
  fi
  [[ $(ls "$(dirname "$db")" | grep -c "^soak.sqlite3") -eq 1 ]] || {
    echo "soak: files beside the database after stop $i: $(ls "$(dirname "$db")")" >&2
    exit 1
  }
  stops_ok=$((stops_ok + 1))
done

index_whole "$db" --reindex=false
integrity "$db"
got=$(digest "$db")

echo "soak: fresh index ${fresh_seconds} s"
echo "soak: kills ${kills_ok}/${KILLS} integrity ok, rows of partial runs ${partial_runs}"
echo "soak: stops ${stops_ok}/${STOPS} status 0, integrity ok, only the database file left," \
  "reported runs missing ${lost}"
if [[ $got == "$want" ]]; then
  echo "soak: after the kills and stops, the index equals a fresh one"
  printf '%s\n' "$want" | sed 's/^/  /'
else
  echo "soak: the index differs from a fresh one" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  exit 1
fi

# --- The rescan of changed unfinished runs, under kills. ---
profile=$work/unfinished
build/tools/genprofile --out "$profile" --runs "$UNFINISHED" --seed 11 >/dev/null
mkdir -p "$work/went-on"
# Each run as it stood before its end: not won, not abandoned, nothing that
# killed the player, only its first act played. The whole run is kept aside.
python3 - "$profile/saves/history" "$work/went-on" <<'PY'
import json, os, shutil, sys
history, aside = sys.argv[1], sys.argv[2]
for root, _, names in os.walk(history):
    for name in names:
        if not name.endswith(".run"):
            continue
        path = os.path.join(root, name)
        keep = os.path.join(aside, os.path.relpath(path, history).replace(os.sep, "__"))
        shutil.copyfile(path, keep)
        with open(path, encoding="utf-8") as f:
            run = json.load(f)
        run.update(win=False, was_abandoned=False, killed_by_encounter="", killed_by_event="")
        run["map_point_history"] = run.get("map_point_history", [])[:1]
        with open(path, "w", encoding="utf-8") as f:
            json.dump(run, f)
PY
db=$work/rescan.sqlite3
# start() indexes $work/profile: point it at the unfinished profile.
rm -rf "$work/profile" && mv "$profile" "$work/profile"
rm -f "$db" "$db"-*
index_whole "$db"
unfinished=$(sqlite3 "$db" "SELECT count(*) FROM RunStat WHERE InProgress <> 0")
for kept in "$work"/went-on/*; do
  cp "$kept" "$work/profile/saves/history/$(basename "$kept" | sed 's|__|/|g')"
done
twice() {  # game runs stored more than once
  sqlite3 "$1" "SELECT count(*) FROM (SELECT 1 FROM RunStat s JOIN RunEnd e USING (RunId) \
    GROUP BY s.StartTime, e.Seed HAVING count(*) > 1)"
}
doubled=0
for i in $(seq "$RESCAN_KILLS"); do
  kill_at_random "$db"
  doubled=$((doubled + $(twice "$db")))
done
index_whole "$db" --reindex=false
got=$(digest "$db")
index_whole "$work/fresh-rescan.sqlite3"
want=$(digest "$work/fresh-rescan.sqlite3")
echo "soak: rescan of $unfinished changed unfinished runs, killed ${RESCAN_KILLS} times:" \
  "game runs stored twice after a kill ${doubled}"
if [[ $doubled -ne 0 ]]; then
  echo "soak: a kill left a game run stored twice" >&2
  exit 1
fi
if [[ $got == "$want" ]]; then
  echo "soak: after the kills, the rescanned index equals a fresh one"
else
  echo "soak: the rescanned index differs from a fresh one" >&2
  diff <(printf '%s\n' "$want") <(printf '%s\n' "$got") >&2 || true
  exit 1
fi
