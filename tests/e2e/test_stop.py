"""The stop on SIGTERM end to end: what is in flight finishes with its
normal reply while nothing new begins, idle and WebSocket connections are
closed, the data survives; past the stop's deadline, or at a second signal,
what never finishes is cut and the process still ends."""

import asyncio
import json
import os
import signal
import socket
import time
import unittest

import websockets

from auth_client import sign_in
from harness import ServerProcess, merge
from sync_client import LIMITS, SyncClient, multipart, personal_space, sha256
from test_connection_limits import STUCK, closed_by_server, connect, read_reply
from ws_client import connect as ws_connect, recv as ws_recv


def upload_head(token, form, ctype):
    return (f"POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
            f"Authorization: Bearer {token}\r\nContent-Length: {len(form)}\r\n\r\n").encode()


def wait_until(condition, what):
    """Polls a condition within the liveness bound (not a measurement)."""
    deadline = time.time() + STUCK
    while time.time() < deadline:
        if condition():
            return
        time.sleep(0.05)
    raise AssertionError("never happened: " + what)


def refuses_connections(server):
    try:
        socket.create_connection(("127.0.0.1", server.port), timeout=STUCK).close()
        return False
    except ConnectionRefusedError:
        return True


class StopTest(unittest.TestCase):
    def start(self, settings):
        server = ServerProcess(merge(LIMITS, settings)).start()
        self.addCleanup(server.cleanup)
        token, user = sign_in(server, "stop@example.com")
        return server, token, personal_space(server, user["id"])

    def test_what_is_in_flight_finishes_and_the_data_survives(self):
        server, token, folder = self.start({"server": {"shutdown_timeout": "1m"}})
        data = os.urandom(4 << 20)  # large enough to stream to its handler
        form, ctype = multipart({"upload_id": f"upload:{folder}:/slow.bin"}, data)
        half = len(form) // 2

        async def case():
            async with ws_connect(server, token) as ws:
                with connect(server) as upload, connect(server) as idle:
                    upload.sendall(upload_head(token, form, ctype) + form[:half])
                    idle.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertEqual(read_reply(idle)[0], 200)

                    server.proc.send_signal(signal.SIGTERM)
                    wait_until(lambda: refuses_connections(server), "new connections refused")
                    self.assertTrue(closed_by_server(idle))
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        await ws_recv(ws, timeout=STUCK)
                    self.assertEqual(ws.close_code, 1001)

                    upload.sendall(form[half:])
                    status, headers, body = read_reply(upload)
                    self.assertEqual(status, 200, body)
                    self.assertEqual(json.loads(body)["file"]["hash"], sha256(data))
                    self.assertEqual(headers.get("connection"), "close")
        asyncio.run(case())

        self.assertEqual(server.proc.wait(STUCK), 0)
        log = server.stderr()
        self.assertIn("Shutting down server...\n", log)
        self.assertTrue(log.endswith("Server stopped\n"), log[-500:])
        self.assertNotIn("Shutdown timeout", log)
        with server.database() as conn:
            self.assertEqual(conn.execute("PRAGMA integrity_check").fetchone()[0], "ok")

        server.start()
        self.assertEqual(SyncClient(server, token).download(sha256(data)).body, data)

    def test_what_never_finishes_is_cut(self):
        cases = [
            # (name, settings, signals sent, exit status, log line)
            ("past the deadline", {"shutdown_timeout": "1s"}, 1, 0, "Shutdown timeout of 1s passed"),
            ("at a second signal", {"shutdown_timeout": "10m"}, 2, 1, "Second stop signal: exiting at once"),
        ]
        for name, settings, signals, status, line in cases:
            with self.subTest(name):
                server, token, folder = self.start({"server": settings})
                # A download whose reader never reads: far more than the
                # socket buffers hold.
                data = os.urandom(12 << 20)
                r, _ = SyncClient(server, token).send(f"upload:{folder}:/big.bin", data)
                self.assertEqual(r.status, 200, r.body)
                download = socket.socket()
                download.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32 << 10)
                download.settimeout(STUCK)
                download.connect(("127.0.0.1", server.port))
                download.sendall(f"GET /api/sync/download/{sha256(data)} HTTP/1.1\r\nHost: x\r\n"
                                 f"Authorization: Bearer {token}\r\n\r\n".encode())
                self.assertEqual(download.recv(12), b"HTTP/1.1 200")
                # An upload whose body stops after its first bytes.
                form, ctype = multipart({"upload_id": f"upload:{folder}:/never.bin"}, b"x" * (8 << 20))
                upload = connect(server)
                upload.sendall(upload_head(token, form, ctype) + form[:4096])
                with download, upload:
                    server.proc.send_signal(signal.SIGTERM)
                    if signals == 2:
                        wait_until(lambda: "Shutting down server..." in server.stderr(), "the stop to begin")
                        server.proc.send_signal(signal.SIGTERM)
                    self.assertEqual(server.proc.wait(STUCK), status)
                    for s in (download, upload):
                        self.assertTrue(closed_by_server(s))
                self.assertIn(line, server.stderr())


if __name__ == "__main__":
    unittest.main()
