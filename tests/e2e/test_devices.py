"""A user's devices end to end: a change made by a request that names its
device (X-Device-ID) reaches the user's other devices and every other user
who may see the folder, never the naming device itself; a change by a
request that names none reaches none of the user's connections. File
changes and the chunks of a streaming upload alike, through the real
endpoints and real WebSocket clients."""

import asyncio
import base64
import contextlib
import json
import os
import unittest

from auth_client import bearer, json_body
from harness import ServerTestCase
from sync_client import SyncClient
from test_hub import LIMITS, PONG, Users
from ws_client import connect, handshake_headers, ping, recv

INVALID = '{"error":"invalid device id"}\n'
# Who hears of a change made by Alice from her laptop, and from no named device.
FROM_LAPTOP = {"alice/phone", "alice/unnamed", "bob"}
FROM_NOWHERE = {"bob"}


class DeviceTest(Users, ServerTestCase):
    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in_users()

    def client(self, device):
        return SyncClient(self.server, self.tokens["alice"], device)

    @contextlib.asynccontextmanager
    async def sockets(self):
        """Alice's laptop (named in the query), phone (named in the header,
        as a native client may) and a connection that names no device; Bob
        on a device that happens to share the laptop's name; Carol, who may
        not see the folder."""
        async with self.ws("alice", "laptop") as laptop, \
                connect(self.server, self.tokens["alice"], headers={"X-Device-ID": "phone"}) as phone, \
                self.ws("alice") as unnamed, self.ws("bob", "laptop") as bob, self.ws("carol") as carol:
            yield {"alice/laptop": laptop, "alice/phone": phone, "alice/unnamed": unnamed, "bob": bob,
                   "carol": carol}

    async def assert_heard(self, sockets, reached, types, case):
        """The sockets in `reached` get messages of `types` in order, the
        others nothing: a pong queues behind anything sent before it."""
        heard = {}
        for name in sorted(reached):
            heard[name] = [json.loads(await recv(sockets[name])) for _ in types]
            self.assertEqual([m["type"] for m in heard[name]], types, (case, name))
        for name, ws in sockets.items():
            self.assertEqual(await ping(ws), PONG, (case, name))
        return heard

    def test_file_changes_reach_the_users_other_devices(self):
        def upload(client, n):
            client.upload(self.folder, f"/devices/upload-{n}.txt", b"uploaded %d" % n)
            return "create", f"/devices/upload-{n}.txt"

        def delete(client, n):
            r, _ = client.post_json("/api/sync/delete", {"path": f"/devices/gone-{n}.txt", "folder_id": self.folder})
            self.assertEqual(r.status, 200, r.body)
            return "delete", f"/devices/gone-{n}.txt"

        def inline(client, n):
            item = {"path": f"/devices/inline-{n}.txt", "folder_id": self.folder,
                    "content": base64.b64encode(b"inline").decode()}
            r, reply = client.post_json("/api/sync/batch/inline-upload", {"items": [item]})
            self.assertEqual((r.status, list(reply["results"][0])), (200, ["path", "file"]), r.body)
            return "create", f"/devices/inline-{n}.txt"

        made = {}

        def rename(client, n):
            r = self.server.request("PUT", "/api/files/" + made[n], body=json.dumps({"name": f"renamed-{n}.txt"}),
                                    headers={**client.headers, "Content-Type": "application/json"})
            self.assertEqual(r.status, 200, r.body)
            return "rename", f"/devices/renamed-{n}.txt"

        def restore(client, n):
            r = self.server.request("POST", f"/api/trash/{made[n]}/restore", headers=client.headers)
            self.assertEqual(r.status, 200, r.body)
            return "create", f"/devices/restored-{n}.txt"

        cases = [
            ("upload from the laptop", upload, "laptop", FROM_LAPTOP),
            ("upload naming no device", upload, None, FROM_NOWHERE),
            ("deletion from the laptop", delete, "laptop", FROM_LAPTOP),
            ("deletion naming no device", delete, None, FROM_NOWHERE),
            ("inline batch from the laptop", inline, "laptop", FROM_LAPTOP),
            ("rename from the laptop", rename, "laptop", FROM_LAPTOP),
            ("restore from the laptop", restore, "laptop", FROM_LAPTOP),
            ("restore naming no device", restore, None, FROM_NOWHERE),
        ]
        # What the changes act on exists before anyone listens.
        for n, (_, change, _, _) in enumerate(cases):
            if change is delete:
                self.a.upload(self.folder, f"/devices/gone-{n}.txt", b"to delete %d" % n)
            elif change is rename:
                made[n] = self.a.upload(self.folder, f"/devices/to-rename-{n}.txt", b"to rename %d" % n)[1]["id"]
            elif change is restore:
                self.a.upload(self.folder, f"/devices/restored-{n}.txt", b"to restore %d" % n)
                r, _ = self.a.post_json("/api/sync/delete", {"path": f"/devices/restored-{n}.txt",
                                                             "folder_id": self.folder})
                self.assertEqual(r.status, 200, r.body)
                trash = json.loads(self.server.request("GET", "/api/trash", headers=self.a.headers).body)
                made[n] = next(e["id"] for e in trash if e["path"] == f"/devices/restored-{n}.txt")

        async def case():
            async with self.sockets() as sockets:
                for n, (name, change, device, reached) in enumerate(cases):
                    action, path = change(self.client(device), n)
                    heard = await self.assert_heard(sockets, reached, ["file_changed"], name)
                    for who, (message,) in heard.items():
                        event = message["event"]
                        self.assertEqual((event["action"], event["path"], event["user_id"]),
                                         (action, path, self.ids["alice"]), (name, who))
        asyncio.run(case())

    def test_streaming_chunks_reach_the_users_other_devices(self):
        size = 1 << 20  # the smallest chunk size
        cases = [
            ("chunked upload from the laptop", "laptop", FROM_LAPTOP),
            ("chunked upload naming no device", None, FROM_NOWHERE),
        ]

        async def case():
            async with self.sockets() as sockets:
                for n, (name, device, reached) in enumerate(cases):
                    client = self.client(device)
                    path, data = f"/devices/stream-{n}.bin", os.urandom(size + 1)
                    r, reply = client.init(self.folder, path, data, chunk_size=size)
                    self.assertEqual((r.status, reply["total_chunks"]), (200, 2), r.body)
                    self.assertEqual(client.send(reply["upload_id"], data[:size], 0)[0].status, 200)
                    r, done = client.send(reply["upload_id"], data[size:], 1)
                    self.assertTrue(done["complete"], r.body)
                    heard = await self.assert_heard(sockets, reached,
                                                    ["streaming_chunk", "streaming_chunk", "file_changed"], name)
                    for who, messages in heard.items():
                        self.assertEqual([m["event"].get("chunk_index") for m in messages], [0, 1, None], who)
                        self.assertEqual({m["event"]["path"] for m in messages}, {path}, who)
        asyncio.run(case())

    def test_invalid_device_ids_are_refused(self):
        token = self.tokens["alice"]
        item = {"path": "/devices/refused.txt", "folder_id": self.folder, "content": base64.b64encode(b"x").decode()}
        requests = [
            ("GET", "/api/folders", None, {}),
            ("POST", "/api/sync/batch/inline-upload", json_body({"items": [item]}),
             {"Content-Type": "application/json"}),
            ("GET", "/api/sync/ws", None, handshake_headers()),
        ]
        for value in ("", "two words", "x" * 65, "a/b", "a:b", "laptop,phone"):
            for method, path, body, headers in requests:
                r = self.server.request(method, path, body=body,
                                        headers={**bearer(token), **headers, "X-Device-ID": value})
                self.assertEqual((r.status, r.text), (400, INVALID), (value, path))
        with self.server.database() as conn:
            self.assertIsNone(conn.execute("SELECT id FROM files WHERE path = '/devices/refused.txt'").fetchone())

        # In the handshake's query; an empty device_id names none, as before.
        for query, status in [("two%20words", 400), ("a+b", 400), ("x" * 65, 400), ("a%2Fb", 400),
                              ("%C3%A9", 400), ("ok%00", 400), ("", 101), ("x" * 64, 101), ("A.b_c-1", 101)]:
            r = self.server.request("GET", "/api/sync/ws?device_id=" + query, headers=handshake_headers(token))
            self.assertEqual(r.status, status, query)
            if status == 400:
                self.assertEqual(r.text, INVALID, query)
        # The caller is checked first.
        r = self.server.request("GET", "/api/folders", headers={"X-Device-ID": "a b"})
        self.assertEqual(r.status, 401)


if __name__ == "__main__":
    unittest.main()
