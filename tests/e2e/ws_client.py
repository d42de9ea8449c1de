"""WebSocket clients for the end-to-end tests: the `websockets` package's
asyncio client for well-behaved connections, and a bare socket client that
speaks just enough of the protocol to misbehave (never read, never answer a
ping)."""

import asyncio
import base64
import os
import socket
import struct

import websockets
import websockets.legacy.client

WS_PATH = "/api/sync/ws"


class PingCounting(websockets.legacy.client.WebSocketClientProtocol):
    """A client connection that counts the server's pings it has answered
    (the library answers each as it reads it), so that a test can wait for
    the server's own pace instead of the clock."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.pings_answered = 0
        self._answered = asyncio.Condition()

    async def pong(self, data=b""):
        await super().pong(data)
        async with self._answered:
            self.pings_answered += 1
            self._answered.notify_all()

    async def wait_for_pings(self, count, timeout=30):
        """Returns once `count` pings in all have been answered."""
        async with self._answered:
            await asyncio.wait_for(self._answered.wait_for(lambda: self.pings_answered >= count), timeout)


def ws_url(server, query=""):
    return f"ws://127.0.0.1:{server.port}{WS_PATH}" + (f"?{query}" if query else "")


def connect(server, token, device=None, origin=None, protocol=None, ticket=None, headers=None):
    """An awaitable connection (use with `async with` or `await`); `protocol`
    is the connection's class, such as PingCounting. `device` goes into the
    query as device_id, a `ticket` too; `headers` are added to the
    handshake's."""
    query = [f"device_id={device}"] if device else []
    if ticket is not None:
        query.append(f"ticket={ticket}")
    extra = {"Authorization": "Bearer " + token} if token else {}
    extra.update(headers or {})
    return websockets.connect(
        ws_url(server, "&".join(query)),
        extra_headers=extra,
        origin=origin,
        compression=None,
        ping_interval=None,
        open_timeout=10,
        create_protocol=protocol,
    )


async def recv(ws, timeout=10):
    return await asyncio.wait_for(ws.recv(), timeout)


async def ping(ws):
    """Sends the text "ping" message and returns the next message received."""
    await ws.send('{"type":"ping"}')
    return await recv(ws)


def handshake_headers(token=None, origin=None, key=None):
    headers = {
        "Connection": "Upgrade",
        "Upgrade": "websocket",
        "Sec-WebSocket-Version": "13",
        "Sec-WebSocket-Key": key or base64.b64encode(os.urandom(16)).decode(),
    }
    if token:
        headers["Authorization"] = "Bearer " + token
    if origin is not None:
        headers["Origin"] = origin
    return headers


class RawClient:
    """A WebSocket connection on a plain blocking socket."""

    def __init__(self, server, token, rcvbuf=None, timeout=20):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        self.sock.settimeout(timeout)
        self.sock.connect(("127.0.0.1", server.port))
        lines = [f"GET {WS_PATH} HTTP/1.1", "Host: 127.0.0.1"]
        lines += [f"{k}: {v}" for k, v in handshake_headers(token).items()]
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during handshake")
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise ConnectionError(status.decode())

    @staticmethod
    def frame(text):
        """A masked text frame, as a client must send."""
        payload = text.encode()
        mask = os.urandom(4)
        n = len(payload)
        if n < 126:
            header = struct.pack("!BB", 0x81, 0x80 | n)
        elif n < 65536:
            header = struct.pack("!BBH", 0x81, 0x80 | 126, n)
        else:
            header = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
        return header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))

    def send_text(self, text):
        self.sock.sendall(self.frame(text))

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk

    def read_frame(self):
        """(opcode, payload) of the next frame; EOFError when the server closed."""
        self._fill(2)
        b0, b1 = self.buf[0], self.buf[1]
        n, at = b1 & 0x7F, 2
        if n == 126:
            self._fill(4)
            n, at = struct.unpack("!H", self.buf[2:4])[0], 4
        elif n == 127:
            self._fill(10)
            n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
        self._fill(at + n)
        payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
        return b0 & 0x0F, payload

    def read_until_closed(self):
        """Every frame until the server ends the connection."""
        frames = []
        try:
            while True:
                frames.append(self.read_frame())
        except (EOFError, ConnectionResetError):
            return frames

    def close(self):
        self.sock.close()
