"""Load client of the chunk-list benchmark (load_cdc.sh).

    cdc_client.py PORT WORKDIR FILE

Uploads FILE in chunks (5 MiB, 4 in flight) and times it; times the chunk
list of the stored content (uncached: the first request for it) and its
block signatures at 4 KiB, each read to the end; then changes bytes of one
chunk of the middle and sends the change by chunk list: diff, then the
upload of the one changed chunk with the new list, timed from the diff to
the upload's reply. The change lies in the chunk's first 32 KiB, which the
cut never reads, so the new list is the old one with that chunk's hash
replaced and the client needs no chunker of its own.

Prints one line: "<full upload s> <chunk list s> <signatures s>
<chunk-list upload s> <bytes sent by the chunk-list upload> <file size>"."""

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

port, workdir, path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
reply = bench_client.sign_in(port, workdir)
auth = {"Authorization": "Bearer " + reply["token"]}
with sqlite3.connect(os.path.join(workdir, "fernlow.db")) as conn:
    folder = conn.execute("SELECT id FROM folders WHERE owner_id = ?", (reply["user"]["id"],)).fetchone()[0]
size = os.path.getsize(path)


def post_json(url, obj):
    status, body = bench_client.request(port, "POST", url, json.dumps(obj), {**auth, "Content-Type": "application/json"})
    assert status == 200, (url, status, body[:200])
    return json.loads(body)


def timed_read(method, url, body=None):
    """Seconds until the whole reply has arrived, and the reply."""
    start = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request(method, url, body=body, headers={**auth, "Content-Type": "application/json"})
    r = conn.getresponse()
    data = r.read()
    assert r.status == 200, (url, r.status, data[:200])
    return time.monotonic() - start, data


def file_hash(p):
    digest = hashlib.sha256()
    with open(p, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def send_multipart(url, fields, files):
    """One multipart request; `files` maps part names to (path, offset, length) or bytes."""
    boundary = "b" + uuid.uuid4().hex
    head = "".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n' for k, v in fields.items())
    pieces = [head.encode()]
    for name, data in files.items():
        pieces.append(f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"; filename="b"\r\n\r\n'.encode())
        pieces.append(data)
        pieces.append(b"\r\n")
    pieces.append(f"--{boundary}--\r\n".encode())
    length = sum(len(p) if isinstance(p, bytes) else p[2] for p in pieces)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.putrequest("POST", url)
    conn.putheader("Authorization", auth["Authorization"])
    conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
    conn.putheader("Content-Length", str(length))
    conn.endheaders()
    for p in pieces:
        if isinstance(p, bytes):
            conn.send(p)
            continue
        with open(p[0], "rb") as f:
            f.seek(p[1])
            left = p[2]
            while left:
                block = f.read(min(left, 1 << 20))
                conn.send(block)
                left -= len(block)
    r = conn.getresponse()
    body = r.read()
    assert r.status == 200, (url, r.status, body[:300])
    return json.loads(body), length


old_hash = file_hash(path)
chunk = 5 << 20
init = post_json("/api/sync/upload/init", {"folder_id": folder, "path": "/big.bin", "hash": old_hash, "size": size,
                                            "chunk_size": chunk})
start = time.monotonic()
count = (size + chunk - 1) // chunk
with concurrent.futures.ThreadPoolExecutor(4) as pool:
    list(pool.map(lambda i: send_multipart("/api/sync/upload/chunk", {"upload_id": init["upload_id"], "chunk_index": i},
                                           {"data": (path, i * chunk, min(chunk, size - i * chunk))}),
                  range(count)))
full_s = time.monotonic() - start

list_s, listed = timed_read("GET", f"/api/sync/cdc/chunklist?hash={old_hash}&size={size}")
sig_s, _ = timed_read("POST", "/api/sync/delta/signature", json.dumps({"hash": old_hash, "block_size": 4096}))
chunks = json.loads(listed)["chunks"]

# One chunk of the middle changes in its first 32 KiB.
k = len(chunks) // 2
with open(path, "rb") as f:
    f.seek(chunks[k]["offset"])
    changed = bytearray(f.read(chunks[k]["length"]))
changed[100:4196] = os.urandom(4096)
changed = bytes(changed)
new_chunks = [dict(c) for c in chunks]
new_chunks[k]["hash"] = hashlib.sha256(changed).hexdigest()

start = time.monotonic()
diff = post_json("/api/sync/cdc/diff", {"old_hash": old_hash, "new_chunks": new_chunks})
assert diff["missing"] == [k], diff["missing"]
metadata = {"path": "/big.bin", "folder_id": folder, "chunk_list": {"chunks": new_chunks, "total_size": size},
            "matching": diff["matching"]}
result, sent = send_multipart("/api/sync/cdc/upload", {"metadata": json.dumps(metadata)}, {f"chunk_{k}": changed})
cdc_s = time.monotonic() - start
assert result["file"]["version"] == 2 and result["file"]["size"] == size, result
print(f"{full_s:.3f} {list_s:.3f} {sig_s:.3f} {cdc_s:.3f} {sent} {size}")
