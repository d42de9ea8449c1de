"""How the soak's clients save content, over every route the server offers
(init and one request, init and chunks, batch init, batch inline upload),
and how a reply that names a file and a hash becomes an acknowledged save
in the ledger. A reply whose hash is not that of the bytes sent is a
violation of its own. Uploads may first be cut off mid-body (`drop`), then
sent again in full, as a client whose connection broke would do."""

import base64
import json
import threading
import urllib.parse

import wire
from request_log import carried
from sync_client import multipart, sha256

CHUNK_SIZE = 64 * 1024


class Outcome(Exception):
    """Ends an operation early with a named outcome (a refusal, say)."""


def refused(reply):
    return Outcome(str(reply.status))


class Drops:
    """How many request bodies and replies the clients cut off."""

    def __init__(self):
        self._lock = threading.Lock()
        self.requests = 0
        self.replies = 0

    def count(self, what):
        with self._lock:
            setattr(self, what, getattr(self, what) + 1)


class Saver:
    def __init__(self, ledger, violations, port):
        self.ledger = ledger
        self.violations = violations
        self.port = port
        self.drops = Drops()

    # ---- acknowledgement ----

    def acknowledge(self, agent, op, file, via, sent_hash, hash_=None):
        """Records the save the reply names; `sent_hash` is the hash of what
        the client sent (or declared, for content the server had)."""
        ack = self.ledger.acknowledge(op, agent.name, file, via, hash_)
        if ack and ack.hash != sent_hash:
            self.violations.add("stored_other_content", f"{via}: reply names {ack.hash}, the content sent has "
                                f"{sent_hash}", key=(ack.file_id, ack.hash), ack=ack.describe(), sent=sent_hash)
        return ack

    def drop_post(self, agent, path, body, content_type, rng):
        """The same request, cut off after part of its body."""
        self.drops.count("requests")
        wire.send_cut_short(self.port, "POST", path, {**agent.sync.headers, "Content-Type": content_type},
                            body, rng.uniform(0.05, 0.95))

    # ---- routes ----

    def upload(self, agent, op, folder_id, path, data, base, rng, drop=False, chunk_size=0):
        """Init, then what it asks for: nothing, the content in one request
        or in chunks (a `chunk_size` below the content's size asks for
        chunks)."""
        h = sha256(data)
        self.ledger.sent(h, op, agent.name, path)
        r, reply = agent.sync.init(folder_id, path, data, base, chunk_size=chunk_size)
        if r.status != 200:
            raise refused(r)
        via = f"init {folder_id}:{path} base={base} chunk_size={chunk_size} -> {reply['status']}"
        if "file" in reply:
            self.acknowledge(agent, op, reply["file"], via, h)
            return reply["status"]
        if "chunk_size" in reply:
            return self._chunks(agent, op, reply, data, rng, drop, via)
        self.send_whole(agent, op, reply["upload_id"], data, rng, drop, via)
        return reply["status"]

    def send_whole(self, agent, op, upload_id, data, rng, drop, via):
        if drop:
            body, ctype = multipart({"upload_id": upload_id}, data)
            self.drop_post(agent, "/api/sync/upload/chunk", body, ctype, rng)
        r, sent = agent.sync.send(upload_id, data)
        if r.status != 200:
            raise refused(r)
        self.acknowledge(agent, op, sent["file"], via + f"; chunk upload_id={upload_id} -> 200", sha256(data))

    def _chunks(self, agent, op, reply, data, rng, drop, via):
        """Every chunk, in random order; some two at a time; one perhaps
        cut off first. The reply that completes the upload names the file."""
        upload_id, size = reply["upload_id"], reply["chunk_size"]
        order = list(range(reply["total_chunks"]))
        rng.shuffle(order)
        dropped = rng.choice(order) if drop else None
        finished, refusals = [], []

        def send(index):
            piece = data[index * size:(index + 1) * size]
            if index == dropped:
                body, ctype = multipart({"upload_id": upload_id, "chunk_index": str(index)}, piece)
                self.drop_post(agent, "/api/sync/upload/chunk", body, ctype, rng)
            r, sent = agent.sync.send(upload_id, piece, index)
            if r.status != 200:
                refusals.append(r)
            elif sent.get("file"):
                finished.append(sent["file"])

        while order:
            batch = [order.pop() for _ in range(2 if len(order) >= 2 and rng.random() < 0.3 else 1)]
            if len(batch) == 1:
                send(batch[0])
            else:
                threads = [threading.Thread(target=carried(send), args=(i,)) for i in batch]
                for t in threads:
                    t.start()
                for t in threads:
                    t.join()
            if refusals:
                raise refused(refusals[0])
        if drop:
            quoted = urllib.parse.quote(upload_id, safe="")
            agent.sync.server.request("GET", "/api/sync/upload/status/" + quoted, headers=agent.sync.headers)
        for file in finished:
            self.acknowledge(agent, op, file, via + f"; {reply['total_chunks']} chunks of {upload_id} -> complete",
                             sha256(data))
        return "chunked" if finished else "unfinished"

    def inline(self, agent, op, items, rng, drop=False):
        """items: [(folder id, path, data, base)]; one batch request."""
        body = {"items": [{"folder_id": f, "path": p, "content": base64.b64encode(d).decode(), "base_version": b}
                          for f, p, d, b in items]}
        for _, p, d, _ in items:
            self.ledger.sent(sha256(d), op, agent.name, p)
        if drop:
            self.drop_post(agent, "/api/sync/batch/inline-upload", json.dumps(body).encode(), "application/json", rng)
        r, reply = agent.sync.post_json("/api/sync/batch/inline-upload", body)
        if r.status != 200:
            raise refused(r)
        saved = 0
        for (folder_id, path, data, _), result in zip(items, reply["results"]):
            if "file" in result:
                saved += 1
                self.acknowledge(agent, op, result["file"], f"inline-upload {folder_id}:{path} -> file", sha256(data))
        return "ok" if saved == len(items) else "partly"

    def batch_init(self, agent, op, items, rng):
        """items: [(folder id, path, data, base)]; one batch init, then the
        contents it asks for, each in one request."""
        body = {"items": [{"folder_id": f, "path": p, "hash": sha256(d), "size": len(d), "base_version": b}
                          for f, p, d, b in items]}
        r, reply = agent.sync.post_json("/api/sync/batch/upload-init", body)
        if r.status != 200:
            raise refused(r)
        for (folder_id, path, data, base), result in zip(items, reply["results"]):
            answer = result.get("response")
            if not answer:
                continue
            h = sha256(data)
            self.ledger.sent(h, op, agent.name, path)
            via = f"batch upload-init {folder_id}:{path} base={base} -> {answer['status']}"
            if answer.get("file_id"):
                self.acknowledge(agent, op, {"id": answer["file_id"], "folder_id": folder_id, "path": path}, via, h,
                                 hash_=h)
            elif "chunk_size" in answer:
                self._chunks(agent, op, answer, data, rng, False, via)
            else:
                self.send_whole(agent, op, answer["upload_id"], data, rng, False, via)
        return "ok"
