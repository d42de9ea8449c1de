"""Every request the soak's clients make goes through RecordingServer, which
counts replies by operation and keeps the 5xx replies and the requests that
got no reply. FaultWindows holds the spans in which a fault was injected;
`judge` turns each failure that overlaps none of them into a violation.

Thread-safe. The operation a request serves is the calling thread's
(`operation` sets it for the span of one operation)."""

import contextlib
import http.client
import re
import threading
import time

# A request that ends this long after a fault ended still counts as hit by
# it: the server may take a moment to take up work again.
GRACE_SECONDS = 2.0

_context = threading.local()
IDENTIFIER = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{64}")


def route_of(path):
    """The path with identifiers and hashes taken out, to group failures by."""
    return IDENTIFIER.sub("{id}", path.split("?")[0])


@contextlib.contextmanager
def operation(kind, user):
    _context.op = (kind, user)
    try:
        yield
    finally:
        _context.op = None


def current_operation():
    return getattr(_context, "op", None) or ("setup", "-")


def carried(fn):
    """`fn` to run on another thread as part of the caller's operation."""
    kind, user = current_operation()

    def run(*args):
        with operation(kind, user):
            return fn(*args)
    return run


class FaultWindows:
    def __init__(self, clock):
        self._clock = clock
        self._lock = threading.Lock()
        self._windows = []  # [kind, start, end or None]

    def open(self, kind):
        with self._lock:
            window = [kind, self._clock(), None]
            self._windows.append(window)
            return window

    def close(self, window):
        with self._lock:
            window[2] = self._clock()

    def covering(self, start, end, kinds=None):
        """The kind of a fault (of `kinds`, default any) whose window and
        grace overlap [start, end]."""
        with self._lock:
            for kind, w_start, w_end in self._windows:
                if kinds is not None and kind not in kinds:
                    continue
                if w_start <= end and (w_end is None or start <= w_end + GRACE_SECONDS):
                    return kind
        return None

    def all_closed_before(self, t):
        with self._lock:
            return all(w[2] is not None and w[2] + GRACE_SECONDS < t for w in self._windows)

    def spans(self):
        with self._lock:
            return [tuple(w) for w in self._windows]


class RequestLog:
    def __init__(self, clock, windows, violations):
        self._clock = clock
        self._windows = windows
        self._violations = violations
        self._lock = threading.Lock()
        self._pending = []  # failures not judged yet
        self.statuses = {}  # (op kind, status or "no reply") -> count
        self.failures_in_faults = {}  # fault kind -> count of failures it covered
        self.requests = 0

    def _count(self, kind, outcome):
        with self._lock:
            self.requests += 1
            self.statuses[(kind, outcome)] = self.statuses.get((kind, outcome), 0) + 1

    def reply(self, method, path, start, reply):
        kind, user = current_operation()
        self._count(kind, reply.status)
        if reply.status >= 500:
            self._hold("server_error", method, path, start, kind, user, status=reply.status,
                       body=reply.body[:300].decode("utf-8", "replace"))

    def no_reply(self, method, path, start, error):
        kind, user = current_operation()
        self._count(kind, "no reply")
        self._hold("no_reply", method, path, start, kind, user, error=f"{type(error).__name__}: {error}")

    def excuse(self, method, path):
        """Takes back the calling thread's latest failure of that request: the
        operation found it is the reply its rules prescribe."""
        with self._lock:
            for i in range(len(self._pending) - 1, -1, -1):
                what = self._pending[i][3]
                if what["method"] == method and what["path"] == path:
                    del self._pending[i]
                    return

    def _hold(self, check, method, path, start, kind, user, **what):
        with self._lock:
            what = dict(method=method, path=path, op=kind, user=user, **what)
            self._pending.append((check, start, self._clock(), what))

    def judge(self, final=False):
        """Turns the failures whose fault windows are settled into violations
        (those outside every window) or into counts (those inside one)."""
        now = self._clock()
        with self._lock:
            pending, self._pending = self._pending, []
        keep = []
        for check, start, end, what in pending:
            if not final and end + GRACE_SECONDS >= now:
                keep.append((check, start, end, what))
                continue
            fault = self._windows.covering(start, end)
            if fault:
                with self._lock:
                    self.failures_in_faults[fault] = self.failures_in_faults.get(fault, 0) + 1
                continue
            status = what.get("status", "no reply")
            cause = f"{what['method']} {route_of(what['path'])} {status} " + \
                (what["body"].strip() if "body" in what else what["error"].split(":")[0])
            self._violations.add(check, f"{what['method']} {what['path']} -> {status} "
                                 f"{what.get('body', what.get('error', '')).strip()} outside any fault "
                                 f"(op {what['op']} by {what['user']}, sent at {start:.1f}s, ended {end:.1f}s)",
                                 cause=cause, **what, sent_at=round(start, 2), ended_at=round(end, 2))
        with self._lock:
            self._pending = keep + self._pending


class RecordingServer:
    """A ServerProcess seen through the request log: the e2e clients take it
    in place of the server itself."""

    def __init__(self, server, log, clock):
        self._server = server
        self._log = log
        self._clock = clock

    def request(self, method, path, body=None, headers=None, timeout=30):
        start = self._clock()
        try:
            reply = self._server.request(method, path, body=body, headers=headers, timeout=timeout)
        except (OSError, http.client.HTTPException) as e:
            self._log.no_reply(method, path, start, e)
            raise
        self._log.reply(method, path, start, reply)
        return reply

    def excuse(self, method, path):
        self._log.excuse(method, path)

    def __getattr__(self, name):
        return getattr(self._server, name)


def monotonic_clock():
    """Seconds since the call, the soak's time axis."""
    origin = time.monotonic()
    return lambda: time.monotonic() - origin
