"""Load client of the audit page benchmark. Signs the administrator in,
fills the audit log with 1,000,000 entries straight in the database (one
INSERT in the sqlite3 shell; writing them is not what is measured), then
times GET /api/admin/audit-logs?limit=200 against the same page read by the
sqlite3 shell, each the median of five."""

import json
import os
import subprocess
import sys
import time

import bench_client

port, workdir = int(sys.argv[1]), sys.argv[2]
db_path = os.path.join(workdir, "fernlow.db")
ENTRIES, RUNS, LIMIT = 1_000_000, 5, 200

reply = bench_client.sign_in_as(port, workdir, "admin@bench.example")
auth = {"Authorization": "Bearer " + reply["token"]}
user_id = reply["user"]["id"]
subprocess.run(["sqlite3", db_path, f"""
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {ENTRIES})
INSERT INTO audit_logs (id, user_id, action, resource, detail, ip, timestamp)
SELECT printf('bench-%08d', i), '{user_id}', 'login', 'session', 'login via email', '10.0.0.1',
       datetime('2026-01-01', '+' || i || ' seconds') FROM n;"""], check=True)


def median_seconds(fn):
    times = []
    for _ in range(RUNS):
        start = time.monotonic()
        fn()
        times.append(time.monotonic() - start)
    return sorted(times)[RUNS // 2]


def page_through_api():
    status, body = bench_client.request(port, "GET", f"/api/admin/audit-logs?limit={LIMIT}", None, auth)
    assert status == 200, (status, body[:200])
    page = json.loads(body)
    assert len(page["logs"]) == LIMIT and page["total"] >= ENTRIES, (len(page["logs"]), page["total"])


def page_in_shell():
    subprocess.run(["sqlite3", db_path, "SELECT id, user_id, action, resource, detail, ip, timestamp FROM audit_logs "
                    f"ORDER BY timestamp DESC LIMIT {LIMIT};"], check=True, stdout=subprocess.DEVNULL)


api_s = median_seconds(page_through_api)
shell_s = median_seconds(page_in_shell)
print(f"audit page of {LIMIT} of {ENTRIES} entries: {api_s * 1000:.1f} ms through the API, plain indexed SELECT "
      f"in the sqlite3 shell {shell_s * 1000:.1f} ms, ratio {api_s / shell_s:.2f} (target <= 3)")
