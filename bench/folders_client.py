"""Load client of the folder benchmark. Signs in, builds a folder tree of
10,000 descendants and 100,000 files straight in the database (building it
through the API is not what is measured), then times moves through the API
against the same path rewrite as one UPDATE in the sqlite3 shell on a copy
of the database, and a tree read against the shell reading the same rows."""

import json
import os
import sqlite3
import subprocess
import sys
import uuid

import bench_client
from bench_client import median, seconds

port, workdir, server_pid = int(sys.argv[1]), sys.argv[2], sys.argv[3]
db_path = os.path.join(workdir, "fernlow.db")
RUNS = 3
CHILDREN, GRANDCHILDREN, FILES_PER_FOLDER = 100, 99, 10  # 100 + 100 * 99 = 10,000 folders


def request(method, url, body=None, headers=None):
    return bench_client.request(port, method, url, body, headers)


def sign_in():
    reply = bench_client.sign_in(port, workdir)
    return {"Authorization": "Bearer " + reply["token"], "Content-Type": "application/json"}


def create(auth, name, parent=None):
    body = {"name": name} if parent is None else {"name": name, "parent_id": parent}
    status, reply = request("POST", "/api/folders", json.dumps(body), auth)
    assert status == 201, (status, reply)
    return json.loads(reply)


def populate(root, with_files):
    """Descendants of `root` in two levels, inserted in one transaction."""
    with sqlite3.connect(db_path) as conn:
        owner, root_path = conn.execute("SELECT owner_id, path FROM folders WHERE id = ?", (root,)).fetchone()
        folders, files = [], []
        for i in range(CHILDREN):
            child, child_path = str(uuid.uuid4()), f"{root_path}/c{i}"
            folders.append((child, f"c{i}", child_path, owner, root))
            for j in range(GRANDCHILDREN):
                grandchild = str(uuid.uuid4())
                folders.append((grandchild, f"g{j}", f"{child_path}/g{j}", owner, child))
        conn.executemany("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, ?, ?, ?, ?)", folders)
        if with_files:
            for folder_id, *_ in folders:
                for k in range(FILES_PER_FOLDER):
                    files.append((str(uuid.uuid4()), f"f{k}.txt", f"/f{k}.txt", "0" * 64, 1, owner, folder_id))
            conn.executemany("INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) "
                             "VALUES (?, ?, ?, ?, ?, 1, ?, ?)", files)
    return len(folders), len(files)


def rss_kib(field):
    for line in open(f"/proc/{server_pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


auth = sign_in()

# ---- move: 10,000 descendant folders and 100,000 files ----
src = create(auth, "Moved")
dests = [create(auth, "DestA"), create(auth, "DestB")]
n_folders, n_files = populate(src["id"], with_files=True)
copy = os.path.join(workdir, "copy.db")
subprocess.run(["sqlite3", db_path, f".backup '{copy}'"], check=True)


def move_through_api(dest):
    status, reply = request("PUT", f"/api/folders/{src['id']}", json.dumps({"parent_id": dest["id"]}), auth)
    assert status == 200, (status, reply)


REWRITE = ("WITH RECURSIVE below(id) AS (SELECT id FROM folders WHERE parent_id = '{id}' UNION "
           "SELECT f.id FROM folders f JOIN below b ON f.parent_id = b.id) "
           "UPDATE folders SET path = '{new}' || substr(path, length('{old}') + 1) "
           "WHERE id IN (SELECT id FROM below) AND substr(path, 1, length('{old}') + 1) = '{old}' || '/';")


def rewrite_in_shell(old, new):
    subprocess.run(["sqlite3", copy, REWRITE.format(id=src["id"], old=old, new=new)], check=True)


api_runs, shell_runs = [], []
old = src["path"]
for run in range(RUNS):
    dest = dests[run % 2]
    new = dest["path"] + "/Moved"
    api_runs.append(seconds(lambda: move_through_api(dest)))
    shell_runs.append(seconds(lambda: rewrite_in_shell(old, new)))
    old = new
with sqlite3.connect(db_path) as conn:
    moved = conn.execute("SELECT COUNT(*) FROM folders WHERE path LIKE ?", (old + "/%",)).fetchone()[0]
assert moved == n_folders, (moved, n_folders)
api_s, shell_s = median(api_runs), median(shell_runs)
print(f"move of a folder with {n_folders} descendant folders and {n_files} files: {api_s * 1000:.0f} ms through "
      f"the API, one UPDATE in the sqlite3 shell {shell_s * 1000:.0f} ms, ratio {api_s / shell_s:.2f} (target <= 3)")

# ---- tree of 10,000 folders ----
tree_root = create(auth, "Tree")
populate(tree_root["id"], with_files=False)
rss_before = rss_kib("VmRSS")
peak_before = rss_kib("VmHWM")
tree_bytes = 0


def read_tree():
    global tree_bytes
    status, reply = request("GET", f"/api/folders/{tree_root['id']}/tree", None, auth)
    assert status == 200, status
    tree_bytes = len(reply)


SUBTREE_JSON = ("WITH RECURSIVE below(id) AS (SELECT '{id}' UNION SELECT f.id FROM folders f JOIN below b "
                "ON f.parent_id = b.id) SELECT * FROM folders WHERE id IN (SELECT id FROM below) ORDER BY name;")


def read_in_shell():
    subprocess.run(["sqlite3", "-json", db_path, SUBTREE_JSON.format(id=tree_root["id"])], check=True,
                   stdout=subprocess.DEVNULL)


tree_s = median([seconds(read_tree) for _ in range(RUNS)])
shell_tree_s = median([seconds(read_in_shell) for _ in range(RUNS)])
print(f"tree of {CHILDREN * (GRANDCHILDREN + 1) + 1} folders ({tree_bytes >> 10} KiB of JSON): {tree_s * 1000:.0f} ms, "
      f"sqlite3 -json of the same rows {shell_tree_s * 1000:.0f} ms, ratio {tree_s / shell_tree_s:.2f}; "
      f"server resident memory {rss_before >> 10} MiB before (peak so far {peak_before >> 10} MiB), "
      f"peak {rss_kib('VmHWM') >> 10} MiB")
