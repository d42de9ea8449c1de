"""Real mail peers for the mail-delivery tests.

Run with Debian's /usr/bin/python3 (it sees python3-aiosmtpd):

    /usr/bin/python3 mail_peers.py DIR [--refuse ADDRESS]... [--user U --password P]

Makes a throw-away CA and a server certificate for localhost, 127.0.0.1 and
127.0.0.2 with the openssl command (DIR/ca.pem is the CA to trust), then
starts these SMTP servers on free ports:

    starttls       127.0.0.2  STARTTLS, AUTH PLAIN/LOGIN once encrypted
    implicit       127.0.0.1  TLS from the first byte, AUTH PLAIN/LOGIN
    noauth         127.0.0.2  STARTTLS, never offers AUTH
    plain_local    127.0.0.1  no TLS at all, AUTH PLAIN/LOGIN in the clear
    plain_remote   127.0.0.2  the same, on the other address

A Resend stand-in is served as well (plain HTTP on 127.0.0.1): it records
each request and answers 200 with an id, or 422 with a JSON error when the
first recipient is a refused address.

Every delivered mail is written to DIR/mail/<n>.json (the server's name,
the envelope, the login used and the raw message in base64); every HTTP
request to DIR/http/<n>.json. Recipients given with --refuse are refused at
RCPT (550) and by the HTTP stand-in (422). When all are listening the ports
are written to DIR/ready.json; the process then runs until SIGTERM.
"""

import argparse
import base64
import errno
import http.server
import itertools
import json
import logging
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

# Binds tried per SMTP server before its start counts as failed.
BIND_ATTEMPTS = 5

_counter = itertools.count(1)
_counter_lock = threading.Lock()


def _write_record(directory, record):
    os.makedirs(directory, exist_ok=True)
    with _counter_lock:
        n = next(_counter)
    path = os.path.join(directory, "%d.json" % n)
    with open(path + ".tmp", "w") as f:
        json.dump(record, f)
    os.replace(path + ".tmp", path)


def make_certificates(directory):
    """A CA and a server certificate signed by it, with the openssl CLI."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=directory,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Fernlow Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1,IP:127.0.0.2\n"
                "extendedKeyUsage=serverAuth\n"
                "basicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(os.path.join(directory, "server.pem"), os.path.join(directory, "server.key"))
    return ctx


class Recorder:
    """aiosmtpd handler: refuses some recipients, records each mail."""

    def __init__(self, name, directory, refused, offer_auth=True):
        self.name = name
        self.directory = directory
        self.refused = refused
        self.offer_auth = offer_auth

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if not self.offer_auth:
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refused:
            return "550 5.1.1 <%s>: Recipient address rejected" % address
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None
        _write_record(os.path.join(self.directory, "mail"), {
            "server": self.name,
            "helo": session.host_name,
            "starttls": server._tls_protocol is not None,
            "login": login,
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "content": base64.b64encode(envelope.original_content).decode(),
        })
        return "250 Message accepted for delivery"


class Authenticator:
    def __init__(self, user, password):
        self.user = user.encode()
        self.password = password.encode()

    def __call__(self, server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == self.user and auth_data.password == self.password)
        # handled=False makes the server send its 535 reply itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data)


def free_port(host):
    """A port that was free a moment ago; another process may take it before
    it is bound again, so a bind with it is tried more than once."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def resend_server(directory, refused):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            _write_record(os.path.join(directory, "http"), {
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            try:
                to = json.loads(body).get("to") or [""]
            except ValueError:
                to = [""]
            if to[0] in refused:
                status, reply = 422, {"statusCode": 422, "name": "validation_error",
                                      "message": "The to address is refused."}
            else:
                status, reply = 200, {"id": "49a3999c-0ce1-4ea6-ab68-afcd6dc2e794"}
            data = json.dumps(reply).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--user", default="mailer")
    parser.add_argument("--password", default="s3cret pass")
    args = parser.parse_args()
    # Failed handshakes are expected by some tests; keep stderr quiet.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)
    warnings.filterwarnings("ignore", message=".*login_data.*")

    tls = make_certificates(args.dir)
    auth = Authenticator(args.user, args.password)
    refused = set(args.refuse)

    def controller(name, host, **kwargs):
        # aiosmtpd cannot be given port 0 (it connects to its own port to
        # start), so a port found free is bound, again with another when it
        # was taken meanwhile.
        offer_auth = kwargs.pop("offer_auth", True)
        for attempt in range(BIND_ATTEMPTS):
            c = Controller(Recorder(name, args.dir, refused, offer_auth), hostname=host, port=free_port(host),
                           authenticator=auth, **kwargs)
            try:
                c.start()
                return name, c
            except OSError as e:
                if e.errno != errno.EADDRINUSE or attempt == BIND_ATTEMPTS - 1:
                    raise

    controllers = dict([
        controller("starttls", "127.0.0.2", tls_context=tls),
        controller("implicit", "127.0.0.1", ssl_context=tls, auth_require_tls=False),
        controller("noauth", "127.0.0.2", tls_context=tls, offer_auth=False),
        controller("plain_local", "127.0.0.1", auth_require_tls=False),
        controller("plain_remote", "127.0.0.2", auth_require_tls=False),
    ])
    http_server = resend_server(args.dir, refused)

    ready = {name: c.port for name, c in controllers.items()}
    ready["resend"] = http_server.server_address[1]
    ready_path = os.path.join(args.dir, "ready.json")
    with open(ready_path + ".tmp", "w") as f:
        json.dump(ready, f)
    os.replace(ready_path + ".tmp", ready_path)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    # The parent may die without a word; a closed stdin ends us as well.
    threading.Thread(target=lambda: (sys.stdin.read(), stop.set()), daemon=True).start()
    stop.wait()
    for c in controllers.values():
        c.stop()
    http_server.shutdown()


if __name__ == "__main__":
    main()
