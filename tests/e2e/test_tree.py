"""The folder hash tree endpoints end to end through the real binary: the
tree and the diff as a viewer sees them (restricted subfolders left out,
hashes as stored), which hashes one upload changes, the refusals, and a
chain of 2,000 nested folders."""

import json
import sys
import uuid

from auth_client import ApiUser
from sync_client import SyncClient, TwoUserSyncTest, sha256
from test_folders import Api

FORBIDDEN = '{"error":"forbidden"}\n'


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def without(node, folder_id):
    """The tree with the subtree of `folder_id` cut off."""
    out = {k: v for k, v in node.items() if k != "children"}
    children = [without(c, folder_id) for c in node.get("children", []) if c["folder_id"] != folder_id]
    if children:
        out["children"] = children
    return out


def hashes_of(node, out=None):
    out = {} if out is None else out
    out[node["folder_id"]] = node["merkle_hash"]
    for child in node.get("children", []):
        hashes_of(child, out)
    return out


class TreeTest(TwoUserSyncTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice_api = Api(cls.server, cls.a.headers["Authorization"][7:], cls.alice)
        cls.carol = SyncClient(cls.server, ApiUser.sign_in(cls.server, "carol@example.com").token)

    def create_folder(self, name, parent_id=None):
        return self.alice_api.create(name, parent_id)["id"]

    def make_tree(self):
        """Alice's top ─ a ─ a1, b, r (restricted), each with a file; Bob views top."""
        ids = {"top": self.create_folder("Tree-" + uuid.uuid4().hex[:8])}
        ids["a"] = self.create_folder("a", ids["top"])
        ids["a1"] = self.create_folder("a1", ids["a"])
        ids["b"] = self.create_folder("b", ids["top"])
        ids["r"] = self.create_folder("r", ids["top"])
        for name in ("top", "a1", "b", "r"):
            self.a.upload(ids[name], f"/{name}.txt", f"content of {name}".encode())
        with self.server.database() as conn:
            conn.execute("UPDATE folders SET restricted = 1 WHERE id = ?", (ids["r"],))
            conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, 'viewer', ?)",
                         (str(uuid.uuid4()), ids["top"], self.bob["id"], self.alice["id"]))
        return ids

    def tree(self, folder_id, client=None):
        r = self.server.request("GET", "/api/sync/merkle/" + folder_id, headers=(client or self.a).headers)
        return r, (json.loads(r.body) if r.status == 200 else None)

    def diff(self, folder_id, hashes, client=None, raw=None):
        body = raw if raw is not None else json.dumps({"hashes": hashes}).encode()
        r = self.server.request("POST", f"/api/sync/merkle/{folder_id}/diff", body=body,
                                headers={**(client or self.a).headers, "Content-Type": "application/json"})
        return r, (json.loads(r.body) if r.status == 200 else None)

    def test_a_viewer_does_not_see_a_restricted_subfolder(self):
        ids = self.make_tree()
        r, full = self.tree(ids["top"])
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual([c["folder_id"] for c in full["children"]], [ids["a"], ids["b"], ids["r"]])
        self.assertEqual(list(full), ["folder_id", "path", "merkle_hash", "children"])
        self.assertEqual(list(full["children"][1]), ["folder_id", "path", "merkle_hash"])  # no children key

        # Bob sees the same hashes, the top one still covering r.
        r, _ = self.tree(ids["top"], self.b)
        self.assertEqual(r.text, compact(without(full, ids["r"])) + "\n")
        r, _ = self.tree(ids["r"], self.b)
        self.assertEqual((r.status, r.text), (403, FORBIDDEN))

        # Nothing known: every folder Bob may view, in pre-order, and their
        # files folder by folder.
        r, changed = self.diff(ids["top"], {}, self.b)
        self.assertEqual(list(changed), ["changed_folders", "files"])
        self.assertEqual(changed["changed_folders"], [ids["top"], ids["a"], ids["a1"], ids["b"]])
        self.assertEqual([(f["folder_id"], f["path"]) for f in changed["files"]],
                         [(ids["top"], "/top.txt"), (ids["a1"], "/a1.txt"), (ids["b"], "/b.txt")])
        r, changed = self.diff(ids["top"], {}, self.a)
        self.assertEqual(changed["changed_folders"], [ids["top"], ids["a"], ids["a1"], ids["b"], ids["r"]])

        # The root as the client holds it: nothing changed.
        r, _ = self.diff(ids["top"], {ids["top"]: full["merkle_hash"]}, self.b)
        self.assertEqual((r.status, r.text), (200, '{"changed_folders":null,"files":null}\n'))

    def test_one_upload_changes_its_folder_and_ancestors_only(self):
        ids = self.make_tree()
        _, before = self.tree(ids["top"])
        old = hashes_of(before)
        self.a.upload(ids["a1"], "/new.txt", b"a new file in a1")
        _, after = self.tree(ids["top"])
        new = hashes_of(after)
        self.assertEqual({k for k in old if old[k] != new[k]}, {ids["top"], ids["a"], ids["a1"]})

        r, changed = self.diff(ids["top"], old)
        self.assertEqual(changed["changed_folders"], [ids["top"], ids["a"], ids["a1"]])
        self.assertEqual([f["path"] for f in changed["files"]], ["/top.txt", "/a1.txt", "/new.txt"])
        self.assertEqual(changed["files"][2]["hash"], sha256(b"a new file in a1"))

    def test_refusals(self):
        ids = self.make_tree()
        for folder in (ids["top"], str(uuid.uuid4())):
            r, _ = self.tree(folder, self.carol)
            self.assertEqual((r.status, r.text), (403, FORBIDDEN))
            # The role is checked before the body is read.
            r, _ = self.diff(folder, None, self.carol, raw=b"{nope")
            self.assertEqual((r.status, r.text), (403, FORBIDDEN))
        for raw in (b"{nope", b"", b'{"hashes":{"x":1}}', b'{"hashes":[]}'):
            r, _ = self.diff(ids["top"], None, raw=raw)
            self.assertEqual((r.status, r.text), (400, '{"error":"invalid request body"}\n'), raw)
        r, changed = self.diff(ids["top"], None, raw=b'{"hashes":null}')
        self.assertEqual(len(changed["changed_folders"]), 5)

    def test_a_chain_of_two_thousand_folders(self):
        depth = 2000
        top = self.create_folder("Chain-" + uuid.uuid4().hex[:8])
        chain = [top]
        with self.server.database() as conn:
            path = conn.execute("SELECT path FROM folders WHERE id = ?", (top,)).fetchone()[0]
            for _ in range(depth - 1):
                path += "/d"
                chain.append(str(uuid.uuid4()))
                conn.execute("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES (?, 'd', ?, ?, ?)",
                             (chain[-1], path, self.alice["id"], chain[-2]))
        self.a.upload(chain[-1], "/bottom.txt", b"at the bottom")

        r = self.server.request("GET", "/api/sync/merkle/" + top, headers=self.a.headers)
        self.assertEqual(r.status, 200, r.body)
        limit = sys.getrecursionlimit()
        sys.setrecursionlimit(20 * depth)
        try:
            node = json.loads(r.body)
        finally:
            sys.setrecursionlimit(limit)
        for expected in chain:
            self.assertEqual(node["folder_id"], expected)
            node = node.get("children", [None])[0]
        self.assertIsNone(node)

        r, changed = self.diff(top, {})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(changed["changed_folders"], chain)
        self.assertEqual([(f["folder_id"], f["path"]) for f in changed["files"]], [(chain[-1], "/bottom.txt")])
