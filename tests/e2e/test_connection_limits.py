"""What one client can take of the server: head sizes, stalled bodies,
deadlines, the connection bound and the framing rules, against the real
binary over raw sockets."""

import os
import socket
import time
import unittest

from auth_client import bearer, sign_in
from harness import ServerProcess, ServerTestCase, wait_for
from sync_client import SyncClient, multipart, personal_space, sha256

LIMITS = {"rate_limit": {"auth": {"rate": 100, "interval": "1s", "burst": 1000},
                         "api": {"rate": 1000, "interval": "1s", "burst": 10000}}}

# How long a test waits for an answer before calling the server stuck. A
# liveness bound, not a measurement: a healthy server answers in far less.
STUCK = 20


def connect(server, timeout=STUCK):
    s = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(sock):
    """(status, headers dict with lower-case names, body) of one reply; the
    body is read by Content-Length, chunked framing, or up to the close."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(65536)
        if not got:
            raise ConnectionError("closed before a reply: %r" % data)
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        k, v = line.split(":", 1)
        headers[k.strip().lower()] = v.strip()
    if status == 100:
        return status, headers, rest
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(rest) < n:
            rest += sock.recv(65536)
        return status, headers, rest[:n]
    if headers.get("transfer-encoding") == "chunked":
        body = b""
        while True:
            while b"\r\n" not in rest:
                rest += sock.recv(65536)
            size_line, rest = rest.split(b"\r\n", 1)
            size = int(size_line, 16)
            while len(rest) < size + 2:
                rest += sock.recv(65536)
            body, rest = body + rest[:size], rest[size + 2:]
            if size == 0:
                return status, headers, body
    while True:
        got = sock.recv(65536)
        if not got:
            return status, headers, rest
        rest += got


def closed_by_server(sock):
    """True once the server has closed the connection (EOF or reset)."""
    try:
        while True:
            if not sock.recv(65536):
                return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def served_connection(server):
    """A connection the server has counted and served once. Right after
    start-up the readiness probe's connection may still hold its slot (the
    server gives it back once it sees the close), so a refused connection is
    tried again."""

    def attempt():
        s = connect(server)
        try:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
            if read_reply(s)[0] == 200:
                return s
        except OSError:
            pass
        s.close()
        return None

    return wait_for(attempt, "a connection to be served", timeout=10, pause=0.1)


def healthy(server):
    """Whether a new connection is served; False when it is refused or closed."""
    try:
        return server.request("GET", "/health", timeout=2).status == 200
    except OSError:
        return False


def exchange(server, raw):
    with connect(server) as s:
        s.sendall(raw)
        return read_reply(s)


class HeadAndFramingTest(ServerTestCase):
    settings = LIMITS

    def test_oversized_heads_get_431_and_the_server_lives_on(self):
        cases = [
            ("one huge value", b"X-Big: " + b"a" * 70000 + b"\r\n"),
            ("value at the library's own bound", b"X-Big: " + b"a" * 65534 + b"\r\n"),
            ("one huge name", b"X-" + b"n" * 70000 + b": v\r\n"),
            ("many small fields", b"".join(b"X-F%d: %s\r\n" % (i, b"v" * 100) for i in range(1000))),
        ]
        for name, fields in cases:
            with self.subTest(name):
                status, _, body = exchange(self.server, b"GET /health HTTP/1.1\r\nHost: x\r\n" + fields + b"\r\n")
                self.assertEqual((status, body), (431, b"431 Request Header Fields Too Large"))
                self.assertEqual(self.server.request("GET", "/health").status, 200)
        self.assertIsNone(self.server.proc.poll())

    def test_a_head_just_under_the_bound_is_served(self):
        status, _, _ = exchange(self.server, b"GET /health HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 60000 + b"\r\n\r\n")
        self.assertEqual(status, 200)

    def test_transfer_codings_other_than_chunked_are_refused(self):
        json_body = b'{"email":"a@example.com"}'
        cases = [
            ("gzip", b"Transfer-Encoding: gzip\r\n", 501),
            ("a list", b"Transfer-Encoding: gzip, chunked\r\n", 501),
            ("two fields", b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 501),
            ("with a length", b"Transfer-Encoding: chunked\r\nContent-Length: 30\r\n", 400),
        ]
        for name, fields, want in cases:
            with self.subTest(name):
                raw = (b"POST /api/auth/send-code HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + fields +
                       b"\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(json_body), json_body))
                with connect(self.server) as s:
                    s.sendall(raw)
                    status, _, _ = read_reply(s)
                    self.assertEqual(status, want)
                    self.assertTrue(closed_by_server(s))

    def test_endless_chunk_lines_are_cut_off(self):
        # A chunk extension or trailer field that never ends must neither
        # grow the server's buffer without bound nor throw out of the HTTP
        # library: the connection is dropped well before 16 MiB, alone.
        cases = [
            ("chunk extension, read whole", "application/json", b"5;ext="),
            ("chunk extension, streamed", "multipart/form-data; boundary=x", b"5;ext="),
            ("trailer field", "application/json", b"2\r\n{}\r\n0\r\nX-Trailer: "),
        ]
        token, _ = sign_in(self.server, "chunks@example.com")
        for name, content_type, start in cases:
            with self.subTest(name), connect(self.server) as s:
                s.sendall((f"POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nContent-Type: {content_type}\r\n"
                           f"Authorization: Bearer {token}\r\nTransfer-Encoding: chunked\r\n\r\n").encode() + start)
                sent, cut = 0, False
                while sent < (16 << 20):
                    try:
                        s.sendall(b"a" * 65536)
                    except (BrokenPipeError, ConnectionResetError):
                        cut = True
                        break
                    sent += 65536
                self.assertTrue(cut, f"{sent} bytes of one line taken in")
        self.assertEqual(self.server.request("GET", "/health").status, 200)
        self.assertNotIn("connection dropped", self.server.stderr())

    def test_chunked_json_body_is_read(self):
        body = b'{"email":"not an address"}'
        raw = (b"POST /api/auth/send-code HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
               b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body))
        status, _, reply = exchange(self.server, raw)
        self.assertEqual((status, reply), (400, b'{"error":"invalid email format"}\n'))

    def test_expect_continue_is_answered_before_the_body(self):
        token, user = sign_in(self.server, "continue@example.com")
        folder = personal_space(self.server, user["id"])
        small = b'{"email":"not an address"}'
        form, ctype = multipart({"upload_id": f"upload:{folder}:/c.bin"}, os.urandom(3 << 20))
        cases = [
            ("json read by the connection", "/api/auth/send-code", "application/json", small, {}, 400),
            ("upload streamed to its handler", "/api/sync/upload/chunk", ctype, form, bearer(token), 200),
        ]
        for name, path, content_type, body, headers, want in cases:
            with self.subTest(name), connect(self.server) as s:
                extra = "".join(f"{k}: {v}\r\n" for k, v in headers.items())
                s.sendall((f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {content_type}\r\n"
                           f"Content-Length: {len(body)}\r\nExpect: 100-continue\r\n{extra}\r\n").encode())
                status, _, early = read_reply(s)
                self.assertEqual((status, early), (100, b""))
                s.sendall(body)
                status, _, reply = read_reply(s)
                self.assertEqual(status, want, reply)

    def test_http10_gets_an_unchunked_download_up_to_the_close(self):
        token, user = sign_in(self.server, "old@example.com")
        client = SyncClient(self.server, token)
        data = os.urandom(300000)
        client.upload(personal_space(self.server, user["id"]), "/old.bin", data)
        with connect(self.server) as s:
            s.sendall(f"GET /api/sync/download/{sha256(data)} HTTP/1.0\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
            status, headers, body = read_reply(s)
        self.assertEqual(status, 200)
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(body, data)


class StalledClientsTest(ServerTestCase):
    settings = LIMITS

    def test_hundred_stalled_bodies_hold_up_nobody(self):
        token, user = sign_in(self.server, "stall@example.com")
        folder = personal_space(self.server, user["id"])
        client = SyncClient(self.server, token)
        stalled = []
        try:
            for i in range(100):
                s = connect(self.server)
                if i % 2 == 0:
                    # A login body that never arrives in full.
                    s.sendall(b"POST /api/auth/verify HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              b"Content-Length: 100\r\n\r\n{\"email\":")
                else:
                    # An upload that stops after its first bytes.
                    form, ctype = multipart({"upload_id": f"upload:{folder}:/stall{i}.bin"}, b"x" * (8 << 20))
                    s.sendall((f"POST /api/sync/upload/chunk HTTP/1.1\r\nHost: x\r\nContent-Type: {ctype}\r\n"
                               f"Authorization: Bearer {token}\r\nContent-Length: {len(form)}\r\n\r\n").encode() +
                              form[:4096])
                stalled.append(s)
            me = self.server.request("GET", "/api/auth/me", headers=bearer(token), timeout=STUCK)
            self.assertEqual(me.status, 200)
            data = os.urandom(2 << 20)
            reply, file = client.upload(folder, "/through.bin", data)
            self.assertEqual(file["hash"], sha256(data))
        finally:
            for s in stalled:
                s.close()


class DeadlinesTest(unittest.TestCase):
    """Short deadlines so that each shows within a test's patience."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess({**LIMITS, "server": {
            "read_header_timeout": "1s", "idle_timeout": "1s", "body_timeout": "1s", "max_connections": 20}}).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()

    def test_silent_clients_are_dropped(self):
        cases = [
            ("no request at all", b""),
            ("half a head", b"GET /health HTTP/1.1\r\nHost: x\r\n"),
            ("half a body", b"POST /api/auth/verify HTTP/1.1\r\nHost: x\r\nContent-Length: 50\r\n\r\n{\"em"),
            ("idle after a request", b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
        ]
        for name, sent in cases:
            with self.subTest(name), connect(self.server) as s:
                s.sendall(sent)
                if sent.endswith(b"\r\n\r\n"):
                    self.assertEqual(read_reply(s)[0], 200)
                self.assertTrue(closed_by_server(s))

    def test_a_slow_but_steady_head_still_has_a_whole_deadline(self):
        with connect(self.server) as s:
            s.sendall(b"GET /health HTTP/1.1\r\n")
            closed = False
            for _ in range(40):
                try:
                    s.sendall(b"X-Drip: 1\r\n")
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                    break
                time.sleep(0.1)
            self.assertTrue(closed or closed_by_server(s))


class ConnectionBoundTest(unittest.TestCase):
    def test_connections_past_the_bound_are_closed_and_the_rest_go_on(self):
        with ServerProcess({"server": {"max_connections": 5}}) as server:
            held = []
            try:
                # Each held connection is served, so each is counted.
                for _ in range(5):
                    held.append(served_connection(server))
                with connect(server) as extra:
                    extra.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                    self.assertTrue(closed_by_server(extra))
                held[0].sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n")
                self.assertEqual(read_reply(held[0])[0], 200)
                held.pop().close()
                # The slot is given back once the server sees the close.
                wait_for(lambda: healthy(server), "a freed slot to be reused", timeout=10, pause=0.1)
            finally:
                for s in held:
                    s.close()
            self.assertIn("Open file limit: ", server.stderr())


if __name__ == "__main__":
    unittest.main()
