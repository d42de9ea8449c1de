"""The soak's findings: each broken invariant as one record that names its
check and carries what a reader needs to find the fault again (file, hash,
request, times). Thread-safe: workers, the fault injector and the checks
all report here."""

import threading

# Every check the soak makes, in the order the summary lists them.
CHECKS = {
    "lost_save": "an acknowledged save is neither the file's content, one of its versions nor in the trash",
    "version_numbering": "a file's versions are not numbered 1..n-1 without gaps or repeats",
    "stored_other_content": "a save or read gave back other bytes than the client sent or asked for",
    "missing_blob": "a file, version or trash entry names a hash whose blob is not stored",
    "corrupt_blob": "a stored blob's SHA-256 is not its name",
    "orphan_blob": "a stored blob is referenced by no file, version or trash entry",
    "server_error": "a 5xx reply outside every fault window",
    "no_reply": "a request got no reply (refused, reset, timed out) outside every fault window",
    "unexpected_exit": "the server exited without being killed",
    "memory_growth": "resident memory after warm-up grew 25 % or more",
}


class Violations:
    def __init__(self, clock):
        self._clock = clock  # seconds since the soak began
        self._lock = threading.Lock()
        self._items = []
        self._seen = set()

    def add(self, check, message, key=None, **detail):
        """Records one violation; a second report with the same `key` for
        the same check (the same orphan seen at two checkpoints) is dropped."""
        assert check in CHECKS, check
        with self._lock:
            if key is not None:
                if (check, key) in self._seen:
                    return
                self._seen.add((check, key))
            self._items.append({"check": check, "t": round(self._clock(), 1), "message": message, "detail": detail})

    def items(self):
        with self._lock:
            return list(self._items)

    def count(self):
        with self._lock:
            return len(self._items)
