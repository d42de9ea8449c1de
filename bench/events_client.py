"""Load client of the event-log benchmark. Signs in, builds a tree of 1,000
folders with 20 events each straight in the database (a tenth of the
folders deleted: their tombstones stand for them, their events stay), and
as much again in a tree beside it, so that the index has to choose; then
times GET /api/sync/events?subtree=<root> against the same rows read by
the equivalent indexed query in the sqlite3 shell (-json, to /dev/null) on
the same database."""

import json
import os
import sqlite3
import subprocess
import sys
import uuid

import bench_client
from bench_client import median, seconds

port, workdir = int(sys.argv[1]), sys.argv[2]
db_path = os.path.join(workdir, "fernlow.db")
RUNS = 5
FOLDERS, FANOUT, EVENTS_PER_FOLDER = 1000, 9, 20  # four levels below the root, breadth first
GONE_EVERY = 8  # of the leaves: about a tenth of the folders deleted


def request(method, url, body=None, headers=None):
    return bench_client.request(port, method, url, body, headers)


def sign_in():
    reply = bench_client.sign_in(port, workdir)
    return {"Authorization": "Bearer " + reply["token"], "Content-Type": "application/json"}


def create(auth, name):
    status, reply = request("POST", "/api/folders", json.dumps({"name": name}), auth)
    assert status == 201, (status, reply)
    return json.loads(reply)


def populate(root):
    """FOLDERS folders breadth first under and with `root`, FANOUT children
    each; every GONE_EVERY-th leaf deleted (a tombstone), and the events of
    them all."""
    with sqlite3.connect(db_path) as conn:
        owner, root_path = conn.execute("SELECT owner_id, path FROM folders WHERE id = ?", (root,)).fetchone()
        tree, parents = [(root, None, root_path)], set()
        for folder, _, path in tree:
            for i in range(FANOUT):
                if len(tree) == FOLDERS:
                    break
                tree.append((str(uuid.uuid4()), folder, f"{path}/n{i}"))
                parents.add(folder)
            if len(tree) == FOLDERS:
                break
        leaves = [f for f in tree[1:] if f[0] not in parents]
        gone_ids = {f[0] for f in leaves[::GONE_EVERY]}
        conn.executemany("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, ?, ?, ?, ?)",
                         [(f, p.rsplit("/", 1)[1], p, owner, parent) for f, parent, p in tree[1:]
                          if f not in gone_ids])
        conn.executemany("INSERT INTO folder_tombstones (id, parent_id, owner_id) VALUES (?, ?, ?)",
                         [(f, parent, owner) for f, parent, _ in tree if f in gone_ids])
        events = []
        for folder, _, _ in tree:
            for e in range(EVENTS_PER_FOLDER):
                events.append((str(uuid.uuid4()), None if folder in gone_ids else folder, folder, owner,
                               "create" if e % 3 else "update", f"/f{e}.txt"))
        conn.executemany("INSERT INTO sync_events (id, file_id, folder_id, log_folder_id, user_id, action, path, "
                         "metadata) VALUES (?, NULL, ?, ?, ?, ?, ?, '')", events)
    return len(tree), len(gone_ids), len(events)


auth = sign_in()
root = create(auth, "Followed")
beside = create(auth, "Beside")
n_folders, n_gone, n_events = populate(root["id"])
populate(beside["id"])
subprocess.run(["sqlite3", db_path, "ANALYZE;"], check=True)

reply_bytes, reply_events = 0, 0


def through_api():
    global reply_bytes, reply_events
    status, body = request("GET", f"/api/sync/events?subtree={root['id']}", None, auth)
    assert status == 200, (status, body[:200])
    reply_bytes, reply_events = len(body), body.count(b'"action"')


# The subtree through parent links and tombstones, and its events by the
# index on the log's folder, oldest first: what the server reads, without
# the role walk.
SUBTREE_EVENTS = (
    "WITH RECURSIVE lineage(id) AS (SELECT '{id}' UNION SELECT f.id FROM folders f JOIN lineage l ON "
    "f.parent_id = l.id UNION SELECT t.id FROM folder_tombstones t JOIN lineage l ON t.parent_id = l.id) "
    "SELECT id, file_id, log_folder_id AS folder_id, user_id, action, path, metadata, timestamp FROM sync_events "
    "WHERE log_folder_id IN (SELECT id FROM lineage) ORDER BY rowid;")


def in_shell():
    subprocess.run(["sqlite3", "-json", db_path, SUBTREE_EVENTS.format(id=root["id"])], check=True,
                   stdout=subprocess.DEVNULL)


through_api()  # warm both caches alike
in_shell()
n_events += 1  # the root's own creation, through the API
assert reply_events == n_events, (reply_events, n_events)
api_s = median([seconds(through_api) for _ in range(RUNS)])
shell_s = median([seconds(in_shell) for _ in range(RUNS)])
print(f"subtree events of a tree of {n_folders} folders ({n_gone} of them deleted), {n_events} events "
      f"({reply_bytes >> 10} KiB of JSON): {api_s * 1000:.0f} ms through the API, the same rows from the indexed "
      f"query in the sqlite3 shell {shell_s * 1000:.0f} ms, ratio {api_s / shell_s:.2f} (target <= 3)")
