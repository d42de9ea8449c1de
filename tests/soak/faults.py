"""The server's keeper and the fault injector.

ServerKeeper owns the one server process: it starts it (each incarnation
with logs of its own), kills, pauses and resumes it, and notices an exit
that nobody asked for (a violation; the server is started again).

FaultInjector is a thread that, at random times, SIGKILLs and restarts the
server, pauses it (SIGSTOP, then SIGCONT), or fills its disk for a while,
one fault at a time, each inside a fault window. Connection drops are the
clients' doing (see wire.py). `hold` lets a checkpoint wait out the fault in
progress and keeps new ones off until `release`.

Thread-safe; the keeper's lock serialises every change of the process."""

import os
import random
import signal
import threading
import time

KINDS = ("kill_restart", "pause", "disk_full")
RESTART_ATTEMPT_SECONDS = 60


class ServerKeeper:
    def __init__(self, server, windows, violations, log_dir):
        self.server = server
        self.windows = windows
        self.violations = violations
        self.log_dir = log_dir
        self.incarnations = 0
        self._lock = threading.RLock()
        self._down_on_purpose = False

    def start(self):
        """Starts a new incarnation, retrying while it cannot start (for
        example while its disk is still full)."""
        deadline = time.monotonic() + RESTART_ATTEMPT_SECONDS
        with self._lock:
            while True:
                self.incarnations += 1
                self.server.stdout_path = os.path.join(self.log_dir, f"stdout.{self.incarnations}.log")
                self.server.stderr_path = os.path.join(self.log_dir, f"stderr.{self.incarnations}.log")
                try:
                    self.server.start()
                    self._down_on_purpose = False
                    return
                except RuntimeError:
                    if self.server.proc.poll() is None:
                        self.server.proc.kill()
                        self.server.proc.wait()
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(1)

    def kill(self):
        with self._lock:
            self._down_on_purpose = True
            self.server.proc.send_signal(signal.SIGKILL)
            self.server.proc.wait()

    def pause(self):
        with self._lock:
            self.server.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        with self._lock:
            self.server.proc.send_signal(signal.SIGCONT)

    def stop(self):
        """A graceful stop (SIGTERM); the exit code is returned."""
        with self._lock:
            self._down_on_purpose = True
            if self.server.proc is None:
                return None
            self.server.proc.send_signal(signal.SIGCONT)
            return self.server.stop()

    def watch(self):
        """Restarts a server that exited by itself, and says so."""
        with self._lock:
            proc = self.server.proc
            if self._down_on_purpose or proc is None or proc.poll() is None:
                return
            window = self.windows.open("unexpected_exit")
            tail = ""
            try:
                with open(self.server.stderr_path, "rb") as f:
                    tail = f.read()[-2000:].decode("utf-8", "replace")
            except OSError:
                pass
            self.violations.add("unexpected_exit", f"server (incarnation {self.incarnations}, pid {proc.pid}) "
                                f"exited with {proc.returncode}; log {self.server.stderr_path}",
                                returncode=proc.returncode, log=self.server.stderr_path, log_tail=tail)
            try:
                self.start()
            finally:
                self.windows.close(window)


class FaultInjector(threading.Thread):
    def __init__(self, keeper, disk, windows, clock, seed, mean_interval, calm):
        """`calm` is a span (start, end) of soak time in which no kill is
        injected: the stretch whose memory growth is judged."""
        super().__init__(name="fault-injector", daemon=True)
        self.keeper = keeper
        self.disk = disk
        self.windows = windows
        self.rng = random.Random(seed)
        self.mean_interval = mean_interval
        self.calm = calm
        self.clock = clock
        self.counts = {kind: 0 for kind in KINDS}
        self.error = None
        self._kinds = [k for k in KINDS if k != "disk_full" or not disk.fill_refused]
        self._round = []  # the first faults: each kind once, in random order
        self._busy = threading.Lock()
        self._held = threading.Event()
        self._halt = threading.Event()

    def hold(self):
        self._held.set()
        with self._busy:
            pass  # the fault in progress, if any, has ended

    def release(self):
        self._held.clear()

    def stop(self):
        self._halt.set()
        if self.is_alive():
            self.join()

    def _sleep(self, seconds):
        """Waits, watching the server all the while; False once stopped."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline or self._held.is_set():
            if self._halt.wait(0.2):
                return False
            self.keeper.watch()
        return True

    def _next_kind(self):
        if not self._round and not any(self.counts.values()):
            self._round = self.rng.sample(self._kinds, len(self._kinds))
        kind = self._round.pop(0) if self._round else self.rng.choice(self._kinds)
        start, end = self.calm
        if kind == "kill_restart" and start <= self.clock() <= end:
            # Put off until the calm stretch is over; something else now.
            self._round.insert(0, kind)
            kind = self.rng.choice([k for k in self._kinds if k != kind])
        return kind

    def run(self):
        try:
            while self._sleep(self.rng.uniform(0.5, 1.5) * self.mean_interval):
                with self._busy:
                    if self._held.is_set():
                        continue
                    kind = self._next_kind()
                    window = self.windows.open(kind)
                    try:
                        getattr(self, "_" + kind)()
                    finally:
                        self.windows.close(window)
                    self.counts[kind] += 1
        except Exception as e:  # the soak reports it and stops
            self.error = e

    def _kill_restart(self):
        self.keeper.kill()
        time.sleep(self.rng.uniform(0.2, 2.0))
        self.keeper.start()

    def _pause(self):
        self.keeper.pause()
        try:
            time.sleep(self.rng.uniform(1.0, 4.0))
        finally:
            self.keeper.resume()

    def _disk_full(self):
        try:
            self.disk.fill()
            time.sleep(self.rng.uniform(3.0, 8.0))
        finally:
            self.disk.release()
