"""Egress through a node's proxy, over loopback only: local HTTP and HTTPS servers stand in for the
outside world under names the proxy's test resolver gives them; Python urllib and http.client,
Node fetch and curl reach what a node lists, and everything else is refused."""
import http.server
import json
import os
import ssl
import subprocess
import tempfile
import threading
import unittest

from api_support import ApiServer, run_to_exit, server_env
from support import run_main

NAMES = ["api.test.example", "cdn.files.example"]


class Site:
    """An HTTP or HTTPS server on 127.0.0.1 that answers with the Host it was asked for."""

    def __init__(self, certificate=None):
        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = ("hello from " + self.headers.get("Host", "?")).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        if certificate:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*certificate)
            self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def make_certificate(folder):
    """A self-signed certificate for the test names; guests trust it through the usual variables."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    san = ",".join("DNS:" + name for name in NAMES)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=" + NAMES[0], "-addext", "subjectAltName=" + san,
                    "-addext", "basicConstraints=critical,CA:TRUE"],
                   check=True, capture_output=True, timeout=60)
    # Guests may run as another user: the certificate must be readable by them.
    os.chmod(folder, 0o755)
    os.chmod(cert, 0o644)
    return cert, key


def python_node(node, meta, body):
    lines = "\n".join("      " + line for line in body.strip("\n").split("\n"))
    return f"""  §ACT {node} {{
    ::META {{ _intent: "egress", _safety: "l3"{meta} }}
    ::EXEC<PYTHON> {{
{lines}
    }}
  }}"""


PROBE = """
import json, socket, urllib.request
def get(url):
    try:
        return urllib.request.urlopen(url, timeout=10).read().decode()
    except Exception as error:
        return "refused: " + str(getattr(error, "reason", error))
def direct(port, kind=socket.SOCK_STREAM):
    try:
        s = socket.socket(socket.AF_INET, kind)
        if kind == socket.SOCK_STREAM:
            s.settimeout(5)
            s.connect(("127.0.0.1", port))
        else:
            s.sendto(b"\\0" * 12, ("127.0.0.1", port))
        return "connected"
    except OSError as error:
        return "refused: " + type(error).__name__
"""


class Egress(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="orinth-egress-")
        certificate = make_certificate(cls.folder)
        cls.http, cls.https = Site(), Site(certificate)
        resolve = ",".join(f"{name}:127.0.0.1" for name in NAMES) + ",meta.test.example:169.254.169.254,lan.test.example:10.9.8.7"
        cls.env = {"ORINTH_EGRESS_RESOLVE_ENABLE": "on", "ORINTH_EGRESS_RESOLVE": resolve,
                   "ORINTH_EGRESS_PRIVATE": ",".join(NAMES), "SSL_CERT_FILE": certificate[0],
                   "NODE_EXTRA_CA_CERTS": certificate[0], "CURL_CA_BUNDLE": certificate[0]}
        cls.server = ApiServer(env=cls.env)
        cls.enforced = "egress through the proxy only (" not in cls.server.stderr_text()

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.http.close()
        cls.https.close()

    def run_program(self, nodes, server=None):
        program = "§ROOT 0x10 {\n" + "\n".join(nodes) + "\n}\n"
        status, _, body = (server or self.server).post_json("/execute", {"code": program, "safety_level": "l3"})
        self.assertEqual(status, 200, body)
        return {entry["node"]: entry for entry in json.loads(body)["trace"]}

    def test_clients_reach_the_listed_names(self):
        a, s = self.http.port, self.https.port
        listed = ', _egress: "api.test.example, *.files.example:%d"' % s
        trace = self.run_program([
            python_node("0x01", listed, PROBE + f"""
return [get("https://api.test.example:{s}/"), get("http://api.test.example:{a}/")]"""),
            # As requests and most libraries do: a CONNECT tunnel to the proxy the environment names.
            python_node("0x02", listed, f"""
import http.client, os, ssl, urllib.parse
proxy = urllib.parse.urlsplit(os.environ["HTTPS_PROXY"])
connection = http.client.HTTPSConnection(proxy.hostname, proxy.port, context=ssl.create_default_context(), timeout=10)
connection.set_tunnel("cdn.files.example", {s})
connection.request("GET", "/")
return connection.getresponse().read().decode()"""),
            f"""  §ACT 0x03 {{
    ::META {{ _intent: "egress", _safety: "l3"{listed} }}
    ::EXEC<JS> {{
      // A node's code gives its value at once and fetch answers later: a child node waits for it.
      const {{ execFileSync }} = require("child_process");
      const out = execFileSync(process.execPath, ["-e", `
        fetch("https://api.test.example:{s}/").then(r => r.text()).then(t => console.log(t), e => console.log("refused: " + (e.cause || e).message));
        require("https").get("https://api.test.example:{s}/", r => r.on("data", d => console.log(d.toString())));
        require("https").get("https://evil.example/").on("error", e => console.log("refused: " + e.message));`]);
      return out.toString().trim().split("\\n").sort();
    }}
  }}""",
            f"""  §ACT 0x04 {{
    ::META {{ _intent: "egress", _safety: "l3"{listed} }}
    ::EXEC<SHELL> {{
      curl -sS --max-time 10 https://api.test.example:{s}/
      echo
      curl -sS --max-time 10 https://evil.example/ 2>&1 || true
    }}
  }}""",
        ])
        for node in ("0x01", "0x02", "0x03", "0x04"):
            self.assertEqual(trace[node]["status"], "COMPLETED", trace[node])
        self.assertEqual(trace["0x01"]["output"], [f"hello from api.test.example:{s}", f"hello from api.test.example:{a}"])
        self.assertEqual(trace["0x01"]["egress"], {"allowed": f"api.test.example, *.files.example:{s}",
                                                   "reached": [f"api.test.example:{s}", f"api.test.example:{a}"],
                                                   "refused": []})
        self.assertEqual(trace["0x02"]["output"], f"hello from cdn.files.example:{s}")
        # fetch and the https module alike.
        self.assertEqual(trace["0x03"]["output"], [f"hello from api.test.example:{s}"] * 2 + [
            "refused: egress to evil.example:443 is not allowed for node 0x03 "
            f"(allowed: api.test.example, *.files.example:{s})"])
        stdout = trace["0x04"]["output"]["stdout"].split("\n")
        self.assertEqual(stdout[0], f"hello from api.test.example:{s}")
        self.assertIn("403", stdout[1])
        self.assertEqual(trace["0x04"]["egress"]["refused"], ["evil.example:443"])

    def test_everything_else_is_refused(self):
        a, s = self.http.port, self.https.port
        trace = self.run_program([python_node("0x05", ', _egress: "api.test.example, meta.test.example, lan.test.example"',
                                              PROBE + f"""
return {{
    "unlisted name": get("https://evil.example/"),
    "listed name, other port": get("https://evil.api.test.example:{s}/"),
    "raw address": get("https://127.0.0.1:{s}/"),
    "metadata address": get("http://169.254.169.254/latest/meta-data/"),
    "a listed name at the metadata address": get("http://meta.test.example/"),
    "a listed name at a private address": get("http://lan.test.example/"),
    "the server's own port": direct({self.server.port}),
    "a site directly": direct({a}),
    "udp to a DNS port": direct(53, socket.SOCK_DGRAM),
}}""")])
        entry = trace["0x05"]
        self.assertEqual(entry["status"], "COMPLETED", entry)
        out = entry["output"]
        allowed = "(allowed: api.test.example, meta.test.example, lan.test.example)"
        self.assertEqual(out["unlisted name"],
                         f"refused: Tunnel connection failed: 403 egress to evil.example:443 is not allowed for node 0x05 {allowed}")
        self.assertEqual(out["listed name, other port"],
                         f"refused: Tunnel connection failed: 403 egress to evil.api.test.example:{s} is not allowed for node 0x05 {allowed}")
        self.assertEqual(out["raw address"],
                         f"refused: Tunnel connection failed: 403 egress to 127.0.0.1:{s} is not allowed for node 0x05 {allowed}")
        self.assertEqual(out["metadata address"],
                         f"refused: egress to 169.254.169.254:80 is not allowed for node 0x05 {allowed}")
        self.assertEqual(out["a listed name at the metadata address"],
                         "refused: egress to meta.test.example:80 is not allowed for node 0x05: it resolves to "
                         "169.254.169.254, the cloud metadata address (ORINTH_EGRESS_PRIVATE allows a name there)")
        self.assertIn("it resolves to 10.9.8.7, a private address", out["a listed name at a private address"])
        if self.enforced:
            self.assertEqual(out["the server's own port"], "refused: PermissionError")
            self.assertEqual(out["a site directly"], "refused: PermissionError")
        self.assertEqual(out["udp to a DNS port"], "refused: PermissionError")
        self.assertEqual(entry["egress"]["reached"], [])
        self.assertEqual(sorted(entry["egress"]["refused"]),
                         sorted(["evil.example:443", f"evil.api.test.example:{s}", f"127.0.0.1:{s}", "169.254.169.254:80",
                                 "meta.test.example:80", "lan.test.example:80"]))

    def test_declared_and_strict(self):
        a = self.http.port
        body = PROBE + f"""
return [get("http://api.test.example:{a}/"), direct({a})]"""
        # Declared (the default): an L3 node without "_egress" keeps the open network, no proxy.
        trace = self.run_program([python_node("0x06", "", body)])
        self.assertEqual(trace["0x06"]["output"][1], "connected")
        self.assertNotIn("egress", trace["0x06"])
        strict = ApiServer(env=dict(self.env, ORINTH_EGRESS="strict"))
        try:
            trace = self.run_program([python_node("0x07", "", body)], server=strict)
        finally:
            strict.close()
        out = trace["0x07"]["output"]
        self.assertEqual(out[0], f"refused: egress to api.test.example:{a} is not allowed for node 0x07 (allowed: nothing)")
        if self.enforced:
            self.assertEqual(out[1], "refused: PermissionError")
        self.assertEqual(trace["0x07"]["egress"]["refused"], [f"api.test.example:{a}"])


class Start(unittest.TestCase):
    def test_the_start_line_says_what_holds_a_guest_to_its_proxy(self):
        # Without Landlock's TCP rules the proxy still refuses, but a guest could go past it.
        server = ApiServer(env={"ORINTH_LANDLOCK_ABI_MAX": "3"})
        try:
            line = server.stderr_text()
        finally:
            server.close()
        self.assertIn("not enforced:", line)
        self.assertIn("egress through the proxy only (Landlock ABI < 4: a guest can connect past its proxy)", line)
        # Strict egress that the sandbox is required to enforce cannot be had there: no start.
        _, err, status = run_to_exit(server_env({"ORINTH_LANDLOCK_ABI_MAX": "3", "ORINTH_EGRESS": "strict",
                                                 "ORINTH_SANDBOX": "require", "ORINTH_PORT": "0"}))
        self.assertEqual(status, 2, err)
        self.assertIn("ORINTH_EGRESS=strict under ORINTH_SANDBOX=require needs Landlock's TCP rules (ABI 4)", err)
        # The test resolver is refused unless it is enabled on purpose.
        _, err, status = run_to_exit(server_env({"ORINTH_EGRESS_RESOLVE": "a.example:127.0.0.1", "ORINTH_PORT": "0"}))
        self.assertEqual(status, 2, err)
        self.assertIn("invalid setting ORINTH_EGRESS_RESOLVE: is a test setting", err)


if __name__ == "__main__":
    run_main()
