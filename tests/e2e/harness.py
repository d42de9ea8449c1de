"""Starts the real server binary on a loopback port of its own choosing with
a temporary data directory, and talks to it over real HTTP connections."""

import ctypes
import http.client
import os
import re
import select
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import time
import unittest

SERVER_BIN = os.environ.get("FERNLOW_SERVER_BIN", os.path.join(os.path.dirname(__file__), "../../build/fernlow-server"))
# Installed by scripts/install-deps into the work tree.
S3RVER_BIN = os.environ.get("FERNLOW_S3RVER_BIN",
                            os.path.join(os.path.dirname(__file__), "../../.tools/s3rver/node_modules/.bin/s3rver"))
JWT_SECRET = "e2e-secret-0123456789abcdef0123456789abcdef"
# The start-up line that names the port the server bound.
LISTENING = re.compile(r"Server listening on port (\d+)$", re.M)


def wait_for(condition, what, timeout=60, pause=0.05):
    """Polls `condition` until it answers something true and returns that;
    fails the test after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        got = condition()
        if got:
            return got
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(pause)


class ClosedPort:
    """A loopback port bound and not listening, so nothing else takes it and
    a connection to it is refused, for as long as the object lives. Use as a
    context manager."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()


def yaml_quote(value):
    return '"' + str(value).replace("\\", "\\\\").replace('"', '\\"') + '"'


def render_yaml(tree, indent=0):
    """A minimal YAML writer for nested dicts, lists and scalars."""
    lines = []
    pad = "  " * indent
    for key, value in tree.items():
        if isinstance(value, dict):
            lines.append(f"{pad}{key}:")
            lines.append(render_yaml(value, indent + 1))
        elif isinstance(value, list):
            lines.append(f"{pad}{key}:")
            lines.extend(f"{pad}  - {yaml_quote(v)}" for v in value)
        elif isinstance(value, int):
            lines.append(f"{pad}{key}: {value}")
        else:
            lines.append(f"{pad}{key}: {yaml_quote(value)}")
    return "\n".join(line for line in lines if line)


def merge(base, extra):
    out = dict(base)
    for k, v in (extra or {}).items():
        out[k] = merge(out.get(k, {}), v) if isinstance(v, dict) else v
    return out


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value)
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def header_all(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    @property
    def text(self):
        return self.body.decode("utf-8")


class ServerProcess:
    """One running server. Use as a context manager or call stop()."""

    def __init__(self, settings=None, workdir=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="fernlow-e2e-")
        # Port 0: the server binds a free port itself and names it in its
        # log (no other process can take it between a choice and the bind).
        # `port` is known once a start has read it there.
        self.port = None
        base = {
            "server": {"addr": "127.0.0.1:0"},
            "storage": {"path": os.path.join(self.dir, "storage")},
            "database": {"path": os.path.join(self.dir, "db", "fernlow.db")},
            "auth": {"jwt_secret": JWT_SECRET},
        }
        self.settings = merge(base, settings)
        self.config_path = os.path.join(self.dir, "config.yaml")
        self._write_config()
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.stderr_path = os.path.join(self.dir, "stderr.log")
        self.proc = None

    def _write_config(self):
        with open(self.config_path, "w") as f:
            f.write(render_yaml(self.settings) + "\n")

    def start(self, wait=True):
        if self.port is not None and self.settings["server"]["addr"] == "127.0.0.1:0":
            # A restart comes back on the port its clients know.
            self.settings = merge(self.settings, {"server": {"addr": f"127.0.0.1:{self.port}"}})
            self._write_config()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [SERVER_BIN, "-config", self.config_path], stdout=out, stderr=err, stdin=subprocess.DEVNULL, cwd=self.dir
            )
        if wait:
            self.wait_ready()
        return self

    def wait_ready(self, timeout=30):
        """Waits for the log line naming the bound port, then for /health."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}: {self.stderr()}")
            listening = LISTENING.search(self.stderr())
            if listening:
                self.port = int(listening.group(1))
                try:
                    if self.request("GET", "/health").status == 200:
                        return
                except OSError:
                    pass
            time.sleep(0.05)
        raise RuntimeError("server did not become ready: " + self.stderr())

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return Reply(resp.status, resp.getheaders(), resp.read())
        finally:
            conn.close()

    def database(self):
        """A connection to the server's own database file (it runs in WAL
        mode, so tests may read and write beside the server)."""
        return sqlite3.connect(os.path.join(self.dir, "db", "fernlow.db"))

    def blob_path(self, hash_):
        """Where the local store keeps the blob of a content hash."""
        return os.path.join(self.dir, "storage", hash_[:2], hash_)

    # The S3rverProcess whose bucket holds the contents, when the server
    # was configured with its storage_settings(); has_blob then asks it.
    s3 = None

    def has_blob(self, hash_):
        """Whether the content store holds the blob, asked of the local
        directory or of the bucket, whichever the server uses."""
        if self.s3 is not None:
            return self.s3.has_object(hash_[:2] + "/" + hash_)
        return os.path.exists(self.blob_path(hash_))

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        self.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()


def _die_with_parent():
    """In a child before exec: SIGKILL when the test process ends, however
    it ends (PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)


def s3rver_environment():
    """The environment s3rver runs in: s3rver encrypts its continuation
    tokens with DES, which OpenSSL 3 keeps in its legacy provider; without
    it, every listing page that has a next one fails with 500."""
    options = " ".join(o for o in ("--openssl-legacy-provider", os.environ.get("NODE_OPTIONS")) if o)
    return dict(os.environ, NODE_OPTIONS=options)


class S3rverProcess:
    """A real S3-compatible server (s3rver) on a loopback port that it picks
    itself, with a data directory of its own and one bucket. Use as a context
    manager or call stop(). It checks access keys (403 for an unknown one)
    but not V4 signatures."""

    ACCESS_KEY = "S3RVER"
    SECRET_KEY = "S3RVER"
    REGION = "us-east-1"

    def __init__(self, bucket="fernlow"):
        self.bucket = bucket
        self.dir = None
        self.proc = None
        self.port = None

    def start(self, timeout=30):
        self.dir = tempfile.mkdtemp(prefix="fernlow-s3rver-")
        with open(os.path.join(self.dir, "s3rver.log"), "wb") as log:
            # --configure-bucket takes the arguments after it as files: it goes last.
            self.proc = subprocess.Popen(
                [S3RVER_BIN, "-d", os.path.join(self.dir, "data"), "-a", "127.0.0.1", "-p", "0", "--silent",
                 "--configure-bucket", self.bucket],
                stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL, preexec_fn=_die_with_parent,
                env=s3rver_environment())
        said = b""
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = re.search(rb"listening on 127\.0\.0\.1:(\d+)\n", said)
            if found:
                self.port = int(found.group(1))
                return self
            ready, _, _ = select.select([self.proc.stdout], [], [], max(deadline - time.time(), 0))
            piece = os.read(self.proc.stdout.fileno(), 4096) if ready else b""
            if not piece:
                break
            said += piece
        self.stop()
        raise RuntimeError(f"s3rver did not start: {said!r}")

    @property
    def endpoint(self):
        return f"http://127.0.0.1:{self.port}"

    def storage_settings(self, **s3):
        """The server's storage settings for this bucket; keyword arguments
        replace or add keys of storage.s3."""
        keys = {"endpoint": self.endpoint, "region": self.REGION, "bucket": self.bucket,
                "access_key": self.ACCESS_KEY, "secret_key": self.SECRET_KEY}
        return {"storage": {"type": "s3", "s3": {**keys, **s3}}}

    def curl(self, *args):
        """The curl tool with its own SigV4 signing: an independent client
        of the bucket. Answers the finished process (exit 22 for an HTTP
        error), its output as bytes."""
        return subprocess.run(["curl", "-sS", "--fail", "--aws-sigv4", f"aws:amz:{self.REGION}:s3",
                               "--user", f"{self.ACCESS_KEY}:{self.SECRET_KEY}",
                               "-H", "x-amz-content-sha256: UNSIGNED-PAYLOAD", *args],
                              capture_output=True, stdin=subprocess.DEVNULL, timeout=60)

    def url(self, key=""):
        return f"{self.endpoint}/{self.bucket}" + (f"/{key}" if key else "")

    def keys(self):
        """Every key of the bucket (one ListObjectsV2 page)."""
        r = self.curl(self.url() + "?list-type=2")
        assert r.returncode == 0, r.stderr
        return sorted(k.decode() for k in re.findall(rb"<Key>([^<]*)</Key>", r.stdout))

    def has_object(self, key):
        return self.curl("-I", "-o", os.devnull, self.url(key)).returncode == 0

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def run_binary(args, cwd=None, timeout=30):
    return subprocess.run([SERVER_BIN] + args, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL)


class ServerTestCase(unittest.TestCase):
    """One server per test class; `settings` adds to the base configuration."""

    settings = None

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess(cls.settings).start()

    @classmethod
    def tearDownClass(cls):
        cls.server.cleanup()
