#!/usr/bin/python3
"""How long a download waits behind a backlog, measured from outside the
running service.

Run inside the end-to-end sandbox (test signature database, session bus,
private /VirusScan):

    e2e/sandbox.sh --bind=BUILD/daemon /usr/bin/python3 \\
        bench/daemon/download_bench.py --daemon BUILD/daemon/virusscand \\
        [--backlogs 0,400,5000] [--drain 0,400]

For each backlog size N, with a fresh service and home: N small files are
written into ~/Documents/tree (100 to a sub-folder), and 4 s later one
detected file is saved into ~/Downloads. Measured:

  latency  from the download's settle (its last write + 1000 ms) to its
           report on standard output; goal under 2 s (one scan and one
           pause) whatever N.
  ahead    backlog reports that came between the download's save and its
           report.
  drain    (for the sizes in --drain) from the first backlog write to the
           last backlog report: the backlog's own time, to compare with a
           build from before the download went first.

The engine is the service's own choice: the private clamd starts for the
backlog (VIRUSSCAN_CLAMD unset).
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_service import HOME, fresh_home, wait_until  # noqa: E402
import bench_service  # noqa: E402

MARKER = os.environ.get("VS_E2E_MARKER", "")


class Service(bench_service.Service):
    """The service in a fresh home, with a runtime folder of its own."""

    def __init__(self, daemon):
        fresh_home()
        env = dict(os.environ, HOME=HOME, XDG_RUNTIME_DIR="/run/vs-bench/xdg")
        os.makedirs("/run/vs-bench/xdg", mode=0o700, exist_ok=True)
        super().__init__(daemon, env)
        time.sleep(2)  # start-up: the quarantine set-up, the watches

    def count_before(self, needle, text):
        """How often `needle` occurs before `text` (all of the output without it)."""
        with self.lock:
            end = self.output.find(text.encode())
            return self.output.count(needle.encode(), 0, end if end >= 0 else len(self.output))


def report(path, infected):
    return f"\nFile/Dir: {path} \n  Infected files: {infected}\n"


def run(daemon, backlog, drain):
    svc = Service(daemon)
    tree = f"{HOME}/Documents/tree"
    files = []
    start = time.monotonic()
    for i in range(backlog):
        sub = f"{tree}/part-{i // 100:03}"
        if i % 100 == 0:
            os.makedirs(sub, exist_ok=True)
        path = f"{sub}/doc-{i:05}.txt"
        with open(path, "w") as f:
            f.write(f"document {i}\n")
        files.append(path)
    written = time.monotonic() - start
    if backlog:
        time.sleep(max(0.0, 4.0 - written))
    download = f"{HOME}/Downloads/setup-{backlog}.exe"
    needle = f"\nFile/Dir: {tree}/"
    before = svc.count_before(needle, "\0")  # every report so far
    with open(download, "w") as f:
        f.write("harmless test payload\n" + MARKER + "\n")
    saved = time.monotonic()
    wait_until(lambda: svc.arrived(report(download, 1)) is not None, 600, "the download's report")
    latency = svc.arrived(report(download, 1)) - (saved + 1.0)
    ahead = svc.count_before(needle, report(download, 1)) - before
    waiting = backlog - svc.count_before(needle, report(download, 1))
    line = (f"backlog {backlog:5}: download settle -> report {latency:.3f} s "
            f"(goal < 2 s: {'met' if latency < 2 else 'MISSED'}); {ahead} backlog reports between "
            f"its save and its report, {waiting} still waiting")
    if drain:
        wait_until(lambda: svc.reports() >= backlog + 1, backlog * 2 + 120, "the backlog to drain")
        last = max(svc.arrived(report(p, 0)) for p in files)
        line += f"; backlog drained {last - start:.1f} s after its first write ({(last - start) / backlog * 1000:.0f} ms a file)"
    svc.stop()
    print(line)
    sys.stdout.flush()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--backlogs", default="0,400,5000")
    ap.add_argument("--drain", default="400", help="backlog sizes whose drain time is measured")
    args = ap.parse_args()
    if not MARKER:
        sys.exit("bench: run inside e2e/sandbox.sh (VS_E2E_MARKER is not set)")
    # Without the gate every scan fails, and each row would wait out its deadline.
    gate = os.environ.get("VS_E2E_GATE_AT", "")
    if not gate or not os.access(gate, os.X_OK):
        sys.exit("bench: no gate installed in the sandbox (set VS_E2E_GATE and VS_E2E_GATE_AT, "
                 "as `cmake --build BUILD --target bench_download` does)")
    drains = {int(n) for n in args.drain.split(",") if n}
    for n in (int(n) for n in args.backlogs.split(",")):
        run(args.daemon, n, n in drains and n > 0)


if __name__ == "__main__":
    main()
