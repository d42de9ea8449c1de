"""Uploads in progress against the real binary: inits of the largest
uploads leave the server's memory where it was (what an upload holds does
not grow with the chunks it declares until they arrive), an init past a
user's bound or the server's is refused with 429, beginning an upload of
the same file again takes no new place, a completed upload frees its
place, and an init whose hash could never match its content keeps nothing."""

import os
import unittest

from auth_client import sign_in
from harness import ServerProcess, merge
from sync_client import LIMITS, SyncClient, personal_space, sha256

MiB = 1 << 20
MAX_CHUNKS = 100_000
TOO_MANY = '{"error":"too many uploads in progress"}\n'


def resident_kib(server):
    with open(f"/proc/{server.proc.pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS line")


def instrumented(server):
    """Whether the binary runs under a sanitizer, whose shadow memory and
    redzones add to every figure."""
    with open(f"/proc/{server.proc.pid}/maps") as f:
        maps = f.read()
    return "libasan" in maps or "libtsan" in maps


def batch_init(client, items):
    """The batch init of `items`; each result's error, or its reply."""
    r, reply = client.post_json("/api/sync/batch/upload-init", {"items": items})
    assert r.status == 200, (r.status, r.body)
    return [res.get("error") or res["response"] for res in reply["results"]]


def item(folder, path, size, chunk_size=MiB):
    """An init of new content (its hash is of nothing stored) of that size."""
    return {"folder_id": folder, "path": path, "hash": sha256(os.urandom(16)), "size": size,
            "base_version": 0, "chunk_size": chunk_size}


class Users:
    """Signed-in users of one server, each with a client and a personal space."""

    def __init__(self, server, count):
        self.clients, self.folders = [], []
        for i in range(count):
            token, user = sign_in(server, f"user{i}@example.com")
            self.clients.append(SyncClient(server, token))
            self.folders.append(personal_space(server, user["id"]))


class UploadBoundsTest(unittest.TestCase):
    def test_inits_of_the_largest_uploads_hold_almost_no_memory_and_stop_at_the_bound(self):
        with ServerProcess(LIMITS) as server:
            users = Users(server, 5)
            # The batch path warmed up on inits that need no chunk state
            # (content that fits one request), so the growth measured below
            # is that of the uploads in progress.
            for client, folder in zip(users.clients, users.folders):
                replies = batch_init(client, [item(folder, f"/warm-{i}.txt", 10) for i in range(100)])
                self.assertEqual({(r["status"], "chunk_size" in r) for r in replies}, {("upload", False)})
            before = resident_kib(server)

            # 5 users × 100 inits, each of 100,000 chunks, as large as an
            # upload may be.
            for client, folder in zip(users.clients, users.folders):
                replies = batch_init(client, [item(folder, f"/big-{i}.bin", MAX_CHUNKS * MiB) for i in range(100)])
                self.assertEqual({r["total_chunks"] for r in replies}, {MAX_CHUNKS})
            after = resident_kib(server)
            # Each init once took 1.6 MiB whatever arrived (800 MiB for
            # these); now a record of a few KiB, whatever it declares.
            # Measured here: 1.5 MiB for all 500 in a release build, 8 MiB
            # under AddressSanitizer, 17 MiB under ThreadSanitizer. The bound
            # is what 64 MiB in all leaves over a fresh release server
            # (16 MiB), and holds under instrumentation too; without it, the
            # total is checked as well.
            self.assertLess(after - before, 48 * 1024, f"grew by {after - before} KiB over {before} KiB")
            if not instrumented(server):
                self.assertLess(after, 64 * 1024)

            # The 101st upload of a user is refused, alone or in a batch,
            # and the others' uploads are untouched by it.
            client, folder = users.clients[0], users.folders[0]
            r, _ = client.init(folder, "/one-more.bin", os.urandom(2 * MiB), chunk_size=MiB)
            self.assertEqual((r.status, r.text), (429, TOO_MANY))
            self.assertEqual(batch_init(client, [item(folder, "/one-more.bin", 2 * MiB)]),
                             ["too many uploads in progress"])
            other = batch_init(users.clients[1], [item(users.folders[1], "/big-0.bin", MAX_CHUNKS * MiB)])
            self.assertEqual(other[0]["total_chunks"], MAX_CHUNKS, "its own upload begun again takes no new place")

            # Begun again with small content, one of them takes no new
            # place; completed, it frees its place.
            data = os.urandom(2 * MiB)
            r, small = client.init(folder, "/big-0.bin", data, chunk_size=MiB)
            self.assertEqual((r.status, small["total_chunks"]), (200, 2))
            self.assertEqual(client.send(small["upload_id"], data[:MiB], 0)[0].status, 200)
            r, done = client.send(small["upload_id"], data[MiB:], 1)
            self.assertEqual((r.status, done["complete"], done["file"]["hash"]), (200, True, sha256(data)))
            r, reply = client.init(folder, "/one-more.bin", os.urandom(2 * MiB), chunk_size=MiB)
            self.assertEqual((r.status, reply["total_chunks"]), (200, 2))
            r, _ = client.init(folder, "/two-more.bin", os.urandom(2 * MiB), chunk_size=MiB)
            self.assertEqual((r.status, r.text), (429, TOO_MANY))

    def test_an_init_whose_hash_is_no_sha256_holds_nothing(self):
        # Such content could never complete; held for a day, a hash as long
        # as a request body would undo the bounds above.
        with ServerProcess(LIMITS) as server:
            users = Users(server, 1)
            client, folder = users.clients[0], users.folders[0]
            for hash_ in ("", "c0ffee", "x" * (4 * MiB), sha256(b"x").upper()[:63] + "g"):
                with self.subTest(hash=hash_[:10], length=len(hash_)):
                    r, _ = client.post_json("/api/sync/upload/init", {
                        "folder_id": folder, "path": "/h.bin", "hash": hash_, "size": 2 * MiB, "chunk_size": MiB})
                    self.assertEqual((r.status, r.text), (500, '{"error":"upload initialization failed"}\n'))
                    r = server.request("GET", "/api/sync/upload/status/upload%3A" + folder + "%3A%2Fh.bin",
                                       headers=client.headers)
                    self.assertEqual(r.status, 404)
            # A SHA-256 in capitals is one.
            data = os.urandom(2 * MiB)
            r, reply = client.post_json("/api/sync/upload/init", {
                "folder_id": folder, "path": "/h.bin", "hash": sha256(data).upper(), "size": len(data), "chunk_size": MiB})
            self.assertEqual((r.status, reply["total_chunks"]), (200, 2))
            self.assertEqual(client.send(reply["upload_id"], data[:MiB], 0)[0].status, 200)
            r, done = client.send(reply["upload_id"], data[MiB:], 1)
            self.assertEqual((r.status, done["file"]["hash"]), (200, sha256(data)))

    def test_the_bounds_are_settings(self):
        settings = merge(LIMITS, {"uploads": {"max_pending_per_user": 2, "max_pending_total": 3}})
        with ServerProcess(settings) as server:
            users = Users(server, 2)
            (a, b), (fa, fb) = users.clients, users.folders
            # (client, folder, path, status): per user 2, in all 3.
            steps = [
                (a, fa, "/1.bin", 200), (a, fa, "/2.bin", 200),
                (a, fa, "/3.bin", 429),  # a's bound
                (a, fa, "/1.bin", 200),  # begun again: no new place
                (b, fb, "/1.bin", 200),
                (b, fb, "/2.bin", 429),  # the server's bound
            ]
            for client, folder, path, status in steps:
                with self.subTest(user="a" if client is a else "b", path=path):
                    r, _ = client.init(folder, path, os.urandom(2 * MiB), chunk_size=MiB)
                    self.assertEqual(r.status, status, r.text)
                    if status == 429:
                        self.assertEqual(r.text, TOO_MANY)


if __name__ == "__main__":
    unittest.main()
