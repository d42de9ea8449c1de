"""Groups end to end through the real binary: who may create, change and
delete groups and their members, the exact replies, the guarded parent,
folder access through a group share and through a parent group (and its
loss), and the audit rows."""

import json
import unittest
import uuid

from auth_client import ApiUser as Api, sign_in
from harness import ServerTestCase, merge
from sync_client import LIMITS

ABSENT = "00000000-0000-4000-8000-000000000000"


class GroupTestBase(ServerTestCase):
    # The first account signed in under this address is the administrator.
    settings = merge(LIMITS, {"admin": {"email": "root@example.com"}})

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.root = cls.sign("root@example.com")
        cls.ann = cls.sign("ann@example.com")
        cls.bob = cls.sign("bob@example.com")
        cls.cid = cls.sign("cid@example.com")

    @classmethod
    def sign(cls, email):
        token, user = sign_in(cls.server, email)
        return Api(cls.server, token, user)

    def unique(self, prefix):
        return prefix + "-" + uuid.uuid4().hex[:8]

    def make_group(self, name=None, parent_id=None, by=None):
        body = {"name": name or self.unique("group"), "description": "about it"}
        if parent_id is not None:
            body["parent_id"] = parent_id
        r, group = (by or self.root).call("POST", "/api/groups", body)
        self.assertEqual(r.status, 201, r.body)
        return group

    def add(self, group_id, api, role=None, by=None):
        body = {"email": api.user["email"]}
        if role is not None:
            body["role"] = role
        r, _ = (by or self.root).call("POST", f"/api/groups/{group_id}/members", body)
        self.assertEqual((r.status, r.body), (201, b'{"ok":true}'))

    def assert_error(self, reply, status, message):
        r, _ = reply
        self.assertEqual(r.status, status, r.body)
        self.assertEqual(r.body, json.dumps({"error": message}, separators=(",", ":")).encode() + b"\n")
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")

    def rows(self, sql, *args):
        with self.server.database() as conn:
            return conn.execute(sql, args).fetchall()


class GroupTableTest(GroupTestBase):
    def test_only_administrators_create(self):
        self.assertEqual(self.root.user["role"], "admin")
        self.assert_error(self.ann.call("POST", "/api/groups", {"name": "x"}), 403, "admin access required")
        self.assert_error(self.root.call("POST", "/api/groups", {"name": ""}), 400, "operation failed")
        self.assert_error(self.root.call("POST", "/api/groups", raw=b"{oops"), 400, "invalid request")

        r, group = self.root.call("POST", "/api/groups", {"name": "crew", "description": "d"})
        self.assertEqual(r.status, 201, r.body)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(list(group), ["id", "name", "description", "owner_id", "parent_id", "created_at",
                                       "updated_at"])
        self.assertEqual((group["name"], group["owner_id"], group["parent_id"]), ("crew", self.root.id, None))

        r, full = self.ann.call("GET", f"/api/groups/{group['id']}")
        self.assertEqual(r.status, 200)
        self.assertEqual(list(full)[-1], "members")
        self.assertEqual([(m["user_id"], m["email"], m["role"]) for m in full["members"]],
                         [(self.root.id, "root@example.com", "admin")])
        r, members = self.ann.call("GET", f"/api/groups/{group['id']}/members")
        self.assertEqual(members, full["members"])

    def test_group_admin_updates_and_manages_members_but_does_not_delete(self):
        group = self.make_group()
        self.add(group["id"], self.ann, role="admin")
        r, updated = self.ann.call("PUT", f"/api/groups/{group['id']}", {"name": "renamed", "description": ""})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(updated["name"], "renamed")
        self.add(group["id"], self.bob, by=self.ann)
        r, _ = self.ann.call("PUT", f"/api/groups/{group['id']}/members/{self.bob.id}", {"role": "admin"})
        self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, b'{"ok":true}', "application/json"))
        r, _ = self.ann.call("DELETE", f"/api/groups/{group['id']}/members/{self.bob.id}")
        self.assertEqual((r.status, r.body), (204, b""))
        self.assert_error(self.ann.call("DELETE", f"/api/groups/{group['id']}"), 400, "only group owner can delete")
        self.assert_error(self.cid.call("PUT", f"/api/groups/{group['id']}", {"name": "x"}), 400, "operation failed")
        self.assert_error(self.cid.call("POST", f"/api/groups/{group['id']}/members", {"email": "cid@example.com"}),
                          400, "only group owner or admin can add members")

        r, _ = self.root.call("DELETE", f"/api/groups/{group['id']}")
        self.assertEqual((r.status, r.body), (204, b""))
        self.assert_error(self.root.call("GET", f"/api/groups/{group['id']}"), 404, "group not found")

    def test_system_group_cannot_be_deleted(self):
        r, groups = self.root.call("GET", "/api/groups")
        self.assertEqual(r.status, 200)
        system = [g for g in groups if g.get("type") == "system"]
        self.assertEqual(len(system), 1)
        self.assertEqual((system[0]["name"], system[0]["owner_id"]), ("全员", self.root.id))
        self.assertTrue(all("type" not in g for g in groups if g is not system[0]))
        self.assert_error(self.root.call("DELETE", f"/api/groups/{system[0]['id']}"), 400,
                          "cannot delete system group")
        r, members = self.root.call("GET", f"/api/groups/{system[0]['id']}/members")
        self.assertTrue({self.root.id, self.ann.id, self.bob.id, self.cid.id} <= {m["user_id"] for m in members})

    def test_member_errors(self):
        group = self.make_group()
        gid = group["id"]
        self.add(gid, self.ann)
        self.assert_error(self.root.call("POST", f"/api/groups/{gid}/members", {"email": "ann@example.com"}), 400,
                          "UNIQUE constraint failed: group_members.group_id, group_members.user_id")
        self.assert_error(self.root.call("POST", f"/api/groups/{gid}/members",
                                         {"email": "bob@example.com", "role": "owner"}), 400,
                          "CHECK constraint failed: role IN ('member', 'admin')")
        self.assert_error(self.root.call("POST", f"/api/groups/{gid}/members", {"email": "nobody@example.com"}), 400,
                          "user not found")
        self.assert_error(self.root.call("PUT", f"/api/groups/{gid}/members/{self.ann.id}", {"role": "owner"}), 400,
                          "invalid role")
        r, _ = self.root.call("PUT", f"/api/groups/{gid}/members/{self.cid.id}", {"role": "admin"})
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
        self.assert_error(self.root.call("DELETE", f"/api/groups/{gid}/members/{self.root.id}"), 400,
                          "cannot remove group owner")
        # The owner is still there, as the group's admin.
        self.assertEqual(self.rows("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?",
                                   gid, self.root.id), [("admin",)])

    def test_absent_group(self):
        self.assert_error(self.ann.call("GET", f"/api/groups/{ABSENT}"), 404, "group not found")
        self.assert_error(self.ann.call("GET", f"/api/groups/{ABSENT}/members"), 404, "group not found")
        self.assert_error(self.root.call("PUT", f"/api/groups/{ABSENT}", {"name": "x"}), 400, "operation failed")
        for method, path, body in [
            ("DELETE", f"/api/groups/{ABSENT}", None),
            ("POST", f"/api/groups/{ABSENT}/members", {"email": "ann@example.com"}),
            ("PUT", f"/api/groups/{ABSENT}/members/{self.ann.id}", {"role": "admin"}),
            ("DELETE", f"/api/groups/{ABSENT}/members/{self.ann.id}", None),
        ]:
            with self.subTest(method=method, path=path):
                self.assert_error(self.root.call(method, path, body), 400, "sql: no rows in result set")

    def test_routes(self):
        r, _ = self.ann.call("GET", "/api/groups/")
        self.assertEqual(r.status, 200)
        r = self.server.request("GET", "/api/groups")
        self.assertEqual(r.status, 401)
        # "my" is its own route, not a group ID.
        r, mine = self.root.call("GET", "/api/groups/my")
        self.assertEqual(r.status, 200)
        self.assertIn("全员", [g["name"] for g in mine])

    def test_my_groups_without_memberships_is_the_literal_empty_list(self):
        dan = self.sign("dan@example.com")
        system = self.rows("SELECT id FROM groups_ WHERE type = 'system'")[0][0]
        r, _ = self.root.call("DELETE", f"/api/groups/{system}/members/{dan.id}")
        self.assertEqual(r.status, 204)
        r = self.server.request("GET", "/api/groups/my", headers=dan.headers)
        self.assertEqual((r.status, r.body, r.header("Content-Type")), (200, b"[]", "application/json"))


class GroupParentTest(GroupTestBase):
    def test_parent_needs_a_manager_of_the_parent(self):
        dept = self.make_group(self.unique("dept"))
        team = self.make_group(self.unique("team"))
        self.add(team["id"], self.ann, role="admin")

        # ann manages team but not dept: she cannot hang team under dept.
        self.assert_error(self.ann.call("PUT", f"/api/groups/{team['id']}",
                                        {"name": team["name"], "parent_id": dept["id"]}), 400, "operation failed")
        self.assertEqual(self.rows("SELECT parent_id FROM groups_ WHERE id = ?", team["id"]), [(None,)])

        # root manages both.
        r, moved = self.root.call("PUT", f"/api/groups/{team['id']}", {"name": team["name"], "parent_id": dept["id"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(moved["parent_id"], dept["id"])

        # ann may still rename team where it hangs, keeping its parent.
        r, renamed = self.ann.call("PUT", f"/api/groups/{team['id']}", {"name": "renamed", "parent_id": dept["id"]})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(renamed["parent_id"], dept["id"])

        # A new group only under a parent its creator manages: a second
        # administrator may not hang his groups under root's.
        eve = self.sign("eve@example.com")
        with self.server.database() as conn:
            conn.execute("UPDATE users SET role = 'admin' WHERE id = ?", (eve.id,))
        before = self.rows("SELECT COUNT(*) FROM groups_")
        self.assert_error(eve.call("POST", "/api/groups", {"name": "child", "parent_id": dept["id"]}), 400,
                          "operation failed")
        self.assert_error(eve.call("POST", "/api/groups", {"name": "child", "parent_id": ABSENT}), 400,
                          "operation failed")
        self.assertEqual(self.rows("SELECT COUNT(*) FROM groups_"), before)
        own = self.make_group(by=eve)
        child = self.make_group(parent_id=own["id"], by=eve)
        self.assertEqual(child["parent_id"], own["id"])
        # Once root makes eve an admin member of dept, she may.
        self.add(dept["id"], eve, role="admin")
        self.assertEqual(self.make_group(parent_id=dept["id"], by=eve)["parent_id"], dept["id"])

    def test_no_cycles(self):
        top = self.make_group()
        mid = self.make_group(parent_id=top["id"])
        leaf = self.make_group(parent_id=mid["id"])
        for group, parent in [(top, top), (top, leaf), (mid, leaf), (top, mid)]:
            with self.subTest(group=group["name"], parent=parent["name"]):
                self.assert_error(self.root.call("PUT", f"/api/groups/{group['id']}",
                                                 {"name": group["name"], "parent_id": parent["id"]}),
                                  400, "operation failed")
        self.assertEqual(self.rows("SELECT parent_id FROM groups_ WHERE id = ?", top["id"]), [(None,)])

    def test_a_parent_cannot_be_deleted_while_it_has_children(self):
        parent = self.make_group()
        child = self.make_group(parent_id=parent["id"])
        self.assert_error(self.root.call("DELETE", f"/api/groups/{parent['id']}"), 400,
                          "FOREIGN KEY constraint failed")
        r, _ = self.root.call("DELETE", f"/api/groups/{child['id']}")
        self.assertEqual(r.status, 204)
        r, _ = self.root.call("DELETE", f"/api/groups/{parent['id']}")
        self.assertEqual(r.status, 204)


class GroupAccessTest(GroupTestBase):
    """A share made to a group reaches its members and the members of the
    groups below it, and leaves them with their membership."""

    def folder_of_ann(self):
        r, folder = self.ann.call("POST", "/api/folders", {"name": self.unique("shared")})
        self.assertEqual(r.status, 201, r.body)
        return folder["id"]

    def share_to_group(self, folder_id, group_id, role="viewer"):
        with self.server.database() as conn:
            conn.execute("INSERT INTO shares (id, folder_id, group_id, role, created_by) VALUES (?, ?, ?, ?, ?)",
                         (str(uuid.uuid4()), folder_id, group_id, role, self.ann.id))
        return folder_id

    def tree_status(self, api, folder_id):
        r, _ = api.call("GET", f"/api/folders/{folder_id}/tree")
        return r.status

    def test_through_a_group_share(self):
        group = self.make_group()
        folder = self.share_to_group(self.folder_of_ann(), group["id"])
        self.assertEqual(self.tree_status(self.bob, folder), 403)
        self.add(group["id"], self.bob)
        self.assertEqual(self.tree_status(self.bob, folder), 200)
        self.assertEqual(self.tree_status(self.cid, folder), 403)
        r, _ = self.root.call("DELETE", f"/api/groups/{group['id']}/members/{self.bob.id}")
        self.assertEqual(r.status, 204)
        self.assertEqual(self.tree_status(self.bob, folder), 403)

    def test_through_a_parent_group(self):
        parent = self.make_group()
        child = self.make_group(parent_id=parent["id"])
        folder = self.share_to_group(self.folder_of_ann(), parent["id"])
        self.add(child["id"], self.cid)
        self.assertEqual(self.tree_status(self.cid, folder), 200)
        # Unhooking the child from its parent takes the inherited share away.
        r, _ = self.root.call("PUT", f"/api/groups/{child['id']}", {"name": child["name"], "parent_id": None})
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(self.tree_status(self.cid, folder), 403)
        r, _ = self.root.call("PUT", f"/api/groups/{child['id']}", {"name": child["name"], "parent_id": parent["id"]})
        self.assertEqual(self.tree_status(self.cid, folder), 200)
        r, _ = self.root.call("DELETE", f"/api/groups/{child['id']}/members/{self.cid.id}")
        self.assertEqual(r.status, 204)
        self.assertEqual(self.tree_status(self.cid, folder), 403)

    def test_deleting_a_group_takes_its_shares(self):
        group = self.make_group()
        folder = self.share_to_group(self.folder_of_ann(), group["id"])
        r, _ = self.root.call("DELETE", f"/api/groups/{group['id']}")
        self.assertEqual(r.status, 204)
        self.assertEqual(self.rows("SELECT COUNT(*) FROM shares WHERE folder_id = ?", folder), [(0,)])


class GroupAuditTest(GroupTestBase):
    def test_create_update_delete_are_audited(self):
        group = self.make_group("audited")
        r, _ = self.root.call("PUT", f"/api/groups/{group['id']}", {"name": "audited-2"})
        self.assertEqual(r.status, 200)
        r, _ = self.root.call("DELETE", f"/api/groups/{group['id']}")
        self.assertEqual(r.status, 204)
        rows = self.rows("SELECT action, user_id, resource, detail, ip FROM audit_logs WHERE resource = ? "
                         "ORDER BY rowid", group["id"])
        self.assertEqual(rows, [
            ("group.create", self.root.id, group["id"], "created group: audited", ""),
            ("group.update", self.root.id, group["id"], "updated group: audited-2", ""),
            ("group.delete", self.root.id, group["id"], "deleted group: audited-2", ""),
        ])
        # Member changes and refused operations leave no entries.
        other = self.make_group()
        self.add(other["id"], self.ann)
        self.ann.call("PUT", f"/api/groups/{other['id']}", {"name": "nope"})
        self.assertEqual(self.rows("SELECT action FROM audit_logs WHERE resource = ?", other["id"]),
                         [("group.create",)])


if __name__ == "__main__":
    unittest.main()
