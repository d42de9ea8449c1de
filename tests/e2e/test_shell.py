"""The server shell end to end: command line, start-up refusals, routing
rules, CORS, compression, the request log and shutdown."""

import gzip
import os
import re
import shutil
import signal
import socket
import tempfile
import unittest
import zlib

from harness import ServerProcess, ServerTestCase, run_binary, wait_for


class CommandLineTest(unittest.TestCase):
    def test_version_exits_before_reading_the_config(self):
        for args in (["-version"], ["--version"], ["-version=true", "-config", "/nonexistent/x.yaml"]):
            r = run_binary(args)
            self.assertEqual(r.returncode, 0, args)
            self.assertEqual(r.stdout.decode(), "fernlow-server v3.0 (unknown)\n")

    def test_flag_errors_exit_2_and_help_exits_0(self):
        r = run_binary(["-nope"])
        self.assertEqual(r.returncode, 2)
        self.assertIn("flag provided but not defined: -nope", r.stderr.decode())
        self.assertIn("path to config file", r.stderr.decode())
        self.assertEqual(run_binary(["-config"]).returncode, 2)
        self.assertEqual(run_binary(["-version=maybe"]).returncode, 2)
        h = run_binary(["-h"])
        self.assertEqual(h.returncode, 0)
        self.assertIn("print version and exit", h.stderr.decode())

    def test_without_config_refuses_and_creates_nothing(self):
        workdir = tempfile.mkdtemp()
        try:
            r = run_binary([], cwd=workdir)
            self.assertEqual(r.returncode, 1)
            self.assertRegex(
                r.stderr.decode(),
                r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d FATAL: JWT secret is not configured or uses a default value\. "
                r"Set auth\.jwt_secret in config to a strong random string\.\n$",
            )
            self.assertEqual(os.listdir(workdir), [])
        finally:
            shutil.rmtree(workdir)

    def test_config_refusals(self):
        cases = [
            ({"auth": {"jwt_secret": "replace-with-unique-value-01"}}, "FATAL: JWT secret is not configured"),
            ({"auth": {"jwt_secret": "placeholder-jwt-key-for-lab-box"}}, "FATAL: JWT secret is not configured"),
            ({"smtp": {"port": "abc"}}, "Failed to load config: "),
        ]
        for settings, line in cases:
            s = ServerProcess(settings)
            try:
                s.start(wait=False)
                self.assertEqual(s.proc.wait(20), 1, settings)
                self.assertIn(line, s.stderr())
                self.assertFalse(os.path.exists(os.path.join(s.dir, "db")), settings)
            finally:
                s.cleanup()
        r = run_binary(["-config", "/nonexistent/fernlow.yaml"])
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to load config: ", r.stderr.decode())
        self.assertIn("/nonexistent/fernlow.yaml", r.stderr.decode())


class LifecycleTest(unittest.TestCase):
    def test_sigterm_stops_cleanly(self):
        with ServerProcess() as s:
            self.assertIn("Fernlow v3.0 (unknown) server starting on 127.0.0.1:", s.stderr())
            self.assertEqual(s.stop(signal.SIGTERM), 0)
            self.assertRegex(s.stderr(), r"\d\d Shutting down server\.\.\.\n(.*\n)*\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Server stopped\n$")
            with self.assertRaises(OSError):
                s.request("GET", "/health", timeout=2)

    def test_port_in_use_is_fatal(self):
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", 0))
        blocker.listen()
        port = blocker.getsockname()[1]
        s = ServerProcess({"server": {"addr": f"127.0.0.1:{port}"}})
        try:
            s.start(wait=False)
            self.assertEqual(s.proc.wait(20), 1)
            err = s.stderr()
            self.assertIn("server starting on", err)
            self.assertRegex(err, r"Server failed: listen tcp 127\.0\.0\.1:\d+: bind: address already in use")
            self.assertLess(err.index("server starting on"), err.index("Server failed"))
        finally:
            blocker.close()
            s.cleanup()


class RoutingTest(ServerTestCase):
    settings = {"server": {"allowed_origins": ["https://app.example.com"]}}

    def test_health(self):
        r = self.server.request("GET", "/health", headers={"Accept-Encoding": "gzip, deflate"})
        self.assertEqual(r.status, 200)
        self.assertEqual(r.body, b'{"status":"ok","version":"3.0","commit":"unknown"}')
        self.assertEqual(r.header("Content-Type"), "text/plain; charset=utf-8")
        self.assertIsNone(r.header("Content-Encoding"))

    def test_not_found_and_not_allowed(self):
        for path in ("/nowhere", "/health/", "/api/nothing"):
            r = self.server.request("GET", path)
            self.assertEqual((r.status, r.body), (404, b"404 page not found\n"), path)
            self.assertEqual(r.header("X-Content-Type-Options"), "nosniff")
        r = self.server.request("HEAD", "/health")
        self.assertEqual(r.status, 405)
        self.assertEqual(r.header_all("Allow"), ["GET"])
        r = self.server.request("POST", "/health", body=b"{}")
        self.assertEqual((r.status, r.header_all("Allow"), r.body), (405, ["GET"], b""))

    def test_cors(self):
        allowed = "https://app.example.com"
        cases = [
            ("OPTIONS", "/api/files", allowed, allowed),
            ("OPTIONS", "/nowhere", allowed, allowed),
            ("OPTIONS", "/api/files", "https://evil.example.com", None),
            ("OPTIONS", "/api/files", allowed + "/", None),
            ("OPTIONS", "/api/files", "https://APP.example.com", None),
            ("GET", "/health", allowed, allowed),
        ]
        for method, path, origin, expected in cases:
            r = self.server.request(method, path, headers={"Origin": origin})
            self.assertEqual(r.status, 200, (method, path, origin))
            self.assertEqual(r.header("Access-Control-Allow-Origin"), expected, origin)
            self.assertEqual(r.header("Vary"), "Origin" if expected else None, origin)
            self.assertEqual(r.header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS")
            self.assertEqual(r.header("Access-Control-Allow-Headers"), "Authorization, Content-Type, X-Device-ID")
            self.assertIsNone(r.header("Access-Control-Allow-Credentials"))
            if method == "OPTIONS":
                self.assertEqual(r.body, b"")

    def test_compression_of_text_replies(self):
        cases = [
            ("gzip, deflate", "gzip", gzip.decompress),
            ("deflate", "deflate", zlib.decompress),
            ("br", None, lambda b: b),
            ("gzip;q=0, deflate", "deflate", zlib.decompress),
        ]
        for accept, encoding, decode in cases:
            r = self.server.request("GET", "/nowhere", headers={"Accept-Encoding": accept})
            self.assertEqual(r.status, 404)
            self.assertEqual(r.header("Content-Encoding"), encoding, accept)
            self.assertEqual(decode(r.body), b"404 page not found\n", accept)
            if encoding:
                self.assertIn("Accept-Encoding", r.header_all("Vary"))

    def test_request_log_line(self):
        self.server.request("GET", "/health?probe=1")
        pattern = re.compile(
            r'^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d "GET http://127\.0\.0\.1:%d/health\?probe=1 HTTP/1\.1" '
            r"from 127\.0\.0\.1:\d+ - 200 50B in \d+(\.\d+)?(ns|µs|ms|s)$" % self.server.port,
            re.M,
        )
        wait_for(lambda: pattern.search(self.server.stdout()), "the request's log line", timeout=5)


if __name__ == "__main__":
    unittest.main()
