"""orinth_api start-up: the banner, the port and host settings, and failures to bind."""
import socket
import subprocess
import tempfile
import time
import unittest

from api_support import ApiServer, banner, free_port, run_to_exit, server_env
from support import program, run_main


def connects(host, port):
    try:
        with socket.create_connection((host, port), timeout=2):
            return True
    except OSError:
        return False


class Banner(unittest.TestCase):
    def test_banner_is_printed_exactly_and_nothing_per_request(self):
        with ApiServer() as server:
            for path in ("/health", "/grammar", "/nope"):
                server.request("GET", path)
            server.post_json("/validate", {"code": ""})
            # The banner is on standard output before the socket accepts anything, and requests
            # add nothing to it.
            self.assertEqual(server.stdout_text(), banner(f"0.0.0.0:{server.port}"))
            # Standard error holds one line at start: what the guest sandbox enforces here.
            self.assertRegex(server.stderr_text(), r"\AGuest sandbox enforce: enforced: [^\n]+\n\Z")

    def test_default_port_is_3737(self):
        if connects("127.0.0.1", 3737):
            self.skipTest("port 3737 is taken on this machine")
        out = tempfile.TemporaryFile()
        process = subprocess.Popen([program("orinth_api")], stdout=out, stderr=subprocess.DEVNULL,
                                   env=server_env())
        try:
            deadline = time.monotonic() + 20
            while not connects("127.0.0.1", 3737):
                if process.poll() is not None:
                    self.skipTest("port 3737 was taken meanwhile")
                self.assertLess(time.monotonic(), deadline, "nothing listens on 3737")
                time.sleep(0.05)
            out.seek(0)
            self.assertEqual(out.read().decode(), banner("0.0.0.0:3737"))
        finally:
            process.terminate()
            process.wait(timeout=30)


class BindFailures(unittest.TestCase):
    def check_fails_after_banner(self, env, address, cause):
        out, err, status = run_to_exit(server_env(env))
        self.assertNotEqual(status, 0)
        self.assertEqual(out, banner(address))
        self.assertIn(address, err)
        self.assertIn(cause, err)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.check_fails_after_banner({"ORINTH_PORT": str(port)}, f"0.0.0.0:{port}", "in use")

    def test_host_that_resolves_to_nothing(self):
        port = free_port()
        out, err, status = run_to_exit(server_env({"ORINTH_PORT": str(port),
                                                   "ORINTH_HOST": "no-such-host.invalid"}))
        self.assertNotEqual(status, 0)
        self.assertEqual(out, banner(f"no-such-host.invalid:{port}"))
        self.assertIn("no-such-host.invalid", err)


def run_with_bytes_env(extra):
    """Runs orinth_api with settings that may hold any bytes: (stdout, stderr, status)."""
    env = {key.encode(): value.encode() for key, value in server_env().items()}
    env.update(extra)
    result = subprocess.run([program("orinth_api")], env=env, capture_output=True, timeout=30)
    return result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace"), result.returncode


class InvalidSettings(unittest.TestCase):
    # Each invalid value stops the server before it binds or prints its banner: exit 2 and a
    # message naming the setting and the problem.
    CASES = [
        (b"ORINTH_PORT", b"abc", "must be a port number"),
        (b"ORINTH_PORT", b"", "must be a port number"),
        (b"ORINTH_PORT", b"70000", "must be a port number"),
        (b"ORINTH_PORT", b" 8080", "must be a port number"),
        (b"ORINTH_PORT", b"-1", "must be a port number"),
        (b"ORINTH_PORT", b"80a", "must be a port number"),
        (b"ORINTH_HOST", b"", "is empty"),
        (b"ORINTH_HOST", b"\xff\xfe", "is not valid UTF-8"),
        (b"ORINTH_HOST", b"127.0.0.1 ; rm", "is not an address"),
        (b"ORINTH_API_TOKEN", b"", "is empty"),
        (b"ORINTH_API_TOKEN", b"secret\xff", "is not valid UTF-8"),
        (b"ORINTH_API_TOKEN", b"two words", "must not contain spaces"),
        (b"ORINTH_GUEST_TIMEOUT", b"2s", "whole number of seconds"),
        (b"ORINTH_GUEST_TIMEOUT", b"1.5", "whole number of seconds"),
        (b"ORINTH_GUEST_TIMEOUT", b"-3", "whole number of seconds"),
        (b"ORINTH_EVAL_MAX_BYTES", b"16M", "whole number of bytes"),
        (b"ORINTH_EVAL_MAX_BYTES", b"10", "between 1024 and"),
        (b"ORINTH_MAX_CONNECTIONS", b"0", "between 1 and"),
        (b"ORINTH_HEADER_TIMEOUT", b"0", "between 1 and"),
        (b"ORINTH_BODY_TIMEOUT", b"soon", "whole number of seconds"),
    ]

    def test_each_invalid_value_stops_the_server(self):
        port = str(free_port()).encode()
        for name, value, problem in self.CASES:
            with self.subTest(name=name, value=value):
                out, err, status = run_with_bytes_env({b"ORINTH_PORT": port, name: value})
                self.assertEqual(status, 2, err)
                self.assertEqual(out, "")
                self.assertIn("orinth_api: invalid setting " + name.decode() + ": ", err)
                self.assertIn(problem, err)

    def test_other_programs_check_the_settings_they_read(self):
        env = {key.encode(): value.encode() for key, value in server_env().items()}
        env[b"ORINTH_GUEST_TIMEOUT"] = b"2s"
        for command in ([program("orinth"), "check", "/dev/null"], [program("orinth_mcp")]):
            with self.subTest(command=command[0]):
                result = subprocess.run(command, env=env, capture_output=True, timeout=30, stdin=subprocess.DEVNULL)
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"invalid setting ORINTH_GUEST_TIMEOUT: must be a whole number of seconds",
                              result.stderr)
        # The server's own settings are not the command line's business.
        env[b"ORINTH_GUEST_TIMEOUT"] = b"5"
        env[b"ORINTH_API_TOKEN"] = b""
        with tempfile.NamedTemporaryFile("w", suffix=".orn") as source:
            source.write("")
            source.flush()
            result = subprocess.run([program("orinth"), "check", source.name], env=env, capture_output=True,
                                    timeout=30)
        self.assertNotIn(b"invalid setting", result.stderr)

    def test_banner_says_whether_a_token_is_required(self):
        with ApiServer(env={"ORINTH_API_TOKEN": "t0ken"}) as server:
            self.assertEqual(server.stdout_text(), banner(f"0.0.0.0:{server.port}", token=True))


class HostSetting(unittest.TestCase):
    def test_default_host_listens_on_every_ipv4_interface(self):
        with ApiServer() as server:
            self.assertTrue(connects("127.0.0.1", server.port))
            self.assertTrue(connects("127.0.0.2", server.port))

    def test_loopback_host_listens_on_loopback_only(self):
        with ApiServer(env={"ORINTH_HOST": "127.0.0.1"}) as server:
            self.assertEqual(server.stdout_text(), banner(f"127.0.0.1:{server.port}"))
            self.assertEqual(server.request("GET", "/health")[0], 200)
            self.assertFalse(connects("127.0.0.2", server.port))

    def test_ipv6_host_is_bracketed_in_the_address(self):
        with socket.socket(socket.AF_INET6) as probe:
            try:
                probe.bind(("::1", 0))
            except OSError:
                self.skipTest("no IPv6 loopback here")
        with ApiServer(env={"ORINTH_HOST": "::1"}, host="::1") as server:
            self.assertEqual(server.stdout_text(), banner(f"[::1]:{server.port}"))
            self.assertEqual(server.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    run_main()
