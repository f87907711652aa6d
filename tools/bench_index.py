#!/usr/bin/env python3
"""Indexing benchmark: the real program over generated profiles.

For each profile (generated once and kept in build/bench-profiles), runs
`runsift --headless` with a fresh database, times it from start to the
"indexed all runs" line, reads its peak memory, then stops it with SIGINT.
Each round also times `md5sum` over the same files, so the ratio says how
close indexing comes to just reading and hashing them. Rounds interleave the
measurements; the table shows medians.

With --against OTHER (another build of runsift), each round indexes every
profile with both binaries, in alternating order, and prints the medians
side by side: an A/B that the machine's noise affects alike.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
RUNSIFT = os.path.join(BUILD, "runsift")
GENPROFILE = os.path.join(BUILD, "tools", "genprofile")
STARTUP_FLOOR = os.path.join(BUILD, "bench", "startup_floor")
PROFILES = os.path.join(BUILD, "bench-profiles")


def profile(name, runs, coop_share):
    path = os.path.join(PROFILES, name)
    if not os.path.isdir(os.path.join(path, "saves", "history")):
        subprocess.run([GENPROFILE, "--out", path, "--runs", str(runs), "--seed", "42",
                        "--coop-share", str(coop_share)], check=True, stdout=subprocess.DEVNULL)
    files = []
    for folder, _, names in os.walk(os.path.join(path, "saves", "history")):
        files += [os.path.join(folder, n) for n in names if n.endswith(".run")]
    return path, sorted(files)


def cpu_seconds(pid):
    """User and system CPU seconds that a process has used so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def index_once(path, extra=(), database=None, binary=RUNSIFT, cpu=None):
    """Seconds to "indexed all runs", and peak RSS in KiB. When cpu is a
    list, the CPU seconds used by then are appended to it."""
    with tempfile.TemporaryDirectory() as tmp:
        db = database or os.path.join(tmp, "db.sqlite3")
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(tmp, "cache"))
        start = time.perf_counter()
        proc = subprocess.Popen([binary, "--headless", "--database", db, "--profile", path,
                                 *extra], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=env)
        for line in proc.stderr:
            if line.endswith(b"indexed all runs\n"):
                break
        else:
            sys.exit("runsift ended before indexing everything")
        elapsed = time.perf_counter() - start
        if cpu is not None:
            cpu.append(cpu_seconds(proc.pid))
        with open(f"/proc/{proc.pid}/status") as status:
            peak = next(int(l.split()[1]) for l in status if l.startswith("VmHWM:"))
        proc.send_signal(signal.SIGINT)
        proc.stderr.read()
        if proc.wait() != 0:
            sys.exit("runsift did not stop cleanly")
        return elapsed, peak


def md5sum_once(files):
    start = time.perf_counter()
    subprocess.run(["xargs", "-0", "md5sum"], input=b"\0".join(f.encode() for f in files),
                   stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


CASES = [("2k", 2000, 0.15), ("10k", 10000, 0.15), ("2k-coop", 2000, 1.0)]


def compare(other, rounds):
    print(f"A: {RUNSIFT}\nB: {other}")
    # CPU seconds (user and system, up to "indexed all runs") are shown
    # beside the wall time: on a busy machine they vary far less.
    print(f"{'profile':>9} {'A wall s':>8} {'B wall s':>8} {'A/B':>5} "
          f"{'A cpu s':>7} {'B cpu s':>7} {'A/B':>5} {'A MiB':>6} {'B MiB':>6}")
    for name, runs, coop in CASES:
        path, _ = profile(name, runs, coop)
        times = {RUNSIFT: [], other: []}
        cpus = {RUNSIFT: [], other: []}
        peaks = {RUNSIFT: [], other: []}
        for round_ in range(rounds):
            order = [RUNSIFT, other] if round_ % 2 == 0 else [other, RUNSIFT]
            for binary in order:
                wall, peak = index_once(path, binary=binary, cpu=cpus[binary])
                times[binary].append(wall)
                peaks[binary].append(peak)
        a, b = statistics.median(times[RUNSIFT]), statistics.median(times[other])
        ca, cb = statistics.median(cpus[RUNSIFT]), statistics.median(cpus[other])
        print(f"{name:>9} {a:>8.2f} {b:>8.2f} {a / b:>5.2f} {ca:>7.2f} {cb:>7.2f} {ca / cb:>5.2f} "
              f"{max(peaks[RUNSIFT]) / 1024:>6.1f} {max(peaks[other]) / 1024:>6.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--against", help="another runsift binary to compare with")
    args = parser.parse_args()
    if args.against:
        compare(os.path.abspath(args.against), args.rounds)
        return

    cases = CASES
    print(f"{'profile':>9} {'runs':>6} {'MB':>6} {'wall s':>7} {'runs/s':>7} {'MB/s':>6} "
          f"{'peak MiB':>8} {'md5sum s':>8} {'ratio':>5}")
    for name, runs, coop in cases:
        path, files = profile(name, runs, coop)
        megabytes = sum(os.path.getsize(f) for f in files) / 1e6
        walls, peaks, md5s = [], [], []
        for _ in range(args.rounds):
            md5s.append(md5sum_once(files))
            wall, peak = index_once(path)
            walls.append(wall)
            peaks.append(peak)
        wall, md5 = statistics.median(walls), statistics.median(md5s)
        print(f"{name:>9} {len(files):>6} {megabytes:>6.0f} {wall:>7.2f} {len(files) / wall:>7.0f} "
              f"{megabytes / wall:>6.0f} {max(peaks) / 1024:>8.1f} {md5:>8.2f} {wall / md5:>5.2f}")

    # A start that keeps the database and finds nothing new still reads
    # every file to know its identity.
    path, files = profile("10k", 10000, 0.15)
    with tempfile.TemporaryDirectory() as tmp:
        db = os.path.join(tmp, "kept.sqlite3")
        index_once(path, database=db)
        kept, md5s = [], []
        for _ in range(args.rounds):
            md5s.append(md5sum_once(files))
            kept.append(index_once(path, ["--reindex=false"], database=db)[0])
        print(f"kept database, nothing new (10k): {statistics.median(kept):.2f} s, "
              f"md5sum {statistics.median(md5s):.2f} s, "
              f"ratio {statistics.median(kept) / statistics.median(md5s):.2f}")

    # Start-up, beside what it cannot go below here: a program that does
    # nothing but load the same shared libraries, and one that loads none.
    starts = {"runsift --help": [RUNSIFT, "--help"],
              "the same libraries, empty main": [STARTUP_FLOOR],
              "/bin/true": ["/bin/true"]}
    times = {name: [] for name in starts}
    for _ in range(30):
        for name, command in starts.items():
            start = time.perf_counter()
            subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           check=True)
            times[name].append(time.perf_counter() - start)
    print("start-up, median of 30: " + ", ".join(
        f"{name} {statistics.median(t) * 1000:.1f} ms" for name, t in times.items()))


if __name__ == "__main__":
    main()
