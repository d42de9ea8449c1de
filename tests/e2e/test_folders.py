"""Folders and spaces end to end through the real binary: paths, names,
renames and moves carrying their subtree, the role every endpoint asks for,
and deletion into the owners' trash."""

import unittest
import uuid

from auth_client import ApiUser, sign_in
from harness import ServerTestCase
from sync_client import LIMITS, SyncClient, personal_space, sha256


class Api(ApiUser):
    """ApiUser with folder creation."""

    def create(self, name, parent_id=None, space_id=None, expect=201):
        body = {"name": name}
        if parent_id is not None:
            body["parent_id"] = parent_id
        if space_id is not None:
            body["space_id"] = space_id
        r, folder = self.call("POST", "/api/folders", body)
        assert r.status == expect, (name, r.status, r.body)
        return folder


class FolderTestBase(ServerTestCase):
    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = cls.sign("alice@example.com")
        cls.bob = cls.sign("bob@example.com")
        cls.carol = cls.sign("carol@example.com")

    @classmethod
    def sign(cls, email):
        token, user = sign_in(cls.server, email)
        return Api(cls.server, token, user)

    def share(self, folder_id, api, role, by=None):
        with self.server.database() as conn:
            conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)",
                         (str(uuid.uuid4()), folder_id, api.id, role, (by or self.alice).id))

    def column(self, sql, *args):
        with self.server.database() as conn:
            row = conn.execute(sql, args).fetchone()
        return row[0] if row else None

    def unique(self, prefix):
        return prefix + "-" + uuid.uuid4().hex[:8]


class FolderPathsTest(FolderTestBase):
    def test_nested_create_takes_the_space(self):
        personal = personal_space(self.server, self.alice.id)
        a = self.alice.create(self.unique("A"), personal)
        b = self.alice.create("B", a["id"])
        self.assertEqual(a["space_id"], personal)
        self.assertEqual(b["space_id"], personal)
        self.assertEqual(b["path"], a["path"] + "/B")
        self.assertEqual(list(b), ["id", "name", "path", "owner_id", "parent_id", "space_id", "restricted",
                                   "created_at", "updated_at"])
        top = self.alice.create(self.unique("Top"))
        self.assertEqual((top["path"], top["parent_id"]), ("/" + top["name"], None))
        self.assertNotIn("space_id", top)

    def test_name_table(self):
        parent = self.alice.create(self.unique("Names"))["id"]
        refused = ["", "   ", ".", "..", "a/b", "a\\b", "a:b", "a*b", "a?b", 'a"b', "a|b", "a\x00b", "a\x01b",
                   "a\tb", "x" * 256, "é" * 128]
        for name in refused:
            r, body = self.alice.call("POST", "/api/folders", {"name": name, "parent_id": parent})
            self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'), repr(name))
        for name in ["x" * 255, "<angle>", " Notes ", "日本"]:
            folder = self.alice.create(name, parent)
            self.assertEqual(folder["name"], name)
        self.assertEqual(self.column("SELECT COUNT(*) FROM folders WHERE parent_id = ?", parent), 4)
        r, _ = self.alice.call("POST", "/api/folders", raw=b"{not json")
        self.assertEqual((r.status, r.text), (400, '{"error":"invalid request body"}\n'))

    def test_rename_and_move_carry_the_subtree(self):
        name = self.unique("Tree")
        a = self.alice.create(name)
        self.share(a["id"], self.bob, "editor")
        x = self.bob.create("x", a["id"])  # another owner's folder inside moves along
        y = self.alice.create("y", x["id"])
        sync = SyncClient(self.server, self.alice.headers["Authorization"][7:])
        _, file = sync.upload(y["id"], "/f.txt", b"content of f")
        bobs_same = self.bob.create(name)  # the same path text, another owner
        bobs_child = self.bob.create("z", bobs_same["id"])

        r, renamed = self.alice.call("PUT", f"/api/folders/{a['id']}", {"name": name + "-new"})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(renamed["path"], "/" + name + "-new")
        self.assertEqual(self.column("SELECT path FROM folders WHERE id = ?", y["id"]), f"/{name}-new/x/y")
        self.assertEqual(self.column("SELECT path FROM folders WHERE id = ?", bobs_child["id"]), f"/{name}/z")
        # Files keep their place in their folder.
        r, files = self.alice.call("GET", f"/api/files?folder_id={y['id']}")
        self.assertEqual([(f["id"], f["path"]) for f in files], [(file["id"], "/f.txt")])

        dest = self.alice.create(self.unique("Dest"))
        # Bob's x, with alice's y inside: alice owns the folder above it,
        # which makes her an owner of x too.
        r, moved = self.alice.call("PUT", f"/api/folders/{x['id']}", {"parent_id": dest["id"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual((moved["path"], moved["parent_id"]), (dest["path"] + "/x", dest["id"]))
        self.assertEqual(self.column("SELECT path FROM folders WHERE id = ?", y["id"]), dest["path"] + "/x/y")

        # Under itself: refused, nothing changed.
        r, _ = self.alice.call("PUT", f"/api/folders/{dest['id']}", {"parent_id": x["id"]})
        self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'))
        self.assertEqual(self.column("SELECT parent_id FROM folders WHERE id = ?", dest["id"]), None)

    def test_move_out_of_a_team_space_ends_the_space_access(self):
        r, team = self.alice.call("POST", "/api/spaces", {"name": self.unique("Team"), "space_type": "project"})
        self.assertEqual(r.status, 201, r.body)
        self.share(team["id"], self.carol, "viewer")
        docs = self.alice.create("Docs", team["id"])
        inner = self.alice.create("Inner", docs["id"])
        r, _ = self.carol.call("GET", f"/api/folders/{inner['id']}/tree")
        self.assertEqual(r.status, 200)  # through the space
        private = self.alice.create(self.unique("Private"))
        r, moved = self.alice.call("PUT", f"/api/folders/{docs['id']}", {"parent_id": private["id"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertNotIn("space_id", moved)
        self.assertIsNone(self.column("SELECT space_id FROM folders WHERE id = ?", inner["id"]))
        r, _ = self.carol.call("GET", f"/api/folders/{inner['id']}/tree")
        self.assertEqual(r.status, 403)

    def test_hashes_above_a_change_are_cleared(self):
        top = self.alice.create(self.unique("Hash"))
        sub = self.alice.create("sub", top["id"])
        with self.server.database() as conn:
            conn.execute("UPDATE folders SET merkle_hash = 'cached' WHERE id IN (?, ?)", (top["id"], sub["id"]))
        r, _ = self.alice.call("PUT", f"/api/folders/{sub['id']}", {"name": "renamed"})
        self.assertEqual(r.status, 200)
        self.assertEqual(self.column("SELECT merkle_hash FROM folders WHERE id = ?", top["id"]), "")

    def test_tree_lists_files_and_own_or_shared_children(self):
        top = self.alice.create(self.unique("T"))
        self.alice.create("b-child", top["id"])
        self.alice.create("a-child", top["id"])
        sync = SyncClient(self.server, self.alice.headers["Authorization"][7:])
        sync.upload(top["id"], "/note.txt", b"note")
        r, tree = self.alice.call("GET", f"/api/folders/{top['id']}/tree")
        self.assertEqual(r.status, 200)
        self.assertEqual([c["name"] for c in tree["children"]], ["a-child", "b-child"])
        self.assertEqual([f["name"] for f in tree["files"]], ["note.txt"])
        self.assertNotIn("children", tree["children"][0])
        self.assertEqual(list(tree)[-2:], ["children", "files"])


class FolderRolesTest(FolderTestBase):
    """Each endpoint against owner, editor, viewer, a stranger and an unknown id."""

    def setUp(self):
        self.top = self.alice.create(self.unique("Roles"))
        self.share(self.top["id"], self.bob, "editor")
        self.share(self.top["id"], self.carol, "viewer")
        self.child = self.alice.create("child", self.top["id"])
        self.dan = getattr(type(self), "dan_api", None) or self.sign("dan@example.com")
        type(self).dan_api = self.dan

    def status(self, api, method, path, body=None):
        return api.call(method, path, body if body is not None else {})[0].status

    def test_role_table(self):
        child = self.child["id"]
        cases = [
            # (method, path, body, owner, editor, viewer, stranger)
            ("GET", f"/api/folders/{child}/tree", None, 200, 200, 200, 403),
            ("POST", "/api/folders", {"name": self.unique("n"), "parent_id": child}, 201, 201, 403, 403),
            ("PUT", f"/api/folders/{child}", {"name": None}, 200, 200, 403, 403),
            ("DELETE", f"/api/folders/{child}", None, None, 403, 403, 403),
        ]
        for method, path, body, *wants in cases:
            for api, want in zip([self.alice, self.bob, self.carol, self.dan], wants):
                if want is None:
                    continue
                b = dict(body) if body else None
                if b and "name" in b and b["name"] is not None:
                    b["name"] = self.unique("n")
                self.assertEqual(self.status(api, method, path, b), want, (method, path, api.user["email"]))
        # Unknown ids: no role on what does not exist.
        for method, path in [("GET", "/api/folders/nope/tree"), ("PUT", "/api/folders/nope"),
                             ("DELETE", "/api/folders/nope")]:
            self.assertEqual(self.status(self.alice, method, path), 403, path)
        # A viewer is refused before his body is read.
        r, _ = self.carol.call("PUT", f"/api/folders/{child}", raw=b"{broken")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.status(self.alice, "DELETE", f"/api/folders/{child}"), 204)

    def test_a_move_needs_the_owner_role(self):
        # Bob edits the child by inheritance; moving it under his own folder
        # would make him its owner.
        mine = self.bob.create(self.unique("BobsOwn"))
        r, _ = self.bob.call("PUT", f"/api/folders/{self.child['id']}", {"parent_id": mine["id"]})
        self.assertEqual((r.status, r.text), (403, '{"error":"forbidden"}\n'))
        r, renamed = self.bob.call("PUT", f"/api/folders/{self.child['id']}", {"name": "by-bob"})
        self.assertEqual((r.status, renamed["name"]), (200, "by-bob"))
        # The owner still needs editor on the destination.
        r, _ = self.alice.call("PUT", f"/api/folders/{self.child['id']}", {"parent_id": mine["id"]})
        self.assertEqual(r.status, 403)

    def test_space_id_needs_editor_in_that_space(self):
        r, team = self.alice.call("POST", "/api/spaces", {"name": self.unique("Sp"), "space_type": "department"})
        r, _ = self.dan.call("POST", "/api/folders", {"name": self.unique("x"), "space_id": team["id"]})
        self.assertEqual((r.status, r.text), (403, '{"error":"forbidden"}\n'))
        self.share(team["id"], self.dan, "viewer")
        r, _ = self.dan.call("POST", "/api/folders", {"name": self.unique("x"), "space_id": team["id"]})
        self.assertEqual(r.status, 403)
        self.share(team["id"], self.carol, "editor")
        r, folder = self.carol.call("POST", "/api/folders", {"name": self.unique("x"), "space_id": team["id"]})
        self.assertEqual((r.status, folder["space_id"]), (201, team["id"]))

    def test_listing_shows_what_the_user_may_view(self):
        # Carol's share on the parent reaches the child she was not given.
        r, listed = self.carol.call("GET", f"/api/folders?parent_id={self.top['id']}")
        self.assertEqual((r.status, [f["name"] for f in listed]), (200, ["child"]))
        r, listed = self.dan.call("GET", f"/api/folders?parent_id={self.top['id']}")
        self.assertEqual((r.status, r.text), (200, "[]"))  # no role on the parent, nothing of his there
        r, listed = self.alice.call("GET", f"/api/folders/?parent_id={self.top['id']}")
        self.assertEqual([f["name"] for f in listed], ["child"])
        r, tops = self.bob.call("GET", "/api/folders")
        self.assertIn(self.top["id"], [f["id"] for f in tops])

    def test_the_tree_answers_whoever_may_view_the_folder(self):
        r, space = self.alice.call("POST", "/api/spaces",
                                   {"name": self.unique("R"), "space_type": "project", "restricted": True})
        self.share(space["id"], self.bob, "editor")
        bobs = self.bob.create("bobs", space["id"])
        # Alice owns the restricted space above bob's folder: she may view it.
        r, _ = self.alice.call("GET", f"/api/folders/{bobs['id']}/tree")
        self.assertEqual(r.status, 200)
        r, _ = self.bob.call("GET", f"/api/folders/{bobs['id']}/tree")
        self.assertEqual(r.status, 200)
        r, _ = self.carol.call("GET", f"/api/folders/{bobs['id']}/tree")
        self.assertEqual(r.status, 403)


class SpacesTest(FolderTestBase):
    def test_space_endpoints(self):
        r, _ = self.alice.call("POST", "/api/spaces", {"name": "x"})
        self.assertEqual((r.status, r.text), (400, '{"error":"name and space_type are required"}\n'))
        r, _ = self.alice.call("POST", "/api/spaces", {"name": "x", "space_type": "club"})
        self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'))
        name = self.unique("Dept")
        r, dept = self.alice.call("POST", "/api/spaces", {"name": name, "space_type": "department"})
        self.assertEqual((r.status, dept["space_type"], dept["path"]), (201, "department", "/" + name))

        r, _ = self.bob.call("PUT", f"/api/spaces/{dept['id']}", {"name": "y", "space_type": "project"})
        self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'))
        r, changed = self.alice.call("PUT", f"/api/spaces/{dept['id']}",
                                     {"name": name + "2", "space_type": "project", "restricted": True})
        self.assertEqual((changed["name"], changed["path"], changed["restricted"]), (name + "2", "/" + name, True))

        r, spaces = self.alice.call("GET", "/api/spaces")
        self.assertIn(dept["id"], [s["id"] for s in spaces])
        r, _ = self.carol.call("GET", "/api/spaces")
        self.assertEqual(r.status, 200)

        r, _ = self.bob.call("DELETE", f"/api/spaces/{dept['id']}")
        self.assertEqual(r.status, 400)
        r, _ = self.alice.call("DELETE", f"/api/spaces/{dept['id']}")
        self.assertEqual((r.status, r.body), (204, b""))

    def test_personal_space_only_through_the_folder_route(self):
        dave = self.sign("dave@example.com")
        personal = personal_space(self.server, dave.id)
        r, _ = dave.call("DELETE", f"/api/spaces/{personal}")
        self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'))
        r, _ = dave.call("DELETE", f"/api/folders/{personal}")
        self.assertEqual(r.status, 204)


MAX_PATH = 4096
MAX_DEPTH = 20


class FolderBoundsTest(FolderTestBase):
    """A folder's stored path is at most 4096 bytes and it lies at most
    folders.max_depth levels deep (a top-level folder at 1). For a create,
    a rename and a move each: ending exactly at a bound passes, one byte or
    one level past it is refused and changes nothing."""

    settings = {**LIMITS, "folders": {"max_depth": MAX_DEPTH}}

    def chain(self, parent, names):
        """Folders nested in each other under `parent`, top first."""
        made = []
        for name in names:
            made.append(self.alice.create(name, parent))
            parent = made[-1]["id"]
        return made

    def fill(self, top, to_bytes):
        """Levels under `top` whose deepest path is exactly `to_bytes` long."""
        remaining = to_bytes - len(top["path"].encode())
        levels = -(-remaining // 256)  # a level is "/" and at most 255 bytes of name
        q, r = divmod(remaining, levels)
        sizes = [q + 1] * r + [q] * (levels - r)
        return [top] + self.chain(top["id"], ["b" * (size - 1) for size in sizes])

    def folders(self):
        with self.server.database() as conn:
            return conn.execute("SELECT id, name, path, parent_id, space_id FROM folders ORDER BY id").fetchall()

    def depth(self, folder_id):
        depth = 0
        while folder_id is not None:
            depth += 1
            folder_id = self.column("SELECT parent_id FROM folders WHERE id = ?", folder_id)
        return depth

    def path_bytes(self, folder_id):
        return len(self.column("SELECT path FROM folders WHERE id = ?", folder_id).encode())

    def test_bound_table(self):
        # A chain to the deepest level: deep[i] lies at depth i + 1.
        deep = self.chain(None, [self.unique("deep")] + [f"d{i}" for i in range(1, MAX_DEPTH)])
        mover = self.chain(None, [self.unique("mover"), "child"])  # two levels to move
        base = self.fill(self.alice.create(self.unique("base")), 3900)[-1]
        renamed = self.fill(self.alice.create(self.unique("R")), MAX_PATH - 2)
        moved = self.fill(self.alice.create(self.unique("M")), MAX_PATH - len("/D-12345678"))
        dest_at, dest_past = self.alice.create(self.unique("D")), self.alice.create(self.unique("DD"))
        old_name = renamed[0]["name"]
        cases = [
            # (what, method, url, body exactly at the bound, body one past it, (measure, folder id) once at it)
            ("create at the deepest level", "POST", "/api/folders",
             {"name": "x", "parent_id": deep[-2]["id"]}, {"name": "x", "parent_id": deep[-1]["id"]},
             (self.depth, lambda made: made["id"])),
            ("move to the deepest level", "PUT", f"/api/folders/{mover[0]['id']}",
             {"parent_id": deep[-3]["id"]}, {"parent_id": deep[-2]["id"]}, (self.depth, lambda _: mover[1]["id"])),
            ("create at the longest path", "POST", "/api/folders",
             {"name": "c" * 195, "parent_id": base["id"]}, {"name": "c" * 196, "parent_id": base["id"]},
             (self.path_bytes, lambda made: made["id"])),
            ("rename to the longest path below", "PUT", f"/api/folders/{renamed[0]['id']}",
             {"name": old_name + "xx"}, {"name": old_name + "xxx"}, (self.path_bytes, lambda _: renamed[-1]["id"])),
            ("move to the longest path below", "PUT", f"/api/folders/{moved[0]['id']}",
             {"parent_id": dest_at["id"]}, {"parent_id": dest_past["id"]},
             (self.path_bytes, lambda _: moved[-1]["id"])),
        ]
        for what, method, url, at_bound, past_bound, (measure, measured) in cases:
            with self.subTest(what):
                before = self.folders()
                r, _ = self.alice.call(method, url, past_bound)
                self.assertEqual((r.status, r.text), (400, '{"error":"operation failed"}\n'))
                self.assertEqual(self.folders(), before)
                r, made = self.alice.call(method, url, at_bound)
                self.assertIn(r.status, (200, 201), r.body)
                bound = MAX_DEPTH if measure == self.depth else MAX_PATH
                self.assertEqual(measure(measured(made)), bound)


class FolderDeleteTest(FolderTestBase):
    def test_subtree_goes_to_each_folder_owners_trash_and_comes_back(self):
        top = self.alice.create(self.unique("Del"))
        self.share(top["id"], self.bob, "editor")
        sub = self.bob.create("sub", top["id"])
        a_sync = SyncClient(self.server, self.alice.headers["Authorization"][7:])
        b_sync = SyncClient(self.server, self.bob.headers["Authorization"][7:])
        a_sync.upload(top["id"], "/a.txt", b"alice's file")
        b_sync.upload(sub["id"], "/b.txt", b"bob's file")
        a_sync.upload(sub["id"], "/c.txt", b"v1")
        a_sync.upload(sub["id"], "/c.txt", b"v2", base_version=1)

        r, _ = self.alice.call("DELETE", f"/api/folders/{top['id']}")
        self.assertEqual(r.status, 204)
        self.assertEqual(self.column("SELECT COUNT(*) FROM folders WHERE id IN (?, ?)", top["id"], sub["id"]), 0)
        # c.txt's first version stays with its trash entry.
        self.assertEqual(self.column("SELECT COUNT(*) FROM file_versions WHERE hash = ?", sha256(b"v1")), 1)
        self.assertEqual(self.column("SELECT COUNT(*) FROM sync_events WHERE action = 'delete' AND path = ?",
                                     top["path"]), 1)
        # With their folders gone, each entry belongs to the owner of the
        # folder it was deleted from: Bob made "sub", whoever wrote its files.
        r, alices = self.alice.call("GET", "/api/trash")
        r, bobs = self.bob.call("GET", "/api/trash")
        self.assertEqual([i["name"] for i in alices], ["a.txt"])
        self.assertEqual(sorted(i["name"] for i in bobs), ["b.txt", "c.txt"])

        # Each comes back into that owner's personal space, as his.
        for api, items in [(self.alice, alices), (self.bob, bobs)]:
            for item in items:
                r, restored = api.call("POST", f"/api/trash/{item['id']}/restore")
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(restored["file"]["folder_id"], personal_space(self.server, api.id))
                self.assertEqual(restored["file"]["path"], item["path"])
                self.assertEqual(restored["file"]["owner_id"], api.id)
        r, content = self.bob.call("GET", "/api/files?folder_id=" + personal_space(self.server, self.bob.id))
        self.assertEqual(sorted(f["name"] for f in content), ["b.txt", "c.txt"])

    def test_a_failed_delete_changes_nothing(self):
        top = self.alice.create(self.unique("Atomic"))
        sync = SyncClient(self.server, self.alice.headers["Authorization"][7:])
        sync.upload(top["id"], "/keep.txt", b"keep")
        sync.upload(top["id"], "/refuse.txt", b"refuse")
        with self.server.database() as conn:
            conn.execute("CREATE TRIGGER refuse_trash BEFORE INSERT ON trash WHEN NEW.name = 'refuse.txt' "
                         "BEGIN SELECT RAISE(ABORT, 'refused'); END")
        try:
            r, _ = self.alice.call("DELETE", f"/api/folders/{top['id']}")
            self.assertEqual((r.status, r.text), (500, '{"error":"failed to delete folder"}\n'))
        finally:
            with self.server.database() as conn:
                conn.execute("DROP TRIGGER refuse_trash")
        self.assertEqual(self.column("SELECT COUNT(*) FROM files WHERE folder_id = ?", top["id"]), 2)
        self.assertEqual(self.column("SELECT COUNT(*) FROM trash WHERE name IN ('keep.txt', 'refuse.txt')"), 0)


if __name__ == "__main__":
    unittest.main()
