#!/usr/bin/python3
"""The scan engines side by side, with a signature database of realistic size.

Run inside the end-to-end sandbox, whose /var/lib/clamav is a private tmpfs:

    e2e/sandbox.sh /usr/bin/python3 bench/engine/engine_bench.py \\
        --daemon BUILD/daemon/virusscand [--hashes 4000000] [--bodies 200000]

It writes a seeded random database there (MD5 .hdb lines and 16-40-byte .ndb
body patterns, the shape of ClamAV's real set) and measures:

  single   one small file: the scan command (nice clamscan, as the service runs it),
           a system clamd (FILDES round trip once loaded) and the private
           engine the service starts (the same, once loaded);
  drop     N small files dropped at once into Pictures, time until the last
           report, with the command alone (10 files, extrapolated), a system
           engine named by VIRUSSCAN_CLAMD (configured to alert on its
           limits), one configured as Debian ships it (no AlertExceedsMax:
           its OK does not count, so the private engine judges the backlog
           after it), and the private engine alone (its load included);
  detect   the same drop of files that the database detects, through the
           loaded system engine: the cost of a detection over a clean file
           (the gate moves the judged file; no second signature load) and
           the peak memory of all our processes together;
  memory   the service's RSS when idle and its peak, and the engines' peaks;
  idle     once the private engine's idle time has passed: no clamd left, the
           service's RSS, and its CPU over 30 s.

Goals: a loaded engine at most 1/200 of the command per file; the drop at
least 20x sooner with either engine; a detection under 100 ms more than a
clean file, and all our processes within one copy of the database plus
50 MiB; no engine left after the idle time and
the service under 20 MB; idle CPU under 0.1 % of a core.
"""
import argparse
import array
import os
import random
import socket
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from bench_service import HOME, cpu_over, fresh_home, pids_named, status_kib, wait_until  # noqa: E402
import bench_service  # noqa: E402

DB = "/var/lib/clamav"
RUN = "/run/vs-bench"
# A harmless text the bench database detects, for the drop of detected files.
MARKER = "virusscan engine bench marker 7f3a21"
# The processes whose memory counts as ours during a drop.
OURS = {"clamd", "clamscan", "virusscand", "virusscan-gate", "sudo", "nice"}


def clamd_pids():
    return pids_named({"clamd"})


def our_rss_kib():
    """The resident memory of all our processes together, now."""
    total = 0
    for pid in pids_named(OURS):
        try:
            total += status_kib(pid, "VmRSS")
        except (OSError, ValueError, TypeError):
            pass
    return total


def generate_database(hashes, bodies, seed=20261221):
    rnd = random.Random(seed)
    start = time.monotonic()
    with open(f"{DB}/bench.hdb", "w") as f:
        chunk = []
        for i in range(hashes):
            chunk.append("%032x:%d:Bench.Hash-%d\n" % (rnd.getrandbits(128), rnd.randrange(64, 1 << 24), i))
            if len(chunk) == 100000:
                f.write("".join(chunk))
                chunk.clear()
        f.write("".join(chunk))
    with open(f"{DB}/bench.ndb", "w") as f:
        for i in range(bodies):
            n = rnd.randrange(16, 41)
            f.write("Bench.Body-%d:0:*:%s\n" % (i, rnd.getrandbits(8 * n).to_bytes(n, "big").hex()))
        f.write("Bench.Marker:0:*:%s\n" % MARKER.encode().hex())
    size = sum(os.path.getsize(f"{DB}/{n}") for n in os.listdir(DB))
    print(f"database: {hashes:,} hash and {bodies:,} body signatures, {size / 2**20:.0f} MiB, "
          f"written in {time.monotonic() - start:.0f} s")


def read_reply(s):
    """clamd's reply on the socket `s`, to its NUL (kept) or the end; closes `s`."""
    reply = b""
    while not reply.endswith(b"\0"):
        got = s.recv(65536)
        if not got:
            break
        reply += got
    s.close()
    return reply


def command(sock_path, cmd):
    """clamd's reply to the z-command `cmd` (PING, STATS) without its NUL; b"" on failure."""
    try:
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(5)
        s.connect(sock_path)
        s.sendall(b"z" + cmd + b"\0")
        return read_reply(s).rstrip(b"\0")
    except OSError:
        return b""


def fildes(sock_path, path):
    """One FILDES round trip, as the service does it; returns (seconds, reply)."""
    start = time.monotonic()
    fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    s.sendall(b"zFILDES\0")
    s.sendmsg([b"\0"], [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", [fd]))])
    reply = read_reply(s)
    os.close(fd)
    return time.monotonic() - start, reply


def engine_round_trips(sock_path, count=50):
    times = []
    for i in range(count):
        path = f"{RUN}/probe-{i}.txt"
        with open(path, "w") as f:
            f.write(f"small file {i}\n")
        t, reply = fildes(sock_path, path)
        if not reply.endswith(b"OK\0"):
            sys.exit(f"bench: engine answered {reply!r}")
        times.append(t)
    return statistics.median(times)


def debian_values():
    """Debian's /etc/clamav/clamd.conf less where it listens, logs and finds
    its database, whether it detaches, and its user."""
    drop = ("LocalSocket", "LocalSocketGroup", "LocalSocketMode", "User", "Foreground",
            "DatabaseDirectory", "LogFile", "LogFileUnlock", "LogFileMaxSize", "LogTime", "LogRotate",
            "LogSyslog", "LogFacility", "FixStaleSocket")
    with open("/etc/clamav/clamd.conf") as f:
        return "".join(line for line in f
                       if line.strip() and not line.startswith("#") and line.split()[0] not in drop)


ALERTING = "MaxFileSize 100M\nMaxScanSize 400M\nStreamMaxLength 100M\nAlertExceedsMax yes\n"


class SystemEngine:
    def __init__(self, name="system", values=ALERTING):
        os.makedirs(f"{RUN}/{name}", exist_ok=True)
        self.sock = f"{RUN}/{name}/clamd.sock"
        self.conf = f"{RUN}/{name}/clamd.conf"
        with open(self.conf, "w") as f:
            f.write(values + f"LocalSocket {self.sock}\nForeground yes\nDatabaseDirectory {DB}\n")
        start = time.monotonic()
        self.proc = subprocess.Popen(["clamd", f"--config-file={self.conf}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def ready():
            return command(self.sock, b"PING") == b"PONG"

        wait_until(lambda: ready() or self.proc.poll() is not None, 600, "the system clamd")
        if self.proc.poll() is not None:
            sys.exit("bench: the system clamd did not start")
        self.load_s = time.monotonic() - start

    def stop(self):
        peak = status_kib(self.proc.pid, "VmHWM")
        self.proc.terminate()
        self.proc.wait()
        return peak


class Service(bench_service.Service):
    """The service with a runtime folder of its own and `env_extra` set."""

    def __init__(self, daemon, env_extra):
        fresh_home()
        env = dict(os.environ, HOME=HOME, XDG_RUNTIME_DIR=f"{RUN}/xdg", **env_extra)
        os.makedirs(f"{RUN}/xdg", mode=0o700, exist_ok=True)
        super().__init__(daemon, env)
        time.sleep(2)  # start-up: the quarantine set-up, the watches
        self.idle_kib = status_kib(self.proc.pid, "VmRSS")

    def drop(self, count, tag, detected=False):
        """Drops `count` small files (each holding the marker when `detected`)
        into Pictures; returns the time until the last report and the engine's
        peak. Keeps the peak of all our processes together in self.ours_peak."""
        engine_peak = 0
        self.ours_peak = 0
        before = self.reports()
        start = time.monotonic()
        for i in range(count):
            with open(f"{HOME}/Pictures/{tag}-{i:03}.jpg", "w") as f:
                f.write(f"not really a photo {i}\n" + (MARKER + "\n" if detected else ""))

        def done():
            nonlocal engine_peak
            for pid in clamd_pids():
                engine_peak = max(engine_peak, status_kib(pid, "VmHWM"))
            self.ours_peak = max(self.ours_peak, our_rss_kib())
            return self.reports() - before >= count

        wait_until(done, count * 60 + 120, f"{count} reports")
        wall = time.monotonic() - start
        want = "Infected files: 1" if detected else "Infected files: 0"
        if want not in self.text() or "exit status" in self.text():
            print("bench: unexpected output:\n" + self.text()[-2000:])
        return wall, engine_peak


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--hashes", type=int, default=4_000_000)
    ap.add_argument("--bodies", type=int, default=200_000)
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--command-files", type=int, default=10)
    ap.add_argument("--idle", type=int, default=30, help="the private engine's idle time, s")
    args = ap.parse_args()
    os.makedirs(RUN, exist_ok=True)
    generate_database(args.hashes, args.bodies)
    mib = lambda kib: kib / 1024

    # One small file through the scan command.
    gate = os.environ["VS_E2E_GATE_AT"]  # installed by the sandbox, root's
    subprocess.run(["sudo", "-n", gate, "setup"], check=True)
    with open(f"{RUN}/one.txt", "w") as f:
        f.write("one small file\n")
    start = time.monotonic()
    p = subprocess.Popen(["nice", "-n", "15", "clamscan", "--alert-exceeds-max=yes", f"{RUN}/one.txt"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    command_s = time.monotonic() - start
    print(f"single, command: {command_s:.2f} s, peak {mib(usage.ru_maxrss):.0f} MiB (status {status >> 8})")

    # A system engine: load, one small file, a drop.
    system = SystemEngine()
    system_s = engine_round_trips(system.sock)
    print(f"single, system clamd: {system_s * 1000:.1f} ms once loaded (load {system.load_s:.1f} s); "
          f"1/{command_s / system_s:.0f} of the command (goal 1/200)")
    svc = Service(args.daemon, {"VIRUSSCAN_CLAMD": system.sock, "VIRUSSCAN_CLAMD_CONF": system.conf})
    system_drop, _ = svc.drop(args.files, "system")
    # The same drop of detected files: each is moved by the gate, with no
    # second load of the signatures.
    detected_drop, _ = svc.drop(args.files, "detected", detected=True)
    ours_peak = svc.ours_peak
    svc_peak = svc.stop()
    system_peak = system.stop()
    detection_ms = (detected_drop - system_drop) / args.files * 1000
    print(f"drop of {args.files}, system clamd: {system_drop:.1f} s; service peak {mib(svc_peak):.1f} MiB, "
          f"engine peak {mib(system_peak):.0f} MiB")
    print(f"drop of {args.files} detected files, system clamd: {detected_drop:.1f} s, "
          f"{detection_ms:+.1f} ms a file over a clean one (goal < 100); all our processes at most "
          f"{mib(ours_peak):.0f} MiB (goal: the engine's {mib(system_peak):.0f} + 50)")

    # A system engine as Debian configures it: asked first, its OK handed on.
    debian = SystemEngine("debian", debian_values())
    debian_s = engine_round_trips(debian.sock)
    svc = Service(args.daemon, {"VIRUSSCAN_CLAMD": debian.sock, "VIRUSSCAN_CLAMD_CONF": debian.conf,
                                "VIRUSSCAN_CLAMD_IDLE": str(args.idle)})
    debian_drop, debian_private_peak = svc.drop(args.files, "debian")
    svc_peak_debian = svc.stop()
    debian_peak = debian.stop()
    print(f"drop of {args.files}, Debian-configured system clamd: {debian_drop:.1f} s (the private engine's "
          f"load included); single {debian_s * 1000:.1f} ms once loaded (load {debian.load_s:.1f} s); "
          f"service peak {mib(svc_peak_debian):.1f} MiB, system engine peak {mib(debian_peak):.0f} MiB, "
          f"largest engine peak during the drop {mib(debian_private_peak):.0f} MiB")

    # The command alone, extrapolated.
    svc = Service(args.daemon, {"VIRUSSCAN_CLAMD": "none"})
    idle_kib = svc.idle_kib
    cmd_drop, _ = svc.drop(args.command_files, "command")
    svc_peak_cmd = svc.stop()
    cmd_extrapolated = cmd_drop / args.command_files * args.files
    print(f"drop of {args.command_files}, command: {cmd_drop:.1f} s -> {args.files} files about "
          f"{cmd_extrapolated:.0f} s; service idle {mib(idle_kib):.1f} MiB, peak {mib(svc_peak_cmd):.1f} MiB")

    # The private engine: started by the drop, measured once loaded, then idle.
    svc = Service(args.daemon, {"VIRUSSCAN_CLAMD_IDLE": str(args.idle)})
    private_drop, private_peak = svc.drop(args.files, "private")
    private_sock = f"{RUN}/xdg/virusscan/clamd.sock"
    private_s = engine_round_trips(private_sock) if os.path.exists(private_sock) else float("nan")
    print(f"drop of {args.files}, private clamd: {private_drop:.1f} s (its load included); "
          f"engine peak {mib(private_peak):.0f} MiB; single once loaded {private_s * 1000:.1f} ms, "
          f"1/{command_s / private_s:.0f} of the command")
    wait_until(lambda: not clamd_pids(), args.idle + 120, "the private engine to stop")
    time.sleep(1)
    _, _, share = cpu_over(svc.proc.pid, 30)
    rss = status_kib(svc.proc.pid, "VmRSS")
    svc_peak_private = svc.stop()
    print(f"after the idle time: {len(clamd_pids())} engine processes; service RSS {mib(rss):.1f} MiB "
          f"(peak {mib(svc_peak_private):.1f}); idle CPU {share:.4f} % of a core")

    print("\nsummary:")
    print(f"  per file: command {command_s:.2f} s, system {system_s * 1000:.1f} ms "
          f"(1/{command_s / system_s:.0f}), private {private_s * 1000:.1f} ms (1/{command_s / private_s:.0f}); goal 1/200")
    print(f"  drop of {args.files}: command ~{cmd_extrapolated:.0f} s, system {system_drop:.1f} s "
          f"({cmd_extrapolated / system_drop:.0f}x), Debian-configured system {debian_drop:.1f} s "
          f"({cmd_extrapolated / debian_drop:.0f}x), private {private_drop:.1f} s "
          f"({cmd_extrapolated / private_drop:.0f}x); goal 20x")
    print(f"  a detection through a loaded engine: {detection_ms:+.1f} ms over a clean file (goal < 100), "
          f"peak of our processes {mib(ours_peak):.0f} MiB (goal <= {mib(system_peak) + 50:.0f})")
    print(f"  idle: engines left {len(clamd_pids())}, service {mib(rss):.1f} MiB (goal < 20), "
          f"CPU {share:.4f} % (goal < 0.1 %)")


if __name__ == "__main__":
    main()
