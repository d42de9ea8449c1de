"""Load client of the incoming-shares benchmark. Signs in an owner and a
recipient, shares 1,000 of the owner's folders with the recipient straight
in the database (a third in his name, a third to a group three levels
above his, a third both ways), beside shares of the same folders to five
other users, then times GET /api/shares/incoming against the same query in
the sqlite3 shell on the same database."""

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
FOLDERS, OTHERS = 1000, 5

# The server's query (store/share_repo.cpp), the user's ID in place of ?1.
INCOMING = (
    "WITH RECURSIVE user_groups(gid) AS ( SELECT group_id FROM group_members WHERE user_id = '{user}' UNION "
    "SELECT g.parent_id FROM groups_ g JOIN user_groups ug ON g.id = ug.gid WHERE g.parent_id IS NOT NULL ), "
    "reaching(folder_id, role, group_id) AS ( SELECT folder_id, role, NULL FROM shares WHERE user_id = '{user}' "
    "UNION ALL SELECT s.folder_id, s.role, s.group_id FROM shares s JOIN user_groups ug ON s.group_id = ug.gid ), "
    "best AS ( SELECT folder_id, role, group_id, ROW_NUMBER() OVER (PARTITION BY folder_id ORDER BY CASE role "
    "WHEN 'owner' THEN 0 WHEN 'editor' THEN 1 ELSE 2 END, group_id) AS n FROM reaching ) "
    "SELECT f.id, f.name, f.path, f.owner_id, f.parent_id, f.space_id, f.space_type, f.restricted, f.merkle_hash, "
    "f.created_at, f.updated_at, b.role, b.group_id, u.email, u.name FROM best b JOIN folders f ON f.id = b.folder_id "
    "JOIN users u ON u.id = f.owner_id WHERE b.n = 1 AND f.owner_id != '{user}' AND f.deleting_by IS NULL "
    "ORDER BY f.name, f.id;")


def populate(owner, recipient, others):
    """The owner's folders, groups above the recipient's, and the shares."""
    with sqlite3.connect(db_path) as conn:
        groups = [str(uuid.uuid4()) for _ in range(3)]  # top, middle, the recipient's
        parent = None
        for i, group in enumerate(groups):
            conn.execute("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, ?, ?, ?)",
                         (group, f"level{i}", owner, parent))
            parent = group
        conn.execute("INSERT INTO group_members (group_id, user_id, role) VALUES (?, ?, 'member')",
                     (groups[-1], recipient))
        folders, shares = [], []
        for i in range(FOLDERS):
            folder = str(uuid.uuid4())
            folders.append((folder, f"shared{i:04d}", f"/shared{i:04d}", owner))
            if i % 3 != 1:
                shares.append((str(uuid.uuid4()), folder, recipient, None, "viewer", owner))
            if i % 3 != 0:
                shares.append((str(uuid.uuid4()), folder, None, groups[0], "editor", owner))
            for other in others:
                shares.append((str(uuid.uuid4()), folder, other, None, "viewer", owner))
        conn.executemany("INSERT INTO folders (id, name, path, owner_id) VALUES (?, ?, ?, ?)", folders)
        conn.executemany("INSERT INTO shares (id, folder_id, user_id, group_id, role, created_by) "
                         "VALUES (?, ?, ?, ?, ?, ?)", shares)
    return len(shares)


owner = bench_client.sign_in(port, workdir)["user"]["id"]
reply = bench_client.sign_in(port, workdir)
recipient, auth = reply["user"]["id"], {"Authorization": "Bearer " + reply["token"]}
others = [bench_client.sign_in(port, workdir)["user"]["id"] for _ in range(OTHERS)]
n_shares = populate(owner, recipient, others)
reply_bytes = 0


def list_through_api():
    global reply_bytes
    status, body = bench_client.request(port, "GET", "/api/shares/incoming", None, auth)
    assert status == 200, status
    listed = json.loads(body)
    assert len(listed) == FOLDERS, len(listed)
    reply_bytes = len(body)


def list_in_shell():
    out = subprocess.run(["sqlite3", "-json", db_path, INCOMING.format(user=recipient)], check=True,
                         stdout=subprocess.PIPE).stdout
    assert len(json.loads(out)) == FOLDERS


list_through_api()  # warm: the statement prepared, the pages cached
list_in_shell()
api_s = median([seconds(list_through_api) for _ in range(RUNS)])
shell_s = median([seconds(list_in_shell) for _ in range(RUNS)])
print(f"incoming shares of a user with {FOLDERS} shared folders ({n_shares} shares in all, {reply_bytes >> 10} KiB "
      f"of JSON): {api_s * 1000:.1f} ms through the API, the same query in the sqlite3 shell (-json) "
      f"{shell_s * 1000:.1f} ms, ratio {api_s / shell_s:.2f} (target <= 3)")
