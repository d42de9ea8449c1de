"""What the load clients share: one HTTP request on a fresh loopback
connection, signing in with the code the server writes to its log, and
timing."""

import http.client
import json
import os
import re
import time
import uuid


def request(port, method, url, body=None, headers=None):
    """(status, body bytes) of one request on its own connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request(method, url, body=body, headers=headers or {})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def sign_in(port, workdir):
    """Signs a fresh user in; returns the verify reply (token and user)."""
    return sign_in_as(port, workdir, f"bench-{uuid.uuid4().hex[:8]}@example.com")


def sign_in_as(port, workdir, email):
    """Signs the user of `email` in; returns the verify reply."""
    request(port, "POST", "/api/auth/send-code", json.dumps({"email": email}), {"Content-Type": "application/json"})
    time.sleep(0.2)
    log = open(os.path.join(workdir, "stderr.log")).read()
    code = re.findall(r"verification code for " + re.escape(email) + r": (\d{6})", log)[-1]
    _, reply = request(port, "POST", "/api/auth/verify", json.dumps({"email": email, "code": code}))
    return json.loads(reply)


def seconds(fn):
    """Wall-clock seconds of one call of fn."""
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def median(values):
    return sorted(values)[len(values) // 2]
