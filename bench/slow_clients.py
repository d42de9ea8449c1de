"""Holds idle keep-alive connections and slow-header clients open against a
server until killed: IDLE connections that each made one request and then
wait, and SLOW clients that send a request head one byte a second (and come
back when the server drops them at its head deadline). Writes "ready" to
the given file once all are open; with --idle-only it opens only the idle
ones, so that their memory can be read on its own."""

import argparse
import resource
import socket
import time

parser = argparse.ArgumentParser()
parser.add_argument("port", type=int)
parser.add_argument("ready_file")
parser.add_argument("--idle", type=int, default=2000)
parser.add_argument("--slow", type=int, default=200)
args = parser.parse_args()

soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, args.idle + args.slow + 1024), hard))


def open_idle():
    s = socket.create_connection(("127.0.0.1", args.port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: bench\r\n\r\n")
    got = b""
    while b"\r\n\r\n" not in got:
        got += s.recv(4096)
    return s


HEAD = b"GET /health HTTP/1.1\r\nHost: bench\r\nX-Slow: " + b"s" * 4096


def open_slow():
    s = socket.create_connection(("127.0.0.1", args.port))
    s.setblocking(False)
    return [s, 0]


idle = [open_idle() for _ in range(args.idle)]
slow = [open_slow() for _ in range(args.slow)]
with open(args.ready_file, "w") as f:
    f.write("ready\n")

while True:
    for entry in slow:
        sock, sent = entry
        try:
            sock.send(HEAD[sent:sent + 1])
            entry[1] = (sent + 1) % len(HEAD)
        except BlockingIOError:
            pass
        except OSError:
            sock.close()
            entry[:] = open_slow()
    time.sleep(1)
