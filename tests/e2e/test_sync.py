"""Uploads, downloads, events and deletes end to end through the real binary."""

import concurrent.futures
import json
import os
import signal
import socket
import unittest
import urllib.parse

from auth_client import sign_in
from harness import ServerProcess, wait_for
from sync_client import LIMITS, SyncClient, TwoUserSyncTest, multipart, personal_space, sha256




class SyncTest(TwoUserSyncTest):

    def test_small_upload_and_download(self):
        data = b"hello \x00 world\n" * 100
        reply, file = self.a.upload(self.folder, "/docs/hello.txt", data)
        self.assertEqual(reply, {"status": "upload", "upload_id": f"upload:{self.folder}:/docs/hello.txt"})
        self.assertEqual((file["name"], file["path"], file["hash"], file["size"], file["version"]),
                         ("hello.txt", "/docs/hello.txt", sha256(data), len(data), 1))
        r = self.a.download(sha256(data))
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "application/octet-stream", data))
        self.assertEqual(r.header("Content-Length"), str(len(data)))
        # Bob has no access to Alice's space: neither the bytes nor the events.
        self.assertEqual(self.b.download(sha256(data)).text, '{"error":"forbidden"}\n')
        self.assertEqual(self.b.events([self.folder])[1], [])
        self.assertEqual(self.a.download("0" * 64).status, 403)

    def test_chunked_upload_out_of_order(self):
        data = os.urandom(12 << 20)
        r, reply = self.a.init(self.folder, "/big.bin", data)
        self.assertEqual(list(reply), ["chunk_size", "status", "total_chunks", "upload_id"])
        self.assertEqual((reply["chunk_size"], reply["total_chunks"]), (5 << 20, 3))
        uid, size = reply["upload_id"], reply["chunk_size"]
        chunk = lambda i: data[i * size:(i + 1) * size]
        r, progress = self.a.send(uid, chunk(2), 2)
        self.assertEqual(r.text, json.dumps({"complete": False, "missing_chunks": [0, 1], "received": 1,
                                             "total_chunks": 3, "upload_id": uid}, separators=(",", ":")) + "\n")
        r, progress = self.a.send(uid, chunk(0), 0)
        self.assertEqual(progress["missing_chunks"], [1])
        # A repeated chunk is refused and changes nothing.
        r, _ = self.a.send(uid, chunk(0), 0)
        self.assertEqual((r.status, r.text), (400, '{"error":"failed to receive chunk"}\n'))
        status = self.server.request("GET", "/api/sync/upload/status/" + urllib.parse.quote(uid, safe=""), headers=self.a.headers)
        self.assertEqual(json.loads(status.body)["received"], 2)
        self.assertEqual(self.server.request("GET", "/api/sync/upload/status/" + urllib.parse.quote(uid, safe=""),
                                             headers=self.b.headers).status, 403)
        self.assertEqual(self.b.send(uid, chunk(1), 1)[0].status, 403)
        r, done = self.a.send(uid, chunk(1), 1)
        self.assertEqual(list(done), ["complete", "file"])
        self.assertTrue(done["complete"])
        self.assertEqual((done["file"]["hash"], done["file"]["size"]), (sha256(data), len(data)))
        self.assertEqual(self.a.download(sha256(data)).body, data)
        self.assertEqual(self.a.post_json("/api/sync/upload/complete", {"upload_id": uid})[0].status, 409)
        self.assertFalse(os.listdir(os.path.join(self.server.dir, "storage", "chunks")))

    def test_large_single_request_and_irregular_chunks(self):
        # Over the 32 MiB memory budget: the part goes to disk as it arrives
        # and is hashed on the way.
        data = os.urandom(40 << 20)
        r, reply = self.a.init(self.folder, "/large.bin", data, chunk_size=len(data) + 1)
        self.assertNotIn("chunk_size", reply)
        r, sent = self.a.send(reply["upload_id"], data)
        self.assertEqual((r.status, sent["file"]["hash"], sent["file"]["size"]), (200, sha256(data), len(data)))
        self.assertEqual(self.a.download(sha256(data)).body, data)
        # Chunk lengths are the client's: a short middle chunk shifts the
        # ones after it, whatever the order of arrival.
        content = os.urandom((2 << 20) + 1000)
        pieces = [content[:1 << 20], content[1 << 20:(1 << 20) + 500], content[(1 << 20) + 500:]]
        r, reply = self.a.init(self.folder, "/irregular.bin", content, chunk_size=1 << 20)
        self.assertEqual(reply["total_chunks"], 3)
        for i in (2, 0, 1):
            r, done = self.a.send(reply["upload_id"], pieces[i], i)
            self.assertEqual(r.status, 200)
        self.assertEqual((done["file"]["hash"], done["file"]["size"]), (sha256(content), len(content)))
        self.assertEqual(self.a.download(sha256(content)).body, content)
        self.assertFalse(os.listdir(os.path.join(self.server.dir, "storage", "chunks")))

    def test_concurrent_last_chunks_complete_once(self):
        size = 1 << 20
        data = os.urandom(4 * size)
        r, reply = self.a.init(self.folder, "/race.bin", data, chunk_size=size)
        uid = reply["upload_id"]
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda i: self.a.send(uid, data[i * size:(i + 1) * size], i), range(4)))
        statuses = [r.status for r, _ in results]
        self.assertEqual(statuses, [200] * 4)
        completions = [body for _, body in results if body.get("complete") and "file" in body]
        self.assertEqual(len(completions), 1)
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM files WHERE path = '/race.bin'").fetchone(), (1,))
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM sync_events WHERE path = '/race.bin'").fetchone(), (1,))

    def test_answers_exists_update_and_conflicts(self):
        v1, v2, v3 = b"first version", b"second version", b"third, from an old base"
        _, f1 = self.a.upload(self.folder, "/notes.txt", v1)
        r, reply = self.a.init(self.folder, "/notes.txt", v1, base_version=1)
        self.assertEqual((reply["status"], reply["file"]["id"]), ("exists", f1["id"]))
        _, f2 = self.a.upload(self.folder, "/notes.txt", v2, base_version=1)
        self.assertEqual((f2["id"], f2["version"], f2["hash"]), (f1["id"], 2, sha256(v2)))
        # Based on version 1 while the server has 2: a conflict copy, sent as content.
        reply, conflict = self.a.upload(self.folder, "/notes.txt", v3, base_version=1)
        self.assertEqual(reply["status"], "conflict_upload")
        self.assertRegex(conflict["path"], r"^/notes \(conflict - alice - \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\)\.txt$")
        # Content already held in a file Alice can read: the copy is made at once.
        v4 = b"also kept in another file"
        self.a.upload(self.folder, "/other.txt", v4)
        r, reply = self.a.init(self.folder, "/notes.txt", v4, base_version=1)
        self.assertEqual(reply["status"], "conflict")
        self.assertEqual(reply["file"]["hash"], sha256(v4))
        with self.server.database() as conn:
            versions = conn.execute("SELECT version, hash FROM file_versions WHERE file_id = ?", (f1["id"],)).fetchall()
            actions = [a for (a,) in conn.execute(
                "SELECT action FROM sync_events WHERE folder_id = ? AND path LIKE '/notes%' ORDER BY rowid", (self.folder,))]
        self.assertEqual(versions, [(1, sha256(v1))])
        # The conflict copy sent as content is created like any upload.
        self.assertEqual(actions, ["create", "update", "create", "conflict"])

    def test_knowing_a_hash_grants_nothing(self):
        secret = b"alice's secret " + os.urandom(16)
        self.a.upload(self.folder, "/secret.txt", secret)
        bob_folder = personal_space(self.server, self.bob["id"])
        r, reply = self.b.init(bob_folder, "/stolen.txt", secret)
        self.assertEqual(reply["status"], "upload")
        self.assertNotIn("file", reply)
        self.assertEqual(self.b.download(sha256(secret)).status, 403)
        # Bob cannot write into Alice's folder either.
        self.assertEqual(self.b.init(self.folder, "/x.txt", b"x")[0].status, 403)

    def test_delete_into_trash_keeps_blob_and_versions(self):
        _, f = self.a.upload(self.folder, "/gone.txt", b"one")
        self.a.upload(self.folder, "/gone.txt", b"two", base_version=1)
        r, _ = self.a.post_json("/api/sync/delete", {"path": "/gone.txt", "folder_id": self.folder})
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
        self.assertEqual(self.a.post_json("/api/sync/delete", {"path": "/gone.txt", "folder_id": self.folder})[0].text,
                         '{"error":"file not found"}\n')
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM file_versions WHERE file_id = ?", (f["id"],)).fetchone(), (1,))
            trash = conn.execute("SELECT original_type, name, path FROM trash WHERE original_id = ?", (f["id"],)).fetchall()
        self.assertEqual(trash, [("file", "gone.txt", "/gone.txt")])
        self.assertTrue(self.server.has_blob(sha256(b"two")))
        self.assertTrue(self.server.has_blob(sha256(b"one")))

    def test_event_cursor(self):
        folder = self.folder
        r, before = self.a.events([folder])
        last = before[-1]["id"] if before else None
        self.a.upload(folder, "/cursor-1.txt", b"c1")
        self.a.upload(folder, "/cursor-2.txt", b"c2")
        r, after = self.a.events([folder], since=last) if last else self.a.events([folder])
        self.assertEqual([e["path"] for e in after][-2:], ["/cursor-1.txt", "/cursor-2.txt"])
        r, none = self.a.events([folder], since=after[-1]["id"])
        self.assertEqual((r.body, none), (b"[]", []))
        self.assertEqual(self.a.events([folder], since="no-such-event")[1], [])
        r = self.server.request("GET", "/api/sync/events", headers=self.a.headers)
        self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, b"[]", "application/json"))

    def test_path_validation(self):
        for path in ("/a/../b.txt", "/a\u0000b", "/dir/.DS_Store", "/Thumbs.db", "/._x"):
            r, _ = self.a.init(self.folder, path, b"x")
            self.assertEqual((r.status, r.text), (500, '{"error":"upload initialization failed"}\n'), path)
            r, _ = self.a.post_json("/api/sync/delete", {"path": path, "folder_id": self.folder})
            self.assertEqual((r.status, r.text), (400, '{"error":"invalid path"}\n'), path)

    def test_chunk_request_errors(self):
        cases = [
            ({"upload_id": "upload:only-two"}, None, "invalid upload_id"),
            ({"upload_id": "upload:x:/y", "chunk_index": "abc"}, b"d", "invalid chunk_index"),
            ({"upload_id": "upload:x:/y", "chunk_index": "+-5"}, b"d", "invalid chunk_index"),
            ({"upload_id": "upload:x:/y", "chunk_index": " 0"}, b"d", "invalid chunk_index"),
            ({"upload_id": "upload:x:/y", "chunk_index": "99999999999999999999"}, b"d", "invalid chunk_index"),
            ({"upload_id": "upload:none:/y", "chunk_index": "+0"}, b"d", "failed to receive chunk"),
            ({"upload_id": "upload:none:/y", "chunk_index": "0"}, b"d", "failed to receive chunk"),
            ({"chunk_index": "0"}, b"d", "upload_id is required"),
        ]
        for fields, data, error in cases:
            body, ctype = multipart(fields, data or b"")
            r = self.server.request("POST", "/api/sync/upload/chunk", body=body,
                                    headers={**self.a.headers, "Content-Type": ctype})
            self.assertEqual((r.status, r.text), (400, '{"error":"%s"}\n' % error), fields)
        r = self.server.request("POST", "/api/sync/upload/chunk", body=b"plain", headers={**self.a.headers, "Content-Type": "text/plain"})
        self.assertEqual(r.text, '{"error":"invalid multipart form"}\n')

    def test_broken_chunk_body_can_be_sent_again(self):
        size = 1 << 20
        data = os.urandom(3 * size)
        r, reply = self.a.init(self.folder, "/broken.bin", data, chunk_size=size)
        uid = reply["upload_id"]
        body, ctype = multipart({"upload_id": uid, "chunk_index": "1"}, data[size:2 * size])
        head = (f"POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nAuthorization: {self.a.headers['Authorization']}\r\n"
                f"Content-Type: {ctype}\r\nContent-Length: {len(body)}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", self.server.port)) as s:
            s.sendall(head + body[: len(body) - 2000])
        staging = os.path.join(self.server.dir, "storage", "chunks")
        wait_for(lambda: not [f for _, _, files in os.walk(staging) for f in files if f.startswith("chunk_1")],
                 "the broken chunk's staging file to go", timeout=5)
        for i in (0, 1, 2):
            r, done = self.a.send(uid, data[i * size:(i + 1) * size], i)
            self.assertEqual(r.status, 200, i)
        self.assertEqual(done["file"]["hash"], sha256(data))


class CrashTest(unittest.TestCase):
    def test_killed_server_leaves_no_torn_state(self):
        s = ServerProcess(LIMITS).start()
        try:
            token, user = sign_in(s, "kim@example.com")
            client = SyncClient(s, token)
            folder = personal_space(s, user["id"])
            for i in range(5):
                client.upload(folder, f"/f{i}.bin", os.urandom(200000))
            data = os.urandom(3 << 20)
            _, reply = client.init(folder, "/pending.bin", data, chunk_size=1 << 20)
            client.send(reply["upload_id"], data[: 1 << 20], 0)
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                futures = [pool.submit(client.upload, folder, f"/late{i}.bin", os.urandom(500000)) for i in range(8)]
                s.proc.send_signal(signal.SIGKILL)
                s.proc.wait()
                for f in futures:
                    try:
                        f.result()
                    except Exception:
                        pass
            s.start()
            storage = os.path.join(s.dir, "storage")
            for sub in os.listdir(storage):
                if len(sub) == 2:
                    for name in os.listdir(os.path.join(storage, sub)):
                        with open(os.path.join(storage, sub, name), "rb") as f:
                            self.assertEqual(sha256(f.read()), name)
            with s.database() as conn:
                for (h,) in conn.execute("SELECT hash FROM files"):
                    self.assertTrue(os.path.exists(s.blob_path(h)), h)
        finally:
            s.cleanup()


if __name__ == "__main__":
    unittest.main()
