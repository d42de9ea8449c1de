"""The server with its contents in a bucket of a real s3rver: the transfer,
file and download suites once more over S3, the keys the server writes, and
start-up that stops when the bucket cannot be reached."""

import os
import unittest

import test_downloads
import test_files
import test_sync
from auth_client import sign_in
from harness import ClosedPort, S3rverProcess, ServerProcess, merge
from sync_client import LIMITS, SyncClient, personal_space, sha256


class S3Storage:
    """Mixin for a ServerTestCase: the class's server keeps its contents in
    the bucket of an s3rver of its own."""

    @classmethod
    def setUpClass(cls):
        cls.s3 = S3rverProcess().start()
        cls.settings = merge(cls.settings, cls.s3.storage_settings())
        try:
            super().setUpClass()
        except BaseException:
            cls.s3.stop()
            raise
        cls.server.s3 = cls.s3

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.s3.stop()


class S3SyncTest(S3Storage, test_sync.SyncTest):
    """Uploads whole and in chunks, downloads, deletes into the trash."""


class S3FilesTest(S3Storage, test_files.FilesTest):
    """Contents by file and version, streamed from the bucket."""


class S3DownloadsTest(S3Storage, test_downloads.DownloadsTest):
    """Ranges, conditions and HEAD with the contents in the bucket: a range
    is one ranged GET of the object."""


class S3LayoutTest(unittest.TestCase):
    def test_contents_are_keyed_by_hash_and_staging_stays_local(self):
        with S3rverProcess() as s3, ServerProcess(merge(LIMITS, s3.storage_settings())) as server:
            self.assertIn("Using S3 storage backend", server.stderr())
            token, user = sign_in(server, "kim@example.com")
            client = SyncClient(server, token)
            folder = personal_space(server, user["id"])
            small, large = b"small content", os.urandom(70 << 20)  # the second above the multipart threshold
            client.upload(folder, "/small.txt", small)
            r, reply = client.init(folder, "/large.bin", large, chunk_size=8 << 20)
            for i in range(reply["total_chunks"]):
                r, done = client.send(reply["upload_id"], large[i * (8 << 20):(i + 1) * (8 << 20)], i)
                self.assertEqual(r.status, 200, r.body)
            self.assertEqual(done["file"]["hash"], sha256(large))
            self.assertEqual(s3.keys(), sorted(h[:2] + "/" + h for h in (sha256(small), sha256(large))))
            got = s3.curl(s3.url(sha256(large)[:2] + "/" + sha256(large)))
            self.assertTrue(got.stdout == large, "the object's bytes differ")
            self.assertEqual(client.download(sha256(large)).body, large)
            # Nothing of either upload is left on local disk; no blob is kept there.
            storage = os.path.join(server.dir, "storage")
            left = [os.path.join(d, f) for d, _, files in os.walk(storage) for f in files]
            self.assertEqual(left, [])


class S3StartupTest(unittest.TestCase):
    def refused(self, settings):
        """Starts a server that must stop at start-up; answers its exit
        status and log."""
        server = ServerProcess(merge(LIMITS, settings))
        try:
            server.start(wait=False)
            server.proc.wait(60)
            return server.proc.returncode, server.stderr()
        finally:
            server.cleanup()

    def test_unreachable_refused_or_missing_bucket_stops_start_up(self):
        secret = "this-secret-must-not-be-logged"
        with S3rverProcess() as s3, ClosedPort() as closed:
            cases = [
                ("nothing listens", {"endpoint": f"http://127.0.0.1:{closed.port}"},
                 "Failed to initialize S3 storage: head bucket fernlow: "),
                ("unknown access key", {"access_key": "NOT-A-KNOWN-KEY"},
                 "Failed to initialize S3 storage: head bucket fernlow: status 403 Forbidden"),
                ("missing bucket", {"bucket": "no-such-bucket"},
                 "Failed to initialize S3 storage: head bucket no-such-bucket: status 404 Not Found"),
            ]
            for name, s3_settings, line in cases:
                with self.subTest(name):
                    status, log = self.refused(s3.storage_settings(secret_key=secret, **s3_settings))
                    self.assertEqual(status, 1, log)
                    self.assertIn(line, log)
                    self.assertNotIn("Using S3 storage backend", log)
                    self.assertNotIn("server starting", log)
                    self.assertNotIn(secret, log)


if __name__ == "__main__":
    unittest.main()
