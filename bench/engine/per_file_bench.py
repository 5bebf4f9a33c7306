#!/usr/bin/python3
"""What the running service costs per file beyond its engine: system calls
and time.

Run inside the end-to-end sandbox (target bench_per_file):

    e2e/sandbox.sh [--bind=FOLDER OF OTHER BUILDS] /usr/bin/python3 bench/engine/per_file_bench.py \\
        --daemon BUILD/daemon/virusscand [--before OTHER/virusscand ...]

A system clamd of the benchmark's own (alerting on its limits; a small
database, since neither figure depends on its size) judges a drop of 200
small files into Pictures, after one file that proves the engine.

  calls  the service under `strace -f`: every call its threads make from the
         drop to the last report, per file: all threads together, the scan
         worker's thread alone (the one that connects to the engine), and
         the worker's calls by name;
  time   without strace: the median time between two reports of the drop,
         less the pause after each scan (250 ms) and less a bare FILDES
         client's median round trip on the same clamd (open, connect,
         "zFILDES", the descriptor, the reply): the service's own wall time
         per file, the hand-off from the settle loop included.

With --before, the same for each further build, side by side.
"""
import argparse
import collections
import os
import re
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_service import HOME, fresh_home, wait_until  # noqa: E402
from engine_bench import command, engine_round_trips  # noqa: E402
import bench_service  # noqa: E402

DB = "/var/lib/clamav"
RUN = "/run/vs-bench"
PAUSE_S = 0.250  # after every scan
CALL = re.compile(r"^(\d+)\s+([a-z_0-9]+)\(")


class SystemEngine:
    def __init__(self):
        os.makedirs(f"{RUN}/system", exist_ok=True)
        self.sock = f"{RUN}/system/clamd.sock"
        self.conf = f"{RUN}/system/clamd.conf"
        with open(self.conf, "w") as f:
            f.write("MaxFileSize 100M\nMaxScanSize 400M\nStreamMaxLength 100M\nAlertExceedsMax yes\n"
                    f"LogFile {RUN}/system/clamd.log\n"
                    f"LocalSocket {self.sock}\nForeground yes\nDatabaseDirectory {DB}\n")
        self.proc = subprocess.Popen(["clamd", f"--config-file={self.conf}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: command(self.sock, b"PING") == b"PONG" or self.proc.poll() is not None, 120, "clamd")
        if self.proc.poll() is not None:
            sys.exit("bench: clamd did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def count(trace, start, end):
    """Calls per thread and name in the strace output `trace` between two offsets."""
    per = collections.defaultdict(collections.Counter)
    with open(trace, errors="replace") as f:
        f.seek(start)
        for line in f.read(end - start).splitlines():
            m = CALL.match(line)
            if m and "resumed>" not in line:
                per[int(m.group(1))][m.group(2)] += 1
    return per


def children(pid):
    """The pids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                if entry.isdigit() and f.read().rsplit(") ", 1)[1].split()[1] == str(pid):
                    out.append(int(entry))
        except (OSError, IndexError):
            pass
    return out


def watched(pid, folder):
    """True once `pid` holds an inotify watch on `folder`."""
    ino = " ino:%x " % os.stat(folder).st_ino
    for fd in os.listdir(f"/proc/{pid}/fdinfo"):
        try:
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                if any(line.startswith("inotify ") and ino in line + " " for line in f):
                    return True
        except OSError:
            pass
    return False


def report_times(svc):
    """When each report was whole in the service's output, in order."""
    with svc.lock:
        out = bytes(svc.output)
        arrivals = list(svc.arrivals)
    times, at, i = [], out.find(b"\nFile/Dir: "), 0
    while at >= 0:
        end = out.find(b"\n", at + 1)
        while i < len(arrivals) and arrivals[i][1] < end:
            i += 1
        if i == len(arrivals):
            break
        times.append(arrivals[i][0])
        at = out.find(b"\nFile/Dir: ", end)
    return times


def start(daemon, engine, wrapper):
    """The service started (under `wrapper`) and watching, and its own pid."""
    fresh_home()
    env = dict(os.environ, HOME=HOME, XDG_RUNTIME_DIR=f"{RUN}/xdg",
               VIRUSSCAN_CLAMD=engine.sock, VIRUSSCAN_CLAMD_CONF=engine.conf)
    os.makedirs(f"{RUN}/xdg", mode=0o700, exist_ok=True)
    svc = bench_service.Service(daemon, env, wrapper=wrapper)
    if wrapper:
        wait_until(lambda: children(svc.proc.pid), 60, "the service to start")
        service = children(svc.proc.pid)[0]
    else:
        service = svc.proc.pid
    wait_until(lambda: watched(service, f"{HOME}/Pictures"), 120, "the watch on Pictures")
    with open(f"{HOME}/Pictures/first.jpg", "w") as f:
        f.write("the file that proves the engine\n")
    wait_until(lambda: svc.reports() >= 1, 120, "the first report")
    time.sleep(0.5)
    return svc, service


def drop(svc, files):
    for i in range(files):
        with open(f"{HOME}/Pictures/photo-{i:03}.jpg", "w") as f:
            f.write(f"not really a photo {i}\n")
    wait_until(lambda: svc.reports() >= files + 1, files * 5 + 120, f"{files} reports")


def own_time(daemon, engine, files):
    """The service's own wall time per file beyond the pause and a bare client, in ms."""
    svc, _ = start(daemon, engine, [])
    drop(svc, files)
    times = report_times(svc)[1:]
    svc.stop()
    gaps = [b - a for a, b in zip(times, times[1:])]
    bare = engine_round_trips(engine.sock, 100)
    return (statistics.median(gaps) - PAUSE_S - bare) * 1000, bare * 1000


def measure(daemon, engine, files):
    trace = f"{RUN}/strace.out"
    svc, service = start(daemon, engine, ["strace", "-f", "-qq", "-o", trace])
    first = os.path.getsize(trace)
    drop(svc, files)
    end = os.path.getsize(trace)
    os.kill(service, signal.SIGTERM)  # the service, not strace, which ends with it
    svc.proc.wait(timeout=60)
    per = count(trace, first, end)
    worker = max(per, key=lambda t: per[t]["connect"])
    total = sum(sum(c.values()) for c in per.values())
    return total / files, per[worker], files


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--before", action="append", default=[], help="another build's virusscand (repeatable)")
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3, help="of the time, interleaved between the builds")
    ap.add_argument("--log", action="store_true", help="print clamd's log at the end")
    args = ap.parse_args()
    os.makedirs(RUN, exist_ok=True)
    with open(f"{DB}/bench.ndb", "w") as f:
        f.write("Bench.Marker:0:*:%s\n" % b"per file bench marker 51c2".hex())
    engine = SystemEngine()
    builds = [("this build", args.daemon)] + [(f"before ({b})", b) for b in args.before]
    calls = {name: measure(daemon, engine, args.files) for name, daemon in builds}
    own = {name: [] for name, _ in builds}
    for _ in range(args.rounds):
        for name, daemon in builds:
            own[name].append(own_time(daemon, engine, args.files))
    engine.stop()
    if args.log:
        print("".join(line for line in open(f"{RUN}/system/clamd.log") if not line.startswith("Limits")))
    for name, _ in builds:
        total, worker, files = calls[name]
        mine = statistics.median(o for o, _ in own[name])
        bare = statistics.median(b for _, b in own[name])
        print(f"{name}: {total:.1f} calls a file in all threads, {sum(worker.values()) / files:.1f} in the scan "
              f"worker's thread; own time {mine:.2f} ms a file beyond a bare client's {bare:.2f} ms "
              f"(median of {args.rounds} drops; goal < 1 ms)")
        for call, n in worker.most_common():
            if n / files >= 0.05:
                print(f"    {call:20} {n / files:6.2f}")
    now_total, now_worker, f = calls["this build"]
    for name, _ in builds[1:]:
        was_total, was_worker, _ = calls[name]
        print(f"per file, {name} -> this build: all threads {was_total:.1f} -> {now_total:.1f} calls; worker "
              f"{sum(was_worker.values()) / f:.1f} -> {sum(now_worker.values()) / f:.1f}; own time "
              f"{statistics.median(o for o, _ in own[name]):.2f} -> "
              f"{statistics.median(o for o, _ in own['this build']):.2f} ms")


if __name__ == "__main__":
    main()
