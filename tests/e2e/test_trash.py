"""The trash end to end through the real binary: listing, restoring (with
the " (restored)" name), purging one entry or the expired ones, the blobs
a purge collects, and the audit entries left behind."""

import concurrent.futures
import json
import os
import unittest

from auth_client import sign_in
from sync_client import SyncClient, TwoUserSyncTest, sha256




class TrashTest(TwoUserSyncTest):

    # ---- helpers ----

    def trash(self, path, data):
        """Uploads a file into Alice's space, deletes it, returns its trash entry's id."""
        _, f = self.a.upload(self.folder, path, data)
        r, _ = self.a.post_json("/api/sync/delete", {"path": path, "folder_id": self.folder})
        self.assertEqual(r.status, 200, r.body)
        with self.server.database() as conn:
            return conn.execute("SELECT id FROM trash WHERE original_id = ?", (f["id"],)).fetchone()[0]

    def call(self, client, method, path):
        return self.server.request(method, path, headers=client.headers)

    def listing(self, client):
        r = self.call(client, "GET", "/api/trash")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        return r

    def restore(self, client, entry_id):
        return self.call(client, "POST", f"/api/trash/{entry_id}/restore")

    def expire(self, *entry_ids):
        with self.server.database() as conn:
            for entry_id in entry_ids:
                conn.execute("UPDATE trash SET expires_at = '2001-02-03 04:05:06+00:00' WHERE id = ?", (entry_id,))

    def audit(self, action, resource):
        with self.server.database() as conn:
            return conn.execute("SELECT user_id, detail, ip FROM audit_logs WHERE action = ? AND resource = ?",
                                (action, resource)).fetchall()

    def original_id(self, entry_id):
        listed = json.loads(self.listing(self.a).body)
        return next(item["original_id"] for item in listed if item["id"] == entry_id)

    # ---- tests ----

    def test_list_is_literal_when_empty_and_newest_first(self):
        token, _ = sign_in(self.server, "carol@example.com")
        self.assertEqual(self.listing(SyncClient(self.server, token)).body, b"[]")

        older = self.trash("/list/older.txt", b"older")
        newer = self.trash("/list/newer.txt", b"newer")
        with self.server.database() as conn:
            conn.execute("UPDATE trash SET deleted_at = '2030-01-01 10:00:00' WHERE id = ?", (older,))
            conn.execute("UPDATE trash SET deleted_at = '2030-01-02 10:00:00' WHERE id = ?", (newer,))
        r = self.listing(self.a)
        self.assertTrue(r.body.endswith(b"\n"))
        listed = json.loads(r.body)
        self.assertEqual([item["id"] for item in listed[:2]], [newer, older])
        self.assertEqual(list(listed[0]), ["id", "original_type", "original_id", "name", "path", "deleted_by",
                                           "deleted_at", "expires_at", "metadata"])
        self.assertEqual((listed[0]["original_type"], listed[0]["name"], listed[0]["path"], listed[0]["deleted_by"]),
                         ("file", "newer.txt", "/list/newer.txt", self.alice["id"]))
        # Bob sees none of Alice's entries.
        self.assertNotIn(newer, self.listing(self.b).text)

    def test_restore_onto_an_occupied_path(self):
        entry = self.trash("/docs/report.pdf", b"first report")
        original = self.original_id(entry)
        self.a.upload(self.folder, "/docs/report.pdf", b"second report")
        r = self.restore(self.a, entry)
        self.assertEqual(r.status, 200, r.body)
        reply = json.loads(r.body)
        self.assertEqual(list(reply), ["file", "ok"])
        self.assertIs(reply["ok"], True)
        f = reply["file"]
        self.assertEqual((f["name"], f["path"], f["hash"], f["folder_id"], f["version"]),
                         ("report (restored).pdf", "/docs/report (restored).pdf", sha256(b"first report"),
                          self.folder, 1))
        self.assertEqual(self.a.download(f["hash"]).body, b"first report")
        self.assertNotIn(entry, self.listing(self.a).text)
        self.assertEqual(self.audit("trash.restore", original),
                         [(self.alice["id"], "restored file: report.pdf", "")])
        # The entry is gone: a second restore finds nothing.
        self.assertEqual(self.restore(self.a, entry).text, '{"error":"trash item not found"}\n')

    def test_two_restores_of_one_entry(self):
        entry = self.trash("/race.txt", b"raced")
        with concurrent.futures.ThreadPoolExecutor(2) as pool:
            replies = list(pool.map(lambda _: self.restore(self.a, entry), range(2)))
        self.assertEqual(sorted(r.status for r in replies), [200, 404])
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM files WHERE folder_id = ? AND path LIKE '/race%'",
                                          (self.folder,)).fetchone(), (1,))

    def test_another_users_entry_and_an_unknown_id(self):
        entry = self.trash("/private.txt", b"alice only")
        for method, path in (("POST", f"/api/trash/{entry}/restore"), ("DELETE", f"/api/trash/{entry}")):
            r = self.call(self.b, method, path)
            self.assertEqual((r.status, r.text), (403, '{"error":"not authorized"}\n'), method)
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        for method, path in (("POST", "/api/trash/no-such-entry/restore"), ("DELETE", "/api/trash/no-such-entry")):
            r = self.call(self.a, method, path)
            self.assertEqual((r.status, r.text), (404, '{"error":"trash item not found"}\n'), method)
        self.assertIn(entry, self.listing(self.a).text)

    def test_purge_path_is_not_an_entry_id(self):
        self.call(self.a, "POST", "/api/trash/purge-expired")  # whatever other tests left expired
        r = self.call(self.b, "DELETE", "/api/trash/purge")
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "application/json", b'{"count":0,"ok":true}\n'))

    def test_purge_one_entry_collects_its_blob(self):
        data = b"purged for good"
        entry = self.trash("/purge-me.txt", data)
        original = self.original_id(entry)
        self.assertTrue(os.path.exists(self.server.blob_path(sha256(data))))
        r = self.call(self.a, "DELETE", f"/api/trash/{entry}")
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "application/json", b'{"ok":true}'))
        self.assertFalse(os.path.exists(self.server.blob_path(sha256(data))))
        self.assertNotIn(entry, self.listing(self.a).text)
        self.assertEqual(self.audit("trash.purge", original), [(self.alice["id"], "purged file: purge-me.txt", "")])
        self.assertEqual(self.restore(self.a, entry).status, 404)

    def test_purge_expired_counts_and_keeps_referenced_blobs(self):
        alone, shared = b"expired and alone", b"expired but a file keeps it"
        gone = self.trash("/expired/alone.txt", alone)
        kept = self.trash("/expired/shared.txt", shared)
        live = self.trash("/expired/live.txt", b"not expired yet")
        self.a.upload(self.folder, "/expired/user.txt", shared)
        self.expire(gone, kept)
        for method, path in (("DELETE", "/api/trash/purge"), ("POST", "/api/trash/purge-expired")):
            r = self.call(self.b, method, path)  # any user purges everyone's expired entries
            self.assertEqual(r.status, 200, method)
            self.assertEqual(json.loads(r.body), {"count": 2 if method == "DELETE" else 0, "ok": True})
        listed = self.listing(self.a).text
        self.assertNotIn(gone, listed)
        self.assertNotIn(kept, listed)
        self.assertIn(live, listed)
        self.assertFalse(os.path.exists(self.server.blob_path(sha256(alone))))
        self.assertTrue(os.path.exists(self.server.blob_path(sha256(shared))))
        self.assertTrue(os.path.exists(self.server.blob_path(sha256(b"not expired yet"))))


if __name__ == "__main__":
    unittest.main()
