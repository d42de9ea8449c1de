"""Load client of the transfer benchmark: signs in, uploads one file in a
single request or in chunks with several requests in flight, then downloads
it. Prints the upload and download seconds."""

import concurrent.futures
import hashlib
import http.client
import json
import os
import sqlite3
import sys
import time
import uuid

import bench_client

port, workdir, mode, path = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]


def request(method, url, body=None, headers=None):
    return bench_client.request(port, method, url, body, headers)


reply = bench_client.sign_in(port, workdir)
auth = {"Authorization": "Bearer " + reply["token"]}
with sqlite3.connect(os.path.join(workdir, "fernlow.db")) as conn:
    folder = conn.execute("SELECT id FROM folders WHERE owner_id = ?", (reply["user"]["id"],)).fetchone()[0]

size = os.path.getsize(path)
chunk = 5 << 20 if mode == "chunked" else size + 1
# The client knows its file's hash before it asks; not part of the timing.
digest = hashlib.sha256()
with open(path, "rb") as f:
    for block in iter(lambda: f.read(1 << 20), b""):
        digest.update(block)
init = {"folder_id": folder, "path": "/bench.bin", "hash": digest.hexdigest(), "size": size, "chunk_size": chunk}
_, r = request("POST", "/api/sync/upload/init", json.dumps(init), auth)
upload_id = json.loads(r)["upload_id"]


def send(index, offset, length):
    boundary = "b" + uuid.uuid4().hex
    fields = f'--{boundary}\r\nContent-Disposition: form-data; name="upload_id"\r\n\r\n{upload_id}\r\n'
    if index is not None:
        fields += f'--{boundary}\r\nContent-Disposition: form-data; name="chunk_index"\r\n\r\n{index}\r\n'
    head = (fields + f'--{boundary}\r\nContent-Disposition: form-data; name="data"; filename="b"\r\n\r\n').encode()
    tail = f"\r\n--{boundary}--\r\n".encode()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.putrequest("POST", "/api/sync/upload/chunk")
    conn.putheader("Authorization", auth["Authorization"])
    conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
    conn.putheader("Content-Length", str(len(head) + length + len(tail)))
    conn.endheaders()
    conn.send(head)
    with open(path, "rb") as f:
        f.seek(offset)
        left = length
        while left:
            block = f.read(min(left, 1 << 20))
            conn.send(block)
            left -= len(block)
    conn.send(tail)
    r = conn.getresponse()
    body = r.read()
    conn.close()
    assert r.status == 200, (r.status, body)
    return body


start = time.monotonic()
if mode == "single":
    send(None, 0, size)
else:
    count = (size + chunk - 1) // chunk
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        list(pool.map(lambda i: send(i, i * chunk, min(chunk, size - i * chunk)), range(count)))
upload_seconds = time.monotonic() - start

# The download, read and dropped as it arrives.
start = time.monotonic()
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
conn.request("GET", "/api/sync/download/" + digest.hexdigest(), headers=auth)
r = conn.getresponse()
got = 0
while True:
    block = r.read(1 << 20)
    if not block:
        break
    got += len(block)
assert r.status == 200 and got == size, (r.status, got)
print(f"{upload_seconds:.3f} {time.monotonic() - start:.3f}")
