"""The operations on files: saves of every kind (new and updated, single and
chunked, on an outdated base, two at once on one path, batch init, batch
inline, text delta, chunk list), deletes, and reads (downloads, versions,
events). Each takes the worker's context and returns the name of its
outcome; a refusal raises Outcome. File names come from small sets per
folder so that users meet on the same paths."""

import base64
import http.client
import json
import threading

import cdc_client
import wire
from request_log import carried
from saving import CHUNK_SIZE, Outcome, refused
from sync_client import sha256

WORDS = "alder birch cedar damson elm fir gorse hazel ivy juniper larch maple oak pine rowan yew".split()


def binary(rng, lo, hi):
    return rng.randbytes(rng.randint(lo, hi))


def text(rng, lines):
    return ("\n".join(" ".join(rng.choices(WORDS, k=rng.randint(2, 9))) for _ in range(lines)) + "\n").encode()


def small_content(rng, path):
    return text(rng, rng.randint(1, 200)) if path.endswith(".txt") else binary(rng, 1, 32 * 1024)


def small_path(rng):
    return rng.choice(["/f%d.bin" % rng.randint(0, 11), "/docs/n%d.txt" % rng.randint(0, 7),
                       "/a/b/deep%d.bin" % rng.randint(0, 3)])


def metadata(ctx, folder_id, paths):
    """{path: (version, hash)} of the files found, through batch/metadata."""
    r, reply = ctx.agent.sync.post_json("/api/sync/batch/metadata",
                                        {"paths": [{"path": p, "folder_id": folder_id} for p in paths]})
    if r.status != 200:
        raise refused(r)
    return {x["path"]: (x.get("version", 0), x.get("hash", "")) for x in reply["results"] or [] if x["found"]}


def listing(ctx, folder_id, agent=None):
    r, files = (agent or ctx.agent).api.call("GET", "/api/files?folder_id=" + folder_id)
    if r.status != 200:
        raise refused(r)
    return [f for f in files or [] if not f["path"].startswith("/cdc/")]


def some_folder(ctx, role="editor"):
    folders = ctx.world.folders_where(ctx.agent, role)
    if not folders:
        raise Outcome("no folder")
    return ctx.rng.choice(folders)


def some_file(ctx, role="editor", suffix=""):
    folder = some_folder(ctx, role)
    files = [f for f in listing(ctx, folder) if f["path"].endswith(suffix)]
    if not files:
        raise Outcome("no file")
    return folder, ctx.rng.choice(files)


def remembered(ctx, data):
    """Keeps a few small contents to save again elsewhere (the server then
    has them: "exists" and "conflict" without an upload)."""
    ctx.recent.append(data)
    del ctx.recent[:-16]


def single_upload(ctx):
    folder, path = some_folder(ctx), small_path(ctx.rng)
    base = metadata(ctx, folder, [path]).get(path, (0, ""))[0]
    data = small_content(ctx.rng, path)
    remembered(ctx, data)
    return ctx.saver.upload(ctx.agent, "single_upload", folder, path, data, base, ctx.rng, drop=ctx.drop())


def chunked_upload(ctx):
    folder, path = some_folder(ctx), "/big/c%d.dat" % ctx.rng.randint(0, 3)
    base = metadata(ctx, folder, [path]).get(path, (0, ""))[0]
    data = binary(ctx.rng, 200 * 1024, 600 * 1024)
    return ctx.saver.upload(ctx.agent, "chunked_upload", folder, path, data, base, ctx.rng, drop=ctx.drop(),
                            chunk_size=CHUNK_SIZE)


def stale_save(ctx):
    """A save on a base that is no longer current: a conflict copy."""
    folder, file = some_file(ctx)
    stale = file["version"] - 1 if file["version"] > 1 else 0
    reuse = ctx.recent and ctx.rng.random() < 0.3
    data = ctx.rng.choice(ctx.recent) if reuse else small_content(ctx.rng, file["path"])
    return ctx.saver.upload(ctx.agent, "stale_save", folder, file["path"], data, stale, ctx.rng, drop=ctx.drop())


def concurrent_save(ctx):
    """Two users save one path at the same moment, both on the same base:
    a new path (both create) or an existing file (both update)."""
    owner = ctx.rng.choice(ctx.world.agents)
    folder, partner = owner.team, ctx.rng.choice(ctx.world.others(ctx.agent))
    files = listing(ctx, folder) if ctx.rng.random() < 0.5 else []
    if files:
        file = ctx.rng.choice(files)
        path, base = file["path"], file["version"]
    else:
        path, base = "/race/r%d.bin" % ctx.rng.randint(0, 10 ** 6), 0
    start, outcomes = threading.Barrier(2, timeout=60), []
    seeds = [ctx.rng.random() for _ in range(2)]

    def save(agent, seed):
        rng = type(ctx.rng)(seed)
        data = small_content(rng, path)
        start.wait()
        try:
            if rng.random() < 0.3:
                outcomes.append(ctx.saver.inline(agent, "concurrent_save", [(folder, path, data, base)], rng))
            else:
                outcomes.append(ctx.saver.upload(agent, "concurrent_save", folder, path, data, base, rng))
        except Outcome as e:
            outcomes.append(str(e))
        except (OSError, http.client.HTTPException):  # the request log judges it
            outcomes.append("no reply")
        except Exception as e:
            outcomes.append("soak error " + type(e).__name__)

    other = threading.Thread(target=carried(save), args=(partner, seeds[1]))
    other.start()
    save(ctx.agent, seeds[0])
    other.join()
    return "+".join(sorted(map(str, outcomes)))


def batch_init(ctx):
    folder = some_folder(ctx)
    paths = sorted({small_path(ctx.rng) for _ in range(ctx.rng.randint(2, 5))})
    current = metadata(ctx, folder, paths)
    items = []
    for path in paths:
        reuse = ctx.recent and ctx.rng.random() < 0.4
        data = ctx.rng.choice(ctx.recent) if reuse else small_content(ctx.rng, path)
        items.append((folder, path, data, current.get(path, (0, ""))[0]))
    return ctx.saver.batch_init(ctx.agent, "batch_init", items, ctx.rng)


def batch_inline(ctx):
    folder = some_folder(ctx)
    paths = sorted({small_path(ctx.rng) for _ in range(ctx.rng.randint(1, 6))})
    current = metadata(ctx, folder, paths)
    items = [(folder, p, small_content(ctx.rng, p)[:16384], current.get(p, (0, ""))[0]) for p in paths]
    return ctx.saver.inline(ctx.agent, "batch_inline", items, ctx.rng, drop=ctx.drop())


def delete(ctx):
    folder, file = some_file(ctx)
    r, _ = ctx.agent.sync.post_json("/api/sync/delete", {"path": file["path"], "folder_id": folder})
    if r.status != 200:
        raise refused(r)
    ctx.ledger.note(file["id"], f"deleted by {ctx.agent.name} at version {file['version']}")
    return "ok"


def download_bytes(ctx, hash_):
    r = ctx.agent.sync.download(hash_)
    if r.status != 200:
        raise refused(r)
    if sha256(r.body) != hash_:
        ctx.violations.add("stored_other_content", f"download of {hash_} gave bytes whose SHA-256 is "
                           f"{sha256(r.body)}", key=("download", hash_), hash=hash_, size=len(r.body))
        raise Outcome("mismatch")
    return r.body


def text_apply(ctx):
    """Edits a text through delta/text and delta/text/apply."""
    folder, file = some_file(ctx, suffix=".txt")
    try:
        old = download_bytes(ctx, file["hash"]).decode().splitlines()
    except UnicodeDecodeError:
        return "not text"  # a binary content saved under a text name
    lines = [line for line in old if line]
    for _ in range(ctx.rng.randint(1, 4)):
        at = ctx.rng.randint(0, len(lines))
        new_line = " ".join(ctx.rng.choices(WORDS, k=4))
        if lines and ctx.rng.random() < 0.5:
            lines[min(at, len(lines) - 1)] = new_line
        else:
            lines.insert(at, new_line)
    new = ("\n".join(lines) + "\n").encode()
    r, delta = ctx.agent.sync.post_json("/api/sync/delta/text", {"hash": file["hash"], "new_content": new.decode()})
    if r.status != 200:
        raise refused(r)
    body = {"hash": file["hash"], "ops": delta["ops"], "path": file["path"], "folder_id": folder}
    ctx.ledger.sent(sha256(new), "text_apply", ctx.agent.name, file["path"])
    if ctx.drop():
        ctx.saver.drop_post(ctx.agent, "/api/sync/delta/text/apply", json.dumps(body).encode(), "application/json",
                            ctx.rng)
    r, applied = ctx.agent.sync.post_json("/api/sync/delta/text/apply", body)
    if r.status != 200:
        raise refused(r)
    ctx.saver.acknowledge(ctx.agent, "text_apply", applied["file"],
                          f"text/apply {folder}:{file['path']} on {file['hash'][:12]} -> 200", sha256(new))
    return "ok"


def cdc_upload(ctx):
    """A chunk-list upload of a changed copy of one of the worker's own files
    (nobody else writes them, so the chunks it calls matching are there)."""
    folder, path = ctx.agent.home, "/cdc/w%d-%d.cdc" % (ctx.worker, ctx.rng.randint(0, 2))
    found = metadata(ctx, folder, [path]).get(path)
    old = download_bytes(ctx, found[1]) if found else b""
    if old:
        new = bytearray(old)
        at = ctx.rng.randrange(len(new))
        patch = ctx.rng.randbytes(ctx.rng.randint(1, 8192))
        new[at:at + (len(patch) if ctx.rng.random() < 0.5 else 0)] = patch
        new = bytes(new)
    else:
        new = binary(ctx.rng, 100 * 1024, 300 * 1024)
    chunk_list = cdc_client.cut(new)
    matching = []
    if old:
        old_hashes = {c["hash"] for c in cdc_client.cut(old)["chunks"] or []}
        ctx.agent.sync.post_json("/api/sync/cdc/chunklist", {"hash": found[1], "size": len(old)})
        r, diff = ctx.agent.sync.post_json("/api/sync/cdc/diff", {"old_hash": found[1],
                                                                  "new_chunks": chunk_list["chunks"]})
        if r.status != 200:
            raise refused(r)
        matching = [i for i in diff["matching"] if chunk_list["chunks"][i]["hash"] in old_hashes]
    parts = {i: new[c["offset"]:c["offset"] + c["length"]]
             for i, c in enumerate(chunk_list["chunks"] or []) if i not in matching}
    meta = {"path": path, "folder_id": folder, "chunk_list": chunk_list, "matching": matching}
    body, ctype = cdc_client.upload_form(meta, parts)
    ctx.ledger.sent(sha256(new), "cdc_upload", ctx.agent.name, path)
    if ctx.drop():
        ctx.saver.drop_post(ctx.agent, "/api/sync/cdc/upload", body, ctype, ctx.rng)
    r = ctx.agent.sync.server.request("POST", "/api/sync/cdc/upload", body=body,
                                      headers={**ctx.agent.sync.headers, "Content-Type": ctype})
    if r.status != 200:
        raise refused(r)
    ctx.saver.acknowledge(ctx.agent, "cdc_upload", json.loads(r.body)["file"],
                          f"cdc/upload {folder}:{path} {len(parts)} of {len(chunk_list['chunks'] or [])} chunks sent",
                          sha256(new))
    return "ok"


def download(ctx):
    folder, file = some_file(ctx, role="viewer")
    path = "/api/sync/download/" + file["hash"]
    if ctx.rng.random() < 0.2:
        ctx.saver.drops.count("replies")
        wire.read_cut_short(ctx.port, path, ctx.agent.sync.headers, ctx.rng.randint(1, max(1, file["size"])))
        return "dropped"
    if file["size"] <= 65536 and ctx.rng.random() < 0.3:
        r, reply = ctx.agent.sync.post_json("/api/sync/batch/download", {"hashes": [file["hash"]]})
        if r.status != 200:
            raise refused(r)
        item = reply["items"][0]
        if item.get("error"):
            return item["error"]
        got = base64.b64decode(item["content"])
        if sha256(got) != file["hash"]:
            ctx.violations.add("stored_other_content", f"batch download of {file['hash']} gave other bytes",
                               key=("batch", file["hash"]), hash=file["hash"], actual=sha256(got))
        return "batch"
    download_bytes(ctx, file["hash"])
    return "ok"


def version_read(ctx):
    folder, file = some_file(ctx, role="viewer")
    r, versions = ctx.agent.api.call("GET", f"/api/files/{file['id']}/versions")
    if r.status != 200:
        raise refused(r)
    if not versions:
        return "none"
    v = ctx.rng.choice(versions)
    r = ctx.agent.api.server.request("GET", f"/api/files/{file['id']}/versions/{v['version']}/content",
                                     headers=ctx.agent.api.headers)
    if r.status != 200:
        raise refused(r)
    if sha256(r.body) != v["hash"]:
        ctx.violations.add("stored_other_content", f"version {v['version']} of file {file['id']} gave bytes whose "
                           f"SHA-256 is {sha256(r.body)}, not {v['hash']}", key=("version", v["hash"]), file=file,
                           version=v)
    return "ok"


def events(ctx):
    folders = ctx.world.folders_where(ctx.agent, "viewer")
    chosen = ctx.rng.sample(folders, min(4, len(folders)))
    r, listed = ctx.agent.sync.events(chosen, since=ctx.since)
    if r.status != 200:
        raise refused(r)
    if listed:
        ctx.since = listed[-1]["id"]
    return "ok"
