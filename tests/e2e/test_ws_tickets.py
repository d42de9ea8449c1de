"""WebSocket tickets end to end: a browser, which can set no Authorization
header on a WebSocket, asks for a ticket and opens the connection with it in
the query. A ticket opens one connection as its user, within its life, for
an account still enabled, and never shows in the server's logs."""

import asyncio
import json
import re
import time
import unittest

import websockets

from auth_client import bearer, sign_in
from harness import ServerTestCase, wait_for
from test_hub import LIMITS, PONG, Users
from ws_client import connect, handshake_headers, ping, recv

REFUSED = '{"error":"invalid or expired ticket"}\n'
TICKET = re.compile(r"[A-Za-z0-9_-]{43}")


class TicketTest(Users, ServerTestCase):
    settings = LIMITS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in_users()

    def ticket(self, token):
        """A new ticket of the token's user."""
        r = self.server.request("POST", "/api/sync/ws-ticket", headers=bearer(token))
        self.assertEqual(r.status, 200, r.body)
        reply = json.loads(r.body)
        self.assertEqual(list(reply), ["ticket", "expires_in"])
        self.assertRegex(reply["ticket"], TICKET)
        self.assertEqual(reply["expires_in"], 30)
        return reply["ticket"]

    def handshake(self, query, token=None):
        return self.server.request("GET", "/api/sync/ws?" + query, headers=handshake_headers(token))

    def test_a_ticket_opens_one_connection_as_its_user(self):
        bobs, carols = self.ticket(self.tokens["bob"]), self.ticket(self.tokens["carol"])
        self.assertNotEqual(bobs, carols)

        async def case():
            async with connect(self.server, None, ticket=bobs) as bob, \
                    connect(self.server, None, device="tab-1", ticket=carols) as carol:
                self.a.upload(self.folder, "/ticket.txt", b"seen by bob")
                message = json.loads(await recv(bob))
                self.assertEqual((message["type"], message["event"]["path"]), ("file_changed", "/ticket.txt"))
                # Carol may not see the folder: her connection is hers.
                self.assertEqual(await ping(carol), PONG)
                self.assertEqual(await ping(bob), PONG)
                with self.assertRaises(websockets.exceptions.InvalidStatusCode) as spent:
                    async with connect(self.server, None, ticket=bobs):
                        pass
                self.assertEqual(spent.exception.status_code, 401)
        asyncio.run(case())

    def test_refused_tickets(self):
        spent = self.ticket(self.tokens["alice"])
        self.assertEqual(self.handshake("ticket=" + spent).status, 101)
        token = self.tokens["alice"]
        cases = [
            ("spent", "ticket=" + spent, None, 401, REFUSED),
            ("unknown", "ticket=" + "A" * 43, None, 401, REFUSED),
            ("empty", "ticket=", None, 401, REFUSED),
            # A ticket given decides alone, even beside a good token.
            ("unknown beside a token", "ticket=nope", token, 401, REFUSED),
            # Tokens are read from the Authorization header only.
            ("token in the query", "token=" + token, None, 401, '{"error":"missing authorization header"}\n'),
            ("access_token in the query", "access_token=" + token, None, 401,
             '{"error":"missing authorization header"}\n'),
        ]
        for name, query, with_token, status, body in cases:
            r = self.handshake(query, with_token)
            self.assertEqual((r.status, r.text), (status, body), name)
        # Without a token no ticket is issued.
        r = self.server.request("POST", "/api/sync/ws-ticket")
        self.assertEqual((r.status, r.text), (401, '{"error":"missing authorization header"}\n'))

    def test_a_disabled_account_gets_no_connection_from_its_ticket(self):
        token, user = sign_in(self.server, "erin@example.com")
        issued = self.ticket(token)
        with self.server.database() as conn:
            conn.execute("UPDATE users SET disabled = 1 WHERE id = ?", (user["id"],))
        disabled = '{"error":"account disabled"}\n'
        r = self.handshake("ticket=" + issued)
        self.assertEqual((r.status, r.text), (403, disabled))
        r = self.server.request("POST", "/api/sync/ws-ticket", headers=bearer(token))
        self.assertEqual((r.status, r.text), (403, disabled))
        with self.server.database() as conn:
            conn.execute("UPDATE users SET disabled = 0 WHERE id = ?", (user["id"],))
        # The refused handshake spent the ticket.
        self.assertEqual((self.handshake("ticket=" + issued).text), REFUSED)

    def test_tickets_never_reach_the_logs(self):
        issued = [self.ticket(self.tokens["alice"]) for _ in range(3)]
        # Used, used again, named in another spelling of "ticket", and
        # given twice; each request marked by its device.
        handshakes = [(f"device_id=log1&ticket={issued[0]}", 101), (f"device_id=log2&ticket={issued[0]}", 401),
                      (f"device_id=log3&tick%65t={issued[1]}", 101),
                      (f"device_id=log4&ticket={issued[2]}&ticket=second", 101)]
        for query, status in handshakes:
            self.assertEqual(self.handshake(query).status, status, query)
        wait_for(lambda: all(f"device_id=log{n}&" in self.server.stdout() for n in range(1, 5)),
                 "the handshakes' request log lines")
        logs = self.server.stdout() + self.server.stderr()
        for ticket in issued:
            self.assertNotIn(ticket, logs)
        for logged in ("device_id=log1&ticket=REDACTED HTTP/1.1", "device_id=log3&tick%65t=REDACTED HTTP/1.1",
                       "device_id=log4&ticket=REDACTED&ticket=REDACTED HTTP/1.1"):
            self.assertIn("/api/sync/ws?" + logged, logs)


class TicketLifetimeTest(Users, ServerTestCase):
    settings = {**LIMITS, "server": {"ws_ticket_ttl": "1s"}}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.sign_in_users()

    def test_a_ticket_expires_with_its_lifetime(self):
        r = self.server.request("POST", "/api/sync/ws-ticket", headers=bearer(self.tokens["alice"]))
        reply = json.loads(r.body)
        self.assertEqual((r.status, reply["expires_in"]), (200, 1))
        # Well past the configured second, by the server's clock as well.
        time.sleep(1.5)
        r = self.server.request("GET", "/api/sync/ws?ticket=" + reply["ticket"], headers=handshake_headers())
        self.assertEqual((r.status, r.text), (401, REFUSED))


if __name__ == "__main__":
    unittest.main()
