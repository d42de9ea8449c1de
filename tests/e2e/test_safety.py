"""What hostile users and honest ones acting at the same moment must never
get from the real binary: a revoked collaborator's way back to content
through the trash or an old upload, a save lost between two writers, a
500 for two creations of one path, a deleted file's history, a blob left
behind or missing."""

import concurrent.futures
import json
import os
import threading
import uuid

from sync_client import SyncClient, TwoUserSyncTest, multipart, personal_space, sha256


class SafetyTest(TwoUserSyncTest):

    # ---- helpers ----

    def call(self, client, method, path, body=None):
        headers = dict(client.headers)
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body).encode()
        r = self.server.request(method, path, body=body, headers=headers)
        return r, (json.loads(r.body) if r.body[:1] in (b"{", b"[") else None)

    def shared_folder(self, role="editor"):
        """A folder of Alice's shared with Bob."""
        r, folder = self.call(self.a, "POST", "/api/folders", {"name": "Shared " + uuid.uuid4().hex[:8]})
        self.assertEqual(r.status, 201, r.body)
        self.share(folder["id"], role)
        return folder["id"]

    def share(self, folder_id, role):
        with self.server.database() as conn:
            conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)",
                         (str(uuid.uuid4()), folder_id, self.bob["id"], role, self.alice["id"]))

    def unshare(self, folder_id):
        with self.server.database() as conn:
            conn.execute("DELETE FROM shares WHERE folder_id = ? AND user_id = ?", (folder_id, self.bob["id"]))

    def entry_of(self, file_id):
        with self.server.database() as conn:
            row = conn.execute("SELECT id FROM trash WHERE original_id = ?", (file_id,)).fetchone()
        self.assertIsNotNone(row, "no trash entry for " + file_id)
        return row[0]

    def listed(self, client):
        r, items = self.call(client, "GET", "/api/trash")
        self.assertEqual(r.status, 200)
        return {item["id"] for item in items}

    def delete(self, client, folder_id, path):
        r, _ = client.post_json("/api/sync/delete", {"path": path, "folder_id": folder_id})
        self.assertEqual(r.status, 200, r.body)

    def rows(self, sql, *args):
        with self.server.database() as conn:
            return conn.execute(sql, args).fetchall()

    def assert_blobs_match_references(self):
        """Every referenced content is stored, and every stored one is referenced."""
        referenced = {h for (h,) in self.rows("SELECT hash FROM files UNION SELECT hash FROM file_versions")}
        for (meta,) in self.rows("SELECT metadata FROM trash WHERE json_valid(metadata)"):
            if json.loads(meta).get("hash"):
                referenced.add(json.loads(meta)["hash"])
        stored = set()
        root = os.path.join(self.server.dir, "storage")
        for prefix in os.listdir(root):
            if len(prefix) == 2:
                stored.update(os.listdir(os.path.join(root, prefix)))
        self.assertEqual(sorted(referenced - stored), [], "referenced but not stored")
        self.assertEqual(sorted(stored - referenced), [], "stored but referenced by nothing")

    # ---- the trash gives nothing back to a user who lost access ----

    def test_revoked_collaborator_gets_nothing_of_the_folder_through_the_trash(self):
        folder = self.shared_folder()
        _, notes = self.b.upload(folder, "/notes.txt", b"bob's first notes")
        self.assertEqual(notes["owner_id"], self.bob["id"])
        self.unshare(folder)
        secret = b"alice's later secret " + os.urandom(8)
        _, updated = self.a.upload(folder, "/notes.txt", secret, base_version=1)
        r, _ = self.call(self.a, "DELETE", f"/api/folders/{folder}")
        self.assertEqual(r.status, 204, r.body)

        entry = self.entry_of(notes["id"])
        self.assertNotIn(entry, self.listed(self.b))
        for method, path in [("POST", f"/api/trash/{entry}/restore"), ("DELETE", f"/api/trash/{entry}")]:
            r, _ = self.call(self.b, method, path)
            self.assertEqual((r.status, r.text), (403, '{"error":"not authorized"}\n'), path)

        # The folder's owner has it, and brings it back into her own space, as hers.
        self.assertIn(entry, self.listed(self.a))
        r, restored = self.call(self.a, "POST", f"/api/trash/{entry}/restore")
        self.assertEqual(r.status, 200, r.body)
        f = restored["file"]
        self.assertEqual((f["id"], f["folder_id"], f["owner_id"], f["hash"], f["version"]),
                         (notes["id"], self.folder, self.alice["id"], sha256(secret), updated["version"]))
        self.assertEqual(self.b.download(sha256(secret)).status, 403)

    def test_trash_entries_follow_the_deleters_role_on_the_folder(self):
        # Bob keeps his editor role on one folder and loses it on the other;
        # Alice deletes a file of his in each.
        kept, revoked = self.shared_folder(), self.shared_folder()
        _, in_kept = self.b.upload(kept, "/mine.txt", b"kept " + os.urandom(4))
        _, in_revoked = self.b.upload(revoked, "/mine.txt", b"revoked " + os.urandom(4))
        self.unshare(revoked)
        self.delete(self.a, kept, "/mine.txt")
        self.delete(self.a, revoked, "/mine.txt")
        kept_entry, revoked_entry = self.entry_of(in_kept["id"]), self.entry_of(in_revoked["id"])

        bobs = self.listed(self.b)
        self.assertIn(kept_entry, bobs)
        self.assertNotIn(revoked_entry, bobs)
        self.assertTrue({kept_entry, revoked_entry} <= self.listed(self.a))
        r, _ = self.call(self.b, "POST", f"/api/trash/{revoked_entry}/restore")
        self.assertEqual(r.status, 403)
        r, restored = self.call(self.b, "POST", f"/api/trash/{kept_entry}/restore")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(restored["file"]["folder_id"], kept)

    # ---- an upload begun before a revocation writes nothing after it ----

    def test_revoked_editors_chunks_are_refused_and_his_upload_discarded(self):
        folder = self.shared_folder()
        data = os.urandom(2 * 1024 * 1024 + 512 * 1024)
        mib = 1024 * 1024
        r, reply = self.b.init(folder, "/big.bin", data, chunk_size=mib)
        self.assertEqual((r.status, reply["total_chunks"]), (200, 3))
        upload_id = reply["upload_id"]
        self.assertEqual(self.b.send(upload_id, data[:mib], 0)[0].status, 200)

        self.unshare(folder)
        r, _ = self.b.send(upload_id, data[mib:2 * mib], 1)
        self.assertEqual((r.status, r.text), (403, '{"error":"forbidden"}\n'))
        r, _ = self.call(self.b, "GET", "/api/sync/upload/status/" + upload_id.replace("/", "%2F"))
        self.assertEqual(r.status, 404)
        # Given the role back, the old upload is gone for good.
        self.share(folder, "editor")
        r, _ = self.b.send(upload_id, data[2 * mib:], 2)
        self.assertEqual((r.status, r.text), (400, '{"error":"failed to receive chunk"}\n'))
        self.assertEqual(self.rows("SELECT COUNT(*) FROM files WHERE folder_id = ?", folder), [(0,)])

    def test_revoked_editors_conflict_copy_upload_is_refused(self):
        folder = self.shared_folder()
        self.b.upload(folder, "/c.txt", b"one")
        self.a.upload(folder, "/c.txt", b"two", base_version=1)
        r, reply = self.b.init(folder, "/c.txt", b"bob's outdated edit", base_version=1)
        self.assertEqual(reply["status"], "conflict_upload")
        self.unshare(folder)
        r, _ = self.b.send(reply["upload_id"], b"bob's outdated edit")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM files WHERE folder_id = ?", folder), [(1,)])

    def test_another_users_init_never_cancels_an_upload_in_progress(self):
        folder = self.shared_folder()
        mib = 1024 * 1024
        data = os.urandom(mib + 4096)
        r, mine = self.a.init(folder, "/shared.bin", data, chunk_size=mib)
        self.assertEqual(mine["total_chunks"], 2)
        self.assertEqual(self.a.send(mine["upload_id"], data[:mib], 0)[0].status, 200)
        body = {"folder_id": folder, "path": "/shared.bin", "hash": sha256(b"bob's"), "size": 2 * mib,
                "chunk_size": mib}
        r, _ = self.b.post_json("/api/sync/upload/init", body)
        self.assertEqual((r.status, r.text), (409, '{"error":"upload in progress"}\n'))
        r, reply = self.b.post_json("/api/sync/batch/upload-init", {"items": [body]})
        self.assertEqual(reply["results"][0]["error"], "upload in progress")
        r, done = self.a.send(mine["upload_id"], data[mib:], 1)
        self.assertEqual((r.status, done["file"]["hash"]), (200, sha256(data)))

    # ---- two writers at one moment ----

    def race(self, *sends):
        """Runs the calls at once; returns their results in order."""
        barrier = threading.Barrier(len(sends))

        def run(send):
            barrier.wait()
            return send()

        with concurrent.futures.ThreadPoolExecutor(len(sends)) as pool:
            return list(pool.map(run, sends))

    def test_concurrent_saves_of_one_path_each_become_a_version(self):
        folder = self.shared_folder()
        _, f = self.a.upload(folder, "/same.txt", b"round 0")
        acknowledged = {sha256(b"round 0")}
        for n in range(300):
            version = self.rows("SELECT version FROM files WHERE id = ?", f["id"])[0][0]
            contents, ids = [], []
            for client, who in [(self.a, "alice"), (self.b, "bob")]:
                data = f"{who} round {n + 1} {os.urandom(4).hex()}".encode()
                r, reply = client.init(folder, "/same.txt", data, base_version=version)
                self.assertEqual((r.status, reply["status"]), (200, "upload"), r.body)
                contents.append(data)
                ids.append(reply["upload_id"])
            results = self.race(lambda: self.a.send(ids[0], contents[0]), lambda: self.b.send(ids[1], contents[1]))
            for (r, sent), data in zip(results, contents):
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(sent["file"]["hash"], sha256(data))
                self.assertNotIn("conflict", sent)
                acknowledged.add(sha256(data))

        current = self.rows("SELECT hash, version FROM files WHERE id = ?", f["id"])[0]
        versions = self.rows("SELECT version, hash FROM file_versions WHERE file_id = ? ORDER BY version", f["id"])
        self.assertEqual(current[1], 601)
        self.assertEqual([v for v, _ in versions], list(range(1, 601)))
        self.assertEqual({h for _, h in versions} | {current[0]}, acknowledged)
        self.assert_blobs_match_references()

    def test_concurrent_creations_of_one_path_keep_both_contents(self):
        folder = self.shared_folder()
        for n in range(40):
            path = f"/new-{n}.txt"
            contents = [f"alice {n} {os.urandom(4).hex()}".encode(), f"bob {n} {os.urandom(4).hex()}".encode()]
            replies = [client.init(folder, path, data) for client, data in zip((self.a, self.b), contents)]
            for r, reply in replies:
                self.assertEqual((r.status, reply["status"]), (200, "upload"), r.body)
            results = self.race(lambda: self.a.send(replies[0][1]["upload_id"], contents[0]),
                                lambda: self.b.send(replies[1][1]["upload_id"], contents[1]))
            for r, _ in results:
                self.assertEqual(r.status, 200, r.body)
            self.assertEqual(sorted(bool(sent.get("conflict")) for _, sent in results), [False, True])
            winner = next(sent["file"] for _, sent in results if not sent.get("conflict"))
            copy = next(sent["file"] for _, sent in results if sent.get("conflict"))
            self.assertEqual(winner["path"], path)
            self.assertIn("(conflict - ", copy["path"])
            self.assertEqual(sorted(h for (h,) in self.rows("SELECT hash FROM files WHERE folder_id = ? AND "
                                                              "(path = ? OR path LIKE ?)", folder, path,
                                                              f"/new-{n} (conflict%")),
                             sorted(sha256(c) for c in contents))
        self.assert_blobs_match_references()

    def test_concurrent_creations_of_stored_content_make_a_conflict_copy(self):
        folder = self.shared_folder()
        known = b"a content both can read " + os.urandom(4)
        self.a.upload(folder, "/known.txt", known)
        for n in range(40):
            path = f"/again-{n}.txt"
            results = self.race(lambda: self.a.init(folder, path, known), lambda: self.b.init(folder, path, known))
            for r, _ in results:
                self.assertEqual(r.status, 200, r.body)
            self.assertEqual(sorted(reply["status"] for _, reply in results), ["conflict", "exists"])
            self.assertEqual(self.rows("SELECT COUNT(*) FROM files WHERE folder_id = ? AND (path = ? OR path LIKE ?)",
                                       folder, path, f"/again-{n} (conflict%"), [(2,)])

    # ---- a deleted file comes back whole, and a purge leaves nothing ----

    def test_restore_brings_back_id_version_and_versions_and_purge_collects_them(self):
        contents = [f"history {i} {os.urandom(4).hex()}".encode() for i in range(3)]
        _, f = self.a.upload(self.folder, "/history.txt", contents[0])
        for i, data in enumerate(contents[1:], start=1):
            self.a.upload(self.folder, "/history.txt", data, base_version=i)
        self.delete(self.a, self.folder, "/history.txt")
        r, restored = self.call(self.a, "POST", f"/api/trash/{self.entry_of(f['id'])}/restore")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((restored["file"]["id"], restored["file"]["version"], restored["file"]["hash"]),
                         (f["id"], 3, sha256(contents[2])))
        r, versions = self.call(self.a, "GET", f"/api/files/{f['id']}/versions")
        self.assertEqual([(v["version"], v["hash"]) for v in versions],
                         [(2, sha256(contents[1])), (1, sha256(contents[0]))])
        r = self.server.request("GET", f"/api/files/{f['id']}/versions/1/content", headers=self.a.headers)
        self.assertEqual((r.status, r.body), (200, contents[0]))

        # Deleted again and purged: the file, its versions and their blobs go.
        self.delete(self.a, self.folder, "/history.txt")
        r, _ = self.call(self.a, "DELETE", f"/api/trash/{self.entry_of(f['id'])}")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM file_versions WHERE file_id = ?", f["id"]), [(0,)])
        for data in contents:
            self.assertFalse(self.server.has_blob(sha256(data)))
        self.assert_blobs_match_references()

    def test_expired_entries_take_their_versions_and_blobs(self):
        contents = [f"expiring {i} {os.urandom(4).hex()}".encode() for i in range(2)]
        _, f = self.a.upload(self.folder, "/expiring.txt", contents[0])
        self.a.upload(self.folder, "/expiring.txt", contents[1], base_version=1)
        self.delete(self.a, self.folder, "/expiring.txt")
        with self.server.database() as conn:
            conn.execute("UPDATE trash SET expires_at = '2001-02-03 04:05:06+00:00' WHERE original_id = ?", (f["id"],))
        r, reply = self.call(self.a, "POST", "/api/trash/purge-expired")
        self.assertEqual((r.status, reply["count"]), (200, 1))
        self.assertEqual(self.rows("SELECT COUNT(*) FROM file_versions WHERE file_id = ?", f["id"]), [(0,)])
        for data in contents:
            self.assertFalse(self.server.has_blob(sha256(data)))
        self.assert_blobs_match_references()
