"""Uploads through the real sync endpoints: init, multipart chunks, status."""

import hashlib
import json
import uuid

from auth_client import bearer, json_body, sign_in
from harness import ServerTestCase


# Rate limits that a test's own requests never meet.
LIMITS = {"rate_limit": {"auth": {"rate": 100, "interval": "1s", "burst": 1000},
                         "api": {"rate": 1000, "interval": "1s", "burst": 10000}}}


def multipart(fields, data, filename="blob.bin"):
    """(body, content type) of a form with text fields and the file part "data"."""
    boundary = "fernlow" + uuid.uuid4().hex
    parts = []
    for name, value in fields.items():
        parts.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'.encode())
    parts.append(
        f'--{boundary}\r\nContent-Disposition: form-data; name="data"; filename="{filename}"\r\n'
        f"Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n"
    )
    parts.append(f"--{boundary}--\r\n".encode())
    return b"".join(parts), "multipart/form-data; boundary=" + boundary


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def personal_space(server, user_id):
    with server.database() as conn:
        return conn.execute(
            "SELECT id FROM folders WHERE owner_id = ? AND space_type = 'personal'", (user_id,)
        ).fetchone()[0]


class SyncClient:
    """One user's sync requests; with a `device`, every request names it
    (X-Device-ID)."""

    def __init__(self, server, token, device=None):
        self.server = server
        self.headers = bearer(token)
        if device is not None:
            self.headers["X-Device-ID"] = device

    def post_json(self, path, obj):
        r = self.server.request("POST", path, body=json_body(obj), headers={**self.headers, "Content-Type": "application/json"})
        return r, (json.loads(r.body) if r.body[:1] in (b"{", b"[") else None)

    def init(self, folder_id, path, data, base_version=0, chunk_size=0):
        return self.post_json("/api/sync/upload/init", {
            "folder_id": folder_id, "path": path, "hash": sha256(data), "size": len(data),
            "base_version": base_version, "chunk_size": chunk_size,
        })

    def send(self, upload_id, data, chunk_index=None):
        fields = {"upload_id": upload_id}
        if chunk_index is not None:
            fields["chunk_index"] = str(chunk_index)
        body, ctype = multipart(fields, data)
        r = self.server.request("POST", "/api/sync/upload/chunk", body=body, headers={**self.headers, "Content-Type": ctype})
        return r, (json.loads(r.body) if r.status == 200 else None)

    def upload(self, folder_id, path, data, base_version=0):
        """Init and, when asked for, the content in one request; returns the init reply and the file."""
        r, reply = self.init(folder_id, path, data, base_version)
        assert r.status == 200, (r.status, r.body)
        if reply["status"] in ("upload", "conflict_upload") and "chunk_size" not in reply:
            r, sent = self.send(reply["upload_id"], data)
            assert r.status == 200, (r.status, r.body)
            return reply, sent["file"]
        return reply, reply.get("file")

    def download(self, hash_):
        return self.server.request("GET", "/api/sync/download/" + hash_, headers=self.headers)

    def events(self, folder_ids, since=None):
        q = "folder_ids=" + ",".join(folder_ids) + (f"&since={since}" if since is not None else "")
        r = self.server.request("GET", "/api/sync/events?" + q, headers=self.headers)
        return r, json.loads(r.body)


class TwoUserSyncTest(ServerTestCase):
    """One server with Alice (whose personal space is `folder`) and Bob
    signed in, each with a SyncClient (`a`, `b`)."""

    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        token, cls.alice = sign_in(cls.server, "alice@example.com")
        cls.a = SyncClient(cls.server, token)
        cls.folder = personal_space(cls.server, cls.alice["id"])
        token_b, cls.bob = sign_in(cls.server, "bob@example.com")
        cls.b = SyncClient(cls.server, token_b)
