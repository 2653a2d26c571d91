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
            self.assertEqual(server.stderr_text(), "")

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

    def test_port_values_that_are_no_port(self):
        for value in ("abc", "", "70000", " 8080", "-1", "80a"):
            with self.subTest(value=value):
                self.check_fails_after_banner({"ORINTH_PORT": value}, "0.0.0.0:" + value,
                                              "invalid port value")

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
