"""Clients that drop their connection mid-body: a request whose body is cut
off after part of it was sent, and a reply read only in part. Both close the
socket with a reset (SO_LINGER 0), as a client that crashes or loses its
network would. Neither waits for an answer: the server must just cope."""

import socket
import struct


def _connect(port, timeout):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    return sock


def _head(method, path, headers, length=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += [f"{k}: {v}" for k, v in headers.items()]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def send_cut_short(port, method, path, headers, body, fraction, timeout=10):
    """Announces the whole body, sends `fraction` of it and resets the
    connection. Returns the bytes of the body sent."""
    sent = max(0, min(len(body) - 1, int(len(body) * fraction)))
    try:
        with _connect(port, timeout) as sock:
            sock.sendall(_head(method, path, headers, len(body)) + body[:sent])
    except OSError:
        pass  # the server may already be gone: a fault of its own
    return sent


def read_cut_short(port, path, headers, limit, timeout=10):
    """Sends a GET and resets the connection after at most `limit` bytes
    of the reply. Returns the bytes read."""
    got = 0
    try:
        with _connect(port, timeout) as sock:
            sock.sendall(_head("GET", path, headers))
            while got < limit:
                piece = sock.recv(min(65536, limit - got))
                if not piece:
                    break
                got += len(piece)
    except OSError:
        pass
    return got
