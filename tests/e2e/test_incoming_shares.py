"""Shared folders found and browsed end to end through the real binary: the
folders shared with a user (directly, through a group, through a parent
group, the strongest of several shares, never his own), the children, tree
and files of a shared tree as he may view them (restricted folders obeyed);
and replies a client can act on: share refusals in the caller's terms,
Retry-After on every limiter's 429, and a file's deletion by its ID."""

import json
import unittest
import uuid

from auth_client import ApiUser, json_body, sign_in
from harness import ServerTestCase, merge
from sync_client import LIMITS, SyncClient, personal_space


def error(message):
    return json.dumps({"error": message}, separators=(",", ":")).encode() + b"\n"


class User(ApiUser):
    """One signed-in user: JSON calls and uploads."""

    def __init__(self, server, email):
        token, user = sign_in(server, email)
        super().__init__(server, token, user)
        self.email = email
        self.sync = SyncClient(server, token)

    def folder(self, name, parent_id):
        r, folder = self.call("POST", "/api/folders", {"name": name, "parent_id": parent_id})
        assert r.status == 201, (r.status, r.body)
        return folder["id"]

    def get(self, path):
        r, body = self.call("GET", path)
        return r.status, body


class SharedTreeBase(ServerTestCase):
    # The first account of this address administers: it may create groups.
    settings = merge(LIMITS, {"admin": {"email": "owner@example.com"}})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.owner = User(cls.server, "owner@example.com")
        cls.personal = personal_space(cls.server, cls.owner.id)

    @classmethod
    def group(cls, name, parent_id=None, members=()):
        r, group = cls.owner.call("POST", "/api/groups", {"name": name + "-" + uuid.uuid4().hex[:6],
                                                          "parent_id": parent_id})
        assert r.status == 201, (r.status, r.body)
        for member in members:
            r, _ = cls.owner.call("POST", f"/api/groups/{group['id']}/members", {"email": member.email})
            assert r.status == 201, (r.status, r.body)
        return group["id"]

    @classmethod
    def share(cls, folder_id, role, user=None, group_id=None):
        body = {"folder_id": folder_id, "role": role}
        body.update({"email": user.email} if user else {"group_id": group_id})
        r, _ = cls.owner.call("POST", "/api/shares", body)
        assert r.status == 201, (r.status, r.body)

    @classmethod
    def restrict(cls, folder_id, name):
        r, _ = cls.owner.call("PUT", f"/api/spaces/{folder_id}", {"name": name, "space_type": "", "restricted": True})
        assert r.status == 200, (r.status, r.body)


class IncomingSharesTest(SharedTreeBase):
    def test_the_folders_shared_with_each_user(self):
        bob, carol, dave, erin = (User(self.server, f"{n}-{uuid.uuid4().hex[:6]}@example.com")
                                  for n in ("bob", "carol", "dave", "erin"))
        team = self.group("team", members=[carol])  # its creator, the owner, is a member too
        parent = self.group("parent")
        self.group("child", parent_id=parent, members=[dave])
        reviewers = self.group("reviewers", members=[bob])
        projects = self.owner.folder("Projects", self.personal)
        design = self.owner.folder("Design", self.personal)
        budget = self.owner.folder("Budget", self.personal)
        reports = self.owner.folder("Reports", self.personal)
        archive = self.owner.folder("Archive", self.personal)
        self.share(projects, "viewer", user=bob)
        self.share(design, "editor", group_id=team)
        self.share(budget, "viewer", group_id=parent)    # dave sits in a child group
        self.share(reports, "viewer", user=bob)
        self.share(reports, "editor", group_id=reviewers)  # stronger than his own
        self.share(archive, "owner", user=bob)
        self.share(archive, "viewer", group_id=reviewers)

        owner = {"id": self.owner.id, "email": self.owner.email, "name": self.owner.user["name"]}
        cases = [
            # (who, [(folder, role, via, group)] by folder name)
            ("direct shares; several shares give the strongest", bob,
             [(archive, "owner", "user", None), (projects, "viewer", "user", None),
              (reports, "editor", "group", reviewers)]),
            ("a group share", carol, [(design, "editor", "group", team)]),
            ("a share through a parent group", dave, [(budget, "viewer", "group", parent)]),
            ("his own folders, also shared with his group, are not incoming", self.owner, []),
            ("nothing shared", erin, []),
        ]
        for name, user, want in cases:
            with self.subTest(name):
                r, listed = user.call("GET", "/api/shares/incoming")
                self.assertEqual((r.status, r.header("Content-Type")), (200, "application/json"))
                if not want:
                    self.assertEqual(r.body, b"[]")
                    continue
                self.assertEqual([(i["folder"]["id"], i["role"], i["via"], i["group_id"]) for i in listed], want)
                for item in listed:
                    self.assertEqual(list(item), ["folder", "role", "shared_by", "via", "group_id"])
                    self.assertEqual(item["shared_by"], owner)
                    self.assertEqual(item["folder"]["owner_id"], self.owner.id)

        # A share taken back leaves the list.
        r, shares = self.owner.call("GET", "/api/shares?folder_id=" + projects)
        r, _ = self.owner.call("DELETE", "/api/shares/" + shares[0]["id"])
        self.assertEqual(r.status, 204)
        r, listed = bob.call("GET", "/api/shares/incoming")
        self.assertEqual([i["folder"]["id"] for i in listed], [archive, reports])


class SharedTreeBrowsingTest(SharedTreeBase):
    """The owner's personal space (restricted) holds Projects:

        Projects ─ Alpha ─ Specs ─ Final
                 ├ Beta
                 └ Secret (restricted) ─ Hidden

    each folder with one file. Bob holds a viewer share on Projects; Dave is
    a member of a child group of the group that holds one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.bob = User(cls.server, "bob@example.com")
        cls.dave = User(cls.server, "dave@example.com")
        parent = cls.group("department")
        cls.group("team", parent_id=parent, members=[cls.dave])
        ids = cls.ids = {"Projects": cls.owner.folder("Projects", cls.personal)}
        for name, above in [("Alpha", "Projects"), ("Specs", "Alpha"), ("Final", "Specs"), ("Beta", "Projects"),
                            ("Secret", "Projects"), ("Hidden", "Secret")]:
            ids[name] = cls.owner.folder(name, ids[above])
        cls.restrict(ids["Secret"], "Secret")
        for name, folder_id in ids.items():
            cls.owner.sync.upload(folder_id, f"/{name.lower()}.txt", name.encode())
        cls.share(ids["Projects"], "viewer", user=cls.bob)
        cls.share(ids["Projects"], "viewer", group_id=parent)

    def shape(self, node):
        """name(child child ...) of a tree reply, each node's files checked."""
        names = {v: k for k, v in self.ids.items()}
        name = names[node["id"]]
        self.assertEqual([f["name"] for f in node["files"]], [name.lower() + ".txt"], name)
        children = node.get("children", [])
        return name + "(" + " ".join(self.shape(c) for c in children) + ")"

    def test_a_shared_tree_as_its_viewers_browse_it(self):
        ids = self.ids
        viewed = "Projects(Alpha(Specs(Final())) Beta())"
        for who, user in [("direct share", self.bob), ("share through a parent group", self.dave)]:
            with self.subTest(who):
                r, listed = user.call("GET", "/api/shares/incoming")
                self.assertEqual([i["folder"]["id"] for i in listed], [ids["Projects"]])
                children = [
                    ("Projects", ["Alpha", "Beta"]),
                    ("Alpha", ["Specs"]),
                    ("Specs", ["Final"]),
                    ("Final", []),
                    # Not his to view: his own and shared folders there, none.
                    ("Secret", []),
                ]
                for folder, want in children:
                    r, listed = user.call("GET", "/api/folders?parent_id=" + ids[folder])
                    self.assertEqual(r.status, 200, folder)
                    self.assertEqual([f["name"] for f in listed or []], want, folder)
                    if not want:
                        self.assertEqual(r.body, b"[]")
                trees = [("Projects", viewed), ("Alpha", "Alpha(Specs(Final()))"), ("Final", "Final()")]
                for folder, want in trees:
                    r, tree = user.call("GET", f"/api/folders/{ids[folder]}/tree")
                    self.assertEqual(r.status, 200, (folder, r.body))
                    self.assertEqual(self.shape(tree), want)
                files = [("Final", 200, ["final.txt"]), ("Beta", 200, ["beta.txt"]), ("Secret", 403, None),
                         ("Hidden", 403, None)]
                for folder, status, want in files:
                    r, listed = user.call("GET", "/api/files?folder_id=" + ids[folder])
                    self.assertEqual(r.status, status, folder)
                    if want is not None:
                        self.assertEqual([f["name"] for f in listed], want, folder)
                for folder in ("Secret", "Hidden"):
                    r, _ = user.call("GET", f"/api/folders/{ids[folder]}/tree")
                    self.assertEqual((r.status, r.body), (403, error("forbidden")), folder)
                # Nothing above the share opens: the personal space stays closed.
                r, _ = user.call("GET", f"/api/folders/{self.personal}/tree")
                self.assertEqual(r.status, 403)

        # The owner sees the whole tree, the restricted folder with it.
        r, tree = self.owner.call("GET", f"/api/folders/{ids['Projects']}/tree")
        self.assertEqual(self.shape(tree), "Projects(Alpha(Specs(Final())) Beta() Secret(Hidden()))")
        r, listed = self.owner.call("GET", "/api/folders?parent_id=" + ids["Projects"])
        self.assertEqual([f["name"] for f in listed], ["Alpha", "Beta", "Secret"])

    def test_a_share_on_a_restricted_subfolder_opens_it_alone(self):
        carol = User(self.server, f"carol-{uuid.uuid4().hex[:6]}@example.com")
        self.share(self.ids["Secret"], "viewer", user=carol)
        r, tree = carol.call("GET", f"/api/folders/{self.ids['Secret']}/tree")
        self.assertEqual((r.status, self.shape(tree)), (200, "Secret()"))
        r, _ = carol.call("GET", "/api/files?folder_id=" + self.ids["Hidden"])
        self.assertEqual(r.status, 403)
        r, listed = carol.call("GET", "/api/folders?parent_id=" + self.ids["Projects"])
        self.assertEqual([f["name"] for f in listed], ["Secret"])  # the rule for a parent he may not view


class ShareRefusalsTest(SharedTreeBase):
    def test_refusals_in_the_callers_terms(self):
        bob = User(self.server, "bob@example.com")
        User(self.server, "carol@example.com")
        folder = self.owner.folder("Refusals", self.personal)
        self.share(folder, "viewer", user=bob)
        r, shares = self.owner.call("GET", "/api/shares?folder_id=" + folder)
        cases = [
            ("no such account", {"email": "nobody@example.com", "role": "viewer"}, "user not found"),
            ("a role outside the three", {"email": "carol@example.com", "role": "admin"}, "invalid role"),
            ("an empty role", {"email": bob.email, "role": ""}, "invalid role"),
            ("shared twice", {"email": bob.email, "role": "editor"}, "folder already shared with this user"),
            ("no such group", {"group_id": "no-such-group", "role": "viewer"}, "group not found"),
            ("no such folder", {"folder_id": "no-such-folder", "email": bob.email, "role": "viewer"},
             "folder not found"),
        ]
        for name, body, message in cases:
            with self.subTest(name):
                r, _ = self.owner.call("POST", "/api/shares", {"folder_id": folder, **body})
                self.assertEqual((r.status, r.body), (400, error(message)))
        r, _ = self.owner.call("PUT", "/api/shares/" + shares[0]["id"], {"role": "admin"})
        self.assertEqual((r.status, r.body), (400, error("invalid role")))
        r, after = self.owner.call("GET", "/api/shares?folder_id=" + folder)
        self.assertEqual([(s["user_id"], s["role"]) for s in after], [(bob.id, "viewer")])


class DeleteFileByIDTest(SharedTreeBase):
    def test_deletes_into_the_trash_as_a_sync_delete_does(self):
        editor = User(self.server, "editor@example.com")
        viewer = User(self.server, "viewer@example.com")
        stranger = User(self.server, "stranger@example.com")
        folder = self.owner.folder("Docs", self.personal)
        self.share(folder, "editor", user=editor)
        self.share(folder, "viewer", user=viewer)
        _, kept = self.owner.sync.upload(folder, "/kept.txt", b"kept")
        _, doomed = self.owner.sync.upload(folder, "/doomed.txt", b"doomed")

        def by_id(user, file_id):
            return user.call("DELETE", "/api/files/" + file_id)[0]

        def by_path(user, path):
            return user.call("POST", "/api/sync/delete", {"path": path, "folder_id": folder})[0]

        # Each refusal as the sync deletion gives it for the same file.
        cases = [
            ("a viewer", viewer, kept, 403, error("forbidden")),
            ("a stranger", stranger, kept, 403, error("forbidden")),
            ("an unknown file", editor, {"id": str(uuid.uuid4()), "path": "/nothing.txt"}, 404,
             error("file not found")),
        ]
        for name, user, file, status, body in cases:
            with self.subTest(name):
                for r in (by_id(user, file["id"]), by_path(user, file["path"])):
                    self.assertEqual((r.status, r.body), (status, body))
        r = by_id(editor, doomed["id"])
        self.assertEqual((r.status, r.header("Content-Type"), r.body), (200, "application/json", b'{"ok":true}'))
        r, files = self.owner.call("GET", "/api/files?folder_id=" + folder)
        self.assertEqual([f["name"] for f in files], ["kept.txt"])
        r, trash = self.owner.call("GET", "/api/trash")
        self.assertIn(("doomed.txt", doomed["id"]), [(t["name"], t["original_id"]) for t in trash])
        r, events = self.owner.sync.events([folder])
        self.assertEqual([(e["action"], e["path"], e["user_id"]) for e in events][-1],
                         ("delete", "/doomed.txt", editor.id))
        self.assertEqual(by_id(editor, doomed["id"]).status, 404)


class RetryAfterTest(ServerTestCase):
    """Every limiter's refusal says when to come back: the login routes'
    (per address), the API's (per user) and the code requests' (per
    address of mail)."""

    settings = {"rate_limit": {"auth": {"rate": 1, "interval": "1m", "burst": 8},
                               "api": {"rate": 1, "interval": "1m", "burst": 3}}}

    def assert_retry_after(self, r, body, within):
        self.assertEqual((r.status, r.body), (429, body))
        self.assertRegex(r.header("Retry-After") or "", r"^[0-9]+$")
        self.assertTrue(1 <= int(r.header("Retry-After")) <= within, r.header("Retry-After"))

    def test_every_limiter_refusal_carries_retry_after(self):
        user = ApiUser.sign_in(self.server, "limited@example.com")  # two of the eight login requests
        for _ in range(3):
            self.assertEqual(user.call("GET", "/api/folders")[0].status, 200)
        send_code = lambda email: self.server.request("POST", "/api/auth/send-code", body=json_body({"email": email}),
                                                     headers={"Content-Type": "application/json"})
        for _ in range(5):
            self.assertEqual(send_code("codes@example.com").status, 200)
        cases = [
            ("the API limiter", lambda: user.call("GET", "/api/folders")[0], error("too many requests")),
            ("the code limiter", lambda: send_code("codes@example.com"),
             error("too many requests, please try again later")),
            ("the login limiter", lambda: send_code("other@example.com"), error("too many requests")),
        ]
        for name, call, body in cases:
            with self.subTest(name):
                self.assert_retry_after(call(), body, 60)
        # Answers that are no refusal carry none.
        self.assertIsNone(self.server.request("GET", "/health").header("Retry-After"))


if __name__ == "__main__":
    unittest.main()
