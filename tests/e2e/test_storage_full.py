"""A full content store is the server's failure, never the client's: the
real binary on a small tmpfs answers 507 {"error":"insufficient storage"},
logs the cause and leaves no half-written file or row behind; once there
is room again the same requests succeed."""

import os
import subprocess
import tempfile
import unittest

from auth_client import sign_in
from harness import ServerProcess
from sync_client import LIMITS, SyncClient, personal_space

FULL = (507, '{"error":"insufficient storage"}\n')
MiB = 1 << 20


def mount_tmpfs(path, size):
    return subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path],
                          stdin=subprocess.DEVNULL, capture_output=True).returncode == 0


@unittest.skipUnless(hasattr(os, "geteuid") and os.geteuid() == 0, "mounting a tmpfs needs root")
class StorageFullTest(unittest.TestCase):
    def setUp(self):
        self.mount = tempfile.mkdtemp(prefix="fernlow-full-")
        if not mount_tmpfs(self.mount, "16m"):
            os.rmdir(self.mount)
            self.skipTest("tmpfs cannot be mounted here")
        self.server = ServerProcess({**LIMITS, "storage": {"path": os.path.join(self.mount, "storage")}})
        # The database lives on the small disk too, where the harness finds it.
        os.mkdir(os.path.join(self.mount, "db"))
        os.symlink(os.path.join(self.mount, "db"), os.path.join(self.server.dir, "db"))
        self.server.start()
        token, user = sign_in(self.server, "full@example.com")
        self.client = SyncClient(self.server, token)
        self.folder = personal_space(self.server, user["id"])

    def tearDown(self):
        self.server.cleanup()
        # Lazily: the test's own database connections may still be open.
        subprocess.run(["umount", "-l", self.mount], stdin=subprocess.DEVNULL, capture_output=True)
        os.rmdir(self.mount)

    def fill(self):
        """Takes all the room the tmpfs has left; returns the filler's path."""
        filler = os.path.join(self.mount, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        return filler

    def files(self):
        with self.server.database() as conn:
            return conn.execute("SELECT COUNT(*) FROM files WHERE folder_id = ?", (self.folder,)).fetchone()[0]

    def test_full_store_answers_507_and_keeps_nothing(self):
        small = os.urandom(64 * 1024)
        chunked = os.urandom(2 * MiB + 1000)
        r, whole = self.client.init(self.folder, "/whole.bin", small)
        r, parts = self.client.init(self.folder, "/parts.bin", chunked, chunk_size=MiB)
        self.assertEqual(parts["total_chunks"], 3)
        filler = self.fill()

        folder_body = b'{"name":"%s"}' % ("x" * 200).encode()
        cases = [
            ("content in one request", lambda: self.client.send(whole["upload_id"], small)),
            ("one chunk", lambda: self.client.send(parts["upload_id"], chunked[:MiB], 0)),
            ("a folder", lambda: (self.server.request("POST", "/api/folders", body=folder_body, headers={
                **self.client.headers, "Content-Type": "application/json"}), None)),
        ]
        for name, send in cases:
            with self.subTest(name):
                r, _ = send()
                self.assertEqual((r.status, r.text), FULL)
        self.assertEqual(self.files(), 0)
        self.assertIn("no space left on device", self.server.stderr().lower())

        # Room again: the very same requests go through.
        os.remove(filler)
        r, sent = self.client.send(whole["upload_id"], small)
        self.assertEqual(r.status, 200, r.body)
        for i in range(3):
            r, sent = self.client.send(parts["upload_id"], chunked[i * MiB:(i + 1) * MiB], i)
            self.assertEqual(r.status, 200, r.body)
        self.assertTrue(sent["complete"])
        self.assertEqual(self.files(), 2)
