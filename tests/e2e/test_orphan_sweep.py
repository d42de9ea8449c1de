"""The sweep after start-up of blobs that nothing refers to, as a process
killed between storing a content and committing its row leaves them behind:
with the contents on local disk and in an s3rver bucket, a planted orphan
from an hour ago is gone after the next start, while an uploaded file, its
blob as old, still reads back."""

import contextlib
import os
import time
import unittest

from auth_client import sign_in
from harness import S3rverProcess, ServerProcess, merge, wait_for
from sync_client import LIMITS, SyncClient, personal_space, sha256

SWEPT = "[storage-gc] orphan sweep: "
AN_HOUR_AGO = time.time() - 3600


class LocalBlobs:
    """The server's content directory, written to behind its back."""

    def __init__(self, server):
        self.server = server

    def plant(self, data):
        path = self.server.blob_path(sha256(data))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, 0o600)
        return sha256(data)

    def age(self, hash_):
        os.utime(self.server.blob_path(hash_), (AN_HOUR_AGO, AN_HOUR_AGO))


class S3Blobs:
    """The bucket, written to with curl; s3rver takes an object's
    LastModified from its own file, so setting that file's time back makes
    the object old."""

    def __init__(self, s3, server):
        self.s3 = s3
        self.server = server

    def key(self, hash_):
        return hash_[:2] + "/" + hash_

    def plant(self, data):
        path = os.path.join(self.server.dir, "planted")
        with open(path, "wb") as f:
            f.write(data)
        r = self.s3.curl("-T", path, self.s3.url(self.key(sha256(data))))
        assert r.returncode == 0, r.stderr
        return sha256(data)

    def age(self, hash_):
        path = os.path.join(self.s3.dir, "data", self.s3.bucket, self.key(hash_) + "._S3rver_object")
        os.utime(path, (AN_HOUR_AGO, AN_HOUR_AGO))


class OrphanSweepTest(unittest.TestCase):
    def swept(self, server):
        """The sweep's closing line, once it has logged it."""
        return wait_for(lambda: next((line for line in server.stderr().splitlines() if SWEPT + "checked" in line), None),
                        "the orphan sweep's closing line")

    def test_old_orphans_go_and_referenced_contents_stay(self):
        for store in ("local disk", "S3"):
            with self.subTest(store), contextlib.ExitStack() as stack:
                s3 = stack.enter_context(S3rverProcess()) if store == "S3" else None
                server = ServerProcess(merge(LIMITS, s3.storage_settings() if s3 else {}))
                stack.callback(server.cleanup)
                server.start()
                if s3:
                    server.s3 = s3
                blobs = S3Blobs(s3, server) if s3 else LocalBlobs(server)
                self.assertTrue(self.swept(server).endswith("checked 0 blobs, removed 0"))
                token, user = sign_in(server, "sweep@example.com")
                client = SyncClient(server, token)
                kept = b"an upload whose row was committed"
                client.upload(personal_space(server, user["id"]), "/kept.txt", kept)
                self.assertEqual(server.stop(), 0)

                blobs.age(sha256(kept))
                orphan = blobs.plant(b"stored by a save that was killed before its commit")
                blobs.age(orphan)
                self.assertTrue(server.has_blob(orphan))
                server.start()

                self.assertTrue(self.swept(server).endswith("checked 2 blobs, removed 1"), server.stderr())
                self.assertFalse(server.has_blob(orphan))
                r = client.download(sha256(kept))
                self.assertEqual((r.status, r.body), (200, kept))
                self.assertEqual([line for line in server.stderr().splitlines() if "[storage-gc]" in line
                                  and SWEPT + "checked" not in line], [])


if __name__ == "__main__":
    unittest.main()
