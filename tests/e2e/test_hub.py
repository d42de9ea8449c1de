"""Live notifications end to end: real WebSocket clients against the real
binary, file changes and streaming chunks from the real upload endpoints."""

import asyncio
import contextlib
import json
import os
import time
import unittest
import urllib.parse
import uuid

import websockets

from auth_client import bearer, sign_in
from harness import ServerTestCase
from sync_client import SyncClient, personal_space
from ws_client import PingCounting, RawClient, connect, handshake_headers, ping, recv

LIMITS = {"rate_limit": {"auth": {"rate": 100, "interval": "1s", "burst": 1000},
                         "api": {"rate": 1000, "interval": "1s", "burst": 10000}}}
PONG = '{"type":"pong"}'
APP_ORIGIN = "https://app.example"


def share(server, folder_id, user_id, role, created_by):
    with server.database() as conn:
        conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)",
                     (str(uuid.uuid4()), folder_id, user_id, role, created_by))


class Users:
    """Alice owns a folder shared with Bob as viewer; Carol has no access."""

    @classmethod
    def sign_in_users(cls):
        cls.tokens = {}
        cls.ids = {}
        for name in ("alice", "bob", "carol"):
            token, user = sign_in(cls.server, f"{name}@example.com")
            cls.tokens[name], cls.ids[name] = token, user["id"]
        cls.a = SyncClient(cls.server, cls.tokens["alice"])
        cls.folder = personal_space(cls.server, cls.ids["alice"])
        share(cls.server, cls.folder, cls.ids["bob"], "viewer", cls.ids["alice"])

    def ws(self, name, device=None, origin=None, protocol=None):
        return connect(self.server, self.tokens[name], device, origin, protocol)

    def get(self, name, path):
        return self.server.request("GET", path, headers=bearer(self.tokens[name]))


class HubTest(Users, ServerTestCase):
    settings = {**LIMITS, "server": {"allowed_origins": [APP_ORIGIN]}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in_users()

    def test_file_change_reaches_the_viewers_devices_only(self):
        async def case():
            async with self.ws("alice", "laptop") as a1, self.ws("alice", "phone") as a2, \
                    self.ws("bob", "laptop") as b1, self.ws("bob", "phone") as b2, self.ws("carol") as c1:
                _, file = self.a.upload(self.folder, "/fanout.txt", b"fan out")
                for b in (b1, b2):
                    message = json.loads(await recv(b))
                    self.assertEqual(list(message), ["type", "event"])
                    self.assertEqual(message["type"], "file_changed")
                    event = message["event"]
                    self.assertEqual(list(event), ["id", "file_id", "folder_id", "user_id", "action", "path",
                                                   "metadata", "timestamp"])
                    self.assertEqual((event["file_id"], event["folder_id"], event["user_id"], event["action"],
                                      event["path"]),
                                     (file["id"], self.folder, self.ids["alice"], "create", "/fanout.txt"))
                # Pongs queue behind anything sent before: none of the
                # others had a message.
                for ws in (a1, a2, b1, b2, c1):
                    self.assertEqual(await ping(ws), PONG)
        asyncio.run(case())

    def test_ping_gets_exactly_pong_and_other_messages_change_nothing(self):
        async def case():
            async with self.ws("alice") as ws:
                for text in ("not json", '{"type":"nope"}', "[1,2]", '{"type":"subscribe","event":{"space_ids":["s"]}}',
                             '{"type":"unsubscribe"}', '{"type":"ping"', '"ping"'):
                    await ws.send(text)
                self.assertEqual(await ping(ws), PONG)
                self.assertTrue(ws.open)
                await ws.send(b'{"type":"ping"}')  # a binary frame counts too
                self.assertEqual(await recv(ws), PONG)
        asyncio.run(case())

    def test_origin_check_and_token(self):
        token = self.tokens["alice"]
        cases = [
            ("no Origin", handshake_headers(token), 101, b""),
            ("allowed Origin", handshake_headers(token, APP_ORIGIN), 101, b""),
            ("foreign Origin", handshake_headers(token, "https://evil.example"), 403, b"Forbidden\n"),
            ("Origin in other case", handshake_headers(token, "https://APP.example"), 403, b"Forbidden\n"),
            ("no token", handshake_headers(), 401, b'{"error":"missing authorization header"}\n'),
            ("not a handshake", {"Authorization": "Bearer " + token}, 400, b"Bad Request\n"),
        ]
        for name, headers, status, body in cases:
            r = self.server.request("GET", "/api/sync/ws", headers=headers)
            self.assertEqual((r.status, r.body), (status, body), name)
            if status in (400, 403):
                self.assertEqual(r.header("Sec-Websocket-Version"), "13", name)
        # The token is read from the Authorization header only.
        r = self.server.request("GET", "/api/sync/ws?token=" + token, headers=handshake_headers())
        self.assertEqual(r.status, 401)

        async def case():
            async with self.ws("alice", origin=APP_ORIGIN) as ws:
                self.assertEqual(await ping(ws), PONG)
            with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                async with self.ws("alice", origin="https://evil.example"):
                    pass
            self.assertEqual(refused.exception.status_code, 403)
        asyncio.run(case())

    def test_a_message_above_64_kib_closes_the_connection_with_1009(self):
        def padded_ping(length):
            head, tail = '{"type":"ping","event":"', '"}'
            return head + "x" * (length - len(head) - len(tail)) + tail

        async def case():
            async with self.ws("alice") as ws:
                await ws.send(padded_ping(64 * 1024))
                self.assertEqual(await recv(ws), PONG)
                await ws.send(padded_ping(64 * 1024 + 1))
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await recv(ws)
                self.assertEqual(ws.close_code, 1009)
        asyncio.run(case())

    def test_a_users_connection_beyond_100_closes_the_oldest_with_1008(self):
        token, _ = sign_in(self.server, "dana@example.com")

        async def case():
            async with contextlib.AsyncExitStack() as stack:
                conns = [await stack.enter_async_context(connect(self.server, token, f"d{i}")) for i in range(100)]
                for ws in (conns[0], conns[-1]):
                    self.assertEqual(await ping(ws), PONG)
                newest = await stack.enter_async_context(connect(self.server, token, "new-device"))
                with self.assertRaises(websockets.exceptions.ConnectionClosed):
                    await recv(conns[0])
                self.assertEqual((conns[0].close_code, conns[0].close_reason), (1008, "too many connections"))
                for ws in (conns[1], conns[-1], newest):
                    self.assertEqual(await ping(ws), PONG)
        asyncio.run(case())

    def test_chunked_upload_is_streamed_to_other_viewers(self):
        size = 1 << 20  # the smallest chunk size
        data = os.urandom(2 * size + 2)
        piece = lambda i: data[i * size:(i + 1) * size]

        async def case():
            async with self.ws("alice") as a, self.ws("bob") as b, self.ws("carol") as c:
                r, reply = self.a.init(self.folder, "/stream.bin", data, chunk_size=size)
                self.assertEqual((r.status, reply["total_chunks"]), (200, 3))
                uid = reply["upload_id"]
                quoted = urllib.parse.quote(uid, safe="")
                active = "/api/sync/stream/active?folder_id=" + self.folder

                self.assertEqual(self.a.send(uid, piece(0), 0)[0].status, 200)
                r = self.get("bob", active)
                self.assertEqual(r.status, 200)
                self.assertEqual(json.loads(r.body), [{
                    "upload_id": uid, "path": "/stream.bin", "folder_id": self.folder, "user_id": self.ids["alice"],
                    "total_chunks": 3, "chunk_size": size, "total_size": len(data), "available_chunks": [0]}])
                r = self.get("bob", f"/api/sync/stream/{quoted}/chunk/0")
                self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "application/octet-stream", piece(0)))
                cases = [
                    ("bob", f"/api/sync/stream/{quoted}/chunk/1", 404, '{"error":"chunk not yet available"}'),
                    ("bob", f"/api/sync/stream/{quoted}/chunk/one", 400, '{"error":"invalid chunk index"}'),
                    ("bob", f"/api/sync/stream/{quoted}/chunk/+-0", 400, '{"error":"invalid chunk index"}'),
                    ("bob", f"/api/sync/stream/{quoted}/chunk/+1", 404, '{"error":"chunk not yet available"}'),
                    ("bob", "/api/sync/stream/upload%3Anone%3A%2Fx/chunk/0", 404, '{"error":"streaming upload not found"}'),
                    ("bob", "/api/sync/stream/active", 400, '{"error":"folder_id is required"}'),
                    ("carol", active, 403, '{"error":"forbidden"}'),
                    ("carol", f"/api/sync/stream/{quoted}/chunk/0", 403, '{"error":"forbidden"}'),
                ]
                for user, path, status, body in cases:
                    r = self.get(user, path)
                    self.assertEqual((r.status, r.text), (status, body + "\n"), path)

                self.assertEqual(self.a.send(uid, piece(2), 2)[0].status, 200)
                r, done = self.a.send(uid, piece(1), 1)
                self.assertTrue(done["complete"])
                self.assertEqual(self.get("bob", active).text, "[]\n")

                announced = [json.loads(await recv(b)) for _ in range(3)]
                self.assertEqual([m["type"] for m in announced], ["streaming_chunk"] * 3)
                self.assertEqual(announced[0]["event"], {
                    "upload_id": uid, "path": "/stream.bin", "folder_id": self.folder, "chunk_index": 0,
                    "total_chunks": 3, "chunk_size": size, "total_size": len(data)})
                self.assertEqual([m["event"]["chunk_index"] for m in announced], [0, 2, 1])
                self.assertEqual(json.loads(await recv(b))["type"], "file_changed")
                # Neither the uploader nor a user without access heard of it.
                self.assertEqual(await ping(a), PONG)
                self.assertEqual(await ping(c), PONG)
        asyncio.run(case())

    def test_a_client_that_never_reads_delays_nobody(self):
        # Carol's connection asks for thousands of pongs and reads none: its
        # queue fills and overflows while Bob is served at once.
        stalled = RawClient(self.server, self.tokens["carol"], rcvbuf=4096)
        pings = 20000
        stalled.sock.sendall(RawClient.frame('{"type":"ping"}') * pings)

        async def case():
            async with self.ws("bob") as b:
                for _ in range(50):
                    self.assertEqual(await ping(b), PONG)
                self.a.upload(self.folder, "/while-stalled.txt", b"still delivered")
                self.assertEqual(json.loads(await recv(b))["type"], "file_changed")
        asyncio.run(case())

        # What the stalled client gets is what fitted: an unbroken run of
        # pongs, far fewer than it asked for.
        stalled.sock.settimeout(2)
        pongs = 0
        try:
            while True:
                opcode, payload = stalled.read_frame()
                if opcode == 1:
                    self.assertEqual(payload, PONG.encode())
                    pongs += 1
        except (OSError, EOFError):
            pass
        stalled.close()
        self.assertGreaterEqual(pongs, 256)
        self.assertLess(pongs, pings)


class ReadDeadlineTest(Users, ServerTestCase):
    settings = {**LIMITS, "server": {"ws_read_deadline": "1s"}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in_users()

    def test_client_that_stops_answering_pings_is_dropped(self):
        async def case():
            async with self.ws("bob", protocol=PingCounting) as answering:
                silent = RawClient(self.server, self.tokens["alice"])
                started = time.monotonic()
                # It reads the pings but answers none.
                frames = await asyncio.get_running_loop().run_in_executor(None, silent.read_until_closed)
                elapsed = time.monotonic() - started
                silent.close()
                self.assertIn(0x9, [opcode for opcode, _ in frames])
                self.assertGreaterEqual(elapsed, 0.9)
                self.assertLess(elapsed, 10)
                # The client that answers outlives several deadlines: six
                # more pings, sent every half deadline, and it is still served.
                await answering.wait_for_pings(answering.pings_answered + 6)
                self.assertEqual(await ping(answering), PONG)
        asyncio.run(case())


if __name__ == "__main__":
    unittest.main()
