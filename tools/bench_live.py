#!/usr/bin/env python3
"""How runsift follows a profile after its scan.

Indexes a generated profile with the real program (the dashboard on, its
browser launcher a stub), then measures:
  - the time from the last write of a new run file to the run being counted
    by /api/status ("stored"), over several files written one at a time, and
    the program's CPU time across each of them (the pass it makes, mostly);
  - the CPU the idle program takes over a minute while it watches;
  - a burst of files copied at once: its runs per second against the first
    scan's, and the peak memory before and after.

usage: tools/bench_live.py [--runs N] [--burst N] [--idle SECONDS] [--program PATH]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

STATUS = "http://127.0.0.1:4213/api/status"


def stored():
    try:
        with urllib.request.urlopen(STATUS, timeout=2) as answer:
            return json.load(answer)["stored"]
    except OSError:
        return None


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_for(count, timeout=120):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if stored() == count:
            return time.monotonic()
        time.sleep(0.005)
    sys.exit(f"the program did not reach {count} stored runs within {timeout} s")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--burst", type=int, default=500)
    parser.add_argument("--singles", type=int, default=10)
    parser.add_argument("--idle", type=float, default=60)
    parser.add_argument("--program", default="build/runsift")
    parser.add_argument("--genprofile", default="build/tools/genprofile")
    args = parser.parse_args()

    home = tempfile.mkdtemp(prefix="runsift-live-")
    try:
        profile = os.path.join(home, "profile")
        extra = os.path.join(home, "extra")
        subprocess.run([args.genprofile, "--out", profile, "--runs", str(args.runs), "--seed", "7"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([args.genprofile, "--out", extra, "--runs", str(args.burst + args.singles),
                        "--seed", "8"], check=True, stdout=subprocess.DEVNULL)
        files = sorted(os.path.join(d, f) for d, _, names in os.walk(os.path.join(extra, "saves/history"))
                       for f in names if f.endswith(".run"))
        history = os.path.join(profile, "saves/history")
        stub = os.path.join(home, "bin")
        os.mkdir(stub)
        with open(os.path.join(stub, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(stub, "xdg-open"), 0o755)
        env = dict(os.environ, PATH=f"{stub}:{os.environ['PATH']}",
                   XDG_CACHE_HOME=os.path.join(home, "cache"))
        log = open(os.path.join(home, "log"), "w+")
        started = time.monotonic()
        program = subprocess.Popen([args.program, "--profile", profile, "--database",
                                    os.path.join(home, "db.sqlite3")], env=env, stdout=log, stderr=log)
        try:
            base = wait_for(args.runs)
            scan_rate = args.runs / (base - started)
            time.sleep(1)

            latencies = []
            pass_cpu = []
            for i in range(args.singles):
                before = stored()
                cpu = cpu_seconds(program.pid)
                target = os.path.join(history, "single-" + os.path.basename(files[i]))
                shutil.copyfile(files[i], target)
                written = time.monotonic()
                latencies.append(wait_for(before + 1) - written)
                time.sleep(0.3)
                pass_cpu.append(cpu_seconds(program.pid) - cpu)

            time.sleep(2)  # the last file's pass, its commit and checkpoint end first
            cpu = cpu_seconds(program.pid)
            time.sleep(args.idle)
            idle = (cpu_seconds(program.pid) - cpu) / args.idle

            peak_before = peak_mib(program.pid)
            before = stored()
            burst_files = files[args.singles:args.singles + args.burst]
            start = time.monotonic()
            for f in burst_files:
                shutil.copyfile(f, os.path.join(history, "burst-" + os.path.basename(f)))
            copied = time.monotonic()
            done = wait_for(before + len(burst_files))
            burst_rate = len(burst_files) / (done - start)
            burst_after_copy = done - copied
            peak_after = peak_mib(program.pid)
        finally:
            program.send_signal(2)
            program.wait(timeout=60)

        print(f"profile: {args.runs} runs; first scan {scan_rate:,.0f} runs/s (from start to all stored)")
        print(f"new file to /api/status: median {statistics.median(latencies) * 1000:.0f} ms, "
              f"max {max(latencies) * 1000:.0f} ms over {len(latencies)} files")
        print(f"CPU of the program across one new file: median {statistics.median(pass_cpu):.3f} s, "
              f"max {max(pass_cpu):.3f} s")
        print(f"idle while watching: {idle * 100:.3f}% of a core over {args.idle:.0f} s")
        print(f"burst of {len(burst_files)} files: {burst_rate:,.0f} runs/s "
              f"(from the first copy to all stored; all stored {burst_after_copy * 1000:.0f} ms after "
              f"the last copy); peak memory {peak_before:.1f} -> {peak_after:.1f} MiB")
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
