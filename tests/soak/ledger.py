"""What the server promised: every acknowledged save (a 200 reply that names
a file and a hash), what became of each file's identity (a restore may bring
a file back under a new identifier; a purge lets its saves go), and where
every content hash the soak sent came from, so that a finding can name the
request behind it. Thread-safe."""

import threading

MAX_ORIGINS = 4  # kept per hash: the first ones tell where a blob came from


class Ack:
    __slots__ = ("file_id", "hash", "size", "op", "user", "folder_id", "path", "t", "via")

    def __init__(self, file_id, hash_, size, op, user, folder_id, path, t, via):
        self.file_id, self.hash, self.size = file_id, hash_, size
        self.op, self.user, self.folder_id, self.path, self.t, self.via = op, user, folder_id, path, t, via

    def describe(self):
        return {"file_id": self.file_id, "hash": self.hash, "size": self.size, "op": self.op, "user": self.user,
                "folder_id": self.folder_id, "path": self.path, "acknowledged_at": round(self.t, 2),
                "request": self.via}


class Ledger:
    def __init__(self, clock):
        self._clock = clock
        self._lock = threading.Lock()
        self._acks = []
        self._by_file = {}  # file id -> its acks
        self._parent = {}  # file id -> the id it was restored from
        self._purged = {}  # lineage root -> time of the purge
        self._history = {}  # lineage root -> ["t: what happened"]
        self._origins = {}  # hash -> ["t: op by user: path"]

    # ---- recording ----

    def acknowledge(self, op, user, file, via, hash_=None):
        """A reply that names `file` (a File record, or at least its id) as
        holding `hash_` (default: the record's own hash)."""
        hash_ = hash_ or file.get("hash")
        if not file.get("id") or not hash_:
            return None
        ack = Ack(file["id"], hash_, file.get("size"), op, user, file.get("folder_id"), file.get("path"),
                  self._clock(), via)
        with self._lock:
            self._acks.append(ack)
            self._by_file.setdefault(ack.file_id, []).append(ack)
        return ack

    def sent(self, hash_, op, user, path):
        with self._lock:
            seen = self._origins.setdefault(hash_, [])
            if len(seen) < MAX_ORIGINS:
                seen.append(f"{self._clock():.1f}s {op} by {user}: {path}")

    def note(self, file_id, what):
        """An event in a file's life that a report may need (deleted, restored)."""
        with self._lock:
            self._history.setdefault(self._root(file_id), []).append(f"{self._clock():.1f}s {what}")

    def restored(self, original_id, new_id):
        with self._lock:
            if new_id != original_id:
                self._parent[new_id] = original_id
        self.note(new_id, f"restored from the trash as {new_id}")

    def purged(self, original_id):
        with self._lock:
            self._purged[self._root(original_id)] = self._clock()
        self.note(original_id, "purged from the trash")

    # ---- reading ----

    def _root(self, file_id):
        while file_id in self._parent:
            file_id = self._parent[file_id]
        return file_id

    def lineage(self, file_id):
        """Every identifier the file has had (itself, what it was restored
        from, what it was restored as)."""
        with self._lock:
            root = self._root(file_id)
            return {root} | {f for f in self._parent if self._root(f) == root}

    def standing_acks(self):
        """The saves still owed: those no deliberate purge has let go."""
        with self._lock:
            acks = list(self._acks)
            purged = dict(self._purged)
            roots = {a.file_id: self._root(a.file_id) for a in acks}
        return [a for a in acks if not (roots[a.file_id] in purged and a.t < purged[roots[a.file_id]])]

    def count(self):
        with self._lock:
            return len(self._acks)

    def acks_near(self, ack, seconds=2.0):
        """The other saves of the same file acknowledged about the same time
        (the save that won a race, say)."""
        with self._lock:
            near = self._by_file.get(ack.file_id, [])
            return [a.describe() for a in near if a is not ack and abs(a.t - ack.t) <= seconds]

    def history(self, file_id):
        with self._lock:
            return list(self._history.get(self._root(file_id), []))

    def origins(self, hash_):
        with self._lock:
            return list(self._origins.get(hash_, []))

    def acks_of_hash(self, hash_):
        with self._lock:
            return [a.describe() for a in self._acks if a.hash == hash_][:MAX_ORIGINS]
