"""Shares end to end through the real binary: the lifecycle of a user share
with its live notices on the target's connections only, the target's access
to the folder's files, events and uploads following the share, the refusals
of both endpoint forms, and access through a group share and through a
parent group's share."""

import asyncio
import json
import os
import unittest
import uuid

from auth_client import ApiUser, sign_in
from harness import ServerTestCase
from sync_client import LIMITS, SyncClient
from ws_client import connect, ping, recv

PONG = '{"type":"pong"}'


class User(ApiUser):
    """One signed-in user: JSON calls, uploads and WebSocket connections."""

    def __init__(self, server, email):
        token, user = sign_in(server, email)
        super().__init__(server, token, user)
        self.email = email
        self.sync = SyncClient(server, self.token)

    def folder(self, name):
        r, folder = self.call("POST", "/api/folders", {"name": name})
        assert r.status == 201, (r.status, r.body)
        return folder["id"]

    def ws(self):
        return connect(self.server, self.token)

    # What the user can do with a folder, as the endpoints answer it.
    def lists_files(self, folder_id):
        return self.call("GET", "/api/files?folder_id=" + folder_id)[0].status

    def sees_events(self, folder_id):
        r, events = self.sync.events([folder_id])
        assert r.status == 200, (r.status, r.body)
        return len(events)

    def may_upload(self, folder_id):
        data = os.urandom(16)
        r, _ = self.sync.init(folder_id, "/probe-" + uuid.uuid4().hex + ".bin", data)
        return r.status


def notice(action, folder_id, target, by):
    return {"type": action, "event": {"changed_by": by.id, "folder_id": folder_id, "user_id": target.id}}


def error(message):
    return json.dumps({"error": message}, separators=(",", ":")).encode() + b"\n"


class ShareTest(ServerTestCase):
    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.alice = User(cls.server, "alice@example.com")
        cls.bob = User(cls.server, "bob@example.com")
        cls.carol = User(cls.server, "carol@example.com")
        cls.dave = User(cls.server, "dave@example.com")

    def share(self, by, folder_id, body, expect=201):
        r, share = by.call("POST", "/api/shares", {"folder_id": folder_id, **body})
        self.assertEqual(r.status, expect, r.body)
        return share

    def insert_share(self, folder_id, user, role, by):
        share_id = str(uuid.uuid4())
        with self.server.database() as conn:
            conn.execute("INSERT INTO shares (id, folder_id, user_id, role, created_by) VALUES (?, ?, ?, ?, ?)",
                         (share_id, folder_id, user.id, role, by.id))
        return share_id

    def execute(self, sql, *args):
        with self.server.database() as conn:
            conn.execute(sql, args)

    def insert_group(self, owner, parent_id=None):
        group_id = str(uuid.uuid4())
        self.execute("INSERT INTO groups_ (id, name, owner_id, parent_id) VALUES (?, ?, ?, ?)",
                     group_id, "g-" + group_id[:8], owner.id, parent_id)
        return group_id

    async def expect_quiet(self, *connections):
        # A pong queues behind anything sent before it: the first reply
        # being the pong means no other message reached that connection.
        for ws in connections:
            self.assertEqual(await ping(ws), PONG)

    def test_lifecycle_notifies_the_target_and_moves_his_access(self):
        folder = self.alice.folder("lifecycle")
        self.alice.sync.upload(folder, "/present.txt", os.urandom(32))
        bob = self.bob

        def access():
            return bob.lists_files(folder), bob.sees_events(folder) > 0, bob.may_upload(folder)

        self.assertEqual(access(), (403, False, 403))

        async def case():
            async with self.alice.ws() as a1, bob.ws() as b1, bob.ws() as b2, self.carol.ws() as c1:
                async def expect_notice(action):
                    want = notice(action, folder, bob, self.alice)
                    for b in (b1, b2):
                        text = await recv(b)
                        self.assertEqual(json.loads(text), want)
                        self.assertEqual(list(json.loads(text)["event"]), ["changed_by", "folder_id", "user_id"])
                    await self.expect_quiet(a1, c1, b1, b2)

                share = self.share(self.alice, folder, {"email": bob.email, "role": "viewer"})
                self.assertEqual((share["folder_id"], share["user_id"], share["group_id"], share["role"],
                                  share["created_by"]), (folder, bob.id, None, "viewer", self.alice.id))
                await expect_notice("share_created")
                self.assertEqual(access(), (200, True, 403))

                r, updated = self.alice.call("PUT", "/api/shares/" + share["id"], {"role": "editor"})
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(updated["role"], "editor")
                await expect_notice("share_updated")
                self.assertEqual(access(), (200, True, 200))

                r, _ = self.alice.call("DELETE", "/api/shares/" + share["id"])
                self.assertEqual((r.status, r.body), (204, b""))
                await expect_notice("share_deleted")
                self.assertEqual(access(), (403, False, 403))

                # The permissions form tells the target just the same.
                r, made = self.alice.call("POST", "/api/permissions", {
                    "target_type": "folder", "target_id": folder, "email": bob.email, "role": "viewer"})
                self.assertEqual(r.status, 201, r.body)
                await expect_notice("share_created")
                r, _ = self.alice.call("DELETE", "/api/permissions/" + made["id"])
                self.assertEqual(r.status, 204)
                await expect_notice("share_deleted")
        asyncio.run(case())

    def test_refusals(self):
        folder = self.alice.folder("refusals")
        self.insert_share(folder, self.bob, "editor", self.alice)
        self.insert_share(folder, self.carol, "owner", self.alice)
        existing = self.insert_share(folder, self.dave, "viewer", self.alice)
        erin = User(self.server, "erin-" + uuid.uuid4().hex[:6] + "@example.com")
        # Each refusal's whole body, in the caller's terms.
        cases = [
            ("non-owner", self.bob, {"email": erin.email, "role": "viewer"}, error("only owner can manage shares")),
            ("folder owner as target", self.carol, {"email": self.alice.email, "role": "viewer"},
             error("cannot share folder with its owner")),
            ("owner with himself", self.alice, {"email": self.alice.email, "role": "viewer"},
             error("cannot share folder with its owner")),
            ("oneself", self.carol, {"email": self.carol.email, "role": "viewer"},
             error("cannot share folder with yourself")),
            ("duplicate", self.alice, {"email": self.dave.email, "role": "editor"},
             error("folder already shared with this user")),
            ("invalid role", self.alice, {"email": erin.email, "role": "admin"}, error("invalid role")),
            ("unknown e-mail", self.alice, {"email": "nobody@example.com", "role": "viewer"}, error("user not found")),
            ("e-mail in other case", self.alice, {"email": "Dave@example.com", "role": "viewer"},
             error("user not found")),
            ("no target", self.alice, {"role": "viewer"}, error("email or group_id is required")),
            ("unknown group", self.alice, {"group_id": "no-such-group", "role": "viewer"}, error("group not found")),
        ]

        async def case():
            async with self.dave.ws() as d, erin.ws() as e, self.alice.ws() as a:
                for name, by, body, want in cases:
                    r, _ = by.call("POST", "/api/shares", {"folder_id": folder, **body})
                    self.assertEqual(r.status, 400, name)
                    self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8", name)
                    self.assertEqual(r.body, want, name)
                await self.expect_quiet(d, e, a)
        asyncio.run(case())

        # Changing or removing: the full form tells the owner test apart.
        shares = [
            ("PUT", "/api/shares/" + existing, {"role": "owner"}, 403, error("forbidden: only owner can modify shares")),
            ("DELETE", "/api/shares/" + existing, None, 403, error("forbidden: only owner can remove shares")),
            ("PUT", "/api/permissions/" + existing, {"role": "owner"}, 400, error("operation failed")),
            ("DELETE", "/api/permissions/" + existing, None, 400, error("operation failed")),
            ("POST", "/api/permissions", {"target_id": folder, "email": erin.email, "role": "viewer"}, 400,
             error("operation failed")),
            ("POST", "/api/permissions", {"target_id": folder, "email": erin.email}, 400,
             error("target_id, email, and role are required")),
        ]
        for method, path, body, status, want in shares:
            r, _ = self.bob.call(method, path, body)
            self.assertEqual((r.status, r.body), (status, want), (method, path))
        r, _ = self.alice.call("PUT", "/api/shares/" + existing, {"role": "admin"})
        self.assertEqual((r.status, r.body), (400, error("invalid role")))
        r, _ = self.alice.call("PUT", "/api/shares/no-such-share", {"role": "editor"})
        self.assertEqual((r.status, r.body), (400, error("operation failed")))

    def test_listings(self):
        folder = self.alice.folder("listings")
        for path, want in (("/api/shares?folder_id=", b"null\n"), ("/api/permissions?target_id=", b"[]")):
            r, _ = self.alice.call("GET", path + folder)
            self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, want, "application/json"))
            r, _ = self.bob.call("GET", path + folder)
            self.assertEqual((r.status, r.body), (403, error("forbidden")))
        self.assertEqual(self.alice.call("GET", "/api/shares")[0].body, error("folder_id is required"))
        self.assertEqual(self.alice.call("GET", "/api/permissions")[0].body, error("target_id is required"))

        group = self.insert_group(self.alice)
        self.share(self.alice, folder, {"email": "bob@example.com", "role": "viewer"})
        self.share(self.alice, folder, {"group_id": group, "role": "editor"})
        for path in ("/api/shares?folder_id=", "/api/permissions?target_id="):
            r, listed = self.bob.call("GET", path + folder)
            self.assertEqual(r.status, 200, r.body)
            by_target = {s["user_email"] if "user_email" in s else s["group_name"]: s for s in listed}
            self.assertEqual(set(by_target), {"bob@example.com", "g-" + group[:8]})
            self.assertNotIn("group_name", by_target["bob@example.com"])
            self.assertNotIn("user_email", by_target["g-" + group[:8]])

    def test_access_through_groups(self):
        folder = self.alice.folder("groups")
        self.alice.sync.upload(folder, "/g.txt", os.urandom(32))
        parent = self.insert_group(self.alice)
        child = self.insert_group(self.alice, parent)
        self.execute("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", parent, self.carol.id)
        self.execute("INSERT INTO group_members (group_id, user_id) VALUES (?, ?)", child, self.dave.id)
        for user in (self.carol, self.dave):
            self.assertEqual(user.lists_files(folder), 403)

        async def case():
            async with self.carol.ws() as c, self.dave.ws() as d, self.bob.ws() as b:
                # Both an address and a group: the group wins, and group
                # shares tell nobody.
                share = self.share(self.alice, folder, {"email": self.bob.email, "group_id": parent,
                                                        "role": "editor"})
                self.assertEqual((share["user_id"], share["group_id"]), (None, parent))
                await self.expect_quiet(c, d, b)
        asyncio.run(case())

        self.assertEqual(self.bob.lists_files(folder), 403)
        for user in (self.carol, self.dave):  # a member, and a member of a child group
            self.assertEqual((user.lists_files(folder), user.sees_events(folder) > 0, user.may_upload(folder)),
                             (200, True, 200), user.email)
        self.execute("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", child, self.dave.id)
        self.assertEqual((self.dave.lists_files(folder), self.dave.sees_events(folder), self.dave.may_upload(folder)),
                         (403, 0, 403))
        self.assertEqual(self.carol.lists_files(folder), 200)
        self.execute("DELETE FROM group_members WHERE group_id = ? AND user_id = ?", parent, self.carol.id)
        self.assertEqual(self.carol.lists_files(folder), 403)


if __name__ == "__main__":
    unittest.main()
