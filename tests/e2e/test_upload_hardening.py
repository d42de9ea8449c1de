"""Uploads against hostile input and colliding clients, through the real
binary: chunks of two uploads of one path never make a stored mixture,
refused inits leave nothing behind, conflict copies never collide,
streaming records end with their uploads, and a crashed store's temporary
files are cleared at start-up."""

import json
import os
import re
import urllib.parse

from auth_client import sign_in
from harness import ServerProcess, ServerTestCase
from sync_client import LIMITS, SyncClient, personal_space, sha256

MiB = 1 << 20
MISMATCH = '{"error":"content does not match the declared hash"}\n'
INIT_FAILED = '{"error":"upload initialization failed"}\n'


def storage_dir(server):
    return os.path.join(server.dir, "storage")


def blobs(server):
    """Every blob file of the store, by name."""
    root = storage_dir(server)
    return {name for sub in os.listdir(root) if len(sub) == 2 for name in os.listdir(os.path.join(root, sub))}


def query(server, sql, *args):
    with server.database() as conn:
        return conn.execute(sql, args).fetchall()


class UploadHardeningTest(ServerTestCase):
    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        # One user on two devices: two sign-ins, two tokens.
        token1, cls.user = sign_in(cls.server, "dana@example.com")
        token2, _ = sign_in(cls.server, "dana@example.com")
        cls.d1, cls.d2 = SyncClient(cls.server, token1), SyncClient(cls.server, token2)
        cls.folder = personal_space(cls.server, cls.user["id"])

    def status_of(self, upload_id):
        quoted = urllib.parse.quote(upload_id, safe="")
        return self.server.request("GET", "/api/sync/upload/status/" + quoted, headers=self.d1.headers)

    def streaming(self):
        r = self.server.request("GET", "/api/sync/stream/active?folder_id=" + self.folder, headers=self.d1.headers)
        self.assertEqual(r.status, 200)
        return {u["upload_id"]: u["available_chunks"] for u in json.loads(r.body)}

    def test_two_devices_on_one_path_never_store_a_mixture(self):
        # The path is new, or holds a file both devices based their upload on.
        for path, existing in (("/x.bin", None), ("/y.bin", b"what both devices started from")):
            with self.subTest(path=path):
                base = 0
                if existing is not None:
                    base = self.d1.upload(self.folder, path, existing)[1]["version"]
                x, y = os.urandom(2 * MiB), os.urandom(2 * MiB)
                events_before = query(self.server, "SELECT COUNT(*) FROM sync_events WHERE path = ?", path)
                blobs_before = blobs(self.server)

                r, one = self.d1.init(self.folder, path, x, base_version=base, chunk_size=MiB)
                self.assertEqual((r.status, one["total_chunks"]), (200, 2))
                uid = one["upload_id"]
                self.assertEqual(self.d1.send(uid, x[:MiB], 0)[0].status, 200)
                r, two = self.d2.init(self.folder, path, y, base_version=base, chunk_size=MiB)
                self.assertEqual(two["upload_id"], uid)  # device 1's upload is replaced
                self.assertEqual(self.d1.send(uid, x[MiB:], 1)[0].status, 200)  # lands in device 2's
                r, _ = self.d2.send(uid, y[:MiB], 0)
                self.assertEqual((r.status, r.text), (409, MISMATCH))

                # Nothing was recorded, and that upload is gone with its staging.
                rows = query(self.server, "SELECT hash, version FROM files WHERE folder_id = ? AND path = ?",
                             self.folder, path)
                self.assertEqual(rows, [] if existing is None else [(sha256(existing), base)])
                self.assertEqual(query(self.server, "SELECT COUNT(*) FROM sync_events WHERE path = ?", path),
                                 events_before)
                self.assertEqual(blobs(self.server), blobs_before)
                self.assertFalse(os.path.exists(os.path.join(storage_dir(self.server), "chunks", sha256(uid.encode()))))
                self.assertEqual(self.status_of(uid).status, 404)
                self.assertNotIn(uid, self.streaming())

                # Device 2 starts over, and its own content is stored whole.
                r, again = self.d2.init(self.folder, path, y, base_version=base, chunk_size=MiB)
                self.assertEqual(self.d2.send(uid, y[MiB:], 1)[0].status, 200)
                r, done = self.d2.send(uid, y[:MiB], 0)
                self.assertEqual((r.status, done["file"]["hash"]), (200, sha256(y)))
                self.assertEqual(self.d1.download(sha256(y)).body, y)

    def test_refused_inits_leave_nothing_behind(self):
        # Each would otherwise be a chunked upload of 2 MiB.
        request = {"folder_id": self.folder, "path": "/refused.bin", "hash": sha256(b"r"), "size": 2 * MiB,
                   "chunk_size": MiB}
        cases = [
            ("empty folder_id", {"folder_id": ""}, 500, INIT_FAILED),
            ("no folder_id", {"folder_id": None}, 500, INIT_FAILED),
            ("negative size", {"size": -1}, 400, '{"error":"invalid size"}\n'),
            ("line feed in path", {"path": "/a\nb.bin"}, 500, INIT_FAILED),
            ("escape in path", {"path": "/a\x1b[2Jb.bin"}, 500, INIT_FAILED),
            ("C1 control in path", {"path": "/a\u0085b.bin"}, 500, INIT_FAILED),
            ("path over 4096 bytes", {"path": "/" + "a" * 4096}, 500, INIT_FAILED),
        ]
        blobs_before = blobs(self.server)
        for name, change, status, body in cases:
            with self.subTest(name):
                sent = {k: v for k, v in {**request, **change}.items() if v is not None}
                r, _ = self.d1.post_json("/api/sync/upload/init", sent)
                self.assertEqual((r.status, r.text), (status, body))
                uid = f"upload:{sent.get('folder_id', '')}:{sent['path']}"
                self.assertEqual(self.status_of(uid).status, 404)
                r, _ = self.d1.send(uid, b"chunk", 0)
                self.assertEqual((r.status, r.text), (400, '{"error":"failed to receive chunk"}\n'))
        self.assertEqual(blobs(self.server), blobs_before)
        self.assertEqual(query(self.server, "SELECT COUNT(*) FROM files WHERE path LIKE '%refused%'"), [(0,)])

    def test_invalid_paths_are_refused_everywhere(self):
        bad = [b"/a\xff.bin", b"/a\xc0\xaf.bin", b"/a\nb.bin", b"/a\x7f.bin", b"/a\x1bb.bin", b"/" + b"p" * 4096]
        blobs_before = blobs(self.server)
        for path in bad:
            with self.subTest(path=path[:20]):
                # The content in one request under an identifier naming that path.
                uid = b"upload:" + self.folder.encode() + b":" + path
                boundary = "b0undary"
                body = (b"--" + boundary.encode() + b'\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n' +
                        uid + b"\r\n--" + boundary.encode() +
                        b'\r\nContent-Disposition: form-data; name="data"; filename="x"\r\n\r\ncontent\r\n--' +
                        boundary.encode() + b"--\r\n")
                r = self.server.request("POST", "/api/sync/upload/chunk", body=body, headers={
                    **self.d1.headers, "Content-Type": "multipart/form-data; boundary=" + boundary})
                self.assertEqual((r.status, r.text), (500, '{"error":"upload completion failed"}\n'))
                text = path.decode("utf-8", "surrogateescape")
                if "\udcff" in text or "\udcc0" in text:
                    continue  # JSON carries no invalid UTF-8
                r, _ = self.d1.post_json("/api/sync/delete", {"path": text, "folder_id": self.folder})
                self.assertEqual((r.status, r.text), (400, '{"error":"invalid path"}\n'))
        self.assertEqual(blobs(self.server), blobs_before)
        # The longest path that is allowed still is.
        longest = "/" + "q" * 4095
        reply, file = self.d1.upload(self.folder, longest, b"long name")
        self.assertEqual(file["path"], longest)

    def test_paths_are_stored_in_one_form(self):
        # Spellings of one file land on one row, in its canonical form.
        same = ["/canon/a.txt", "/./canon/a.txt", "//canon//a.txt", "canon/./a.txt"]
        files = [self.d1.upload(self.folder, path, f"take {i}".encode(), base_version=i)[1]
                 for i, path in enumerate(same)]
        self.assertEqual({f["path"] for f in files}, {"/canon/a.txt"})
        self.assertEqual({f["id"] for f in files}, {files[0]["id"]})
        self.assertEqual(files[-1]["version"], len(same))
        r, _ = self.d1.post_json("/api/sync/delete", {"path": "//canon/./a.txt", "folder_id": self.folder})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(query(self.server, "SELECT COUNT(*) FROM files WHERE folder_id = ? AND path LIKE '%canon%'",
                               self.folder), [(0,)])

        # Paths that name no file, or climb out of a Windows sync root.
        for path in ["/", "/./", "//", "/canon/", "/a\\..\\b.txt", "..\\up.txt"]:
            with self.subTest(path=path):
                r, _ = self.d1.init(self.folder, path, b"refused")
                self.assertEqual((r.status, r.text), (500, INIT_FAILED))
                r, _ = self.d1.post_json("/api/sync/delete", {"path": path, "folder_id": self.folder})
                self.assertEqual((r.status, r.text), (400, '{"error":"invalid path"}\n'))

    def test_small_chunk_sizes_settle_at_one_mebibyte(self):
        cases = [  # declared size, requested chunk size, settled chunk size and count
            (3 * MiB, 1, MiB, 3),
            (3 * MiB, MiB - 1, MiB, 3),
            (3 * MiB, MiB, MiB, 3),
            (3 * MiB, MiB + 1, MiB + 1, 3),
            (10, 1, MiB, 1),
        ]
        for size, asked, chunk, count in cases:
            with self.subTest(size=size, asked=asked):
                data = os.urandom(size)
                r, reply = self.d1.init(self.folder, f"/floor-{size}-{asked}.bin", data, chunk_size=asked)
                self.assertEqual((r.status, reply["chunk_size"], reply["total_chunks"]), (200, chunk, count))
                for i in range(count):
                    r, done = self.d1.send(reply["upload_id"], data[i * chunk:(i + 1) * chunk], i)
                self.assertEqual((r.status, done["file"]["hash"]), (200, sha256(data)))

    def test_conflict_copies_of_one_second_take_numbered_names(self):
        self.d1.upload(self.folder, "/clash.txt", b"the server's copy")
        stored = b"already stored elsewhere"
        self.d1.upload(self.folder, "/elsewhere.txt", stored)
        name = re.compile(r"^/clash \(conflict - dana - (\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\)( \((\d+)\))?\.txt$")
        seen = {}  # timestamp -> copies made in that second

        def expect_next(path):
            m = name.match(path)
            self.assertIsNotNone(m, path)
            seen[m.group(1)] = seen.get(m.group(1), 0) + 1
            self.assertEqual(int(m.group(3) or 1), seen[m.group(1)], path)

        paths = []
        for _ in range(3):  # content the server holds: made at once
            r, reply = self.d1.init(self.folder, "/clash.txt", stored)
            self.assertEqual((r.status, reply["status"]), (200, "conflict"))
            expect_next(reply["file"]["path"])
            paths.append(reply["file"]["path"])
        new = b"content still to come"
        reply, copy = self.d1.upload(self.folder, "/clash.txt", new)  # named in the upload identifier
        self.assertEqual(reply["status"], "conflict_upload")
        expect_next(copy["path"])
        self.assertEqual(copy["hash"], sha256(new))
        for path in paths:  # the earlier copies keep their content
            self.assertEqual(query(self.server, "SELECT hash, version FROM files WHERE path = ?", path),
                             [(sha256(stored), 1)])

    def test_streaming_records_end_with_their_upload(self):
        a, b = os.urandom(2 * MiB), os.urandom(2 * MiB)
        _, reply = self.d1.init(self.folder, "/live.bin", a, chunk_size=MiB)
        uid = reply["upload_id"]
        self.d1.send(uid, a[:MiB], 0)
        self.assertEqual(self.streaming().get(uid), [0])
        # Begun again: the record of the replaced upload goes with it.
        self.d1.init(self.folder, "/live.bin", a, chunk_size=MiB)
        self.assertNotIn(uid, self.streaming())
        self.d1.send(uid, a[MiB:], 1)
        self.assertEqual(self.streaming().get(uid), [1])
        # Refused as a mixture: gone as well.
        self.assertEqual(self.d1.send(uid, b[:MiB], 0)[0].text, MISMATCH)
        self.assertNotIn(uid, self.streaming())
        # Completed: gone.
        self.d1.init(self.folder, "/live.bin", a, chunk_size=MiB)
        self.d1.send(uid, a[:MiB], 0)
        r, done = self.d1.send(uid, a[MiB:], 1)
        self.assertEqual((r.status, done["file"]["hash"]), (200, sha256(a)))
        self.assertNotIn(uid, self.streaming())


class StartUpTest(ServerTestCase):
    """A store's temporary files left by a crash are removed at start-up."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(LIMITS)
        root = os.path.join(cls.server.dir, "storage")
        os.makedirs(os.path.join(root, "ab"))
        for name, content in (("upload-a1B2c3", b"half a blob"), ("upload-", b""), ("notes.txt", b"not the store's"),
                              ("ab/upload-x", b"inside a fan-out directory")):
            with open(os.path.join(root, name), "wb") as f:
                f.write(content)
        cls.server.start()

    def test_abandoned_temporary_files_are_gone(self):
        root = os.path.join(self.server.dir, "storage")
        self.assertEqual(sorted(n for n in os.listdir(root) if n != "chunks"), ["ab", "notes.txt"])
        self.assertEqual(os.listdir(os.path.join(root, "ab")), ["upload-x"])
        token, user = sign_in(self.server, "eve@example.com")
        _, file = SyncClient(self.server, token).upload(personal_space(self.server, user["id"]), "/a.txt", b"works")
        self.assertEqual(file["hash"], sha256(b"works"))
