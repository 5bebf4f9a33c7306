#!/usr/bin/python3
"""Benchmarks of the running scanning service, measured from outside it.

Run inside the end-to-end sandbox, which provides the test signature database,
a session bus with a notification recorder and a private /VirusScan:

    e2e/sandbox.sh /usr/bin/python3 bench/daemon/daemon_bench.py \
        --daemon BUILD/daemon/virusscand [--before OTHER/virusscand] [idle] [latency] [burst] [memory]

  idle     CPU time the service uses over 30 s with its default folders and
           nothing changing (goal: under 0.1 % of one core).
  latency  time from the last write of a file to the start of its scan
           (goal: p50 and p99 at most 1000 ms + 10 ms), over 200 files.
  burst    2,000 files dropped into Downloads at once: each must be scanned
           exactly once; wall time until the last report, peak memory.
  memory   the service's resident memory (VmRSS) after a plain start, and
           once a drop of 200 files into Pictures has been judged and the
           private engine it started has stopped (goal: under 10 MiB);
           with --before OTHER_DAEMON, the same for that build, side by side.

"Start of the scan" is the moment `sudo` is started: the service finds sudo
through PATH, and the benchmark puts a wrapper first in it that appends
"$EPOCHREALTIME <path>" to a log for each scan command (`sudo -n GATE check
FILE`) and execs the real sudo. The wrapper's own
start (about a millisecond for bash) is included in each latency.
"""
import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_service import HOME, cpu_over, fresh_home, pids_named, wait_until  # noqa: E402
import bench_service  # noqa: E402

WRAPPERS = "/run/vs-bench/bin"
SUDO_LOG = "/run/vs-bench/sudo.log"


def watched(pid, folder):
    """True once `pid` holds an inotify watch on `folder`."""
    ino = " ino:%x " % os.stat(folder).st_ino
    fdinfo = f"/proc/{pid}/fdinfo"
    for fd in os.listdir(fdinfo):
        try:
            with open(f"{fdinfo}/{fd}") as f:
                for line in f:
                    if line.startswith("inotify ") and ino in line + " ":
                        return True
        except OSError:
            pass
    return False


class Service(bench_service.Service):
    """The service with sudo wrapped to log the start of each scan."""

    def __init__(self, daemon):
        fresh_home()
        os.makedirs(WRAPPERS, exist_ok=True)
        with open(f"{WRAPPERS}/sudo", "w") as f:
            # Only the scan command counts (sudo -n GATE check FILE), not
            # the quarantine set-up or the check of the rules (sudo -l).
            f.write('#!/bin/bash\ncase " $* " in *" -l "*) ;; *" check "*) printf "%s %s\\0" "$EPOCHREALTIME" "${!#}" >>' +
                    SUDO_LOG + ';; esac\nexec /usr/bin/sudo "$@"\n')
        os.chmod(f"{WRAPPERS}/sudo", 0o755)
        open(SUDO_LOG, "w").close()
        # The scan command alone: these figures count its starts (a resident
        # engine is measured by bench/engine).
        env = dict(os.environ, HOME=HOME, PATH=WRAPPERS + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                   VIRUSSCAN_CLAMD="none")
        super().__init__(daemon, env)
        wait_until(lambda: watched(self.proc.pid, HOME + "/Downloads"), 60, "the service to watch")

    def scans(self):
        """(start time in s, path) of every scan started so far."""
        with open(SUDO_LOG, "rb") as f:
            records = f.read().split(b"\0")
        out = []
        for r in records:
            if r:
                stamp, path = r.split(b" ", 1)
                out.append((float(stamp), path.decode("utf-8", "surrogateescape")))
        return out


def bench_idle(daemon):
    svc = Service(daemon)
    time.sleep(2)  # let start-up work (find, quarantine set-up) finish
    used, elapsed, share = cpu_over(svc.proc.pid, 30.0)
    svc.stop()
    print(f"idle: {used / 1e6:.2f} ms CPU in {elapsed:.1f} s = {share:.4f} % of one core "
          f"(goal < 0.1 %: {'met' if share < 0.1 else 'MISSED'})")


def bench_latency(daemon, count=200, spacing=0.4):
    svc = Service(daemon)
    # Documents: no start notice runs between hand-off and scan. Files are
    # spaced so that the worker (scan + 250 ms pause) is idle when each is due.
    written = {}
    for i in range(count):
        path = f"{HOME}/Documents/latency-{i:03}.txt"
        with open(path, "w") as f:
            f.write(f"file {i}\n")
        written[path] = time.time()  # after close: the last write
        time.sleep(spacing)
    wait_until(lambda: len({p for _, p in svc.scans()} & written.keys()) == count, 120, "all scans")
    first_scan = {}
    for stamp, path in svc.scans():
        first_scan.setdefault(path, stamp)
    svc.stop()
    lat = sorted((first_scan[p] - t) * 1000 for p, t in written.items())
    p50 = statistics.median(lat)
    p99 = lat[min(len(lat) - 1, int(round(0.99 * len(lat))) - 1)]
    ok = p50 <= 1010 and p99 <= 1010
    print(f"latency over {count} files: p50 {p50:.1f} ms, p99 {p99:.1f} ms, min {lat[0]:.1f}, "
          f"max {lat[-1]:.1f} ms; p50/1000 ms = {p50 / 1000:.4f} "
          f"(goal <= 1010 ms: {'met' if ok else 'MISSED'})")


def bench_burst(daemon, count=2000):
    svc = Service(daemon)
    start = time.monotonic()
    paths = []
    for i in range(count):
        path = f"{HOME}/Downloads/burst-{i:04}.bin"
        with open(path, "w") as f:
            f.write(f"burst file {i}\n")
        paths.append(path)
    written = time.monotonic() - start
    # Every scan costs clamscan's start plus the worker's 250 ms pause.
    wait_until(lambda: svc.reports() >= count, count * 1.0 + 60, "all reports")
    wall = time.monotonic() - start
    time.sleep(3)  # a second scan of any file, if one came, would start by now
    scans = svc.scans()
    per_path = {}
    for _, p in scans:
        per_path[p] = per_path.get(p, 0) + 1
    missing = [p for p in paths if p not in per_path]
    twice = [p for p, n in per_path.items() if n > 1]
    peak = svc.stop()
    print(f"burst of {count} files: written in {written:.2f} s; all reported after {wall:.1f} s "
          f"({wall / count * 1000:.0f} ms a file); scans {len(scans)}, missing {len(missing)}, "
          f"scanned more than once {len(twice)}; peak RSS of the service {peak / 1024:.1f} MiB")
    if missing or twice:
        print("burst: FAILED: every file must be scanned exactly once")


def memory_after_drop(daemon, count=200, idle_s=5):
    """(VmRSS after a plain start, after the judged drop with no engine left) in KiB."""
    fresh_home()
    os.makedirs("/run/vs-bench/xdg", mode=0o700, exist_ok=True)
    # The service's own choice of engine: the drop starts its private clamd,
    # which stops again after idle_s seconds without a scan.
    env = dict(os.environ, HOME=HOME, XDG_RUNTIME_DIR="/run/vs-bench/xdg", VIRUSSCAN_CLAMD_IDLE=str(idle_s))
    svc = bench_service.Service(daemon, env)
    wait_until(lambda: watched(svc.proc.pid, HOME + "/Pictures"), 60, "the service to watch")
    time.sleep(2)  # start-up work (the catch-up walk, the quarantine set-up)
    started = bench_service.status_kib(svc.proc.pid, "VmRSS")
    for i in range(count):
        with open(f"{HOME}/Pictures/drop-{i:03}.jpg", "w") as f:
            f.write(f"not really a photo {i}\n")
    wait_until(lambda: svc.reports() >= count, count * 2 + 120, "all reports")
    wait_until(lambda: not pids_named({"clamd"}), idle_s + 120, "the private engine to stop")
    time.sleep(2)  # whatever the service does once it is quiet again
    judged = bench_service.status_kib(svc.proc.pid, "VmRSS")
    svc.stop()
    return started, judged


def bench_memory(daemon, before=None):
    rows = [("this build", daemon)] + ([("before", before)] if before else [])
    got = {name: memory_after_drop(path) for name, path in rows}
    for name, (started, judged) in got.items():
        print(f"memory, {name}: {started / 1024:.1f} MiB after start, {judged / 1024:.1f} MiB once a drop of 200 "
              f"files was judged and the private engine stopped (goal < 10 MiB: "
              f"{'met' if judged < 10 * 1024 else 'MISSED'})")
    if before:
        print(f"memory after the drop, this build / before: {got['this build'][1] / got['before'][1]:.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--before", help="another build's virusscand, measured beside it (memory)")
    parser.add_argument("which", nargs="*", default=["idle", "latency", "burst", "memory"])
    args = parser.parse_args()
    for name in args.which:
        if name == "memory":
            bench_memory(args.daemon, args.before)
        else:
            {"idle": bench_idle, "latency": bench_latency, "burst": bench_burst}[name](args.daemon)
        sys.stdout.flush()


if __name__ == "__main__":
    main()
