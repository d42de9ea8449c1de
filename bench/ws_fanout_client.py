"""Client side of the WebSocket fan-out benchmark (load_ws_fanout.sh).

    ws_fanout_client.py PORT WORKDIR SERVER_PID

Signs in an owner and USERS users, shares the owner's folder with each of
them (viewer), opens DEVICES connections per user, measures the server's
resident memory before and after, and times a file change by the owner
from the start of its upload request until the last connection holds the
message: the median of five changes, after an unmeasured one that warms
every cache. Then times a share notice: the owner shares a fresh folder
with the first user, from the start of that request until every connection
of that user holds the notice (median of five, after a warm-up). Writes the
user of every connection to WORKDIR/users.txt and prints one line:
"<seconds> <rss before KiB> <rss after KiB> <connections> <folder id> <share notice seconds>".

The connections are bare sockets watched with epoll, so that reading a
thousand messages costs the client little next to the server's work."""

import base64
import hashlib
import http.client
import json
import os
import re
import resource
import selectors
import socket
import sqlite3
import sys
import threading
import time
import uuid

USERS = int(os.environ.get("FANOUT_USERS", "100"))
DEVICES = int(os.environ.get("FANOUT_DEVICES", "10"))

port, workdir, server_pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])


def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def sign_in(email):
    status, _ = request("POST", "/api/auth/send-code", json.dumps({"email": email}), {"Content-Type": "application/json"})
    assert status == 200, status
    with open(os.path.join(workdir, "stderr.log")) as f:
        code = re.findall(r"verification code for " + re.escape(email) + r": (\d{6})", f.read())[-1]
    status, body = request("POST", "/api/auth/verify", json.dumps({"email": email, "code": code}),
                           {"Content-Type": "application/json"})
    assert status == 200, (status, body)
    reply = json.loads(body)
    return reply["token"], reply["user"]["id"]


def rss_kib():
    with open(f"/proc/{server_pid}/status") as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


def ws_connect(token):
    s = socket.create_connection(("127.0.0.1", port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/sync/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
               f"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\nAuthorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        assert chunk, "closed during handshake"
        head += chunk
    assert b" 101 " in head.split(b"\r\n", 1)[0], head
    s.setblocking(False)
    return s


def upload(token, folder, path, started):
    """Init, then the content in one request; `started` gets the time that request begins."""
    data = os.urandom(64)
    auth = {"Authorization": "Bearer " + token}
    status, body = request("POST", "/api/sync/upload/init", json.dumps({
        "folder_id": folder, "path": path, "hash": hashlib.sha256(data).hexdigest(), "size": len(data)}),
        {**auth, "Content-Type": "application/json"})
    assert status == 200, (status, body)
    upload_id = json.loads(body)["upload_id"]
    boundary = "b" + uuid.uuid4().hex
    form = (f'--{boundary}\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n{upload_id}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="data"; filename="x"\r\n\r\n').encode() + data + \
        f"\r\n--{boundary}--\r\n".encode()
    started.append(time.monotonic())
    status, body = request("POST", "/api/sync/upload/chunk", form,
                           {**auth, "Content-Type": "multipart/form-data; boundary=" + boundary})
    assert status == 200, (status, body)


def fan_out(sel, socks, token, folder, path):
    """Seconds from the upload's start until every connection had a text frame."""
    started, arrived = [], {}
    t = threading.Thread(target=upload, args=(token, folder, path, started))
    t.start()
    deadline = time.monotonic() + 60
    while len(arrived) < len(socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            now = time.monotonic()
            # A text frame (0x81); pings and other control frames do not count.
            if data and data[0] == 0x81 and s not in arrived:
                arrived[s] = now
    t.join()
    assert len(arrived) == len(socks), f"{len(arrived)} of {len(socks)} connections had the message"
    return max(arrived.values()) - started[0]


def share_notice(sel, target_socks, token, email, name):
    """Seconds from the start of a share request until every connection of
    its target had a text frame."""
    auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    status, body = request("POST", "/api/folders", json.dumps({"name": name}), auth)
    assert status == 201, (status, body)
    folder = json.loads(body)["id"]
    started, arrived = [], {}

    def share():
        started.append(time.monotonic())
        status, body = request("POST", "/api/shares", json.dumps({"folder_id": folder, "email": email,
                                                                   "role": "viewer"}), auth)
        assert status in (200, 201), (status, body)

    t = threading.Thread(target=share)
    t.start()
    deadline = time.monotonic() + 60
    while len(arrived) < len(target_socks) and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(65536)
            if data and data[0] == 0x81 and s in target_socks and s not in arrived:
                arrived[s] = time.monotonic()
    t.join()
    assert len(arrived) == len(target_socks), f"{len(arrived)} of {len(target_socks)} target connections"
    return max(arrived.values()) - started[0]


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    owner_token, owner_id = sign_in("owner@bench.example")
    with sqlite3.connect(os.path.join(workdir, "fernlow.db")) as conn:
        folder = conn.execute("SELECT id FROM folders WHERE owner_id = ? AND space_type = 'personal'",
                              (owner_id,)).fetchone()[0]
    emails = [f"user{i}@bench.example" for i in range(USERS)]
    users = [sign_in(email) for email in emails]
    with sqlite3.connect(os.path.join(workdir, "fernlow.db")) as conn:
        conn.executemany("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'viewer', ?)",
                         [(str(uuid.uuid4()), folder, uid, owner_id) for _, uid in users])

    time.sleep(0.5)
    before = rss_kib()
    sel = selectors.DefaultSelector()
    socks = []
    with open(os.path.join(workdir, "users.txt"), "w") as f:
        for token, uid in users:
            for _ in range(DEVICES):
                s = ws_connect(token)
                sel.register(s, selectors.EVENT_READ)
                socks.append(s)
                f.write(uid + "\n")
    time.sleep(1)
    after = rss_kib()

    fan_out(sel, socks, owner_token, folder, "/warm-up.txt")
    runs = sorted(fan_out(sel, socks, owner_token, folder, f"/change-{i}.txt") for i in range(5))
    seconds = runs[len(runs) // 2]
    target = set(socks[:DEVICES])  # the first user's connections
    share_notice(sel, target, owner_token, emails[0], "shared-warm-up")
    notices = sorted(share_notice(sel, target, owner_token, emails[0], f"shared-{i}") for i in range(5))
    print(f"{seconds:.6f} {before} {after} {len(socks)} {folder} {notices[len(notices) // 2]:.6f}")


main()
