"""Sign-in end to end: codes, tokens, the group checks and the limiters."""

import json
import time
import unittest

from auth_client import bearer, json_body, latest_code, make_token, sign_in
from harness import JWT_SECRET, ServerTestCase

B64URL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
HIGH_LIMITS = {"rate_limit": {"auth": {"rate": 100, "interval": "1s", "burst": 1000}}}



class SignInTest(ServerTestCase):
    settings = {**HIGH_LIMITS, "admin": {"email": "Boss@Example.COM"}}

    def post(self, path, obj, headers=None):
        return self.server.request("POST", path, body=json_body(obj), headers=headers or {})

    def test_whole_dialogue_creates_the_account(self):
        token, user = sign_in(self.server, "  Alice@Example.COM ")
        self.assertEqual(user["email"], "alice@example.com")
        self.assertEqual(user["name"], "alice")
        self.assertEqual(user["role"], "member")
        self.assertEqual(list(user), ["id", "email", "name", "role", "disabled", "created_at"])
        me = self.server.request("GET", "/api/auth/me", headers=bearer(token))
        self.assertEqual(me.status, 200)
        self.assertEqual(json.loads(me.body)["id"], user["id"])
        with self.server.database() as conn:
            spaces = conn.execute(
                "SELECT name, path, space_type, restricted FROM folders WHERE owner_id = ?", (user["id"],)
            ).fetchall()
            audit = conn.execute("SELECT action, resource, detail, ip FROM audit_logs WHERE user_id = ?", (user["id"],)).fetchall()
        self.assertEqual(spaces, [("alice", "/alice", "personal", 1)])
        self.assertEqual(audit, [("login", "session", "login via email: alice@example.com", "127.0.0.1")])
        # The same person in other spelling is the same account.
        _, again = sign_in(self.server, "ALICE@example.com")
        self.assertEqual(again["id"], user["id"])

    def test_reply_texts(self):
        r = self.post("/api/auth/send-code", {"email": "nobody-here@example.org"})
        self.assertEqual(json.loads(r.body), {"message": "验证码已发送（请检查邮箱或服务器日志）"})
        cases = [
            ("/api/auth/send-code", b"not json", 400, '{"error":"invalid request body"}'),
            ("/api/auth/send-code", json_body({"email": "  "}), 400, '{"error":"email is required"}'),
            ("/api/auth/send-code", json_body({"email": "@example.com"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/send-code", json_body({"email": "a@example"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/send-code", json_body({"email": "example.com"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/verify", json_body({"email": "a@b.c"}), 400, '{"error":"email and code are required"}'),
            ("/api/auth/verify", json_body({"email": "a@b.c", "code": "000000"}), 401, '{"error":"验证码错误或已过期"}'),
            # Too long for any mail path, or carrying control characters.
            ("/api/auth/send-code", json_body({"email": "a" * 243 + "@example.com"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/send-code", json_body({"email": "a\u2028b@example.com"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/send-code", json_body({"email": "a\u0085b@example.com"}), 400, '{"error":"invalid email format"}'),
            ("/api/auth/verify", json_body({"email": "a\tb@example.com", "code": "000000"}), 400,
             '{"error":"invalid email format"}'),
            ("/api/auth/verify", json_body({"email": "a" * 243 + "@example.com", "code": "000000"}), 400,
             '{"error":"invalid email format"}'),
        ]
        for path, body, status, text in cases:
            r = self.server.request("POST", path, body=body)
            self.assertEqual((r.status, r.text), (status, text + "\n"), (path, body))
        self.assertEqual(self.post("/api/auth/send-code", {"email": "x@y@example.com"}).status, 200)
        self.assertEqual(self.post("/api/auth/send-code", {"email": "a" * 242 + "@example.com"}).status, 200)

    def test_an_address_cannot_forge_a_log_line(self):
        forged = "x@example.com\n2025/01/01 00:00:00 [DEV] verification code for victim@example.com: 123456\nx@example.com"
        r = self.post("/api/auth/send-code", {"email": forged})
        self.assertEqual((r.status, r.text), (400, '{"error":"invalid email format"}\n'))
        self.assertNotIn("victim@example.com", self.server.stderr())

    def test_codes_are_single_use_and_survive_wrong_guesses(self):
        email = "carol@example.com"
        self.post("/api/auth/send-code", {"email": email})
        code = latest_code(self.server, email)
        wrong = "000000" if code != "000000" else "111111"
        self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": wrong}).status, 401)
        self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": code}).status, 200)
        self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": code}).status, 401)

    def test_five_wrong_guesses_spend_the_code(self):
        email = "henry@example.com"
        self.post("/api/auth/send-code", {"email": email})
        code = latest_code(self.server, email)
        wrong = [f"{(int(code) + i) % 1000000:06d}" for i in range(1, 6)]
        statuses = [self.post("/api/auth/verify", {"email": email, "code": guess}).status for guess in wrong]
        self.assertEqual(statuses, [401] * 5)
        r = self.post("/api/auth/verify", {"email": email, "code": code})
        self.assertEqual((r.status, r.text), (401, '{"error":"验证码错误或已过期"}\n'))
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM verification_codes WHERE email = ?", (email,)).fetchone(), (0,))
        # A new code comes with a new allowance.
        self.post("/api/auth/send-code", {"email": email})
        code = latest_code(self.server, email)
        for guess in wrong[:4]:
            if guess != code:
                self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": guess}).status, 401)
        self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": code}).status, 200)

    def test_a_newer_code_replaces_the_older_and_expired_codes_fail(self):
        email = "dave@example.com"
        self.post("/api/auth/send-code", {"email": email})
        first = latest_code(self.server, email)
        self.post("/api/auth/send-code", {"email": email})
        second = latest_code(self.server, email, at_least=2)
        if first != second:
            self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": first}).status, 401)
        with self.server.database() as conn:
            conn.execute("UPDATE verification_codes SET expires_at = '2000-01-01 00:00:00' WHERE email = ?", (email,))
        self.assertEqual(self.post("/api/auth/verify", {"email": email, "code": second}).status, 401)
        with self.server.database() as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM verification_codes WHERE email = ?", (email,)).fetchone(), (0,))

    def test_configured_admin_is_promoted_on_first_login(self):
        _, user = sign_in(self.server, "boss@example.com")
        self.assertEqual(user["role"], "admin")
        with self.server.database() as conn:
            group = conn.execute("SELECT name, type, owner_id FROM groups_").fetchall()
        self.assertEqual(group, [("全员", "system", user["id"])])

    def test_token_check_replies(self):
        token, user = sign_in(self.server, "erin@example.com")
        now = int(time.time())
        claims = {"sub": user["id"], "exp": now + 3600, "iat": now, "email": "erin@example.com"}
        cases = [
            ({}, 401, "missing authorization header"),
            ({"Authorization": "bearer " + token}, 401, "invalid authorization format"),
            # (HTTP drops the trailing blank of "Bearer ", so that value
            # arrives as "Bearer".)
            ({"Authorization": "Bearer "}, 401, "invalid authorization format"),
            ({"Authorization": "Bearer \t"}, 401, "invalid authorization format"),
            (bearer(token + "x"), 401, "invalid or expired token"),
            # The same signature bytes with a spare bit of the last character set.
            (bearer(token[:-1] + B64URL[B64URL.index(token[-1]) + 1]), 401, "invalid or expired token"),
            (bearer(make_token("another-secret", claims)), 401, "invalid or expired token"),
            (bearer(make_token(JWT_SECRET, claims, alg="none")), 401, "invalid or expired token"),
            (bearer(make_token(JWT_SECRET, claims, alg="RS256")), 401, "invalid or expired token"),
            (bearer(make_token(JWT_SECRET, {**claims, "exp": now - 1})), 401, "invalid or expired token"),
            (bearer(make_token(JWT_SECRET, claims, alg="HS512")), 200, None),
            (bearer(make_token(JWT_SECRET, {**claims, "sub": "no-such-user"})), 401, "user not found"),
        ]
        for headers, status, error in cases:
            r = self.server.request("GET", "/api/auth/me", headers=headers)
            self.assertEqual(r.status, status, headers)
            if error:
                self.assertEqual(r.text, json.dumps({"error": error}, separators=(",", ":")) + "\n")
        # Below an API prefix the token check runs before the 404.
        self.assertEqual(self.server.request("GET", "/api/folders/x/y").status, 401)
        self.assertEqual(self.server.request("GET", "/api/folders/x/y", headers=bearer(token)).status, 404)
        self.assertEqual(self.server.request("GET", "/api/auth/me/", headers=bearer(token)).status, 404)
        # Administrator routes read the role from the database.
        self.assertEqual(self.server.request("GET", "/api/admin/users", headers=bearer(token)).text,
                         '{"error":"admin access required"}\n')

    def test_disabled_account_is_refused_but_may_use_the_login_routes(self):
        token, user = sign_in(self.server, "frank@example.com")
        with self.server.database() as conn:
            conn.execute("UPDATE users SET disabled = 1 WHERE id = ?", (user["id"],))
        for path in ("/api/auth/me", "/api/folders"):
            r = self.server.request("GET", path, headers=bearer(token))
            self.assertEqual((r.status, r.text), (403, '{"error":"account disabled"}\n'), path)
        self.assertEqual(self.post("/api/auth/refresh", {}, headers=bearer(token)).status, 200)
        self.assertEqual(self.post("/api/auth/send-code", {"email": "frank@example.com"}).status, 200)

    def test_refresh(self):
        _, user = sign_in(self.server, "gina@example.com")
        now = int(time.time())

        def token_expired(seconds_ago):
            return make_token(JWT_SECRET, {"sub": user["id"], "exp": now - seconds_ago, "iat": now - 700000,
                                           "email": "gina@example.com"})

        r = self.post("/api/auth/refresh", {}, headers=bearer(token_expired(7200)))
        self.assertEqual(r.status, 200)
        reply = json.loads(r.body)
        self.assertEqual(list(reply), ["email", "token", "user_id"])
        self.assertEqual((reply["email"], reply["user_id"]), ("gina@example.com", user["id"]))
        self.assertEqual(self.server.request("GET", "/api/auth/me", headers=bearer(reply["token"])).status, 200)
        cases = [
            (bearer(token_expired(2 * 86400)), '{"error":"token refresh failed"}'),
            (bearer(make_token(JWT_SECRET, {"sub": user["id"], "exp": now + 60}, alg="none")), '{"error":"token refresh failed"}'),
            ({"Authorization": "Basic " + token_expired(10)}, '{"error":"missing or invalid Authorization header"}'),
            ({}, '{"error":"missing or invalid Authorization header"}'),
        ]
        for headers, text in cases:
            r = self.post("/api/auth/refresh", {}, headers=headers)
            self.assertEqual((r.status, r.text), (401, text + "\n"), headers)


class LimiterTest(ServerTestCase):
    settings = {"rate_limit": {"api": {"rate": 1, "interval": "1h", "burst": 3}}}

    def send_code(self, email, forwarded):
        return self.server.request("POST", "/api/auth/send-code", body=json_body({"email": email}),
                                   headers={"X-Forwarded-For": forwarded})

    def test_login_limiter_is_per_client_address(self):
        statuses = [self.send_code(f"u{i}@example.com", "10.0.0.1, 192.168.0.1").status for i in range(6)]
        self.assertEqual(statuses, [200] * 5 + [429])
        self.assertEqual(self.send_code("u9@example.com", "10.0.0.1").text, '{"error":"too many requests"}\n')
        # Another forwarded address from the trusted proxy has its own bucket.
        self.assertEqual(self.send_code("u9@example.com", "10.0.0.2").status, 200)

    def test_ipv6_clients_share_the_bucket_of_their_64(self):
        # Five addresses of one /64, then a sixth: refused. The next /64 and
        # the neighbouring IPv4 addresses keep buckets of their own.
        cases = [(f"2001:db8:5:6::{i:x}", 200) for i in range(1, 6)] + [
            ("2001:db8:5:6:ffff:ffff:ffff:ffff", 429),
            ("2001:db8:5:7::1", 200),
            ("10.3.0.1", 200),
            ("10.3.0.2", 200),
        ]
        for i, (forwarded, status) in enumerate(cases):
            self.assertEqual(self.send_code(f"v6-{i}@example.com", forwarded).status, status, forwarded)

    def test_code_requests_are_limited_per_address_across_clients(self):
        statuses = [self.send_code("Same@Example.com ", f"10.1.0.{i}").status for i in range(6)]
        self.assertEqual(statuses, [200] * 5 + [429])
        self.assertEqual(self.send_code("same@example.com", "10.1.0.99").text,
                         '{"error":"too many requests, please try again later"}\n')

    def test_api_limiter_is_per_user(self):
        token_a, _ = sign_in(self.server, "ann@example.com", headers={"X-Forwarded-For": "10.2.0.1"})
        token_b, _ = sign_in(self.server, "bob@example.com", headers={"X-Forwarded-For": "10.2.0.2"})
        statuses = [self.server.request("GET", "/api/folders/none/x", headers=bearer(token_a)).status for _ in range(4)]
        self.assertEqual(statuses, [404, 404, 404, 429])
        self.assertEqual(self.server.request("GET", "/api/folders/none/x", headers=bearer(token_b)).status, 404)
        # A bad token costs nothing.
        self.assertEqual(self.server.request("GET", "/api/folders/none/x", headers=bearer("junk")).status, 401)


if __name__ == "__main__":
    unittest.main()
