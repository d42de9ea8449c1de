"""Load client of the folder deletion benchmark. Signs two users in; each
run builds folders of 20,000 files (each with the create event its upload
would have logged) straight in the database and deletes them through the
API: one alone, timed against one DELETE of the same rows in the sqlite3
shell on a copy of the database taken just before; one while the other user
keeps uploading into his own space, whose slowest upload meanwhile is set
against his median upload on the idle server."""

import hashlib
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time
import uuid

import bench_client
from bench_client import median, seconds

port, workdir = int(sys.argv[1]), sys.argv[2]
db_path = os.path.join(workdir, "fernlow.db")
RUNS = 3
FILES = 20000
IDLE_UPLOADS = 50


def request(method, url, body=None, headers=None):
    return bench_client.request(port, method, url, body, headers)


def sign_in(email):
    reply = bench_client.sign_in_as(port, workdir, email)
    return reply["user"]["id"], {"Authorization": "Bearer " + reply["token"]}


def personal_space(user_id):
    with sqlite3.connect(db_path) as conn:
        return conn.execute("SELECT id FROM folders WHERE owner_id = ? AND space_type = 'personal'",
                            (user_id,)).fetchone()[0]


def multipart(upload_id, data):
    boundary = "bench" + uuid.uuid4().hex
    body = (f'--{boundary}\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n{upload_id}\r\n'
            f'--{boundary}\r\nContent-Disposition: form-data; name="data"; filename="b"\r\n'
            f"Content-Type: application/octet-stream\r\n\r\n").encode() + data + f"\r\n--{boundary}--\r\n".encode()
    return body, "multipart/form-data; boundary=" + boundary


class Writer:
    """Uploads of new small files into one folder, one after the other."""

    def __init__(self, auth, folder):
        self.auth, self.folder, self.n, self.failures = auth, folder, 0, []

    def upload(self):
        """Seconds one upload took, from init to the stored file."""
        self.n += 1
        data = f"write {self.n} {uuid.uuid4()}".encode()
        start = time.monotonic()
        init = {"folder_id": self.folder, "path": f"/w{self.n}.txt", "hash": hashlib.sha256(data).hexdigest(),
                "size": len(data), "base_version": 0, "chunk_size": 0}
        status, reply = request("POST", "/api/sync/upload/init", json.dumps(init),
                                {**self.auth, "Content-Type": "application/json"})
        if status == 200:
            body, ctype = multipart(json.loads(reply)["upload_id"], data)
            status, reply = request("POST", "/api/sync/upload/chunk", body, {**self.auth, "Content-Type": ctype})
        if status != 200:
            self.failures.append((status, reply[:200]))
        return time.monotonic() - start


def big_folder(owner, auth, parent):
    status, reply = request("POST", "/api/folders", json.dumps({"name": "Big-" + uuid.uuid4().hex[:8],
                                                                "parent_id": parent}),
                            {**auth, "Content-Type": "application/json"})
    assert status == 201, (status, reply)
    folder = json.loads(reply)["id"]
    files, events = [], []
    for i in range(FILES):
        file_id = str(uuid.uuid4())
        files.append((file_id, f"f{i}.txt", f"/f{i}.txt", "0" * 64, 1, owner, folder))
        events.append((str(uuid.uuid4()), file_id, folder, owner, f"/f{i}.txt"))
    with sqlite3.connect(db_path) as conn:
        conn.executemany("INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) "
                         "VALUES (?, ?, ?, ?, ?, 1, ?, ?)", files)
        conn.executemany("INSERT INTO sync_events (id, file_id, folder_id, user_id, action, path, metadata) "
                         "VALUES (?, ?, ?, ?, 'create', ?, '')", events)
    return folder


alice, alice_auth = sign_in("alice@example.com")
bob, bob_auth = sign_in("bob@example.com")
writer = Writer(bob_auth, personal_space(bob))
for _ in range(5):
    writer.upload()  # warm-up
idle = median([writer.upload() for _ in range(IDLE_UPLOADS)])

def delete_while(folder, busy):
    """Seconds the deletion of `folder` took through the API, with busy()
    called over and over until it is done."""
    reply = {}

    def delete():
        start = time.monotonic()
        reply["status"], _ = request("DELETE", f"/api/folders/{folder}", None, alice_auth)
        reply["seconds"] = time.monotonic() - start

    deletion = threading.Thread(target=delete)
    deletion.start()
    while deletion.is_alive():
        busy()
    deletion.join()
    assert reply["status"] == 204, reply
    return reply["seconds"]


def fill_trash(entries):
    """Empties the trash, then fills it with `entries` entries of Alice's
    (random IDs, as the server makes them): each run starts alike."""
    rows = [(str(uuid.uuid4()), str(uuid.uuid4()), f"old{i}.txt", f"/old{i}.txt", alice) for i in range(entries)]
    with sqlite3.connect(db_path) as conn:
        conn.execute("DELETE FROM trash")
        conn.executemany("INSERT INTO trash (id, original_type, original_id, name, path, deleted_by, expires_at) "
                         "VALUES (?, 'file', ?, ?, ?, ?, '2999-01-01 00:00:00')", rows)


copy = os.path.join(workdir, "copy.db")


def delete_alone():
    """(API seconds, shell seconds) for one folder deleted alone."""
    folder = big_folder(alice, alice_auth, personal_space(alice))
    if os.path.exists(copy):
        os.remove(copy)
    subprocess.run(["sqlite3", db_path, f".backup '{copy}'"], check=True)
    api = delete_while(folder, lambda: time.sleep(0.001))
    # The same rows in one statement, foreign keys on as in the server
    # (each removed file clears its events' reference through their index).
    shell = seconds(lambda: subprocess.run(
        ["sqlite3", copy, f"PRAGMA foreign_keys = ON; DELETE FROM files WHERE folder_id = '{folder}';"], check=True))
    return api, shell


alone_runs, shell_runs, shared_runs, worst_runs, during = [], [], [], [], 0
for run in range(RUNS):
    fill_trash(0)
    api, shell = delete_alone()
    alone_runs.append(api)
    shell_runs.append(shell)

    # With the other user uploading all along.
    fill_trash(0)
    folder = big_folder(alice, alice_auth, personal_space(alice))
    slowest = [0.0]

    def write():
        global during
        slowest[0] = max(slowest[0], writer.upload())
        during += 1

    shared_runs.append(delete_while(folder, write))
    worst_runs.append(slowest[0])
    with sqlite3.connect(db_path) as conn:
        trashed = conn.execute("SELECT COUNT(*) FROM trash WHERE deleted_by = ?", (alice,)).fetchone()[0]
    assert trashed == FILES, trashed

# Trash entries have random IDs: with many already there, each slice
# rewrites more pages of their index.
FULL_TRASH = 100000
fill_trash(FULL_TRASH)
full_api, full_shell = delete_alone()

assert not writer.failures, writer.failures[:5]
alone_s, shell_s, shared_s, worst_s = median(alone_runs), median(shell_runs), median(shared_runs), max(worst_runs)
print(f"deletion of a folder of {FILES} files into an empty trash: {alone_s * 1000:.0f} ms through the API, one "
      f"indexed DELETE of the same rows in the sqlite3 shell {shell_s * 1000:.0f} ms, ratio {alone_s / shell_s:.2f} "
      f"(target <= 3); into a trash of {FULL_TRASH} entries {full_api * 1000:.0f} ms, ratio "
      f"{full_api / full_shell:.2f}")
print(f"the same while another user uploads into his space ({during} uploads over {RUNS} deletions, none failed): "
      f"deletion {shared_s * 1000:.0f} ms, ratio {shared_s / shell_s:.2f} to the shell's; his slowest upload "
      f"{worst_s * 1000:.0f} ms against a median of {idle * 1000:.1f} ms on the idle server, ratio {worst_s / idle:.1f}")
