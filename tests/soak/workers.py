"""The users at work: worker threads (a few per user) that each pick an
operation from the weighted mix, run it, count its outcome and go on, until
told to stop. A checkpoint closes the gate: every worker finishes the
operation in hand and waits there, so that nothing is in flight while the
store is checked."""

import collections
import http.client
import random
import threading
import time
import traceback

import file_ops
import tree_ops
from request_log import operation
from saving import Outcome

# Operation -> weight. Saves dominate, as they do for a sync client.
MIX = {
    file_ops.single_upload: 12, file_ops.chunked_upload: 4, file_ops.stale_save: 6, file_ops.concurrent_save: 7,
    file_ops.batch_init: 4, file_ops.batch_inline: 5, file_ops.delete: 6, file_ops.text_apply: 6,
    file_ops.cdc_upload: 4, file_ops.download: 9, file_ops.version_read: 3, file_ops.events: 4,
    tree_ops.trash_list: 3, tree_ops.trash_restore: 3, tree_ops.trash_purge: 2, tree_ops.folder_create: 3,
    tree_ops.folder_rename: 2, tree_ops.folder_move: 2, tree_ops.folder_delete: 2, tree_ops.share_grant: 2,
    tree_ops.share_revoke: 2,
}
DROP_CHANCE = 0.1
# After a request that got no reply (the server is down), a breath before the next.
BACKOFF_SECONDS = 0.3


class Gate:
    def __init__(self, workers):
        self._cond = threading.Condition()
        self._open = True
        self._waiting = 0
        self._workers = workers

    def pass_through(self):
        with self._cond:
            if self._open:
                return
            self._waiting += 1
            self._cond.notify_all()
            self._cond.wait_for(lambda: self._open)
            self._waiting -= 1

    def close(self, timeout):
        """Waits until every live worker stands at the gate; False on time-out."""
        with self._cond:
            self._open = False
            return self._cond.wait_for(lambda: self._waiting >= sum(w.is_alive() for w in self._workers()),
                                       timeout)

    def open(self):
        with self._cond:
            self._open = True
            self._cond.notify_all()


class Context:
    """What one worker's operations share."""

    def __init__(self, worker, agent, world, saver, ledger, violations, port, seed):
        self.worker, self.agent, self.world = worker, agent, world
        self.saver, self.ledger, self.violations, self.port = saver, ledger, violations, port
        self.rng = random.Random(seed)
        self.recent = []
        self.since = None

    def drop(self):
        return self.rng.random() < DROP_CHANCE


class Stats:
    def __init__(self):
        self._lock = threading.Lock()
        self.outcomes = collections.defaultdict(collections.Counter)  # op -> outcome -> count
        self.errors = []  # the soak's own failures, with tracebacks

    def count(self, op, outcome):
        with self._lock:
            self.outcomes[op][outcome] += 1

    def error(self, op, text):
        with self._lock:
            self.errors.append((op, text))


class Worker(threading.Thread):
    def __init__(self, ctx, gate, stats, stop, think_seconds):
        super().__init__(name=f"worker-{ctx.worker}-{ctx.agent.name}", daemon=True)
        self.ctx, self.gate, self.stats, self.stop_event, self.think = ctx, gate, stats, stop, think_seconds
        self._ops, self._weights = list(MIX), list(MIX.values())

    def run(self):
        while not self.stop_event.is_set():
            self.gate.pass_through()
            if self.stop_event.is_set():
                break
            op = self.ctx.rng.choices(self._ops, self._weights)[0]
            name = op.__name__
            with operation(name, self.ctx.agent.name):
                try:
                    outcome = op(self.ctx)
                except Outcome as e:
                    outcome = str(e)
                except (OSError, http.client.HTTPException):  # no reply: the request log judges it
                    outcome = "no reply"
                    time.sleep(BACKOFF_SECONDS)
                except Exception as e:
                    outcome = "soak error " + type(e).__name__
                    self.stats.error(name, traceback.format_exc())
            self.stats.count(name, outcome)
            if self.think:
                time.sleep(self.ctx.rng.uniform(0, 2 * self.think))
