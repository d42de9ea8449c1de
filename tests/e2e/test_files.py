"""The file endpoints end to end through the real binary: listing a folder,
contents under their media types with the safety headers, renames, version
history, and which role may do what."""

import json
import uuid

from auth_client import json_body, sign_in
from harness import ServerTestCase
from sync_client import LIMITS, SyncClient, personal_space

FORBIDDEN = '{"error":"forbidden"}\n'
FILE_NOT_FOUND = '{"error":"file not found"}\n'
VERSION_NOT_FOUND = '{"error":"version not found"}\n'
INVALID_NAME = '{"error":"invalid file name"}\n'
UNKNOWN_ID = str(uuid.uuid4())



def share(server, folder_id, user_id, role, created_by):
    with server.database() as conn:
        conn.execute("INSERT INTO shares (id, folder_id, user_id, group_id, role, created_by) VALUES (?, ?, ?, NULL, ?, ?)",
                     (str(uuid.uuid4()), folder_id, user_id, role, created_by))


class FilesTest(ServerTestCase):
    """Alice's personal space is shared with Vic as viewer and Eve as
    editor; Sam holds no role on it."""

    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.users, cls.clients = {}, {}
        for name in ("alice", "vic", "eve", "sam"):
            token, cls.users[name] = sign_in(cls.server, f"{name}@example.com")
            cls.clients[name] = SyncClient(cls.server, token)
        cls.a = cls.clients["alice"]
        cls.folder = personal_space(cls.server, cls.users["alice"]["id"])
        share(cls.server, cls.folder, cls.users["vic"]["id"], "viewer", cls.users["alice"]["id"])
        share(cls.server, cls.folder, cls.users["eve"]["id"], "editor", cls.users["alice"]["id"])

    # ---- helpers ----

    def get(self, who, path):
        return self.server.request("GET", path, headers=self.clients[who].headers)

    def rename(self, who, file_id, body):
        raw = body if isinstance(body, bytes) else json_body(body)
        return self.server.request("PUT", "/api/files/" + file_id, body=raw,
                                   headers={**self.clients[who].headers, "Content-Type": "application/json"})

    def upload(self, path, *contents):
        """Uploads each content in turn; the file ends at version len(contents)."""
        file = None
        for content in contents:
            _, file = self.a.upload(self.folder, path, content, base_version=file["version"] if file else 0)
        return file

    def row(self, file_id):
        with self.server.database() as conn:
            return conn.execute("SELECT name, path, version, hash FROM files WHERE id = ?", (file_id,)).fetchone()

    def assert_reply(self, r, status, text):
        self.assertEqual((r.status, r.text), (status, text))

    def assert_content(self, r, content_type, body, name):
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.header("Content-Type"), content_type)
        self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        self.assertEqual(r.header("Content-Security-Policy"), "sandbox")
        self.assertEqual(r.header("Content-Length"), str(len(body)))
        self.assertEqual(r.header("Content-Disposition"), f"attachment; filename=\"{name}\"; filename*=UTF-8''{name}")
        self.assertEqual(r.body, body)

    # ---- listing ----

    def test_list(self):
        self.upload("/list/b.txt", b"b")
        self.upload("/list/a.txt", b"a")
        for who in ("alice", "vic", "eve"):
            r = self.get(who, "/api/files?folder_id=" + self.folder)
            self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"))
            names = [f["name"] for f in json.loads(r.body)]
            self.assertIn("a.txt", names)
            self.assertEqual(names, sorted(names))
        self.assert_reply(self.get("sam", "/api/files?folder_id=" + self.folder), 403, FORBIDDEN)
        self.assert_reply(self.get("sam", "/api/files?folder_id=" + UNKNOWN_ID), 403, FORBIDDEN)
        for path in ("/api/files", "/api/files?folder_id=", "/api/files?other=" + self.folder):
            self.assert_reply(self.get("alice", path), 400, '{"error":"folder_id is required"}\n')
        # Sam's own space holds nothing.
        sams = personal_space(self.server, self.users["sam"]["id"])
        self.assert_reply(self.get("sam", "/api/files?folder_id=" + sams), 200, "null\n")

    # ---- contents ----

    def test_content_types_and_safety_headers(self):
        page = b"<html><script>fetch('/api/auth/me')</script></html>"
        cases = [
            ("/web/page.html", page, "text/html; charset=utf-8"),
            ("/web/README", b"read me", "application/octet-stream"),
            ("/web/photo.PNG", b"\x89PNG not really", "image/png"),
            ("/web/logo.svg", b"<svg onload='alert(1)'/>", "image/svg+xml"),
        ]
        for path, content, content_type in cases:
            with self.subTest(path=path):
                file = self.upload(path, content)
                self.assert_content(self.get("vic", f"/api/files/{file['id']}/content"), content_type, content,
                                    path.rsplit("/", 1)[1])

    # ---- roles ----

    def test_roles(self):
        file = self.upload("/roles/r.txt", b"one", b"two")
        fid = file["id"]
        reads = [f"/api/files/{fid}/content", f"/api/files/{fid}/versions", f"/api/files/{fid}/versions/1/content",
                 "/api/files?folder_id=" + self.folder]
        for who in ("alice", "vic", "eve"):
            for path in reads:
                with self.subTest(who=who, path=path):
                    self.assertEqual(self.get(who, path).status, 200)
        for path in reads:
            with self.subTest(who="sam", path=path):
                self.assert_reply(self.get("sam", path), 403, FORBIDDEN)
        for who in ("vic", "sam"):
            self.assert_reply(self.rename(who, fid, {"name": "x.txt"}), 403, FORBIDDEN)
        self.assertEqual(self.row(fid)[1], "/roles/r.txt")

        r = self.rename("eve", fid, {"name": "renamed.txt", "folder_id": self.folder})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(json.loads(r.body)["path"], "/roles/renamed.txt")

        # An unknown file is 404 for everyone, before any role is asked for.
        for who in ("alice", "sam"):
            for path in (f"/api/files/{UNKNOWN_ID}/content", f"/api/files/{UNKNOWN_ID}/versions",
                         f"/api/files/{UNKNOWN_ID}/versions/1/content"):
                with self.subTest(who=who, path=path):
                    self.assert_reply(self.get(who, path), 404, FILE_NOT_FOUND)
            self.assert_reply(self.rename(who, UNKNOWN_ID, {"name": "x.txt"}), 404, FILE_NOT_FOUND)

    # ---- renames ----

    def test_rename_in_its_directory_keeps_version_and_content(self):
        cases = [("/docs/a.txt", "b.txt", "/docs/b.txt"), ("/top.txt", "b.txt", "/b.txt")]
        for path, name, new_path in cases:
            with self.subTest(path=path):
                file = self.upload(path, b"first " + path.encode(), b"second " + path.encode())
                r = self.rename("alice", file["id"], {"name": name})
                self.assertEqual(r.status, 200, r.body)
                renamed = json.loads(r.body)
                self.assertEqual((renamed["id"], renamed["name"], renamed["path"], renamed["version"], renamed["hash"]),
                                 (file["id"], name, new_path, 2, file["hash"]))
                self.assertEqual(self.row(file["id"]), (name, new_path, 2, file["hash"]))
                self.assert_content(self.get("alice", f"/api/files/{file['id']}/content"),
                                    "text/plain; charset=utf-8", b"second " + path.encode(), name)

    def test_rename_refusals(self):
        file = self.upload("/refuse/a.txt", b"content")
        cases = [
            ({"name": ""}, 400, '{"error":"name is required"}\n'),
            ({"folder_id": self.folder}, 400, '{"error":"name is required"}\n'),
            (b'{"name":', 400, '{"error":"invalid request"}\n'),
            ({"name": 7}, 400, '{"error":"invalid request"}\n'),
            ({"name": "."}, 400, INVALID_NAME),
            ({"name": ".."}, 400, INVALID_NAME),
            ({"name": "a/b"}, 400, INVALID_NAME),
            ({"name": "a\\b"}, 400, INVALID_NAME),
            ({"name": "a\x00b"}, 400, INVALID_NAME),
            ({"name": "a\x01"}, 400, INVALID_NAME),
            ({"name": "a\nb"}, 400, INVALID_NAME),
            ({"name": "a\x7f"}, 400, INVALID_NAME),
            ({"name": ".DS_Store"}, 400, INVALID_NAME),
            ({"name": "._a.txt"}, 400, INVALID_NAME),
            ({"name": "x" * 256}, 400, INVALID_NAME),
            ({"name": "\u00e9" * 128}, 400, INVALID_NAME),  # 128 characters, 256 bytes
        ]
        for body, status, text in cases:
            with self.subTest(body=body):
                self.assert_reply(self.rename("alice", file["id"], body), status, text)
                self.assertEqual(self.row(file["id"])[:2], ("a.txt", "/refuse/a.txt"))
        # Up to 255 bytes is fine.
        for name in ("x" * 255, "\u00e9" * 127, "a.txt"):
            r = self.rename("alice", file["id"], {"name": name})
            self.assertEqual(r.status, 200, r.body)
            self.assertEqual(self.row(file["id"])[1], "/refuse/" + name)
        # The name another file of the same directory has.
        self.upload("/refuse/b.txt", b"b")
        self.assert_reply(self.rename("alice", file["id"], {"name": "b.txt"}), 500, '{"error":"failed to rename file"}\n')

    def test_rename_clears_the_folder_hash(self):
        file = self.upload("/hash/a.txt", b"content")
        with self.server.database() as conn:
            conn.execute("UPDATE folders SET merkle_hash = 'x' WHERE id = ?", (self.folder,))
        self.assert_reply(self.rename("alice", file["id"], {"name": "a/b"}), 400, INVALID_NAME)
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT merkle_hash FROM folders WHERE id = ?", (self.folder,)).fetchone(), ("x",))
        self.assertEqual(self.rename("alice", file["id"], {"name": "b.txt"}).status, 200)
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT merkle_hash FROM folders WHERE id = ?", (self.folder,)).fetchone(), ("",))

    # ---- versions ----

    def test_versions(self):
        file = self.upload("/versions/notes.txt", b"one", b"two", b"three")
        self.assertEqual(file["version"], 3)
        fid = file["id"]
        r = self.get("vic", f"/api/files/{fid}/versions")
        self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"))
        versions = json.loads(r.body)
        self.assertEqual([(v["file_id"], v["version"], v["size"]) for v in versions], [(fid, 2, 3), (fid, 1, 3)])
        self.assertEqual(versions[0]["updated_by"], self.users["alice"]["id"])

        for number, content in (("1", b"one"), ("2", b"two"), ("0002", b"two")):
            with self.subTest(version=number):
                r = self.get("vic", f"/api/files/{fid}/versions/{number}/content")
                self.assert_content(r, "text/plain; charset=utf-8", content, "notes.txt")
                self.assertEqual(r.header("X-Version"), number.lstrip("0"))
        # The current state is the file row, never a version.
        self.assert_reply(self.get("vic", f"/api/files/{fid}/versions/3/content"), 404, VERSION_NOT_FOUND)
        self.assert_reply(self.get("vic", f"/api/files/{fid}/versions/9/content"), 404, VERSION_NOT_FOUND)
        # The number is read before the file, whoever asks.
        for who, target in (("alice", fid), ("alice", UNKNOWN_ID), ("sam", fid)):
            for number in ("abc", "1.5", "1e3"):
                with self.subTest(who=who, target=target, number=number):
                    self.assert_reply(self.get(who, f"/api/files/{target}/versions/{number}/content"), 400,
                                      '{"error":"invalid version number"}\n')
        # A file never replaced has no versions.
        single = self.upload("/versions/single.txt", b"only")
        self.assert_reply(self.get("alice", f"/api/files/{single['id']}/versions"), 200, "null\n")

    def test_version_content_follows_the_current_name(self):
        file = self.upload("/versions/page.txt", b"<b>old</b>", b"<b>new</b>")
        self.assertEqual(self.rename("eve", file["id"], {"name": "page.html"}).status, 200)
        r = self.get("vic", f"/api/files/{file['id']}/versions/1/content")
        self.assert_content(r, "text/html; charset=utf-8", b"<b>old</b>", "page.html")
        self.assertEqual(r.header("X-Version"), "1")
