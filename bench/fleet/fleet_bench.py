#!/usr/bin/python3
"""A fleet of desktops sharing one clamd over TCP, measured from outside.

Run inside the end-to-end sandbox (its own users, /etc, /var/lib/clamav and
/VirusScan; nothing touches the host):

    e2e/sandbox.sh --bind=BUILD/daemon /usr/bin/python3 bench/fleet/fleet_bench.py \\
        --daemon BUILD/daemon/virusscand [--fleets 1,10,20] [--files 100] \\
        [--hashes 4000000] [--bodies 200000]

One clamd listens on 127.0.0.1 (AlertExceedsMax yes, MaxThreads 12,
MaxQueue 100, the sandbox's database plus a generated one of realistic shape
unless --hashes 0). For each fleet size N, N services run at once, each as a
user of its own with a home of its own and VIRUSSCAN_CLAMD=127.0.0.1:PORT (no
clamd configuration on the "desktop"); each is given --files small files in
~/Documents at the same moment. Measured:

  settle to report  for every file, from its settle (its last write +
           1000 ms) to its report on the service's standard output;
  beyond           the same less the worker's pauses before it (the k-th
           report of a service follows k pauses of 250 ms): what the engine
           and the service add;
  busy threads     clamd's threads at work (STATS: live - idle, less the one
           answering STATS), sampled every 50 ms.

Goals: with 20 services the p99 beyond the settle and the pauses at most 2x
that of one service alone; no service starts an engine of its own (one
clamd process; no private engine's configuration in any runtime folder).
"""
import argparse
import grp
import os
import pwd
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_service import FOLDERS, wait_until  # noqa: E402
import bench_service  # noqa: E402
from daemon.daemon_bench import watched  # noqa: E402
from engine.engine_bench import SystemEngine, clamd_pids, command, generate_database  # noqa: E402

RUN = "/run/vs-fleet"
GROUP = "vs-fleet"
PAUSE_S = 0.25   # the worker's pause after every scan
SETTLE_S = 1.0   # a file is settled once it has been quiet this long


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


class Engine(SystemEngine):
    """The shared clamd: TCP for the fleet, its local socket for STATS."""

    def __init__(self):
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        self.port = probe.getsockname()[1]
        probe.close()
        super().__init__("fleet", f"TCPSocket {self.port}\nTCPAddr 127.0.0.1\nAlertExceedsMax yes\nMaxThreads 12\n"
                                  "MaxQueue 100\nMaxConnectionQueueLength 200\nStreamMaxLength 100M\n"
                                  "MaxFileSize 100M\nMaxScanSize 400M\n")

    def busy(self):
        """clamd's threads at work now, not counting the one answering STATS."""
        for line in command(self.sock, b"STATS").decode("ascii", "replace").splitlines():
            if line.startswith("THREADS:"):
                words = line.split()
                live, idle = int(words[words.index("live") + 1]), int(words[words.index("idle") + 1])
                return max(0, live - idle - 1)
        return 0


class Desktop(bench_service.Service):
    """One service as a user of its own, in a home and runtime folder of its own."""

    def __init__(self, daemon, index, port):
        self.user = f"vs-fleet-{index}"
        if subprocess.run(["id", self.user], capture_output=True).returncode != 0:
            subprocess.run(["useradd", "--no-create-home", "--home-dir", f"/home/{self.user}", "--shell",
                            "/usr/sbin/nologin", "--groups", GROUP, self.user], check=True)
        pw = pwd.getpwnam(self.user)
        self.home, self.uid, self.gid = pw.pw_dir, pw.pw_uid, pw.pw_gid
        self.runtime = f"{RUN}/xdg-{index}"
        for path in (self.home, self.runtime):
            shutil.rmtree(path, ignore_errors=True)
        for d in [""] + FOLDERS:
            os.makedirs(os.path.join(self.home, d))
            os.chown(os.path.join(self.home, d), self.uid, self.gid)
        os.makedirs(self.runtime, mode=0o700)
        os.chown(self.runtime, self.uid, self.gid)
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime, USER=self.user, LOGNAME=self.user,
                   VIRUSSCAN_CLAMD=f"127.0.0.1:{port}")
        env.pop("XDG_STATE_HOME", None)
        super().__init__(daemon, env, wrapper=("setpriv", f"--reuid={self.user}", f"--regid={GROUP}",
                                               "--init-groups"), errors=True)

    def ready(self):
        return watched(self.proc.pid, self.home + "/Documents")

    def write(self, count, name="note"):
        """Writes `count` small files into ~/Documents; returns {path: last write}."""
        written = {}
        for i in range(count):
            path = f"{self.home}/Documents/{name}-{i:03}.txt"
            with open(path, "w") as f:
                f.write(f"a note of {self.user}, number {i}\n")
            os.chown(path, self.uid, self.gid)
            written[path] = time.monotonic()
        return written

    def reported(self, path):
        """Monotonic time at which the clean report of `path` was whole, or None."""
        return self.arrived(f"\nFile/Dir: {path} \n  Infected files: 0\n")

    def both(self):
        with self.lock:
            return self.output.decode("utf-8", "replace"), self.errors.decode("utf-8", "replace")


def run(daemon, engine, fleet, files):
    desktops = [Desktop(daemon, i, engine.port) for i in range(fleet)]
    wait_until(lambda: all(d.ready() for d in desktops), 120, "every service to watch")
    # One file each first: the engine's first use, with its probe (and
    # VERSION), which every file after it would wait for.
    first = [d.write(1, "first") for d in desktops]
    wait_until(lambda: all(d.reported(p) is not None for d, w in zip(desktops, first) for p in w), 300,
               "the first reports")
    firsts = [d.reported(p) - (t + SETTLE_S) for d, w in zip(desktops, first) for p, t in w.items()]
    samples = []
    sampling = threading.Event()

    def sample():
        while not sampling.is_set():
            samples.append(engine.busy())
            time.sleep(0.05)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    written = [d.write(files) for d in desktops]  # every desktop's files at the same moment
    wait_until(lambda: all(d.reported(p) is not None for d, w in zip(desktops, written) for p in w),
               files * fleet + 300, "every report")
    sampling.set()
    sampler.join()
    raw, beyond = [], []
    for d, w in zip(desktops, written):
        times = sorted((d.reported(p) - (t + SETTLE_S), p) for p, t in w.items())
        for k, (t, _) in enumerate(times):
            raw.append(t)
            beyond.append(t - k * PAUSE_S)
    engines = len(clamd_pids())
    private = [d.user for d in desktops if os.path.exists(f"{d.runtime}/virusscan/clamd.conf")]
    failed = []
    for d in desktops:
        out, err = d.both()
        if "no verdict" in out or "exit status" in out or out.count("Infected files: 0") != files + 1 or \
                "does not alert" in err or "private clamd" in err:
            failed.append(d.user)
    for d in desktops:
        d.stop()
    print(f"{fleet:2} services: first file (the engine proven) settle to report p50 "
          f"{statistics.median(firsts):.3f} s, max {max(firsts):.3f} s")
    print(f"{fleet:2} services x {files} files: settle to report p50 {statistics.median(raw):.3f} s, "
          f"p99 {percentile(raw, 99):.3f} s; beyond the pauses p50 {statistics.median(beyond) * 1000:.1f} ms, "
          f"p99 {percentile(beyond, 99) * 1000:.1f} ms; clamd busy threads mean "
          f"{statistics.mean(samples):.2f}, max {max(samples)}; clamd processes {engines}, private engines "
          f"{len(private)}{'; unexpected output from ' + ', '.join(failed) if failed else ''}")
    sys.stdout.flush()
    return percentile(beyond, 99), engines == 1 and not private and not failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--fleets", default="1,10,20")
    ap.add_argument("--files", type=int, default=100)
    ap.add_argument("--hashes", type=int, default=4_000_000)
    ap.add_argument("--bodies", type=int, default=200_000)
    args = ap.parse_args()
    if not os.environ.get("VS_E2E_MARKER"):
        sys.exit("bench: run inside e2e/sandbox.sh (VS_E2E_MARKER is not set)")
    os.makedirs(RUN, exist_ok=True)
    try:
        grp.getgrnam(GROUP)
    except KeyError:
        subprocess.run(["groupadd", GROUP], check=True)
    # The gate's rule for the fleet's group, as the package installs it for
    # its own (a clean file needs no gate; the service checks it at start).
    gate = os.environ.get("VS_E2E_GATE_AT", "")
    if gate:
        with open(os.path.join(os.path.dirname(__file__), "../../packaging/sudoers.virusscan")) as f:
            rules = f.read().replace("@USER@", "%" + GROUP).replace("@GATE@", gate)
        with open("/etc/sudoers.d/virusscan", "w") as f:
            f.write(rules)
        os.chmod("/etc/sudoers.d/virusscan", 0o440)
    if args.hashes or args.bodies:
        generate_database(args.hashes, args.bodies)
    engine = Engine()
    print(f"clamd: loaded in {engine.load_s:.1f} s, on 127.0.0.1:{engine.port}")
    results = {}
    for fleet in (int(n) for n in args.fleets.split(",")):
        results[fleet] = run(args.daemon, engine, fleet, args.files)
    peak = engine.stop()
    print(f"clamd peak {peak / 1024:.0f} MiB")
    sizes = sorted(results)
    if len(sizes) > 1:
        alone, most = results[sizes[0]][0], results[sizes[-1]][0]
        print(f"summary: p99 beyond the settle and pauses, {sizes[-1]} services {most * 1000:.1f} ms vs "
              f"{sizes[0]} alone {alone * 1000:.1f} ms: {most / alone:.2f}x (goal <= 2x: "
              f"{'met' if most <= 2 * alone else 'MISSED'}); no engine of their own: "
              f"{'met' if all(ok for _, ok in results.values()) else 'MISSED'}")


if __name__ == "__main__":
    main()
