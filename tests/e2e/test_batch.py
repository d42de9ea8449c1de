"""The batch endpoints end to end through the real binary: the list bounds
of every endpoint, the 64 KiB content bound both ways, results in request
order with duplicates, and the per-item rules and refusals of upload
initialisation, metadata, hash checks, downloads and inline uploads."""

import base64
import json
import os

from sync_client import TwoUserSyncTest, personal_space, sha256
from test_s3 import S3Storage

INVALID_BODY = '{"error":"invalid request body"}\n'
MAX_INLINE = 65536


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def err(message):
    return compact({"error": message}) + "\n"


def b64(data):
    return base64.b64encode(data).decode()


class BatchTestCase(TwoUserSyncTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bob_folder = personal_space(cls.server, cls.bob["id"])

    def post(self, endpoint, obj, client=None, raw=None):
        """(reply, its JSON or None) of POST /api/sync/batch/<endpoint>."""
        client = client or self.a
        body = raw if raw is not None else json.dumps(obj).encode()
        r = self.server.request("POST", "/api/sync/batch/" + endpoint, body=body,
                                headers={**client.headers, "Content-Type": "application/json"})
        return r, (json.loads(r.body) if r.status == 200 else None)

    def inline(self, items, client=None):
        r, reply = self.post("inline-upload", {"items": items}, client)
        self.assertEqual(r.status, 200, r.body)
        return reply["results"]

    def inline_item(self, path, data, folder=None):
        return {"path": path, "folder_id": self.folder if folder is None else folder, "content": b64(data), "base_version": 0}

    def store(self, path, data):
        """A file of Alice's at `path`, written inline; returns the file."""
        [result] = self.inline([self.inline_item(path, data)])
        self.assertNotIn("error", result)
        return result["file"]

    def column(self, sql, *args):
        with self.server.database() as conn:
            return conn.execute(sql, args).fetchone()[0]


class BatchLimitsTest(BatchTestCase):
    def test_every_list_bound(self):
        known = self.store("/limits/known.txt", b"known content")
        folder = self.folder

        def init_item(i):
            return {"path": f"/limits/init-{i}.txt", "folder_id": folder, "hash": sha256(b"absent %d" % i), "size": 1}

        def init_result(i):
            return {"path": f"/limits/init-{i}.txt",
                    "response": {"status": "upload", "upload_id": f"upload:{folder}:/limits/init-{i}.txt"}}

        def meta_item(i):
            return {"path": "/limits/known.txt", "folder_id": folder}

        def meta_result(i):
            return {"path": "/limits/known.txt", "hash": known["hash"], "version": 1, "size": 13, "found": True}

        def download_result(i):
            return {"hash": known["hash"], "content": b64(b"known content"), "size": 13}

        def inline_item(i):
            return self.inline_item(f"/limits/inline-{i}.txt", b"inline %d" % i)

        endpoints = [
            # endpoint, list key, bound, item maker, result maker or None, what 0 items get
            ("upload-init", "items", 100, init_item, init_result, (400, err("items is required"))),
            ("metadata", "paths", 500, meta_item, meta_result, (200, '{"results":null}\n')),
            ("hash-check", "hashes", 500, lambda i: known["hash"], None, (400, err("hashes is required"))),
            ("download", "hashes", 50, lambda i: known["hash"], download_result, (400, err("hashes is required"))),
            ("inline-upload", "items", 200, inline_item, None, (400, err("items is required"))),
        ]
        for endpoint, key, bound, item, result, empty in endpoints:
            with self.subTest(endpoint):
                for count in (0, 1, bound, bound + 1):
                    r, reply = self.post(endpoint, {key: [item(i) for i in range(count)]})
                    if count == 0:
                        self.assertEqual((r.status, r.text), empty)
                        r, _ = self.post(endpoint, {key: None})
                        self.assertEqual((r.status, r.text), empty)
                        r, _ = self.post(endpoint, {})
                        self.assertEqual((r.status, r.text), empty)
                    elif count > bound:
                        self.assertEqual((r.status, r.text), (400, err(f"max {bound} {key} per batch")))
                    elif endpoint == "hash-check":
                        self.assertEqual(r.text, compact({"existing": [known["hash"]] * count, "missing": []}) + "\n")
                    elif endpoint == "inline-upload":
                        self.assertEqual([x["file"]["path"] for x in reply["results"]],
                                         [f"/limits/inline-{i}.txt" for i in range(count)])
                    else:
                        list_key = "items" if endpoint == "download" else "results"
                        self.assertEqual(r.text, compact({list_key: [result(i) for i in range(count)]}) + "\n")
                r, _ = self.post(endpoint, None, raw=b"{nope")
                self.assertEqual((r.status, r.text), (400, INVALID_BODY))
        # The refused inline batch wrote nothing: only the first 200 exist.
        self.assertEqual(self.column("SELECT COUNT(*) FROM files WHERE path LIKE '/limits/inline-%'"), 200)

    def test_content_bound_both_ways(self):
        exact = os.urandom(MAX_INLINE)
        over = os.urandom(MAX_INLINE + 1)
        results = self.inline([self.inline_item("/bound/exact.bin", exact), self.inline_item("/bound/over.bin", over)])
        self.assertEqual((results[0]["file"]["size"], results[0]["file"]["hash"]), (MAX_INLINE, sha256(exact)))
        self.assertEqual(results[1], {"path": "/bound/over.bin", "error": "file too large for inline upload (max 64KB)"})
        self.assertEqual(self.column("SELECT COUNT(*) FROM files WHERE path = '/bound/over.bin'"), 0)

        self.a.upload(self.folder, "/bound/over.bin", over)  # stored the ordinary way
        r, reply = self.post("download", {"hashes": [sha256(exact), sha256(over)]})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(reply["items"], [
            {"hash": sha256(exact), "content": b64(exact), "size": MAX_INLINE},
            {"hash": sha256(over), "content": "", "size": 0, "error": "file too large for inline download (max 64KB)"},
        ])


class BatchItemsTest(BatchTestCase):
    def test_results_follow_the_request_with_duplicates(self):
        one = self.store("/order/one.txt", b"one")
        two = self.store("/order/two.txt", b"two")
        missing = sha256(b"never stored")
        r, reply = self.post("metadata", {"paths": [
            {"path": "/order/two.txt", "folder_id": self.folder},
            {"path": "/order/none.txt", "folder_id": self.folder},
            {"path": "/order/two.txt", "folder_id": self.folder},
            {"path": "/order/one.txt", "folder_id": self.folder},
        ]})
        self.assertEqual([(x["path"], x["found"], x.get("hash")) for x in reply["results"]], [
            ("/order/two.txt", True, two["hash"]), ("/order/none.txt", False, None),
            ("/order/two.txt", True, two["hash"]), ("/order/one.txt", True, one["hash"])])
        r, reply = self.post("hash-check", {"hashes": [two["hash"], missing, one["hash"], missing, two["hash"]]})
        self.assertEqual(reply, {"existing": [two["hash"], one["hash"], two["hash"]], "missing": [missing, missing]})
        r, reply = self.post("download", {"hashes": [two["hash"], one["hash"], two["hash"]]})
        self.assertEqual([base64.b64decode(x["content"]) for x in reply["items"]], [b"two", b"one", b"two"])
        r, reply = self.post("upload-init", {"items": [
            {"path": "/order/two.txt", "folder_id": self.folder, "hash": two["hash"], "size": 3, "base_version": 1},
            {"path": "/order/one.txt", "folder_id": self.folder, "hash": one["hash"], "size": 3, "base_version": 1},
            {"path": "/order/two.txt", "folder_id": self.folder, "hash": two["hash"], "size": 3, "base_version": 1},
        ]})
        self.assertEqual([(x["path"], x["response"]["file_id"]) for x in reply["results"]],
                         [("/order/two.txt", two["id"]), ("/order/one.txt", one["id"]), ("/order/two.txt", two["id"])])

    def test_inline_creates_keeps_and_versions(self):
        with self.server.database() as conn:
            folder_path = conn.execute("SELECT path FROM folders WHERE id = ?", (self.folder,)).fetchone()[0]
        events = lambda: self.column("SELECT COUNT(*) FROM sync_events WHERE path = '/inline/doc.txt'")
        # Sent with the folder's own path in front: stored relative to it.
        created = self.inline([self.inline_item(folder_path + "/inline/doc.txt", b"first")])[0]
        file = created["file"]
        self.assertEqual(list(created), ["path", "file"])
        self.assertEqual(created["path"], folder_path + "/inline/doc.txt")  # as sent
        self.assertEqual((file["name"], file["path"], file["version"], file["size"]), ("doc.txt", "/inline/doc.txt", 1, 5))
        self.assertEqual(events(), 1)

        # The same content twice in one batch, then new content, then a
        # later item that fails: each answered on its own.
        results = self.inline([
            self.inline_item("/inline/doc.txt", b"first"),
            self.inline_item("/inline/doc.txt", b"first"),
            self.inline_item("/inline/doc.txt", b"second"),
            self.inline_item("/inline/../doc.txt", b"third"),
        ])
        self.assertEqual(results[0]["file"], file)  # unchanged: same version, same times
        self.assertEqual(results[1]["file"], file)
        self.assertEqual((results[2]["file"]["id"], results[2]["file"]["version"], results[2]["file"]["hash"]),
                         (file["id"], 2, sha256(b"second")))
        self.assertEqual(results[3], {"path": "/inline/../doc.txt", "error": "path contains '..' traversal segment"})
        self.assertEqual(events(), 2)  # create, update
        self.assertEqual(self.column("SELECT COUNT(*) FROM file_versions WHERE file_id = ?", file["id"]), 1)
        r, got = self.a.events([self.folder])
        self.assertEqual([e["action"] for e in got if e["path"] == "/inline/doc.txt"], ["create", "update"])
        self.assertEqual(self.a.download(sha256(b"second")).body, b"second")

    def test_inline_refusals_per_item(self):
        good = self.inline_item("/refused/kept.txt", b"kept")
        cases = [
            ("traversal", self.inline_item("/a/../b.txt", b"x"), "path contains '..' traversal segment"),
            ("OS metadata", self.inline_item("/x/Thumbs.db", b"x"), 'OS metadata file "Thumbs.db" is not allowed'),
            ("no role", self.inline_item("/refused/b.txt", b"x", folder=self.bob_folder), "forbidden"),
            ("no folder", self.inline_item("/refused/c.txt", b"x", folder=""), "forbidden"),
            ("line break", dict(good, path="/refused/d.txt", content="Zm9v\nYmFy"),
             "invalid base64 content: illegal base64 data at input byte 4"),
            ("url alphabet", dict(good, path="/refused/e.txt", content="-_-_"),
             "invalid base64 content: illegal base64 data at input byte 0"),
            ("no padding", dict(good, path="/refused/f.txt", content="Zg"),
             "invalid base64 content: illegal base64 data at input byte 2"),
        ]
        # The path is checked before the role, the role before the content.
        cases.append(("traversal beats role", self.inline_item("/../x", b"x", folder=self.bob_folder),
                      "path contains '..' traversal segment"))
        cases.append(("role beats content", dict(good, folder_id=self.bob_folder, content="!"), "forbidden"))
        results = self.inline([good] + [item for _, item, _ in cases])
        self.assertEqual(results[0]["file"]["path"], "/refused/kept.txt")
        for (why, item, error), result in zip(cases, results[1:]):
            with self.subTest(why):
                self.assertEqual(result, {"path": item["path"], "error": error})
        self.assertEqual(self.column("SELECT COUNT(*) FROM files WHERE path LIKE '/refused/%'"), 1)

    def test_upload_init_items(self):
        stored = self.store("/init/stored.txt", b"stored")
        r, reply = self.post("upload-init", {"items": [
            {"path": "/init/new.txt", "folder_id": self.folder, "hash": sha256(b"new"), "size": 3},
            {"path": "/init/copy.txt", "folder_id": self.folder, "hash": stored["hash"], "size": 6},
            {"path": "/init/x.txt", "folder_id": "", "hash": sha256(b"x"), "size": 1},
            {"path": "/init/y.txt", "folder_id": self.bob_folder, "hash": sha256(b"y"), "size": 1},
            {"path": "/init/../z.txt", "folder_id": self.folder, "hash": sha256(b"z"), "size": 1},
            {"path": "/init/big.bin", "folder_id": self.folder, "hash": sha256(b"big"), "size": 12 << 20},
        ]})
        self.assertEqual(r.status, 200, r.body)
        copy_id = self.column("SELECT id FROM files WHERE folder_id = ? AND path = '/init/copy.txt'", self.folder)
        self.assertEqual(reply["results"], [
            {"path": "/init/new.txt", "response": {"status": "upload", "upload_id": f"upload:{self.folder}:/init/new.txt"}},
            {"path": "/init/copy.txt", "response": {"status": "exists", "file_id": copy_id}},
            {"path": "/init/x.txt", "error": "forbidden"},
            {"path": "/init/y.txt", "error": "forbidden"},
            {"path": "/init/../z.txt", "error": "path contains '..' traversal segment"},
            {"path": "/init/big.bin", "response": {"status": "upload", "upload_id": f"upload:{self.folder}:/init/big.bin",
                                                   "chunk_size": 5 << 20, "total_chunks": 3}},
        ])

    def test_metadata_rules(self):
        empty = self.store("/meta/empty.txt", b"")
        r, reply = self.post("metadata", {"paths": [
            {"path": "/meta/empty.txt", "folder_id": self.folder},
            {"path": "meta/empty.txt", "folder_id": self.folder},  # stored paths begin with "/"
            {"path": "/meta/empty.txt", "folder_id": self.bob_folder},
            {"path": "/meta/empty.txt", "folder_id": ""},
        ]})
        self.assertEqual(r.text, compact({"results": [
            {"path": "/meta/empty.txt", "hash": empty["hash"], "version": 1, "found": True},
            {"path": "meta/empty.txt", "found": False},
            {"path": "/meta/empty.txt", "found": False},
            {"path": "/meta/empty.txt", "found": False},
        ]}) + "\n")
        # Bob may not view Alice's folder: found false, whatever is there.
        r, reply = self.post("metadata", {"paths": [{"path": "/meta/empty.txt", "folder_id": self.folder}]}, self.b)
        self.assertEqual(reply, {"results": [{"path": "/meta/empty.txt", "found": False}]})

    def test_hash_check_and_download_refusals(self):
        file = self.store("/dl/mine.txt", b"mine")
        absent = [sha256(b"absent 1"), sha256(b"absent 2")]
        r, _ = self.post("hash-check", {"hashes": absent + ["not a hash"]})
        self.assertEqual(r.text, compact({"existing": [], "missing": absent + ["not a hash"]}) + "\n")
        # Any user may ask whether content is stored.
        r, reply = self.post("hash-check", {"hashes": [file["hash"]]}, self.b)
        self.assertEqual(reply, {"existing": [file["hash"]], "missing": []})

        gone = self.store("/dl/gone.txt", b"gone from the disk")
        os.remove(self.server.blob_path(gone["hash"]))
        r, reply = self.post("download", {"hashes": [file["hash"], absent[0], gone["hash"]]})
        self.assertEqual(reply["items"], [
            {"hash": file["hash"], "content": b64(b"mine"), "size": 4},
            {"hash": absent[0], "content": "", "size": 0, "error": "forbidden"},  # no file carries it
            {"hash": gone["hash"], "content": "", "size": 0, "error": "not found"},
        ])
        r, reply = self.post("download", {"hashes": [file["hash"]]}, self.b)
        self.assertEqual(reply, {"items": [{"hash": file["hash"], "content": "", "size": 0, "error": "forbidden"}]})


class BatchOnS3Test(S3Storage, BatchTestCase):
    """The contents in a bucket, whose presence is asked several at a time."""

    def test_hash_check_answers_in_request_order(self):
        stored = [self.store(f"/s3/{i}.txt", b"in the bucket %d" % i)["hash"] for i in range(20)]
        absent = [sha256(b"not in the bucket %d" % i) for i in range(20)]
        hashes = [(stored if i % 3 else absent)[i % 20] for i in range(500)]
        r, reply = self.post("hash-check", {"hashes": hashes})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(reply, {"existing": [h for h in hashes if h in stored],
                                 "missing": [h for h in hashes if h not in stored]})
        r, reply = self.post("download", {"hashes": stored[:3] + absent[:1]})
        self.assertEqual([x.get("error") for x in reply["items"]], [None, None, None, "forbidden"])
        self.assertEqual(base64.b64decode(reply["items"][2]["content"]), b"in the bucket 2")
