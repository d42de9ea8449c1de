"""The delta toolbox end to end through the real binary: chunk lists (cut,
cached, compared with a client's own cut), the diff and the chunk-list
upload that sends only what changed, line diffs and their application,
block signatures and the strategy choice, each with its refusals."""

import hashlib
import json
import os
import random
import uuid
import zlib

import cdc_client
from auth_client import json_body
from sync_client import TwoUserSyncTest, sha256

FORBIDDEN = '{"error":"forbidden"}\n'


def err(message):
    return json.dumps({"error": message}, separators=(",", ":")) + "\n"


class DeltaTestCase(TwoUserSyncTest):
    def post(self, path, obj, client=None, raw=None):
        client = client or self.a
        body = raw if raw is not None else json_body(obj)
        r = self.server.request("POST", path, body=body, headers={**client.headers, "Content-Type": "application/json"})
        return r, (json.loads(r.body) if r.body[:1] == b"{" else None)

    def store(self, path, data):
        """A file of Alice's at `path` with `data`, in one request."""
        r, init = self.a.init(self.folder, path, data, chunk_size=max(len(data), 1))
        self.assertEqual(r.status, 200, r.body)
        if init["status"] == "upload":
            r, sent = self.a.send(init["upload_id"], data)
            self.assertEqual(r.status, 200, r.body)
            return sent["file"]
        return init.get("file")


class ChunkListTest(DeltaTestCase):
    def chunk_list(self, hash_, size=None, method="GET", client=None):
        client = client or self.a
        if method == "GET":
            q = f"hash={hash_}" + (f"&size={size}" if size is not None else "")
            r = self.server.request("GET", "/api/sync/cdc/chunklist?" + q, headers=client.headers)
            return r, (json.loads(r.body) if r.status == 200 else None)
        return self.post("/api/sync/cdc/chunks", {"hash": hash_, "size": size or 0}, client)

    def upload(self, metadata, parts, client=None):
        body, ctype = cdc_client.upload_form(metadata, parts)
        r = self.server.request("POST", "/api/sync/cdc/upload", body=body,
                                headers={**(client or self.a).headers, "Content-Type": ctype})
        return r, (json.loads(r.body) if r.status == 200 else None), len(body)

    def test_one_inserted_byte_sends_only_the_changed_chunks(self):
        rng = random.Random(7)
        old = rng.randbytes(20 << 20)
        new = old[:1000] + b"!" + old[1000:]
        file = self.store("/big.bin", old)

        # The server's cut of the old content is the client's own.
        r, listed = self.chunk_list(file["hash"], len(old))
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(listed, cdc_client.cut(old))

        mine = cdc_client.cut(new)
        r, diff = self.post("/api/sync/cdc/diff", {"old_hash": file["hash"], "new_chunks": mine["chunks"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(sorted(diff["matching"] + diff["missing"]), list(range(len(mine["chunks"]))))
        self.assertLessEqual(len(diff["missing"]), 2)
        self.assertGreater(len(diff["matching"]), len(mine["chunks"]) - 3)

        parts = {i: new[c["offset"]:c["offset"] + c["length"]] for i, c in enumerate(mine["chunks"])
                 if i in diff["missing"]}
        r, reply, sent = self.upload({"path": "/big.bin", "folder_id": self.folder, "chunk_list": mine,
                                      "matching": diff["matching"]}, parts)
        self.assertEqual(r.status, 200, r.body)
        self.assertLess(sent, len(new) // 10)
        self.assertTrue(reply["complete"])
        self.assertEqual(reply["file"]["version"], 2)
        self.assertEqual(reply["file"]["hash"], sha256(new))
        self.assertEqual(self.a.download(sha256(new)).body, new)
        last = self.a.events([self.folder])[1][-1]
        self.assertEqual((last["action"], last["file_id"]), ("update", file["id"]))

        # The client's list now stands for the new content, whatever size
        # a later request declares.
        r, cached = self.chunk_list(sha256(new))
        self.assertEqual((r.status, cached), (200, mine))

    def test_a_list_that_does_not_describe_the_content_is_not_cached(self):
        data = random.Random(8).randbytes(200000)
        mine = cdc_client.cut(data)
        forged = {"chunks": [dict(c, offset=c["offset"] + 1) for c in mine["chunks"]], "total_size": 0}
        parts = {i: data[c["offset"]:c["offset"] + c["length"]] for i, c in enumerate(mine["chunks"])}
        r, reply, _ = self.upload({"path": "/forged.bin", "folder_id": self.folder, "chunk_list": forged,
                                   "matching": []}, parts)
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(reply["file"]["version"], 1)
        r, cached = self.chunk_list(sha256(data))
        self.assertEqual((r.status, cached), (200, mine))

    def test_diff_counts_only_chunks_of_the_old_content(self):
        old = self.store("/diff-old.bin", b"o" * 1000)
        elsewhere = b"e" * 500
        self.store("/elsewhere.bin", elsewhere)  # a blob of that hash exists in the store
        chunks = [{"offset": 0, "length": 1000, "hash": sha256(b"o" * 1000)},
                  {"offset": 1000, "length": 500, "hash": sha256(elsewhere)}]
        r, diff = self.post("/api/sync/cdc/diff", {"old_hash": old["hash"], "new_chunks": chunks})
        self.assertEqual((r.status, diff), (200, {"matching": [0], "missing": [1]}))
        # Every chunk new: both lists present, the empty one as [].
        r, _ = self.post("/api/sync/cdc/diff", {"old_hash": old["hash"], "new_chunks": chunks[1:]})
        self.assertEqual(r.body, b'{"matching":[],"missing":[0]}\n')

    def test_paths_are_checked_and_normalised_like_uploads(self):
        data = b"normalised\n"
        chunk_list = cdc_client.cut(data)
        r, _, _ = self.upload({"path": "../escape.txt", "folder_id": self.folder, "chunk_list": chunk_list}, {0: data})
        self.assertEqual((r.status, r.text), (400, err("invalid path")))
        with self.server.database() as conn:
            folder_path = conn.execute("SELECT path FROM folders WHERE id = ?", (self.folder,)).fetchone()[0]
        r, reply, _ = self.upload({"path": folder_path + "/norm.txt", "folder_id": self.folder,
                                   "chunk_list": chunk_list}, {0: data})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(reply["file"]["path"], "/norm.txt")
        self.assertEqual(reply["file"]["version"], 1)

    def test_an_empty_list_stores_an_empty_file(self):
        r, reply, _ = self.upload({"path": "/empty.bin", "folder_id": self.folder,
                                   "chunk_list": {"chunks": None, "total_size": 0}}, {})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((reply["file"]["size"], reply["file"]["hash"]), (0, sha256(b"")))

    def test_upload_refusals(self):
        data = b"a small content\n"
        good = cdc_client.cut(data)
        meta = {"path": "/refused.bin", "folder_id": self.folder, "chunk_list": good, "matching": []}
        bad_hash = {"chunks": [dict(good["chunks"][0], hash="0" * 64)], "total_size": len(data)}
        cases = [
            ("no metadata", None, {0: data}, 400, err("metadata field is required")),
            ("metadata not JSON", b"{nope", {0: data}, 400, err("invalid metadata JSON")),
            ("no chunk list", dict(meta, chunk_list=None), {0: data}, 400,
             err("path, folder_id, and chunk_list are required")),
            ("no path", dict(meta, path=""), {0: data}, 400, err("path, folder_id, and chunk_list are required")),
            ("part missing", meta, {}, 400, err("missing chunk data for chunk_0")),
            ("hash mismatch", dict(meta, chunk_list=bad_hash), {0: data}, 400,
             err(f"chunk 0 hash mismatch: expected {'0' * 64}, got {sha256(data)}")),
            ("matching beyond the list", dict(meta, matching=[5]), {0: data}, 500,
             err("could not retrieve matching chunk 5 data")),
            ("matching without a current file", dict(meta, matching=[0]), {}, 500,
             err("could not retrieve matching chunk 0 data")),
            ("size mismatch", dict(meta, chunk_list=dict(good, total_size=len(data) + 1)), {0: data}, 400,
             err("assembled file size mismatch")),
        ]
        for why, metadata, parts, status, body in cases:
            with self.subTest(why):
                if metadata is None:
                    boundary = "b" + uuid.uuid4().hex
                    raw = f"--{boundary}\r\nContent-Disposition: form-data; name=\"other\"\r\n\r\nx\r\n--{boundary}--\r\n"
                    r = self.server.request("POST", "/api/sync/cdc/upload", body=raw.encode(), headers={
                        **self.a.headers, "Content-Type": "multipart/form-data; boundary=" + boundary})
                else:
                    r, _, _ = self.upload(metadata, parts)
                self.assertEqual((r.status, r.text), (status, body))
        r = self.server.request("POST", "/api/sync/cdc/upload", body=b"plain",
                                headers={**self.a.headers, "Content-Type": "text/plain"})
        self.assertEqual((r.status, r.text), (400, err("invalid multipart form")))
        r, _, _ = self.upload(meta, {0: data}, client=self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        r = self.server.request("GET", "/api/files?folder_id=" + self.folder, headers=self.a.headers)
        self.assertNotIn("/refused.bin", r.text)

    def test_chunk_list_refusals_and_the_cache(self):
        data = os.urandom(50000)
        file = self.store("/cached.bin", data)
        r, _ = self.chunk_list("")
        self.assertEqual((r.status, r.text), (400, err("hash is required")))
        r, _ = self.chunk_list(file["hash"], client=self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        r, _ = self.post("/api/sync/cdc/chunklist", None, raw=b"{nope")
        self.assertEqual((r.status, r.text), (400, err("invalid request body")))
        # Uncached without a size, or with a size the content does not have.
        for size in (None, len(data) + 1):
            r, _ = self.chunk_list(file["hash"], size)
            self.assertEqual((r.status, r.text), (500, err("failed to compute CDC")))
        self.assertIn("CDC compute error: ", self.server.stderr())
        r, listed = self.chunk_list(file["hash"], len(data), method="POST")
        self.assertEqual((r.status, listed), (200, cdc_client.cut(data)))
        r, again = self.chunk_list(file["hash"])  # cached now: any size
        self.assertEqual((r.status, again), (200, listed))

        gone = self.store("/gone.bin", b"soon missing")
        os.remove(self.server.blob_path(gone["hash"]))
        r, _ = self.chunk_list(gone["hash"], 12)
        self.assertEqual((r.status, r.text), (404, err("file not found")))

    def test_diff_refusals(self):
        file = self.store("/diffed.bin", b"diffed")
        cases = [({"old_hash": "", "new_chunks": [{"hash": "x"}]}, 400, err("old_hash and new_chunks are required")),
                 ({"old_hash": file["hash"], "new_chunks": []}, 400, err("old_hash and new_chunks are required"))]
        for body, status, text in cases:
            r, _ = self.post("/api/sync/cdc/diff", body)
            self.assertEqual((r.status, r.text), (status, text))
        r, _ = self.post("/api/sync/cdc/diff", {"old_hash": file["hash"], "new_chunks": [{"hash": "x"}]}, self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))


class TextDeltaTest(DeltaTestCase):
    def test_ops_of_a_change_and_their_aliases(self):
        file = self.store("/t.txt", b"a\nb\nc\n")
        want = {"ops": [{"type": "equal", "lines": ["a"], "start": 0}, {"type": "delete", "lines": ["b"], "start": 1},
                        {"type": "insert", "lines": ["x"], "start": 1}, {"type": "equal", "lines": ["c"], "start": 2}]}
        for body in ({"hash": file["hash"], "new_content": "a\nx\nc\n"}, {"old_hash": file["hash"], "content": "a\nx\nc\n"}):
            r, ops = self.post("/api/sync/delta/text", body)
            self.assertEqual((r.status, ops), (200, want))
        r, ops = self.post("/api/sync/delta/text", {"hash": file["hash"], "new_content": ""})
        self.assertEqual(ops, {"ops": [{"type": "delete", "lines": ["a", "b", "c"], "start": 0}]})

    def test_applied_edit_equals_a_full_upload(self):
        old = "".join(f"line {i}\r\n" for i in range(200)).encode()
        new = old.replace(b"line 50\r\n", b"changed\r\n").replace(b"line 150\r\n", b"")
        file = self.store("/edit.txt", old)
        r, reply = self.post("/api/sync/delta/text", {"hash": file["hash"], "new_content": new.decode()})
        self.assertEqual(r.status, 200, r.body)
        # On a path with no file the operations create it.
        r, created = self.post("/api/sync/delta/text/apply", {"hash": file["hash"], "ops": reply["ops"],
                                                              "path": "/copy.txt", "folder_id": self.folder})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((created["file"]["version"], created["file"]["hash"]), (1, sha256(new)))
        self.assertEqual(self.a.events([self.folder])[1][-1]["action"], "create")
        r, applied = self.post("/api/sync/delta/text/apply", {"hash": file["hash"], "operations": reply["ops"],
                                                              "path": "/edit.txt", "folder_id": self.folder})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((applied["file"]["hash"], applied["file"]["version"]), (sha256(new), 2))
        self.assertEqual(self.a.download(sha256(new)).body, new)
        self.assertEqual(self.a.events([self.folder])[1][-1]["action"], "update")

    def test_apply_refusals(self):
        file = self.store("/apply.txt", b"one\ntwo\n")
        ok = [{"type": "equal", "lines": ["one"], "start": 0}]
        base = {"hash": file["hash"], "ops": ok, "path": "/apply.txt", "folder_id": self.folder}
        cases = [
            ("no hash", dict(base, hash=""), 400, err("hash, path, and folder_id are required")),
            ("no ops", dict(base, ops=[]), 400, err("ops are required")),
            ("path escapes", dict(base, path="/a/../../x"), 400, err("invalid path")),
            ("equal does not match", dict(base, ops=[{"type": "equal", "lines": ["uno"], "start": 0}]), 400,
             err("failed to apply diff")),
            ("start near the top of the range", dict(base, ops=[{"type": "equal", "lines": ["a", "b"],
                                                                 "start": 2**63 - 1}]), 400, err("failed to apply diff")),
            ("delete count overflows", dict(base, ops=[{"type": "delete", "lines": ["a", "b"], "start": 2**63 - 1}]),
             400, err("failed to apply diff")),
            ("unknown type", dict(base, ops=[{"type": "replace", "lines": [], "start": 0}]), 400,
             err("failed to apply diff")),
        ]
        for why, body, status, text in cases:
            with self.subTest(why):
                r, _ = self.post("/api/sync/delta/text/apply", body)
                self.assertEqual((r.status, r.text), (status, text))
        r, _ = self.post("/api/sync/delta/text/apply", base, self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        r = self.server.request("GET", "/api/files?folder_id=" + self.folder, headers=self.a.headers)
        self.assertEqual([f["version"] for f in json.loads(r.body) if f["path"] == "/apply.txt"], [1])

    def test_text_refusals(self):
        binary = self.store("/latin1.txt", "caf\xe9\n".encode("latin-1"))
        text = self.store("/utf8.txt", b"plain\n")
        r, _ = self.post("/api/sync/delta/text", {"hash": binary["hash"], "new_content": "cafe\n"})
        self.assertEqual((r.status, r.text), (400, err("content is not valid UTF-8 text")))
        raw = b'{"hash":"' + text["hash"].encode() + b'","new_content":"caf\xe9\\n"}'
        r, _ = self.post("/api/sync/delta/text", None, raw=raw)
        self.assertEqual((r.status, r.text), (400, err("content is not valid UTF-8 text")))
        r, _ = self.post("/api/sync/delta/text", {"new_content": "x"})
        self.assertEqual((r.status, r.text), (400, err("hash is required")))
        r, _ = self.post("/api/sync/delta/text", {"hash": text["hash"], "new_content": "x"}, self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        r, _ = self.post("/api/sync/delta/text", {"hash": text["hash"], "new_content": "x" * ((8 << 20) + 1)})
        self.assertEqual((r.status, r.text), (413, err("content too large for a text delta")))
        big = self.store("/big.txt", b"y" * ((8 << 20) + 1))
        r, _ = self.post("/api/sync/delta/text", {"hash": big["hash"], "new_content": "x"})
        self.assertEqual((r.status, r.text), (413, err("content too large for a text delta")))
        os.remove(self.server.blob_path(text["hash"]))
        r, _ = self.post("/api/sync/delta/text", {"hash": text["hash"], "new_content": "x"})
        self.assertEqual((r.status, r.text), (404, err("old file not found")))


class SignatureAndStrategyTest(DeltaTestCase):
    def test_signatures_of_each_block(self):
        data = os.urandom(10000)
        file = self.store("/sig.bin", data)
        for asked, used in ((4096, 4096), (0, 4096), (-3, 4096), (None, 4096), (1000, 1000)):
            with self.subTest(asked=asked):
                body = {"hash": file["hash"]} if asked is None else {"hash": file["hash"], "block_size": asked}
                r, reply = self.post("/api/sync/delta/signature", body)
                self.assertEqual(r.status, 200, r.body)
                blocks = [data[i:i + used] for i in range(0, len(data), used)]
                self.assertEqual(reply, {"block_size": used, "file_size": 10000, "signatures": [
                    {"index": i, "weak": zlib.adler32(b), "strong": hashlib.sha256(b).hexdigest()}
                    for i, b in enumerate(blocks)]})
        empty = self.store("/empty-sig.bin", b"")
        r, _ = self.post("/api/sync/delta/signature", {"hash": empty["hash"], "block_size": 512})
        self.assertEqual(r.body, b'{"block_size":512,"file_size":0,"signatures":null}\n')

    def test_signature_refusals(self):
        file = self.store("/sig-refused.bin", b"content")
        cases = [(None, b"{nope", 400, err("invalid request")),
                 ({"block_size": 10}, None, 400, err("hash is required")),
                 ({"hash": file["hash"], "block_size": (1 << 20) + 1}, None, 400, err("block_size too large"))]
        for body, raw, status, text in cases:
            r, _ = self.post("/api/sync/delta/signature", body, raw=raw)
            self.assertEqual((r.status, r.text), (status, text))
        r, _ = self.post("/api/sync/delta/signature", {"hash": file["hash"]}, self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        r, _ = self.post("/api/sync/delta/signature", {"hash": file["hash"], "block_size": 1 << 20})
        self.assertEqual(r.status, 200)
        os.remove(self.server.blob_path(file["hash"]))
        r, _ = self.post("/api/sync/delta/signature", {"hash": file["hash"]})
        self.assertEqual((r.status, r.text), (404, err("file not found")))

    def test_strategy_table(self):
        cases = [
            ({"size": 1048576, "is_text": True}, "block_delta"),
            ({"size": 1048575, "content_type": "text/plain; charset=utf-8"}, "text_diff"),
            ({"size": 10, "contentType": "application/json"}, "text_diff"),
            ({"size": 10, "content_type": "TEXT/PLAIN", "path": "a.bin"}, "full"),
            ({"size": 10, "path": "README.MD"}, "text_diff"),
            ({"size": 10, "path": "dir.d/Makefile"}, "full"),
            ({"size": 10, "isText": True}, "text_diff"),
            ({}, "full"),
        ]
        for body, want in cases:
            r, reply = self.post("/api/sync/delta/strategy", body)
            self.assertEqual((r.status, reply), (200, {"strategy": want}), body)
        r, _ = self.post("/api/sync/delta/strategy", None, raw=b"[1]")
        self.assertEqual((r.status, r.text), (400, err("invalid request body")))
