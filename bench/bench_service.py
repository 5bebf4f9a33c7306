"""What the benchmarks of the running service share: readings from /proc, a
polling wait, a fresh home folder, and the service with its standard output
collected by a thread."""
import os
import shutil
import subprocess
import sys
import threading
import time

HOME = "/home/vs-bench"
FOLDERS = ["Downloads", "Desktop", "Documents", "Pictures", "Videos", "Music"]


def status_kib(pid, key):
    """The `key` line (VmRSS, VmHWM) of /proc/PID/status in KiB; -1 when absent."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def pids_named(names):
    """The pids of every process whose name (comm) is in `names`."""
    out = []
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                with open(f"/proc/{d}/comm") as f:
                    if f.read().strip() in names:
                        out.append(int(d))
            except OSError:
                pass
    return out


def cpu_ns(pid):
    """CPU time of all threads of `pid` so far, in nanoseconds (schedstat)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that just ended
    return total


def cpu_over(pid, window_s):
    """Sleeps `window_s`; returns (CPU ns `pid` used, seconds passed, % of one core)."""
    before_cpu, before = cpu_ns(pid), time.monotonic()
    time.sleep(window_s)
    used, elapsed = cpu_ns(pid) - before_cpu, time.monotonic() - before
    return used, elapsed, used / (elapsed * 1e9) * 100


def wait_until(done, deadline_s, what):
    end = time.monotonic() + deadline_s
    while not done():
        if time.monotonic() > end:
            sys.exit(f"bench: timed out waiting for {what}")
        time.sleep(0.01)


def fresh_home():
    """HOME emptied, with the service's default folders."""
    shutil.rmtree(HOME, ignore_errors=True)
    for d in [""] + FOLDERS:
        os.makedirs(os.path.join(HOME, d), exist_ok=True)


class Service:
    """The service `daemon` started with `env` (under the command line
    `wrapper`, which must exec it), its stdout collected by a thread with the
    arrival time of every piece, and with `errors` its stderr too."""

    def __init__(self, daemon, env, wrapper=(), errors=False):
        self.proc = subprocess.Popen([*wrapper, daemon], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE if errors else None, stdin=subprocess.DEVNULL)
        self.output = bytearray()
        self.errors = bytearray()
        self.arrivals = []  # (monotonic time, output length after the piece)
        self.lock = threading.Lock()
        threading.Thread(target=self._read, args=(self.proc.stdout, self.output, True), daemon=True).start()
        if errors:
            threading.Thread(target=self._read, args=(self.proc.stderr, self.errors, False), daemon=True).start()

    def _read(self, pipe, into, timed):
        while True:
            chunk = pipe.read1(65536)
            if not chunk:
                return
            now = time.monotonic()
            with self.lock:
                into += chunk
                if timed:
                    self.arrivals.append((now, len(into)))

    def arrived(self, text):
        """Monotonic time at which `text` was whole in the output, or None."""
        with self.lock:
            at = self.output.find(text.encode())
            if at < 0:
                return None
            end = at + len(text.encode())
            for t, size in self.arrivals:
                if size >= end:
                    return t
        return None

    def reports(self):
        with self.lock:
            return self.output.count(b"\nFile/Dir: ")

    def text(self):
        with self.lock:
            return self.output.decode("utf-8", "replace")

    def stop(self):
        """Kills the service; returns its peak RSS in KiB."""
        peak = status_kib(self.proc.pid, "VmHWM")
        self.proc.kill()
        self.proc.wait()
        return peak
