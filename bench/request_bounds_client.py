"""Load client of the request-bounds benchmark (load_request_bounds.sh).

    request_bounds_client.py PORT WORKDIR SERVER_PID CASE

Signs in, stores what the case needs, then resets the server's peak
resident memory (clear_refs) and sends the case's one request. Prints one
line: "<case> <status> <peak growth KiB> <request bytes> <server CPU s>",
where the request's bytes are the body plus the stored text the request
works on, and the CPU time is the server's over that request alone."""

import hashlib
import json
import os
import sqlite3
import sys
import uuid

import bench_client

port, workdir, server_pid, case = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
reply = bench_client.sign_in(port, workdir)
auth = {"Authorization": "Bearer " + reply["token"]}
with sqlite3.connect(os.path.join(workdir, "fernlow.db")) as conn:
    folder = conn.execute("SELECT id FROM folders WHERE owner_id = ?", (reply["user"]["id"],)).fetchone()[0]

BODY = 31 << 20  # just under the 32 MiB bound on bodies read whole
TEXT = 8 << 20   # the largest text a text delta takes


def status_kib(field):
    for line in open(f"/proc/{server_pid}/status"):
        if line.startswith(field):
            return int(line.split()[1])
    return 0


def cpu_seconds():
    fields = open(f"/proc/{server_pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def multipart(fields, files):
    boundary = "b" + uuid.uuid4().hex
    out = [f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
           for k, v in fields.items()]
    for name, data in files.items():
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="c"\r\n\r\n'.encode()
                   + data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), "multipart/form-data; boundary=" + boundary


def store(path, data):
    """A file at `path` with `data`, in one chunk; its hash."""
    init = json.dumps({"folder_id": folder, "path": path, "hash": hashlib.sha256(data).hexdigest(),
                       "size": len(data), "chunk_size": max(len(data), 1)})
    status, body = bench_client.request(port, "POST", "/api/sync/upload/init", init,
                                        {**auth, "Content-Type": "application/json"})
    assert status == 200, body[:200]
    body, ctype = multipart({"upload_id": json.loads(body)["upload_id"]}, {"data": data})
    status, sent = bench_client.request(port, "POST", "/api/sync/upload/chunk", body, {**auth, "Content-Type": ctype})
    assert status == 200, sent[:200]
    return json.loads(sent)["file"]["hash"]


def json_list(head, item, tail, size=BODY):
    """head + item,item,… + tail, `size` bytes or just under."""
    count = (size - len(head) - len(tail) + 1) // (len(item) + 1)
    return head + b",".join([item] * count) + tail


def lines_text(line, size=TEXT):
    return (line + b"\n") * (size // (len(line) + 1))


stored = 0
if case in ("batch-upload-init", "batch-hash-check"):
    key, item = ("items", b"{}") if case == "batch-upload-init" else ("hashes", b'""')
    url, body, ctype = "/api/sync/batch/" + case[len("batch-"):], json_list(b'{"%s":[' % key.encode(), item, b"]}"), None
elif case == "cdc-diff":
    old = store("/old.bin", os.urandom(1 << 20))
    url, body, ctype = "/api/sync/cdc/diff", json_list(b'{"old_hash":"%s","new_chunks":[' % old.encode(), b"{}", b"]}"), None
elif case.startswith("text-delta-"):
    width = int(case.rsplit("-", 1)[1])  # bytes of each line
    old_text = lines_text(b"a" * width)
    stored = len(old_text)
    old = store("/text.txt", old_text)
    new_text = lines_text(b"b" * width).decode()
    url, body, ctype = "/api/sync/delta/text", json.dumps({"hash": old, "new_content": new_text}).encode(), None
elif case == "text-apply-empty-lines":
    old_text = b"first line\n"
    stored = len(old_text)
    old = store("/text.txt", old_text)
    head = json.dumps({"hash": old, "path": "/text.txt", "folder_id": folder}).encode()[:-1]
    url, body, ctype = "/api/sync/delta/text/apply", json_list(head + b',"ops":[{"type":"insert","lines":[',
                                                                 b'""', b"]}]}"), None
elif case.startswith("chunk-list-upload-"):
    count = int(case.rsplit("-", 1)[1])
    empty = hashlib.sha256(b"").hexdigest()
    chunk_list = {"chunks": [{"offset": 0, "length": 0, "hash": empty}] * count, "total_size": 0}
    metadata = json.dumps({"path": "/empty.bin", "folder_id": folder, "chunk_list": chunk_list, "matching": []})
    url = "/api/sync/cdc/upload"
    body, ctype = multipart({"metadata": metadata}, {f"chunk_{i}": b"" for i in range(count)})
else:
    sys.exit("unknown case " + case)

with open(f"/proc/{server_pid}/clear_refs", "w") as f:
    f.write("5")  # VmHWM starts again from the resident size of now
before = status_kib("VmRSS")
cpu_before = cpu_seconds()
status, answer = bench_client.request(port, "POST", url, body,
                                      {**auth, "Content-Type": ctype or "application/json"})
cpu = cpu_seconds() - cpu_before
growth = max(status_kib("VmHWM") - before, 0)
print(case, status, growth, len(body) + stored, f"{cpu:.3f}")
