"""Resident memory of the server over the run, sampled from /proc/<pid>/status
(VmRSS) twice a second. A restart begins a new incarnation with a memory of
its own, so growth is judged per incarnation: from just after its warm-up to
its end, for the longest-lived one (the fault schedule keeps one long stretch
free of kills so that there is one worth judging)."""

import statistics
import threading

SAMPLE_SECONDS = 0.5
# Each end of an incarnation is the median over this span, so that a single
# large reply in flight does not decide the figure.
EDGE_SECONDS = 5.0
GROWTH_LIMIT = 0.25


def vm_rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


class RssSampler(threading.Thread):
    def __init__(self, server, clock, warmup_seconds):
        super().__init__(name="rss-sampler", daemon=True)
        self.server = server
        self.clock = clock
        self.warmup = warmup_seconds
        self.samples = {}  # pid -> [(t, KiB)]
        self._lock = threading.Lock()
        self._halt = threading.Event()
        self.cut_at = None  # samples after this time are not judged (the final checks)

    def run(self):
        while not self._halt.wait(SAMPLE_SECONDS):
            proc = self.server.proc
            if proc is None or proc.poll() is not None:
                continue
            kib = vm_rss_kib(proc.pid)
            if kib is not None:
                with self._lock:
                    self.samples.setdefault(proc.pid, []).append((self.clock(), kib))

    def stop(self):
        self._halt.set()
        if self.is_alive():
            self.join()

    def judge(self, violations):
        """The figures of the run; adds a violation when the judged
        incarnation grew past the limit."""
        with self._lock:
            runs = {pid: [s for s in rows if self.cut_at is None or s[0] <= self.cut_at]
                    for pid, rows in self.samples.items()}
        every = [kib for rows in runs.values() for _, kib in rows]
        figures = {"min_kib": min(every, default=0), "max_kib": max(every, default=0), "incarnations": len(runs)}
        judged = None
        for pid, rows in runs.items():
            if not rows:
                continue
            start = rows[0][0]
            after = [s for s in rows if s[0] >= start + self.warmup]
            if not after or after[-1][0] - after[0][0] < 2 * EDGE_SECONDS:
                continue
            base = statistics.median(k for t, k in after if t <= after[0][0] + EDGE_SECONDS)
            end = statistics.median(k for t, k in after if t >= after[-1][0] - EDGE_SECONDS)
            life = after[-1][0] - after[0][0]
            if judged is None or life > judged["judged_seconds"]:
                judged = {"pid": pid, "judged_seconds": round(life, 1), "from": round(after[0][0], 1),
                          "base_kib": base, "end_kib": end, "peak_kib": max(k for _, k in after),
                          "growth": (end - base) / base}
        figures["judged"] = judged
        if judged and judged["growth"] >= GROWTH_LIMIT:
            violations.add("memory_growth", f"server pid {judged['pid']}: VmRSS {judged['base_kib']} KiB after "
                           f"warm-up (at {judged['from']}s) -> {judged['end_kib']} KiB {judged['judged_seconds']}s "
                           f"later: +{judged['growth'] * 100:.1f} %", **judged)
        return figures
