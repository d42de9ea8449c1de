"""The change log end to end through the real binary: one event for every
kind of change with its action, path and metadata; pages with `limit` and
X-Has-More; and a client that rebuilds a folder tree from `subtree` events
alone, whose tree matches the server's listing."""

import asyncio
import base64
import json
import posixpath
import random
import uuid

import cdc_client
from auth_client import ApiUser, json_body
from sync_client import TwoUserSyncTest
from ws_client import connect, ping, recv


def err(message):
    return json.dumps({"error": message}, separators=(",", ":")) + "\n"


class EventsTestCase(TwoUserSyncTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.api = ApiUser(cls.server, cls.a.headers["Authorization"][7:], cls.alice)

    def folder_(self, name, parent=None):
        r, folder = self.api.call("POST", "/api/folders", {"name": name, "parent_id": parent or self.folder})
        self.assertEqual(r.status, 201, r.body)
        return folder["id"]

    def call(self, method, path, body=None, status=200):
        r, reply = self.api.call(method, path, body)
        self.assertEqual(r.status, status, r.body)
        return reply

    def post(self, path, obj):
        r = self.server.request("POST", path, body=json_body(obj),
                                headers={**self.a.headers, "Content-Type": "application/json"})
        self.assertEqual(r.status, 200, r.body)
        return json.loads(r.body)

    def page(self, since=None, limit=None, subtree=None, folder_ids=()):
        """(reply, events) of one GET /api/sync/events."""
        q = [f"folder_ids={','.join(folder_ids)}"]
        if subtree:
            q.append(f"subtree={subtree}")
        if since:
            q.append(f"since={since}")
        if limit is not None:
            q.append(f"limit={limit}")
        r = self.server.request("GET", "/api/sync/events?" + "&".join(q), headers=self.a.headers)
        self.assertEqual(r.status, 200, r.body)
        return r, json.loads(r.body)

    def follow(self, since=None, limit=None, **where):
        """Every event after `since`, page by page when a limit is given."""
        events = []
        while True:
            r, got = self.page(since, limit, **where)
            events += got
            if got:
                since = got[-1]["id"]
            if r.header("X-Has-More") != "true":
                return events, since


class EveryChangeIsOneEvent(EventsTestCase):
    def test_each_kind_of_change_and_its_event(self):
        top = self.folder_("Events-" + uuid.uuid4().hex[:6])
        elsewhere = self.folder_("Elsewhere-" + uuid.uuid4().hex[:6])
        state = {}

        def upload(path, data):
            version = state[path]["version"] if path in state else 0
            state[path] = self.a.upload(top, path, data, base_version=version)[1]

        def chunked():
            size = 1 << 20  # the smallest chunk
            data = random.Random(5).randbytes(2 * size + 10)
            r, init = self.a.init(top, "/chunked.bin", data, chunk_size=size)
            self.assertEqual((r.status, init["total_chunks"]), (200, 3), r.body)
            for i in range(3):
                r, _ = self.a.send(init["upload_id"], data[i * size:(i + 1) * size], chunk_index=i)
                self.assertEqual(r.status, 200, r.body)

        def chunk_list():
            data = random.Random(3).randbytes(100000)
            mine = cdc_client.cut(data)
            parts = {i: data[c["offset"]:c["offset"] + c["length"]] for i, c in enumerate(mine["chunks"])}
            body, ctype = cdc_client.upload_form({"path": "/cdc.bin", "folder_id": top, "chunk_list": mine,
                                                  "matching": []}, parts)
            r = self.server.request("POST", "/api/sync/cdc/upload", body=body,
                                    headers={**self.a.headers, "Content-Type": ctype})
            self.assertEqual(r.status, 200, r.body)

        def text_apply():
            ops = self.post("/api/sync/delta/text", {"hash": state["/t.txt"]["hash"], "new_content": "a\nx\n"})["ops"]
            self.post("/api/sync/delta/text/apply", {"hash": state["/t.txt"]["hash"], "ops": ops,
                                                     "path": "/t.txt", "folder_id": top})

        def inline():
            reply = self.post("/api/sync/batch/inline-upload", {"items": [
                {"path": "/inline.txt", "folder_id": top, "content": base64.b64encode(b"inline").decode()}]})
            self.assertNotIn("error", reply["results"][0])

        def restore():
            entry = next(i for i in self.call("GET", "/api/trash") if i["original_id"] == state["/a.txt"]["id"])
            state["trash"] = entry["id"]
            self.call("POST", f"/api/trash/{entry['id']}/restore")

        def folder_with_files():
            sub = self.folder_("Sub", top)
            deep = self.folder_("Deep", sub)
            self.a.upload(sub, "/s.txt", b"s")
            self.a.upload(deep, "/d.txt", b"d")
            state["sub"], state["deep"] = sub, deep
            state["cursor"] = self.follow(subtree=top)[1]
            self.call("DELETE", f"/api/folders/{sub}", status=204)

        def folder_move():
            state["moved"] = self.folder_("Moved", top)
            state["cursor"] = state["before move"] = self.follow(subtree=top)[1]
            self.call("PUT", f"/api/folders/{state['moved']}", {"parent_id": elsewhere})

        def empty_folder():
            state["empty"] = self.folder_("Empty", top)
            state["cursor"] = self.follow(subtree=top)[1]
            self.call("DELETE", f"/api/folders/{state['empty']}", status=204)

        top_path = self.call("GET", f"/api/folders/{top}/tree")["path"]
        f = lambda key: (lambda: state[key]["id"])  # noqa: E731
        # (case, change, [(action, folder, path, file id or None, metadata)]);
        # folders and IDs are read once the change is made.
        cases = [
            ("upload whole", lambda: upload("/a.txt", b"one"), [("create", top, "/a.txt", f("/a.txt"), "")]),
            ("upload of a new version", lambda: upload("/a.txt", b"two"), [("update", top, "/a.txt", f("/a.txt"), "")]),
            ("chunked upload", chunked, [("create", top, "/chunked.bin", any, "")]),
            ("chunk-list upload", chunk_list, [("create", top, "/cdc.bin", any, "")]),
            ("text to apply on", lambda: upload("/t.txt", b"a\nb\n"), [("create", top, "/t.txt", f("/t.txt"), "")]),
            ("text apply", text_apply, [("update", top, "/t.txt", f("/t.txt"), "")]),
            ("batch inline upload", inline, [("create", top, "/inline.txt", any, "")]),
            ("rename", lambda: self.call("PUT", f"/api/files/{state['/a.txt']['id']}", {"name": "b.txt"}),
             [("rename", top, "/b.txt", f("/a.txt"), {"old_path": "/a.txt"})]),
            ("delete", lambda: self.post("/api/sync/delete", {"path": "/b.txt", "folder_id": top}),
             [("delete", top, "/b.txt", None, "")]),
            ("restore", restore, [("create", top, "/b.txt", f("/a.txt"),
                                   lambda: {"restored_from": state["trash"]})]),
            ("folder deleted with its files", folder_with_files, [
                ("delete", lambda: state["sub"], "/s.txt", None, ""),
                ("delete", lambda: state["deep"], "/d.txt", None, ""),
                ("delete", top, top_path + "/Sub", None,
                 lambda: {"folder_id": state["sub"], "new_parent_id": None, "old_parent_id": top})]),
            ("folder moved", folder_move, [
                ("move", top, lambda: self.call("GET", f"/api/folders/{elsewhere}/tree")["path"] + "/Moved", None,
                 lambda: {"folder_id": state["moved"], "new_parent_id": elsewhere, "old_parent_id": top,
                          "old_path": top_path + "/Moved"})]),
            ("empty folder deleted", empty_folder, [
                ("delete", top, top_path + "/Empty", None,
                 lambda: {"folder_id": state["empty"], "new_parent_id": None, "old_parent_id": top})]),
        ]
        value = lambda v: v() if callable(v) and v is not any else v  # noqa: E731
        cursor = self.follow(subtree=top)[1]
        for name, change, want in cases:
            with self.subTest(name):
                state["cursor"] = cursor
                change()
                got, cursor = self.follow(since=state["cursor"], subtree=top)
                self.assertEqual(len(got), len(want), got)
                for event, (action, folder, path, file_id, metadata) in zip(got, want):
                    self.assertEqual((event["action"], event["folder_id"], event["path"]),
                                     (action, value(folder), value(path)))
                    if file_id is not any:
                        self.assertEqual(event["file_id"], value(file_id))
                    metadata = value(metadata)
                    self.assertEqual(json.loads(event["metadata"]) if metadata else event["metadata"], metadata)
                    self.assertEqual(event["user_id"], self.alice["id"])

        # The move is listed for the folder it entered as well, once; the
        # empty folder's creation is in its own log, its deletion in top's.
        for followed, want in [([elsewhere], ["move"]), ([elsewhere, top], ["move", "delete"])]:
            got = self.follow(folder_ids=followed, since=state["before move"])[0]
            self.assertEqual([e["action"] for e in got], want)
        # A follower of the parent alone reads what left it, not what went on inside.
        deleted = [e for e in self.follow(folder_ids=[top])[0] if e["action"] == "delete"]
        self.assertEqual([e["path"] for e in deleted], ["/b.txt", top_path + "/Sub", top_path + "/Empty"])


class Paging(EventsTestCase):
    def test_pages_follow_the_cursor_and_tell_whether_more_follow(self):
        folder = self.folder_("Paged-" + uuid.uuid4().hex[:6])
        for i in range(5):
            self.a.upload(folder, f"/p{i}.txt", b"x%d" % i)
        everything = self.page(folder_ids=[folder])[1]
        self.assertEqual(len(everything), 6)  # the folder's creation, then five uploads
        cases = [
            # (limit, since (index of the event before), ids wanted (indexes), X-Has-More)
            (2, None, [0, 1], "true"),
            (2, 1, [2, 3], "true"),
            (2, 3, [4, 5], "false"),
            (10, 3, [4, 5], "false"),
            (1, 5, [], "false"),
        ]
        for limit, since, want, more in cases:
            with self.subTest(limit=limit, since=since):
                r, got = self.page(since=everything[since]["id"] if since is not None else None, limit=limit,
                                   folder_ids=[folder])
                self.assertEqual([e["id"] for e in got], [everything[i]["id"] for i in want])
                self.assertEqual(r.header("X-Has-More"), more)
        # Without a limit the reply stays whole and says nothing of more.
        r, got = self.page(folder_ids=[folder])
        self.assertEqual((len(got), r.header("X-Has-More")), (6, None))

    def test_limits_out_of_range(self):
        folder = self.folder_("Limits-" + uuid.uuid4().hex[:6])
        for bad in ["0", "-1", "abc", "", "1.5", "%201", "-99999999999999999999"]:
            with self.subTest(limit=bad):
                r = self.server.request("GET", f"/api/sync/events?folder_ids={folder}&limit={bad}",
                                        headers=self.a.headers)
                self.assertEqual((r.status, r.text), (400, err("invalid limit")))
        # A limit past the bound asks for the bound.
        with self.server.database() as conn:
            conn.executemany("INSERT INTO sync_events (id, folder_id, user_id, action, path, metadata) "
                             "VALUES (?, ?, ?, 'create', '/x', '')",
                             [(str(uuid.uuid4()), folder, self.alice["id"]) for _ in range(10001)])
        for large in ["10001", "99999999999999999999"]:
            with self.subTest(limit=large):
                r, got = self.page(limit=large, folder_ids=[folder])
                self.assertEqual((len(got), r.header("X-Has-More")), (10000, "true"))


class TreeFromSubtreeEvents:
    """A client's picture of a tree, built from its subtree's events alone."""

    def __init__(self, root):
        self.root = root
        self.folders = {}  # id -> {"parent", "name", "path" (the root's), "files": set of paths}

    def apply(self, event):
        meta = json.loads(event["metadata"]) if event["metadata"] else {}
        if "folder_id" in meta:
            folder = self.folders.setdefault(meta["folder_id"], {"parent": None, "name": "", "files": set()})
            name = posixpath.basename(event["path"])
            if event["action"] == "create":
                folder.update(parent=meta["parent_id"], name=name, path=event["path"])
            elif event["action"] == "rename":
                folder.update(name=name, path=event["path"])
            elif event["action"] == "move":
                folder.update(parent=meta["new_parent_id"], name=name, path=event["path"])
            elif event["action"] == "delete":
                del self.folders[meta["folder_id"]]
            return
        files = self.folders.setdefault(event["folder_id"], {"parent": None, "name": "", "files": set()})["files"]
        if event["action"] in ("create", "update", "conflict"):
            files.add(event["path"])
        elif event["action"] == "rename":
            files.discard(meta["old_path"])
            files.add(event["path"])
        elif event["action"] == "delete":
            files.discard(event["path"])

    def listing(self):
        """{folder path: sorted file paths} of every folder reachable from the root."""
        out = {}

        def walk(folder_id, path):
            out[path] = sorted(self.folders[folder_id]["files"])
            for child_id, child in self.folders.items():
                if child["parent"] == folder_id and child_id != folder_id:
                    walk(child_id, path + "/" + child["name"])

        walk(self.root, self.folders[self.root]["path"])
        return out


def server_listing(tree):
    out = {}

    def walk(node):
        out[node["path"]] = sorted(f["path"] for f in node.get("files") or [])
        for child in node.get("children") or []:
            walk(child)

    walk(tree)
    return out


class RebuildFromSubtree(EventsTestCase):
    def test_a_follower_rebuilds_the_tree_from_subtree_events(self):
        root = self.folder_("Rebuilt-" + uuid.uuid4().hex[:6])
        outside = self.folder_("Outside-" + uuid.uuid4().hex[:6])
        follower = TreeFromSubtreeEvents(root)
        cursor = None

        def catch_up():
            nonlocal cursor
            events, cursor = self.follow(since=cursor, limit=2, subtree=root)
            for event in events:
                follower.apply(event)

        def matches():
            catch_up()
            self.assertEqual(follower.listing(), server_listing(self.call("GET", f"/api/folders/{root}/tree")))

        a = self.folder_("A", root)
        b = self.folder_("B", root)
        a1 = self.folder_("A1", a)
        a2 = self.folder_("A2", a)
        catch_up()
        files = {}
        for folder, path in [(root, "/r.txt"), (a, "/a.txt"), (a1, "/deep/d.txt"), (b, "/b.txt"), (a2, "/x.txt")]:
            files[path] = self.a.upload(folder, path, path.encode())[1]
        matches()
        self.call("PUT", f"/api/files/{files['/a.txt']['id']}", {"name": "a2.txt"})
        self.call("PUT", f"/api/folders/{a2}", {"name": "A2x"})
        self.call("PUT", f"/api/folders/{a1}", {"parent_id": b})  # three levels deep, to another branch
        matches()
        self.post("/api/sync/delete", {"path": "/b.txt", "folder_id": b})
        catch_up()
        entry = next(i for i in self.call("GET", "/api/trash") if i["original_id"] == files["/b.txt"]["id"])
        self.call("POST", f"/api/trash/{entry['id']}/restore")
        matches()
        self.call("DELETE", f"/api/folders/{a}", status=204)  # with a2.txt and A2x's x.txt
        c = self.folder_("C", root)
        self.a.upload(c, "/c.txt", b"c")
        catch_up()
        self.call("PUT", f"/api/folders/{c}", {"parent_id": outside})  # leaves the tree
        matches()
        self.assertNotIn(a, follower.folders)

        # A folder entering the tree brings what it held before: a client
        # starting from cursor 0 sees all of it, in one cursor.
        x = self.folder_("X", outside)
        self.a.upload(x, "/in.txt", b"in")
        self.call("PUT", f"/api/folders/{x}", {"parent_id": b})
        fresh = TreeFromSubtreeEvents(root)
        for event in self.follow(limit=3, subtree=root)[0]:
            fresh.apply(event)
        want = server_listing(self.call("GET", f"/api/folders/{root}/tree"))
        self.assertIn("/in.txt", want[next(p for p in want if p.endswith("/B/X"))])
        self.assertEqual(fresh.listing(), want)

    def test_subtree_and_folder_ids_are_one_cursor_and_visibility_holds(self):
        root = self.folder_("Shared-" + uuid.uuid4().hex[:6])
        sub = self.folder_("Sub", root)
        other = self.folder_("Other-" + uuid.uuid4().hex[:6])
        self.a.upload(sub, "/s.txt", b"s")
        self.a.upload(other, "/o.txt", b"o")
        both = self.follow(subtree=root, folder_ids=[other, sub])[0]
        self.assertEqual([e["path"] for e in both if e["file_id"]], ["/s.txt", "/o.txt"])
        self.assertEqual(len({e["id"] for e in both}), len(both))
        # Bob may view nothing of Alice's: neither a subtree nor its deleted parts.
        self.call("DELETE", f"/api/folders/{sub}", status=204)
        r = self.server.request("GET", f"/api/sync/events?subtree={root}", headers=self.b.headers)
        self.assertEqual((r.status, r.body), (200, b"[]"))
        # Alice still reads what left with the deleted folder.
        gone = [e["path"] for e in self.follow(subtree=root)[0] if e["action"] == "delete"]
        self.assertEqual(gone, ["/s.txt", self.call("GET", f"/api/folders/{root}/tree")["path"] + "/Sub"])


class Broadcasts(EventsTestCase):
    def test_renames_restores_and_moves_reach_the_folders_viewers(self):
        top = self.folder_("Live-" + uuid.uuid4().hex[:6])
        sub = self.folder_("Sub", top)
        elsewhere = self.folder_("Elsewhere-" + uuid.uuid4().hex[:6])
        with self.server.database() as conn:
            conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'viewer', ?)",
                         (str(uuid.uuid4()), top, self.bob["id"], self.alice["id"]))
        file = self.a.upload(top, "/a.txt", b"a")[1]

        async def case():
            async with connect(self.server, self.b.headers["Authorization"][7:]) as bob:
                self.call("PUT", f"/api/files/{file['id']}", {"name": "b.txt"})
                self.post("/api/sync/delete", {"path": "/b.txt", "folder_id": top})
                entry = next(i for i in self.call("GET", "/api/trash") if i["original_id"] == file["id"])
                self.call("POST", f"/api/trash/{entry['id']}/restore")
                self.call("PUT", f"/api/folders/{sub}", {"parent_id": elsewhere})
                got = [json.loads(await recv(bob))["event"] for _ in range(4)]
                self.assertEqual([(e["action"], e["folder_id"], e["path"]) for e in got],
                                 [("rename", top, "/b.txt"), ("delete", top, "/b.txt"), ("create", top, "/b.txt"),
                                  ("move", top, got[3]["path"])])
                self.assertEqual(json.loads(got[3]["metadata"])["folder_id"], sub)
                self.assertEqual(await ping(bob), '{"type":"pong"}')  # nothing more
        asyncio.run(case())
