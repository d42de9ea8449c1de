"""The administrators' console end to end, through the real binary: the
administrator check on every route, the dashboard of a fresh server,
disabling an account (locked out at once, its WebSocket closed, out of the
system group) and enabling it again, role changes, the audit log's
paging bounds, and a table renamed under the running server (its 500 and
exactly one log line)."""

import asyncio
import json
import unittest
from contextlib import closing

import websockets

from auth_client import bearer, json_body, sign_in
from harness import ServerTestCase
from ws_client import connect, ping, recv

LIMITS = {"rate_limit": {"auth": {"rate": 100, "interval": "1s", "burst": 1000},
                         "api": {"rate": 1000, "interval": "1s", "burst": 10000}}}
ADMIN_EMAIL = "root@example.com"
SETTINGS = {**LIMITS, "admin": {"email": ADMIN_EMAIL}}
PONG = '{"type":"pong"}'
ADMIN_REQUIRED = b'{"error":"admin access required"}\n'

ROUTES = [
    ("GET", "/api/admin/dashboard", None),
    ("GET", "/api/admin/users", None),
    ("PUT", "/api/admin/users/{id}/role", {"role": "admin"}),
    ("POST", "/api/admin/users/{id}/role", {"role": "admin"}),
    ("POST", "/api/admin/users/{id}/disable", None),
    ("POST", "/api/admin/users/{id}/enable", None),
    ("GET", "/api/admin/audit-logs", None),
    ("GET", "/api/admin/audit", None),
    ("GET", "/api/admin/spaces", None),
    ("GET", "/api/admin/groups", None),
]


class AdminClient:
    def call(self, name, method, path, body=None):
        headers = bearer(self.tokens[name])
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = body if isinstance(body, bytes) else json_body(body)
        return self.server.request(method, path, body=data, headers=headers)

    def system_group(self):
        with self.server.database() as conn:
            return conn.execute("SELECT id FROM groups_ WHERE type = 'system'").fetchone()[0]

    def system_role(self, user_id):
        """The user's role in the system group, None when not a member."""
        with self.server.database() as conn:
            row = conn.execute("SELECT role FROM group_members WHERE group_id = ? AND user_id = ?",
                               (self.system_group(), user_id)).fetchone()
        return row[0] if row else None


class FreshServerDashboardTest(AdminClient, ServerTestCase):
    settings = SETTINGS

    def test_dashboard_of_a_server_whose_only_account_is_the_administrator(self):
        token, user = sign_in(self.server, ADMIN_EMAIL)
        self.tokens = {"root": token}
        self.assertEqual(user["role"], "admin")
        r = self.call("root", "GET", "/api/admin/dashboard")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("Content-Type"), "application/json")
        self.assertEqual(r.body, b'{"active_users":1,"admin_users":1,"disabled_users":0,"storage_used_bytes":0,'
                                 b'"total_files":0,"total_spaces":1,"total_users":1}\n')


class AdminTest(AdminClient, ServerTestCase):
    settings = SETTINGS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tokens, cls.ids = {}, {}
        for name, email in (("root", ADMIN_EMAIL), ("bob", "bob@example.com"), ("carol", "carol@example.com")):
            cls.tokens[name], user = sign_in(cls.server, email)
            cls.ids[name] = user["id"]

    def test_every_route_is_refused_to_a_non_administrator(self):
        for method, path, body in ROUTES:
            r = self.call("bob", method, path.format(id=self.ids["carol"]), body)
            self.assertEqual((r.status, r.body), (403, ADMIN_REQUIRED), (method, path))
            self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8", (method, path))
        # Nothing the refused calls asked for happened.
        with self.server.database() as conn:
            carol = conn.execute("SELECT role, disabled FROM users WHERE id = ?", (self.ids["carol"],)).fetchone()
        self.assertEqual(carol, ("member", 0))
        # And without a token the token check answers first.
        r = self.server.request("GET", "/api/admin/dashboard")
        self.assertEqual(r.status, 401)

    def test_disable_locks_out_at_once_closes_the_websocket_and_enable_restores(self):
        carol = self.ids["carol"]
        self.assertEqual(self.system_role(carol), "member")

        async def case():
            async with connect(self.server, self.tokens["carol"]) as c1, \
                    connect(self.server, self.tokens["carol"], "phone") as c2, \
                    connect(self.server, self.tokens["bob"]) as b:
                for ws in (c1, c2, b):
                    self.assertEqual(await ping(ws), PONG)
                r = self.call("root", "POST", f"/api/admin/users/{carol}/disable")
                self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
                self.assertEqual(r.header("Content-Type"), "application/json")
                # Both of her connections end without her doing anything.
                for ws in (c1, c2):
                    with self.assertRaises(websockets.exceptions.ConnectionClosed):
                        await recv(ws)
                # Bob's stays.
                self.assertEqual(await ping(b), PONG)
                # She cannot come back on the WebSocket either.
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as refused:
                    async with connect(self.server, self.tokens["carol"]):
                        pass
                self.assertEqual(refused.exception.status_code, 403)
        asyncio.run(case())

        r = self.call("carol", "GET", "/api/auth/me")
        self.assertEqual((r.status, r.body), (403, b'{"error":"account disabled"}\n'))
        r = self.call("carol", "GET", "/api/folders")
        self.assertEqual((r.status, r.body), (403, b'{"error":"account disabled"}\n'))
        self.assertIsNone(self.system_role(carol))

        r = self.call("root", "POST", f"/api/admin/users/{carol}/enable")
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))
        self.assertEqual(self.call("carol", "GET", "/api/auth/me").status, 200)
        self.assertEqual(self.system_role(carol), "member")

        # Both changes are in the audit log with the caller as user and his
        # address (in the same second their order is not defined).
        r = self.call("root", "GET", f"/api/admin/audit-logs?user_id={self.ids['root']}")
        logs = [(e["action"], e["detail"], e["ip"]) for e in json.loads(r.body)["logs"] if e["resource"] == carol]
        self.assertEqual(sorted(logs), [("user.disable", "disabled user", "127.0.0.1"),
                                        ("user.enable", "enabled user", "127.0.0.1")])

    def test_an_administrator_cannot_disable_himself(self):
        root = self.ids["root"]
        r = self.call("root", "POST", f"/api/admin/users/{root}/disable")
        self.assertEqual((r.status, r.body), (400, b'{"error":"cannot disable yourself"}\n'))
        self.assertEqual(self.call("root", "GET", "/api/admin/dashboard").status, 200)
        r = self.call("root", "POST", f"/api/admin/users/{root}/enable")
        self.assertEqual((r.status, r.body), (200, b'{"ok":true}'))

    def test_role_changes_take_effect_on_the_next_request(self):
        bob = self.ids["bob"]
        r = self.call("root", "PUT", f"/api/admin/users/{bob}/role", {"role": "owner"})
        self.assertEqual((r.status, r.body), (400, b'{"error":"invalid role"}\n'))
        r = self.call("root", "PUT", f"/api/admin/users/{bob}/role", b"{")
        self.assertEqual((r.status, r.body), (400, b'{"error":"invalid request"}\n'))
        r = self.call("root", "PUT", "/api/admin/users/no-such-user/role", {"role": "admin"})
        self.assertEqual((r.status, r.body), (200, b"null\n"))

        r = self.call("root", "POST", f"/api/admin/users/{bob}/role", {"role": "admin"})
        self.assertEqual(r.status, 200)
        user = json.loads(r.body)
        self.assertEqual(list(user), ["id", "email", "name", "role", "disabled", "created_at"])
        self.assertEqual((user["id"], user["role"]), (bob, "admin"))
        self.assertEqual(self.call("bob", "GET", "/api/admin/users").status, 200)
        r = self.call("root", "PUT", f"/api/admin/users/{bob}/role", {"role": "member"})
        self.assertEqual(json.loads(r.body)["role"], "member")
        r = self.call("bob", "GET", "/api/admin/users")
        self.assertEqual((r.status, r.body), (403, ADMIN_REQUIRED))

    def test_audit_log_paging_bounds(self):
        # Two more logins of Carol's, three in all.
        for _ in range(2):
            sign_in(self.server, "carol@example.com")
        cases = [
            ("", 50, 0),
            ("limit=500", 50, 0),
            ("limit=0", 50, 0),
            ("limit=abc", 50, 0),
            ("limit=201", 50, 0),
            ("limit=200", 200, 0),
            ("limit=1", 1, 0),
            ("offset=-3", 50, 0),
            ("offset=x", 50, 0),
            ("limit=2&offset=1", 2, 1),
        ]
        for query, limit, offset in cases:
            r = self.call("root", "GET", "/api/admin/audit-logs?" + query)
            self.assertEqual(r.status, 200, query)
            reply = json.loads(r.body)
            self.assertEqual(list(reply), ["limit", "logs", "offset", "total"], query)
            self.assertEqual((reply["limit"], reply["offset"]), (limit, offset), query)
            self.assertEqual(len(reply["logs"]), min(limit, reply["total"] - offset), query)

        carol = self.ids["carol"]
        r = self.call("root", "GET", f"/api/admin/audit?action=login&user_id={carol}&limit=2")
        reply = json.loads(r.body)
        self.assertEqual(reply["total"], 3)
        self.assertEqual(len(reply["logs"]), 2)
        self.assertTrue(all(e["user_id"] == carol and e["action"] == "login" for e in reply["logs"]))
        stamps = [e["timestamp"] for e in reply["logs"]]
        self.assertEqual(stamps, sorted(stamps, reverse=True))
        # A page past the end is null, the total unchanged.
        r = self.call("root", "GET", f"/api/admin/audit?action=login&user_id={carol}&offset=3")
        self.assertEqual(json.loads(r.body), {"limit": 50, "logs": None, "offset": 3, "total": 3})

    def rename_table(self, old, new):
        with closing(self.server.database()) as conn:
            conn.execute(f"ALTER TABLE {old} RENAME TO {new}")
            conn.commit()

    def test_a_table_renamed_under_the_running_server_gives_its_500_and_one_log_line(self):
        self.rename_table("audit_logs", "audit_logs_away")
        try:
            before = len(self.server.stderr())
            r = self.call("root", "GET", "/api/admin/audit-logs")
            lines = self.server.stderr()[before:].splitlines()
        finally:
            self.rename_table("audit_logs_away", "audit_logs")
        self.assertEqual((r.status, r.body), (500, b'{"error":"internal server error"}\n'))
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].endswith(" GET /api/admin/audit-logs: no such table: audit_logs"), lines)
        r = self.call("root", "GET", "/api/admin/audit-logs")
        self.assertEqual(r.status, 200)

    def test_spaces_count_only_files_in_the_top_folder(self):
        with self.server.database() as conn:
            space, owner = conn.execute("SELECT id, owner_id FROM folders WHERE space_type = 'personal' AND owner_id = ?",
                                        (self.ids["bob"],)).fetchone()
            conn.execute("INSERT INTO folders (id, name, path, owner_id, parent_id) VALUES ('sub-1', 'sub', "
                         "'/bob/sub', ?, ?)", (owner, space))
            conn.execute("INSERT INTO files (id, name, path, hash, size, version, owner_id, folder_id) VALUES "
                         "('file-1', 'a', '/a', ?, 5, 1, ?, 'sub-1')", ("0" * 64, owner))
        r = self.call("root", "GET", "/api/admin/spaces")
        self.assertEqual(r.status, 200)
        spaces = {s["id"]: s for s in json.loads(r.body)}
        self.assertEqual((spaces[space]["file_count"], spaces[space]["storage_used_bytes"]), (0, 0))
        self.assertEqual(list(spaces[space])[-2:], ["file_count", "storage_used_bytes"])
        r = self.call("root", "GET", "/api/admin/groups")
        groups = json.loads(r.body)
        self.assertEqual([g["type"] for g in groups], ["system"])
        self.assertEqual(list(groups[0])[-1], "member_count")


if __name__ == "__main__":
    unittest.main()
