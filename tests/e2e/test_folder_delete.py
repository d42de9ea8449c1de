"""Deleting a large folder through the real binary: another user's uploads
go on while it runs, each acknowledged (none waits out the database's busy
timeout), the end state is that of one deletion, the folder is out of sight
from the first moment, and a server killed half-way finishes the deletion
when it starts again."""

import json
import os
import signal
import threading
import unittest
import uuid

from auth_client import ApiUser, sign_in
from harness import ServerProcess, wait_for
from sync_client import LIMITS, SyncClient, personal_space

FILES = 20000
SUBFOLDERS = 4
VERSIONED = 200  # files with one saved version each
HASH = "0" * 64  # no file is read back: the rows need no content


class BigFolder:
    """A folder of FILES files in SUBFOLDERS subfolders under the owner's
    personal space, each file with the create event its upload would have
    logged, written straight into the server's database."""

    def __init__(self, server, owner):
        self.server = server
        r, top = owner.call("POST", "/api/folders", {"name": "Big-" + uuid.uuid4().hex[:6],
                                                     "parent_id": personal_space(server, owner.id)})
        assert r.status == 201, (r.status, r.body)
        self.top = top
        self.folders = [top["id"]]
        for i in range(SUBFOLDERS):
            r, sub = owner.call("POST", "/api/folders", {"name": f"sub{i}", "parent_id": top["id"]})
            assert r.status == 201, (r.status, r.body)
            self.folders.append(sub["id"])
        self.file_ids = [str(uuid.uuid4()) for _ in range(FILES)]
        files, events, versions = [], [], []
        for i, file_id in enumerate(self.file_ids):
            folder = self.folders[i % len(self.folders)]
            files.append((file_id, f"f{i}.txt", f"/f{i}.txt", HASH, 1, owner.id, folder))
            events.append((str(uuid.uuid4()), file_id, folder, owner.id, f"/f{i}.txt"))
            if i < VERSIONED:
                versions.append((str(uuid.uuid4()), file_id, 1, HASH, 1, owner.id))
        with server.database() as conn:
            conn.executemany("INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) "
                             "VALUES (?, ?, ?, ?, ?, 2, ?, ?)", files)
            conn.executemany("INSERT INTO sync_events (id, file_id, folder_id, user_id, action, path, metadata) "
                             "VALUES (?, ?, ?, ?, 'create', ?, '')", events)
            conn.executemany("INSERT INTO file_versions (id, file_id, version, hash, size, updated_by) "
                             "VALUES (?, ?, ?, ?, ?, ?)", versions)

    def count(self, sql):
        """The count of `sql` over the big folder's file IDs (bound as ?1, a JSON list)."""
        with self.server.database() as conn:
            return conn.execute(sql, (json.dumps(self.file_ids),)).fetchone()[0]

    def assert_deleted_once(self, test, owner):
        ids = "SELECT value FROM json_each(?1)"
        test.assertEqual(self.count(f"SELECT COUNT(*) FROM files WHERE id IN ({ids})"), 0)
        test.assertEqual(self.count(f"SELECT COUNT(*) FROM trash WHERE original_id IN ({ids}) AND deleted_by = "
                                    f"'{owner.id}' AND original_type = 'file'"), FILES)
        test.assertEqual(self.count(f"SELECT COUNT(DISTINCT original_id) FROM trash WHERE original_id IN ({ids})"),
                         FILES)
        test.assertEqual(self.count(f"SELECT COUNT(*) FROM file_versions WHERE file_id IN ({ids})"), VERSIONED)
        with self.server.database() as conn:
            placeholders = ",".join("?" * len(self.folders))
            test.assertEqual(conn.execute(f"SELECT COUNT(*) FROM folders WHERE id IN ({placeholders})",
                                          self.folders).fetchone()[0], 0)
            test.assertEqual(conn.execute("SELECT COUNT(*) FROM folders WHERE deleting_by IS NOT NULL").fetchone()[0], 0)
            test.assertEqual(conn.execute("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = ?",
                                          (self.top["path"],)).fetchone()[0], 1)

    def marked(self):
        with self.server.database() as conn:
            return conn.execute("SELECT COUNT(*) FROM folders WHERE deleting_by IS NOT NULL").fetchone()[0] > 0


class Deletion(threading.Thread):
    """DELETE /api/folders/{id} on a thread of its own; `reply` once done."""

    def __init__(self, owner, folder_id):
        super().__init__(daemon=True)
        self.owner, self.folder_id, self.reply = owner, folder_id, None

    def run(self):
        try:
            self.reply, _ = self.owner.call("DELETE", f"/api/folders/{self.folder_id}")
        except OSError as e:  # the connection of a killed server
            self.reply = e


class FolderDeleteTest(unittest.TestCase):
    def setUp(self):
        self.server = ServerProcess(LIMITS).start()
        self.addCleanup(self.server.cleanup)
        self.alice = ApiUser.sign_in(self.server, "alice@example.com")
        token, bob = sign_in(self.server, "bob@example.com")
        self.bob = SyncClient(self.server, token)
        self.bobs_space = personal_space(self.server, bob["id"])

    def test_other_users_writes_go_on_and_the_end_is_one_deletion(self):
        big = BigFolder(self.server, self.alice)
        statuses = []
        deletion = Deletion(self.alice, big.top["id"])

        # Bob uploads into his own space before, during and after the deletion.
        def upload(n):
            data = f"bob's write {n}".encode()
            r, reply = self.bob.init(self.bobs_space, f"/w{n}.txt", data)
            statuses.append(("init", r.status, r.body))
            if r.status == 200 and reply.get("upload_id"):
                r, _ = self.bob.send(reply["upload_id"], data)
                statuses.append(("chunk", r.status, r.body))

        upload(0)
        deletion.start()
        wait_for(big.marked, "the deletion to begin", pause=0.005)
        # From its first transaction on, the folder is out of every listing.
        r, listed = self.alice.call("GET", "/api/folders?parent_id=" + big.top["parent_id"])
        self.assertEqual(r.status, 200)
        self.assertNotIn(big.top["id"], [f["id"] for f in listed])
        r, _ = self.alice.call("GET", f"/api/folders/{big.top['id']}/tree")
        self.assertEqual(r.status, 403)
        n = 1
        while deletion.is_alive():
            upload(n)
            n += 1
        deletion.join()
        upload(n)

        self.assertEqual(deletion.reply.status, 204, deletion.reply.body)
        self.assertEqual([s for s in statuses if s[1] != 200], [])
        self.assertGreater(len(statuses), 4)
        self.assertNotIn("database is locked", self.server.stderr())
        big.assert_deleted_once(self, self.alice)
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM files WHERE folder_id = ? AND path LIKE '/w%.txt'",
                                          (self.bobs_space,)).fetchone()[0], n + 1)

    def test_a_deletion_cut_short_by_a_kill_is_finished_at_the_next_start(self):
        big = BigFolder(self.server, self.alice)
        deletion = Deletion(self.alice, big.top["id"])
        deletion.start()
        wait_for(big.marked, "the deletion to begin", pause=0.005)
        self.server.stop(signal.SIGKILL)
        deletion.join()
        left = big.count("SELECT COUNT(*) FROM files WHERE id IN (SELECT value FROM json_each(?1))")
        self.assertGreater(left, 0)  # the kill came in the middle

        self.server.start()
        big.assert_deleted_once(self, self.alice)
        self.assertIn("Finished 1 interrupted folder deletion", self.server.stderr())
        r, items = self.alice.call("GET", "/api/trash")
        self.assertEqual(r.status, 200)
        self.assertEqual(len([i for i in items if i["original_id"] in set(big.file_ids)]), FILES)


if __name__ == "__main__":
    unittest.main()
