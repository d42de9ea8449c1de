#!/usr/bin/python3
"""The soak-and-fault test: several users do a weighted mix of every kind of
operation against the real server binary for MINUTES while a fault injector
kills and restarts it, pauses it and fills its disk, and clients drop
connections mid-body. At checkpoints (workers at rest, no fault in progress)
and at the end (idle, then stopped) it checks what the server keeps; it
watches 5xx replies and resident memory throughout. Prints a summary and
exits 1 on any violation (2 when the soak itself failed).

    make soak MINUTES=10
    /usr/bin/python3 tests/soak/soak.py --minutes 1        # a smoke run

Run as root: the data directory is a tmpfs of its own (see scratch_disk.py);
without root the disk-full faults are skipped and the summary says so."""

import argparse
import http.client
import os
import random
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402
from faults import FaultInjector, ServerKeeper  # noqa: E402
from ledger import Ledger  # noqa: E402
from memory import RssSampler  # noqa: E402
from request_log import FaultWindows, RecordingServer, RequestLog, monotonic_clock, operation  # noqa: E402
from saving import Saver  # noqa: E402
from scratch_disk import ScratchDisk  # noqa: E402
from store_audit import StoreAudit  # noqa: E402
from summary import print_summary, write_report  # noqa: E402
from sync_client import LIMITS  # noqa: E402
from violations import Violations  # noqa: E402
from workers import Context, Gate, Stats, Worker  # noqa: E402
from world import World  # noqa: E402

NAMES = ["ann", "bea", "cal", "dov", "eli", "fay", "gus", "hal"]
REST_TIMEOUT = 120


def parse_args():
    a = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    a.add_argument("--minutes", type=float, default=float(os.environ.get("MINUTES", 10)))
    a.add_argument("--users", type=int, default=4, choices=range(2, len(NAMES) + 1))
    a.add_argument("--workers-per-user", type=int, default=2)
    a.add_argument("--seed", type=int, default=None)
    a.add_argument("--server-bin", default=os.path.join(HERE, "..", "..", "build", "fernlow-server"))
    a.add_argument("--disk-mb", type=int, default=3072, help="size of the tmpfs that holds the data directory")
    a.add_argument("--data-dir", help="a directory on a small file system of your own, instead of a tmpfs")
    a.add_argument("--out", help="where logs and report.json go (default: a new temporary directory)")
    a.add_argument("--think-ms", type=float, default=40, help="mean pause of a worker between operations")
    a.add_argument("--check-every", type=float, default=None, help="seconds between checkpoints")
    return a.parse_args()


class Plan:
    """The run's time table, from its length alone."""

    def __init__(self, seconds, rng):
        self.seconds = seconds
        self.warmup = min(max(0.15 * seconds, 10.0), 60.0)
        self.fault_interval = min(max(seconds / 8, 6.0), 15.0)
        # One stretch of 40 % of the run without kills (and a warm-up before
        # it), so that one incarnation lives long enough to judge its memory.
        calm_start = rng.uniform(max(self.warmup, 0.2 * seconds), 0.45 * seconds)
        self.no_kills = (calm_start - self.warmup, calm_start + 0.4 * seconds)
        self.check_every = max(30.0, seconds / 5)


class Soak:
    def __init__(self, args):
        self.args = args
        self.seed = args.seed if args.seed is not None else random.randrange(1 << 30)
        self.rng = random.Random(self.seed)
        self.clock = monotonic_clock()
        self.plan = Plan(args.minutes * 60, self.rng)
        self.violations = Violations(self.clock)
        self.windows = FaultWindows(self.clock)
        self.log = RequestLog(self.clock, self.windows, self.violations)
        self.ledger = Ledger(self.clock)
        self.stats = Stats()
        self.out = args.out or tempfile.mkdtemp(prefix="fernlow-soak-")
        os.makedirs(self.out, exist_ok=True)
        self.disk = ScratchDisk(args.disk_mb, args.data_dir)
        self.server = harness.ServerProcess(LIMITS, workdir=self.disk.path)
        self.keeper = ServerKeeper(self.server, self.windows, self.violations, self.out)
        self.checkpoints = []  # how long each took, in seconds
        self.store_figures = {}
        self.workers = []
        self.disk_warned = False
        self.disk_peak = 0

    # ---- set-up ----

    def set_up(self):
        self.keeper.start()
        recording = RecordingServer(self.server, self.log, self.clock)
        self.world = World.sign_in(self.server, recording, NAMES[:self.args.users])
        for agent in self.world.agents:
            r, team = agent.api.call("POST", "/api/folders", {"name": "team-" + agent.name})
            assert r.status == 201, (r.status, r.body)
            self.world.add_folder(team["id"], agent, "team", None, team["name"])
            agent.team = team["id"]
            for other in self.world.others(agent):
                r, _ = agent.api.call("POST", "/api/shares", {"folder_id": team["id"], "email": other.email,
                                                              "role": "editor"})
                assert r.status == 201, (r.status, r.body)
        self.agents_by_id = {a.id: a for a in self.world.agents}
        saver = self.saver = Saver(self.ledger, self.violations, self.server.port)
        self.stop_event = threading.Event()
        self.gate = Gate(lambda: self.workers)
        index = 0
        for agent in self.world.agents:
            for _ in range(self.args.workers_per_user):
                ctx = Context(index, agent, self.world, saver, self.ledger, self.violations, self.server.port,
                              self.rng.randrange(1 << 30))
                self.workers.append(Worker(ctx, self.gate, self.stats, self.stop_event, self.args.think_ms / 1000))
                index += 1
        self.sampler = RssSampler(self.server, self.clock, self.plan.warmup)
        self.injector = FaultInjector(self.keeper, self.disk, self.windows, self.clock, self.rng.randrange(1 << 30),
                                      self.plan.fault_interval, self.plan.no_kills)

    # ---- the run ----

    def run(self):
        self.sampler.start()
        for w in self.workers:
            w.start()
        self.injector.start()
        next_check = self.plan.check_every
        while self.clock() < self.plan.seconds and self.injector.error is None:
            time.sleep(min(1.0, max(0.0, self.plan.seconds - self.clock())))
            self.watch_disk()
            if self.clock() >= next_check and self.clock() < self.plan.seconds - 10:
                self.checkpoint()
                next_check = self.clock() + self.plan.check_every
        self.sampler.cut_at = self.clock()
        self.injector.stop()
        self.stop_event.set()
        self.gate.open()
        for w in self.workers:
            w.join(REST_TIMEOUT)
        self.keeper.watch()
        self.audit(final=True)
        self.keeper.stop()
        self.audit(final=True, through_api=False)  # the server stopped: the database alone
        self.sampler.stop()

    def watch_disk(self):
        """The data directory must not fill up by itself: its 5xx would be
        taken for the server's."""
        if not self.disk.mounted:
            return
        used = self.disk.used_bytes()
        self.disk_peak = max(self.disk_peak, used)
        total = used + self.disk.free_bytes()
        if not self.disk.filling() and used > 0.9 * total and not self.disk_warned:
            self.disk_warned = True
            self.stats.error("data directory", f"{used >> 20} of {total >> 20} MiB used outside a disk-full fault: "
                             "raise --disk-mb")

    def checkpoint(self):
        self.injector.hold()
        try:
            if not self.gate.close(REST_TIMEOUT):
                self.stats.error("checkpoint", "workers did not come to rest within %ds" % REST_TIMEOUT)
            self.keeper.watch()
            self.audit()
        finally:
            self.gate.open()
            self.injector.release()

    def audit_store(self):
        if not hasattr(self, "_audit"):
            self._audit = StoreAudit(self.server, self.ledger, self.violations, self.windows, self.clock)
        return self._audit

    def audit(self, final=False, through_api=True):
        began = time.monotonic()
        with operation("checkpoint", "-"):
            self.store_figures = self.audit_store().run(self.versions_through_api if through_api else None)
        self.log.judge(final=final)
        self.checkpoints.append(round(time.monotonic() - began, 1))

    def versions_through_api(self, file_id, folder_owner_id):
        agent = self.agents_by_id.get(folder_owner_id)
        if agent is None:
            return None
        try:
            r, versions = agent.api.call("GET", f"/api/files/{file_id}/versions")
        except (OSError, http.client.HTTPException):
            return None
        return [(v["version"], v["hash"]) for v in versions or []] if r.status == 200 else None

    # ---- the end ----

    def report(self):
        memory = self.sampler.judge(self.violations)
        self.log.judge(final=True)
        standing = len(self.ledger.standing_acks())
        ledger_figures = {"acknowledged": self.ledger.count(), "standing": standing}
        faults = dict(self.injector.counts, dropped_request_bodies=self.saver.drops.requests,
                      dropped_replies=self.saver.drops.replies,
                      server_incarnations=self.keeper.incarnations)
        run = {"minutes": self.args.minutes, "seed": self.seed, "users": self.args.users,
               "workers": self.args.workers_per_user, "server_bin": harness.SERVER_BIN,
               "data_dir": f"{'tmpfs of %d MiB at ' % self.args.disk_mb if self.disk.mounted else ''}{self.disk.path}",
               "disk_full": "on" if not self.disk.fill_refused else "skipped, " + self.disk.fill_refused,
               "out": self.out, "checkpoints": self.checkpoints, "fault_windows": self.windows.spans(),
               "no_kill_span": self.plan.no_kills, "data_dir_peak_mib": self.disk_peak >> 20}
        if self.injector.error is not None:
            self.stats.error("fault injector", repr(self.injector.error))
        args = (run, self.stats, ledger_figures, self.log, faults, self.store_figures, memory, self.violations,
                self.stats.errors)
        print_summary(sys.stdout, *args)
        write_report(os.path.join(self.out, "report.json"), *args)

    def clean_up(self):
        """Everything the soak started ends, whatever stopped it."""
        for part in ("injector", "sampler"):
            if hasattr(self, part):
                getattr(self, part).stop()
        if hasattr(self, "stop_event"):
            self.stop_event.set()
            self.gate.open()
        db = os.path.join(self.server.dir, "db", "fernlow.db")
        if self.violations.count() and os.path.exists(db):
            shutil.copy(db, os.path.join(self.out, "fernlow.db"))  # for the reader of the report
        self.keeper.stop()
        self.disk.cleanup()


def main():
    args = parse_args()
    harness.SERVER_BIN = os.path.abspath(args.server_bin)
    soak = Soak(args)
    try:
        soak.set_up()
        soak.run()
        soak.report()
    finally:
        soak.clean_up()
    if soak.violations.count():
        return 1
    return 2 if soak.stats.errors else 0


if __name__ == "__main__":
    sys.exit(main())
