"""A client's side of the chunk-list protocol, written from the published
rules alone so that the server's cut is checked against an independent one:
the gear table from SplitMix64 (seed 0x5A17), the two parameter sets, the
minimum-size skip and the low-bit masks; plus the multipart form of a
chunk-list upload."""

import hashlib
import json
import uuid

M64 = (1 << 64) - 1
MIN_CHUNK = 32768
SMALL_LIMIT = 10485760


def gear_table():
    state, table = 0x5A17, []
    for _ in range(256):
        state = (state + 0x9E3779B97F4A7C15) & M64
        z = state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
        table.append(z ^ (z >> 31))
    return table


GEAR = gear_table()


def params(declared):
    if declared <= SMALL_LIMIT:
        return 131072, 524288, (1 << 19) - 1, (1 << 15) - 1
    return 524288, 2097152, (1 << 21) - 1, (1 << 17) - 1


def cut(data, declared=None):
    """The chunk list of `data` as {"chunks": [...] or None, "total_size"}."""
    declared = len(data) if declared is None else declared
    avg, max_chunk, mask_s, mask_l = params(declared)
    # Only the low bits are ever tested, and the low k bits of the hash
    # depend only on the low k bits of its terms: keep 21 of them.
    low = (1 << 21) - 1
    gear = [g & low for g in GEAR]
    chunks, offset, n = [], 0, len(data)
    while offset < n:
        remaining = n - offset
        length = remaining
        if remaining > MIN_CHUNK:
            chunk_max = min(max_chunk, remaining)
            length, h = chunk_max, 0
            for i in range(MIN_CHUNK, chunk_max):
                h = ((h << 1) + gear[data[offset + i]]) & low
                if not h & (mask_s if i < avg else mask_l):
                    length = i + 1
                    break
        chunks.append({"offset": offset, "length": length,
                       "hash": hashlib.sha256(data[offset:offset + length]).hexdigest()})
        offset += length
    return {"chunks": chunks or None, "total_size": declared}


def upload_form(metadata, parts):
    """(body, content type) of a chunk-list upload: the metadata field and
    one file part per chunk index in `parts` ({index: bytes})."""
    boundary = "fernlow" + uuid.uuid4().hex
    out = [f'--{boundary}\r\nContent-Disposition: form-data; name="metadata"\r\n\r\n'.encode()
           + (metadata if isinstance(metadata, bytes) else json.dumps(metadata).encode()) + b"\r\n"]
    for index, data in parts.items():
        out.append(f'--{boundary}\r\nContent-Disposition: form-data; name="chunk_{index}"; filename="c{index}"\r\n'
                   f"Content-Type: application/octet-stream\r\n\r\n".encode() + data + b"\r\n")
    out.append(f"--{boundary}--\r\n".encode())
    return b"".join(out), "multipart/form-data; boundary=" + boundary
