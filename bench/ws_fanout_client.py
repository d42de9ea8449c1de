"""Client side of the WebSocket fan-out benchmark (load_ws_fanout.sh).

    ws_fanout_client.py PORT WORKDIR SERVER_PID READER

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

The connections are held by READER (ws_fanout_reader, in C++), which reads
them with epoll and reports when the last of them had its message, so
that reading a thousand messages costs the measurement little next to the
server's work."""

import hashlib
import http.client
import json
import os
import re
import resource
import sqlite3
import subprocess
import sys
import time
import uuid

USERS = int(os.environ.get("FANOUT_USERS", "100"))
DEVICES = int(os.environ.get("FANOUT_DEVICES", "10"))

port, workdir, server_pid, reader_bin = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]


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


def last_arrival(reader, count, action):
    """Seconds from the start of `action` until the first `count`
    connections of the reader each had a text frame."""
    reader.stdin.write(f"wait {count}\n")
    reader.stdin.flush()
    started = []
    action(started)
    return float(reader.stdout.readline()) - started[0]


def fan_out(reader, count, token, folder, path):
    """Seconds from the upload's start until every connection had a text frame."""
    return last_arrival(reader, count, lambda started: upload(token, folder, path, started))


def share_notice(reader, devices, token, email, name):
    """Seconds from the start of a share request until every connection of
    its target (the reader's first `devices`) had a text frame."""
    auth = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    status, body = request("POST", "/api/folders", json.dumps({"name": name}), auth)
    assert status == 201, (status, body)
    folder = json.loads(body)["id"]

    def share(started):
        started.append(time.monotonic())
        status, body = request("POST", "/api/shares", json.dumps({"folder_id": folder, "email": email,
                                                                   "role": "viewer"}), auth)
        assert status in (200, 201), (status, body)

    return last_arrival(reader, devices, share)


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
    tokens = os.path.join(workdir, "tokens.txt")
    with open(tokens, "w") as t, open(os.path.join(workdir, "users.txt"), "w") as u:
        for token, uid in users:
            for _ in range(DEVICES):
                t.write(token + "\n")
                u.write(uid + "\n")
    count = USERS * DEVICES
    reader = subprocess.Popen([reader_bin, str(port), tokens], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == "ready"
    time.sleep(1)
    after = rss_kib()

    fan_out(reader, count, owner_token, folder, "/warm-up.txt")
    runs = sorted(fan_out(reader, count, owner_token, folder, f"/change-{i}.txt") for i in range(5))
    seconds = runs[len(runs) // 2]
    share_notice(reader, DEVICES, owner_token, emails[0], "shared-warm-up")
    notices = sorted(share_notice(reader, DEVICES, owner_token, emails[0], f"shared-{i}") for i in range(5))
    reader.stdin.close()
    reader.wait()
    print(f"{seconds:.6f} {before} {after} {count} {folder} {notices[len(notices) // 2]:.6f}")


main()
