"""Downloads that resume and show progress, end to end through the real
binary, on all three content endpoints: lengths, entity tags, byte ranges,
conditional requests, HEAD, the attachment name, and no compression."""

import os

from auth_client import sign_in
from harness import ServerTestCase
from sync_client import LIMITS, SyncClient, personal_space, sha256

# A name that needs both forms of the attachment header.
NAME = "r\u00e9sum\u00e9 \u65e5\u672c.txt"
DISPOSITION = "attachment; filename=\"r_sum_ __.txt\"; filename*=UTF-8''r%C3%A9sum%C3%A9%20%E6%97%A5%E6%9C%AC.txt"
NOT_SATISFIABLE = b'{"error":"range not satisfiable"}\n'
# Sent with every request: no reply of a content may come back compressed.
ACCEPT = {"Accept-Encoding": "gzip, deflate"}


class DownloadsTest(ServerTestCase):
    """Alice's file holds `data` in its current version (3) and in version
    1, so the three endpoints serve the same bytes; Sam holds no role."""

    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        token, alice = sign_in(cls.server, "alice@example.com")
        cls.a = SyncClient(cls.server, token)
        token, _ = sign_in(cls.server, "sam@example.com")
        cls.sam = SyncClient(cls.server, token)
        cls.folder = personal_space(cls.server, alice["id"])
        # Past the S3 download's 2 MiB buffer, so ranges lie on both sides of it.
        cls.data = os.urandom((3 << 20) + 11)
        cls.file = cls.upload("/" + NAME, cls.data, b"version two", cls.data)
        assert cls.file["version"] == 3, cls.file
        cls.empty = cls.upload("/empty.bin", b"", b"x", b"")

    @classmethod
    def upload(cls, path, *contents):
        file = None
        for content in contents:
            _, file = cls.a.upload(cls.folder, path, content, base_version=file["version"] if file else 0)
        return file

    @staticmethod
    def targets(file):
        """The three endpoints of a file's content, with whether they name the file."""
        return [("sync", f"/api/sync/download/{file['hash']}", False),
                ("file", f"/api/files/{file['id']}/content", True),
                ("version", f"/api/files/{file['id']}/versions/1/content", True)]

    def request(self, method, path, headers=None, who=None):
        return self.server.request(method, path, headers={**(who or self.a).headers, **ACCEPT, **(headers or {})})

    def assert_content_head(self, r, tag, named):
        """The head every 200 and 206 (and HEAD) of a content carries."""
        self.assertEqual(r.header("ETag"), tag)
        self.assertEqual(r.header("Accept-Ranges"), "bytes")
        self.assertIsNone(r.header("Transfer-Encoding"))
        self.assertIsNone(r.header("Content-Encoding"))
        self.assertEqual(r.header("Content-Disposition"), DISPOSITION if named else None)

    def test_ranges_and_conditions_on_every_endpoint(self):
        data, n = self.data, len(self.data)
        tag = f'"{sha256(data)}"'
        # (name, request headers, status, expected body, Content-Range)
        cases = [
            ("whole", {}, 200, data, None),
            ("a-b", {"Range": "bytes=100-199"}, 206, data[100:200], f"bytes 100-199/{n}"),
            ("a-b across 2 MiB", {"Range": f"bytes={(2 << 20) - 5}-{(2 << 20) + 4}"}, 206,
             data[(2 << 20) - 5:(2 << 20) + 5], f"bytes {(2 << 20) - 5}-{(2 << 20) + 4}/{n}"),
            ("a-", {"Range": f"bytes={n - 1000}-"}, 206, data[-1000:], f"bytes {n - 1000}-{n - 1}/{n}"),
            ("-n", {"Range": "bytes=-3"}, 206, data[-3:], f"bytes {n - 3}-{n - 1}/{n}"),
            ("first byte", {"Range": "bytes=0-0"}, 206, data[:1], f"bytes 0-0/{n}"),
            ("last byte", {"Range": f"bytes={n - 1}-{n - 1}"}, 206, data[-1:], f"bytes {n - 1}-{n - 1}/{n}"),
            ("whole as a range", {"Range": "bytes=0-"}, 206, data, f"bytes 0-{n - 1}/{n}"),
            ("last position past the end", {"Range": f"bytes={n - 10}-{n + 1000}"}, 206, data[-10:],
             f"bytes {n - 10}-{n - 1}/{n}"),
            ("suffix longer than the content", {"Range": f"bytes=-{n + 5}"}, 206, data, f"bytes 0-{n - 1}/{n}"),
            ("past the end", {"Range": f"bytes={n}-"}, 416, NOT_SATISFIABLE, f"bytes */{n}"),
            ("suffix of nothing", {"Range": "bytes=-0"}, 416, NOT_SATISFIABLE, f"bytes */{n}"),
            ("several ranges", {"Range": "bytes=0-1,3-4"}, 200, data, None),
            ("last before first", {"Range": "bytes=9-2"}, 200, data, None),
            ("garbage", {"Range": "bytes=lots"}, 200, data, None),
            ("another unit", {"Range": "items=0-1"}, 200, data, None),
            ("not modified", {"If-None-Match": tag}, 304, b"", None),
            ("not modified, weak", {"If-None-Match": "W/" + tag}, 304, b"", None),
            ("not modified, in a list", {"If-None-Match": '"other", ' + tag}, 304, b"", None),
            ("not modified, star", {"If-None-Match": "*"}, 304, b"", None),
            ("not modified, with a range", {"If-None-Match": tag, "Range": "bytes=0-9"}, 304, b"", None),
            ("modified", {"If-None-Match": '"other"'}, 200, data, None),
            ("if-range match", {"Range": "bytes=10-19", "If-Range": tag}, 206, data[10:20], f"bytes 10-19/{n}"),
            ("if-range mismatch", {"Range": "bytes=10-19", "If-Range": '"other"'}, 200, data, None),
            ("if-range weak", {"Range": "bytes=10-19", "If-Range": "W/" + tag}, 200, data, None),
        ]
        for target, path, named in self.targets(self.file):
            for name, headers, status, body, content_range in cases:
                with self.subTest(target=target, case=name):
                    r = self.request("GET", path, headers)
                    self.assertEqual(r.status, status, r.body[:200])
                    self.assertTrue(r.body == body, f"body differs: {len(r.body)} bytes, {len(body)} expected")
                    self.assertEqual(r.header("Content-Range"), content_range)
                    self.assertIsNone(r.header("Content-Encoding"))
                    if status in (200, 206):
                        self.assert_content_head(r, tag, named)
                        self.assertEqual(r.header("Content-Length"), str(len(body)))
                    if status == 304:
                        self.assertEqual(r.header("ETag"), tag)
                        self.assertIsNone(r.header("Content-Length"))

    def test_head_gives_the_head_without_the_body(self):
        n, tag = len(self.data), f'"{sha256(self.data)}"'
        types = {"sync": "application/octet-stream", "file": "text/plain; charset=utf-8",
                 "version": "text/plain; charset=utf-8"}
        for target, path, named in self.targets(self.file):
            get = self.request("GET", path)
            # A range changes nothing: HEAD answers for the whole content.
            for headers in ({}, {"Range": "bytes=0-9"}):
                with self.subTest(target=target, headers=headers):
                    r = self.request("HEAD", path, headers)
                    self.assertEqual((r.status, r.body), (200, b""))
                    self.assertEqual(r.header("Content-Length"), str(n))
                    self.assertEqual(r.header("Content-Type"), types[target])
                    self.assert_content_head(r, tag, named)
                    self.assertIsNone(r.header("Content-Range"))
                    for field in ("Content-Type", "ETag", "Accept-Ranges", "Content-Disposition", "X-Version",
                                  "X-Content-Type-Options", "Content-Security-Policy"):
                        self.assertEqual(r.header(field), get.header(field), field)
            with self.subTest(target=target, headers="If-None-Match"):
                r = self.request("HEAD", path, {"If-None-Match": tag})
                self.assertEqual((r.status, r.body, r.header("ETag")), (304, b"", tag))
            # A refusal keeps its status and the GET's head, without the body.
            with self.subTest(target=target, who="stranger"):
                refused = self.request("GET", path, who=self.sam)
                r = self.request("HEAD", path, who=self.sam)
                self.assertEqual((r.status, r.body), (403, b""))
                for field in ("Content-Length", "Content-Type", "Content-Encoding"):
                    self.assertEqual(r.header(field), refused.header(field), field)

    def test_an_empty_content_has_no_range(self):
        tag = f'"{sha256(b"")}"'
        cases = [
            ({}, 200, b"", None),
            ({"Range": "bytes=0-0"}, 416, NOT_SATISFIABLE, "bytes */0"),
            ({"Range": "bytes=0-"}, 416, NOT_SATISFIABLE, "bytes */0"),
            ({"Range": "bytes=-1"}, 416, NOT_SATISFIABLE, "bytes */0"),
            ({"Range": "bytes=0-1,3-4"}, 200, b"", None),
            ({"If-None-Match": tag}, 304, b"", None),
        ]
        for target, path, named in self.targets(self.empty):
            for headers, status, body, content_range in cases:
                with self.subTest(target=target, headers=headers):
                    r = self.request("GET", path, headers)
                    self.assertEqual((r.status, r.body, r.header("Content-Range")), (status, body, content_range))
                    if status == 200:
                        self.assertEqual(r.header("Content-Length"), "0")
                        self.assertEqual(r.header("ETag"), tag)
            r = self.request("HEAD", path)
            self.assertEqual((r.status, r.body, r.header("Content-Length"), r.header("ETag")), (200, b"", "0", tag))

    def test_a_download_resumes_where_it_broke_off(self):
        data = self.data
        for target, path, _ in self.targets(self.file):
            with self.subTest(target=target):
                head = self.request("HEAD", path)
                size, tag = int(head.header("Content-Length")), head.header("ETag")
                got = b""
                # Pieces of an uneven size, each asked for from where the last ended.
                while len(got) < size:
                    r = self.request("GET", path, {"Range": f"bytes={len(got)}-{len(got) + 777776}", "If-Range": tag})
                    self.assertEqual(r.status, 206)
                    self.assertEqual(r.header("Content-Range").split("/")[1], str(size))
                    got += r.body
                self.assertTrue(got == data, "the pieces do not make the content")

    def test_head_reaches_only_the_download_routes(self):
        fid = self.file["id"]
        cases = [
            ("/api/files/" + fid + "/versions", ["GET"]),
            ("/api/files/" + fid, ["PUT", "DELETE"]),
            ("/api/sync/events", ["GET"]),
        ]
        for path, allowed in cases:
            with self.subTest(path=path):
                r = self.request("HEAD", path)
                self.assertEqual((r.status, r.header_all("Allow"), r.body), (405, allowed, b""))
        for path in (f"/api/files/{fid}/content", f"/api/sync/download/{self.file['hash']}"):
            with self.subTest(path=path):
                r = self.request("POST", path)
                self.assertEqual((r.status, r.header_all("Allow")), (405, ["GET", "HEAD"]))
