"""Signing in through the real endpoints, and hand-made tokens for the
token-check cases."""

import base64
import hashlib
import hmac
import json
import re

from harness import wait_for


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(secret, claims, alg="HS256", header=None):
    header = header or {"alg": alg, "typ": "JWT"}
    signing_input = b64url(json.dumps(header, separators=(",", ":")).encode()) + "." + b64url(
        json.dumps(claims, separators=(",", ":")).encode()
    )
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}.get(alg)
    signature = hmac.new(secret.encode(), signing_input.encode(), digest).digest() if digest else b"sig"
    if alg == "none":
        signature = b""
    return signing_input + "." + b64url(signature)


def bearer(token):
    return {"Authorization": "Bearer " + token}


def json_body(obj):
    return json.dumps(obj).encode()


def latest_code(server, email, timeout=5, at_least=1):
    """The code of the last "[DEV] verification code" log line for the
    address, once `at_least` such lines are logged."""
    pattern = re.compile(r"\[DEV\] verification code for " + re.escape(email) + r": (\d{6})")

    def logged():
        found = pattern.findall(server.stderr())
        return found if len(found) >= at_least else None

    return wait_for(logged, f"{at_least} code(s) logged for {email}", timeout)[-1]


def sign_in(server, email, headers=None):
    """Runs the whole dialogue; returns (token, user)."""
    h = {"Content-Type": "application/json", **(headers or {})}
    r = server.request("POST", "/api/auth/send-code", body=json_body({"email": email}), headers=h)
    assert r.status == 200, (r.status, r.body)
    code = latest_code(server, email.strip().lower())
    r = server.request("POST", "/api/auth/verify", body=json_body({"email": email, "code": code}), headers=h)
    assert r.status == 200, (r.status, r.body)
    reply = json.loads(r.body)
    return reply["token"], reply["user"]


class ApiUser:
    """One signed-in user's JSON requests."""

    def __init__(self, server, token, user):
        self.server = server
        self.token = token
        self.headers = bearer(token)
        self.user = user
        self.id = user["id"]

    @classmethod
    def sign_in(cls, server, email):
        token, user = sign_in(server, email)
        return cls(server, token, user)

    def call(self, method, path, body=None, raw=None):
        """(reply, its JSON when the body is JSON, else None); `body` is sent as JSON, `raw` as it is."""
        headers = dict(self.headers)
        data = json_body(body) if body is not None else raw
        if data is not None:
            headers["Content-Type"] = "application/json"
        r = self.server.request(method, path, body=data, headers=headers)
        parsed = json.loads(r.body) if r.body[:1] in (b"{", b"[", b"n") else None
        return r, parsed
