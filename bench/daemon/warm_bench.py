#!/usr/bin/python3
"""The first verdict with nothing resident: a download that is still
arriving warms the private engine, so that it is ready when the file
settles. Measured from outside the running service, with a signature
database of realistic size and no system clamd.

Run inside the end-to-end sandbox, whose /var/lib/clamav is a private tmpfs:

    e2e/sandbox.sh --bind=BUILD/daemon /usr/bin/python3 \\
        bench/daemon/warm_bench.py --daemon BUILD/daemon/virusscand \\
        [--hashes 4000000] [--bodies 200000] [--write-s 8]

For each folder, with a fresh service and home, one detected file is
written over --write-s seconds (a piece every half second, the marker in
the last one) and its wait is measured from its last write to its report:

  Downloads  a download: its first write warms the private engine; goal
             within 1.5 s of the last write.
  Documents  the same file saved in Documents, which warms nothing: the
             scan command loads the whole database once the file settles.

Also told: whether a clamd runs after the Documents file (idle memory
without a download stays where it is) and the service's RSS.
"""
import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "engine"))
from bench_service import HOME, fresh_home, status_kib, wait_until  # noqa: E402
import bench_service  # noqa: E402
from engine_bench import MARKER, RUN, clamd_pids, generate_database  # noqa: E402


class Service(bench_service.Service):
    def __init__(self, daemon):
        fresh_home()
        os.makedirs(f"{RUN}/xdg", mode=0o700, exist_ok=True)
        super().__init__(daemon, dict(os.environ, HOME=HOME, XDG_RUNTIME_DIR=f"{RUN}/xdg"))
        time.sleep(2)  # start-up: the quarantine set-up, the watches


def arriving(svc, folder, write_s):
    """Writes one detected file into `folder` over `write_s` seconds; returns
    the seconds from its last write to its report."""
    path = f"{HOME}/{folder}/arriving.bin"
    pieces = max(1, int(write_s * 2))
    with open(path, "wb") as f:
        for i in range(pieces):
            f.write(os.urandom(64 << 10))
            if i == pieces - 1:
                f.write(("\n" + MARKER + "\n").encode())
            f.flush()
            last = time.monotonic()
            if i != pieces - 1:
                time.sleep(0.5)
    report = f"\nFile/Dir: {path} \n  Infected files: 1\n"
    wait_until(lambda: svc.arrived(report) is not None, 600, f"the report of {path}")
    return svc.arrived(report) - last


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--hashes", type=int, default=4_000_000)
    ap.add_argument("--bodies", type=int, default=200_000)
    ap.add_argument("--write-s", type=float, default=8)
    args = ap.parse_args()
    os.makedirs(RUN, exist_ok=True)
    generate_database(args.hashes, args.bodies)

    svc = Service(args.daemon)
    cold = arriving(svc, "Documents", args.write_s)
    clamd_left = len(clamd_pids())
    rss = status_kib(svc.proc.pid, "VmRSS") / 1024
    svc.stop()
    print(f"Documents (no warm-up, the scan command): {cold:.2f} s from the last write to the report; "
          f"clamd processes after it: {clamd_left}; service RSS {rss:.1f} MiB")

    svc = Service(args.daemon)
    warm = arriving(svc, "Downloads", args.write_s)
    svc.stop()
    print(f"Downloads (warmed while it arrived): {warm:.2f} s from the last write to the report "
          f"(goal 1.5 s); {warm / cold:.2f} of the cold wait")


if __name__ == "__main__":
    main()
