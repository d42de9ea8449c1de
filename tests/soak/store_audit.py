"""The checks of what the server keeps, read straight from its SQLite file
and its content directory: every acknowledged save is still current, a
version or in the trash; versions are numbered without gaps or repeats;
every reference has its blob; every blob is named by its SHA-256 and is
referenced by something. Run only at quiescent points (no request in
flight, or the server stopped), so that what is read is settled."""

import hashlib
import json
import os
import re
import time

HEX64 = re.compile(r"^[0-9a-f]{64}$")
# A blob nothing refers to may be about to be referenced; it counts as
# orphaned only when it still is after this long.
# How long a request may still run after writing its blob (the row, the reply).
IN_FLIGHT_SECONDS = 2.0
ORPHAN_SETTLE_SECONDS = 2.0


class Snapshot:
    """files, file_versions and trash as one read transaction saw them."""

    def __init__(self, conn):
        conn.execute("BEGIN")
        try:
            self.files = {row[0]: {"id": row[0], "hash": row[1], "version": row[2], "folder_id": row[3], "path": row[4]}
                          for row in conn.execute("SELECT id, hash, version, folder_id, path FROM files")}
            self.versions = {}  # file id -> [(version, hash)]
            for file_id, version, hash_ in conn.execute("SELECT file_id, version, hash FROM file_versions"):
                self.versions.setdefault(file_id, []).append((version, hash_))
            self.trash = {}  # original id -> [(entry id, set of hashes in its metadata)]
            for entry_id, original_id, metadata in conn.execute("SELECT id, original_id, metadata FROM trash"):
                self.trash.setdefault(original_id, []).append((entry_id, hashes_in(metadata)))
            self.folder_owners = dict(conn.execute("SELECT id, owner_id FROM folders"))
        finally:
            conn.execute("ROLLBACK")

    def references(self):
        """hash -> what refers to it, for the reports."""
        refs = {}
        for f in self.files.values():
            refs.setdefault(f["hash"], []).append(f"file {f['id']} {f['path']} v{f['version']}")
        for file_id, rows in self.versions.items():
            for version, hash_ in rows:
                refs.setdefault(hash_, []).append(f"version {version} of file {file_id}")
        for original_id, entries in self.trash.items():
            for entry_id, hashes in entries:
                for hash_ in hashes:
                    refs.setdefault(hash_, []).append(f"trash entry {entry_id} of file {original_id}")
        return refs

    def state_of(self, ids):
        """What the store holds for a file's identifiers, for a report."""
        return {i: {"file": self.files.get(i), "versions": sorted(self.versions.get(i, [])),
                    "trash_entries": [e for e, _ in self.trash.get(i, [])]} for i in ids}


def hashes_in(metadata):
    """Every content hash a trash entry's metadata names, wherever it keeps
    them (the file's own, and those of versions kept beside it)."""
    try:
        tree = json.loads(metadata)
    except ValueError:
        return set()
    found, stack = set(), [tree]
    while stack:
        node = stack.pop()
        if isinstance(node, dict):
            stack.extend(node.values())
        elif isinstance(node, list):
            stack.extend(node)
        elif isinstance(node, str) and HEX64.match(node):
            found.add(node)
    return found


class BlobStore:
    """The content directory: <root>/<first two hex digits>/<hash>. Each
    blob's digest is computed once; a blob never changes under its name."""

    def __init__(self, root):
        self.root = root
        self._verified = {}  # path -> (inode, size, mtime) of a blob whose digest matched
        self.temp_files = 0

    def scan(self, violations):
        """hash -> (path, size, mtime) of every stored blob; reports the
        blobs whose content is not their name."""
        blobs, temps = {}, 0
        for top in _entries(self.root):
            if top.name.startswith("upload-"):
                temps += 1
            if not (len(top.name) == 2 and top.is_dir() and all(c in "0123456789abcdef" for c in top.name)):
                continue  # chunks/ (upload staging) and temporary files
            for entry in _entries(top.path):
                try:
                    st = entry.stat()
                except FileNotFoundError:
                    continue
                name = entry.name
                if not (HEX64.match(name) and name.startswith(top.name)):
                    violations.add("corrupt_blob", f"stray file {entry.path} in the content directory",
                                   key=entry.path, path=entry.path, size=st.st_size)
                    continue
                blobs[name] = (entry.path, st.st_size, st.st_mtime)
                stamp = (st.st_ino, st.st_size, st.st_mtime_ns)
                if self._verified.get(entry.path) == stamp:
                    continue
                digest = _sha256_of(entry.path)
                if digest == name:
                    self._verified[entry.path] = stamp
                elif digest is not None:
                    violations.add("corrupt_blob", f"blob {name} holds content whose SHA-256 is {digest}",
                                   key=name, hash=name, actual=digest, size=st.st_size)
        self.temp_files = temps
        return blobs


def _entries(path):
    try:
        with os.scandir(path) as it:
            return list(it)
    except FileNotFoundError:
        return []


def _sha256_of(path):
    digest = hashlib.sha256()
    try:
        with open(path, "rb") as f:
            while piece := f.read(1 << 20):
                digest.update(piece)
    except FileNotFoundError:
        return None
    return digest.hexdigest()


class StoreAudit:
    def __init__(self, server, ledger, violations, windows, clock):
        self.server = server
        self.ledger = ledger
        self.violations = violations
        self.windows = windows  # to tell which blobs were stored during a fault
        self.wall_origin = time.time() - clock()
        self.blobs = BlobStore(os.path.join(server.dir, "storage"))
        self.figures = {}

    def snapshot(self):
        with self.server.database() as conn:
            return Snapshot(conn)

    def run(self, versions_api=None):
        """Every check once. `versions_api(file_id, folder_owner_id)` lists a
        live file's versions through the server ([(version, hash)], or None
        when it cannot); without it (server stopped) the database's rows
        are used."""
        snap = self.snapshot()
        listed = self._listed_versions(snap, versions_api)
        self._check_acks(snap, listed)
        self._check_numbering(snap, listed)
        blobs = self.blobs.scan(self.violations)
        self._check_references(snap, blobs)
        self._check_orphans(snap, blobs)
        self.figures = {"files": len(snap.files), "version_rows": sum(map(len, snap.versions.values())),
                        "trash_entries": sum(map(len, snap.trash.values())), "blobs": len(blobs),
                        "blob_bytes": sum(size for _, size, _ in blobs.values()),
                        "temp_files": self.blobs.temp_files}
        return self.figures

    def _listed_versions(self, snap, versions_api):
        listed = {}
        for file_id, f in snap.files.items():
            rows = versions_api(file_id, snap.folder_owners.get(f["folder_id"])) if versions_api else None
            listed[file_id] = rows if rows is not None else snap.versions.get(file_id, [])
        return listed

    def _check_acks(self, snap, listed):
        for ack in self.ledger.standing_acks():
            ids = self.ledger.lineage(ack.file_id)
            if any(snap.files.get(i, {}).get("hash") == ack.hash for i in ids):
                continue
            if any(ack.hash == h for i in ids for _, h in listed.get(i, snap.versions.get(i, []))):
                continue
            if any(ack.hash in hashes for i in ids for _, hashes in snap.trash.get(i, [])):
                continue
            live = [snap.files[i] for i in ids if i in snap.files]
            if live and len(ids) > 1:
                cause = "file restored under a new id without its versions"
            elif live:
                cause = "file live: the save is overwritten or its version row is missing"
            elif any(i in snap.trash for i in ids):
                cause = "file deleted: its trash entry lacks the save"
            else:
                cause = "file gone: no file row and no trash entry"
            history = self.ledger.history(ack.file_id)
            now = f"; {cause}" + (f" (last: {history[-1]})" if history else "")
            self.violations.add(
                "lost_save", f"save of {ack.hash[:12]} to file {ack.file_id} ({ack.path}) by {ack.user} "
                f"({ack.op}, acknowledged at {ack.t:.1f}s) is neither current, a version nor in the trash{now}",
                key=(ack.file_id, ack.hash), cause=cause, ack=ack.describe(), store=snap.state_of(ids),
                saves_about_then=self.ledger.acks_near(ack), history=history)

    def _check_numbering(self, snap, listed):
        for file_id, f in snap.files.items():
            numbers = sorted(v for v, _ in listed[file_id])
            if numbers != list(range(1, f["version"])):
                repeats = len(set(numbers)) < len(numbers)
                gaps = set(range(1, f["version"])) - set(numbers)
                cause = " and ".join(c for c, present in (("repeats", repeats), ("gaps", gaps)) if present) \
                    or "numbers past the current version"
                self.violations.add(
                    "version_numbering", f"file {file_id} ({f['path']}) at version {f['version']} lists versions "
                    f"{numbers} ({cause})", key=file_id, cause=cause, file=f, versions=sorted(listed[file_id]),
                    history=self.ledger.history(file_id))

    def _check_references(self, snap, blobs):
        for hash_, referrers in snap.references().items():
            if hash_ not in blobs:
                self.violations.add("missing_blob", f"{hash_} is referenced but not stored: {referrers[:3]}",
                                    key=hash_, hash=hash_, referenced_by=referrers,
                                    acknowledged_as=self.ledger.acks_of_hash(hash_), sent=self.ledger.origins(hash_))

    def _check_orphans(self, snap, blobs):
        refs = snap.references()
        candidates = [h for h in blobs if h not in refs]
        if not candidates:
            return
        time.sleep(ORPHAN_SETTLE_SECONDS)
        refs = self.snapshot().references()
        for hash_ in candidates:
            if hash_ in refs or not os.path.exists(blobs[hash_][0]):
                continue
            acks = self.ledger.acks_of_hash(hash_)
            stored_at = blobs[hash_][2] - self.wall_origin
            told, cause = "", self._orphan_cause(acks, stored_at)
            if acks:
                first = acks[0]
                told = f"; acknowledged as {first['path']} (file {first['file_id']}, {first['op']} at " \
                       f"{first['acknowledged_at']}s)"
                later = self.ledger.history(first["file_id"])
                told += f", then {later[-1]}" if later else ""
            self.violations.add(
                "orphan_blob", f"blob {hash_[:12]} ({blobs[hash_][1]} bytes, stored at {stored_at:.1f}s) is "
                f"referenced by nothing: {cause}{told}", key=hash_, hash=hash_, size=blobs[hash_][1], cause=cause,
                stored_at=round(stored_at, 2), acknowledged_as=acks, sent=self.ledger.origins(hash_),
                history={a["file_id"]: self.ledger.history(a["file_id"]) for a in acks})

    def _orphan_cause(self, acks, stored_at):
        # Only a fault that stops the server mid-request can leave a blob
        # behind: one during the request, so also one that came just after
        # the blob was written, before the request could commit its row.
        fault = self.windows.covering(stored_at, stored_at + IN_FLIGHT_SECONDS,
                                      kinds=("kill_restart", "disk_full", "unexpected_exit"))
        if fault:
            return f"stored during a {fault} fault"
        if not acks:
            return "never acknowledged (its request failed after storing it)"
        if any("deleted" in h for a in acks for h in self.ledger.history(a["file_id"])):
            return "acknowledged, its file deleted since"
        return "acknowledged, then lost"
