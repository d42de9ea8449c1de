"""Requests shaped to cost the server far more than their own bytes, through
the real binary: batch lists and a chunk-list diff millions of entries long,
text deltas at the text bound, an applied delta of millions of lines, and
chunk-list uploads of many parts. Each gets the reply a short request of the
same shape gets, while the server's peak resident memory (reset before the
request) grows by no more than a small multiple of what the request brings:
its body and the stored text it works on."""

import hashlib
import json
import uuid

import cdc_client
from sync_client import TwoUserSyncTest, sha256

INVALID_BODY = '{"error":"invalid request body"}\n'
BODY = 24 << 20
# Peak growth over the request's bytes. The server holds the body and what
# it decodes of it, a few times the body at the most; the test build's
# allocator keeps freed memory for a while, so a buffer that grew counts
# with its earlier sizes too. Requests like these once took 28 to 70 times
# their size in this build.
MAX_GROWTH = 8
# ThreadSanitizer's shadow memory adds several times whatever the server
# touches; the faults these tests catch cost a hundred times the request
# there.
MAX_GROWTH_UNDER_TSAN = 20


def err(message):
    return json.dumps({"error": message}, separators=(",", ":")) + "\n"


def json_list(head, item, tail, size=BODY):
    """head + item,item,… + tail: `size` bytes or just under."""
    count = (size - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + b",".join([item] * count) + tail


class RequestBoundsTest(TwoUserSyncTest):
    def status_kib(self, field):
        with open(f"/proc/{self.server.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
        raise AssertionError(field)

    def post(self, path, body, content_type="application/json"):
        """(reply, peak resident growth in bytes) of one POST."""
        with open(f"/proc/{self.server.proc.pid}/clear_refs", "w") as f:
            f.write("5")  # the peak starts again from the resident size of now
        before = self.status_kib("VmRSS")
        r = self.server.request("POST", path, body=body, timeout=120,
                                headers={**self.a.headers, "Content-Type": content_type})
        return r, (self.status_kib("VmHWM") - before) << 10

    def growth_bound(self):
        with open(f"/proc/{self.server.proc.pid}/maps") as f:
            return MAX_GROWTH_UNDER_TSAN if "libtsan" in f.read() else MAX_GROWTH

    def assertBounded(self, growth, request_bytes, what):
        self.assertLess(growth, self.growth_bound() * request_bytes,
                        f"{what}: peak grew by {growth >> 20} MiB for a request of {request_bytes >> 20} MiB")

    def store(self, path, data):
        r, init = self.a.init(self.folder, path, data, chunk_size=max(len(data), 1))
        self.assertEqual(r.status, 200, r.body)
        r, sent = self.a.send(init["upload_id"], data)
        self.assertEqual(r.status, 200, r.body)
        return sent["file"]

    def test_batch_lists_far_over_their_bound(self):
        cases = [
            ("upload-init", "items", b"{}", 100),
            ("metadata", "paths", b"{}", 500),
            ("hash-check", "hashes", b'""', 500),
            ("download", "hashes", b'""', 50),
            ("inline-upload", "items", b"{}", 200),
        ]
        for endpoint, key, item, limit in cases:
            with self.subTest(endpoint):
                body = json_list(b'{"%s":[' % key.encode(), item, b"]}")
                r, growth = self.post("/api/sync/batch/" + endpoint, body)
                self.assertEqual((r.status, r.text), (400, err(f"max {limit} {key} per batch")))
                self.assertBounded(growth, len(body), endpoint)

    def test_over_bound_lists_are_read_to_the_end(self):
        # The list is kept only to one entry past its bound, yet every entry
        # and what follows the list are read: the reply is what an unbounded
        # reading gives.
        over = b",".join([b"{}"] * 600)
        cases = [
            ("a malformed entry past the bound", b'{"paths":[' + over + b',{"path":7}]}', 400, INVALID_BODY),
            ("a syntax error after the list", b'{"paths":[' + over + b"],", 400, INVALID_BODY),
            ("a later list replaces it", b'{"paths":[' + over + b'],"PATHS":[]}', 200, '{"results":null}\n'),
            ("over the bound", b'{"paths":[' + over + b"]}", 400, err("max 500 paths per batch")),
        ]
        for name, body, status, text in cases:
            with self.subTest(name):
                r, _ = self.post("/api/sync/batch/metadata", body)
                self.assertEqual((r.status, r.text), (status, text))

    def test_merkle_diff_with_millions_of_unknown_folders(self):
        # Hashes of folders outside the tree are read and let go: the reply is
        # that of an empty map, and the map costs nothing to hold.
        self.store("/bounds/tree.txt", b"in the tree")
        path = f"/api/sync/merkle/{self.folder}/diff"
        r, _ = self.post(path, b'{"hashes":{}}')
        self.assertEqual(r.status, 200, r.body)
        expected = r.text
        entry = 0

        def member():
            nonlocal entry
            entry += 1
            return b'"%08d":""' % entry

        body = b'{"hashes":{' + b",".join(member() for _ in range(BODY // 13)) + b"}}"
        r, growth = self.post(path, body)
        self.assertEqual((r.status, r.text), (200, expected))
        self.assertBounded(growth, len(body), "merkle diff")

    def test_chunk_list_diff_bound(self):
        old = self.store("/bounds/old.bin", b"old content")
        head = b'{"old_hash":"%s","new_chunks":[' % old["hash"].encode()
        r, growth = self.post("/api/sync/cdc/diff", json_list(head, b"{}", b"]}"))
        self.assertEqual((r.status, r.text), (400, INVALID_BODY))
        self.assertBounded(growth, BODY, "cdc/diff")

        known = cdc_client.cut(b"old content")["chunks"][0]
        for count, status in [(65536, 200), (65537, 400)]:
            with self.subTest(count):
                chunks = [known] + [{"hash": "0" * 64}] * (count - 1)
                r, _ = self.post("/api/sync/cdc/diff", json.dumps({"old_hash": old["hash"], "new_chunks": chunks}))
                self.assertEqual(r.status, status, r.body[:200])
                if status == 200:
                    self.assertEqual(json.loads(r.body), {"matching": [0], "missing": list(range(1, count))})
                else:
                    self.assertEqual(r.text, INVALID_BODY)

    def test_text_delta_of_one_byte_lines_at_the_bound(self):
        count = (8 << 20) // 2
        old = self.store("/bounds/old.txt", b"a\n" * count)
        new = "b\n" * count
        body = json.dumps({"hash": old["hash"], "new_content": new}).encode()
        r, growth = self.post("/api/sync/delta/text", body)
        self.assertEqual(r.status, 200, r.body[:200])
        # Nothing in common: the old lines go, the new ones come.
        self.assertEqual(r.body, json.dumps({"ops": [{"type": "delete", "lines": ["a"] * count, "start": 0},
                                                     {"type": "insert", "lines": ["b"] * count, "start": 0}]},
                                            separators=(",", ":")).encode() + b"\n")
        self.assertBounded(growth, len(body) + (8 << 20), "text delta")

    def test_applying_millions_of_empty_lines(self):
        old = self.store("/bounds/apply.txt", b"last line\n")
        head = json.dumps({"hash": old["hash"], "path": "/bounds/apply.txt", "folder_id": self.folder}).encode()[:-1]
        body = json_list(head + b',"ops":[{"type":"insert","lines":[', b'""', b"]}]}")
        lines = body.count(b'""')
        r, growth = self.post("/api/sync/delta/text/apply", body)
        self.assertEqual(r.status, 200, r.body[:200])
        want = b"\n" * lines + b"last line\n"
        self.assertEqual(json.loads(r.body)["file"]["hash"], hashlib.sha256(want).hexdigest())
        self.assertEqual(self.a.download(sha256(want)).body, want)
        self.assertBounded(growth, len(body), "text apply")

    def upload(self, chunk_list, parts):
        """A chunk-list upload of `parts`, (name, bytes) in that order: a
        name may come more than once."""
        boundary = b"bounds" + uuid.uuid4().hex.encode()
        metadata = json.dumps({"path": "/bounds/parts.bin", "folder_id": self.folder, "chunk_list": chunk_list,
                               "matching": []}).encode()
        body = b'--%s\r\nContent-Disposition: form-data; name="metadata"\r\n\r\n%s\r\n' % (boundary, metadata)
        body += b"".join(b'--%s\r\nContent-Disposition: form-data; name="%s"; filename="c"\r\n\r\n%s\r\n'
                         % (boundary, name, data) for name, data in parts)
        body += b"--%s--\r\n" % boundary
        return self.post("/api/sync/cdc/upload", body, "multipart/form-data; boundary=" + boundary.decode())

    def test_chunk_list_upload_of_many_parts(self):
        empty = {"offset": 0, "length": 0, "hash": sha256(b"")}
        count = 20000
        r, growth = self.upload({"chunks": [empty] * count, "total_size": 0},
                                [(b"chunk_%d" % i, b"") for i in range(count)])
        self.assertEqual(r.status, 200, r.body[:200])
        self.assertEqual(json.loads(r.body)["file"]["size"], 0)

        # Of several parts of one name the first is the chunk.
        first, second = b"first bytes", b"second bytes"
        chunks = [{"offset": 0, "length": len(first), "hash": sha256(first)}]
        r, _ = self.upload({"chunks": chunks, "total_size": len(first)},
                           [(b"chunk_0", first), (b"chunk_0", second)])
        self.assertEqual(r.status, 200, r.body[:200])
        self.assertEqual(json.loads(r.body)["file"]["hash"], sha256(first))
        r, _ = self.upload({"chunks": chunks, "total_size": len(first)},
                           [(b"chunk_0", second), (b"chunk_0", first)])
        self.assertEqual(r.status, 400)
        self.assertIn(b"chunk 0 hash mismatch", r.body)
