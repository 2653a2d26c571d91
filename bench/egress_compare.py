#!/usr/bin/env python3
"""The cost of egress and of redaction, side by side on one machine, requests alternating so that
noise falls on both sides:

  - a Python node making 20 HTTPS requests to a local server, through its egress proxy (with
    `_egress`, the proxy resolving the server's name) against the same node going there directly
    (L3 without `_egress`): the proxy's cost per node;
  - a shell node that prints 50 MB, on a server that holds three secrets (so every byte the guest
    gives back is searched for their forms) against one that holds none: redaction's cost.

  bench/egress_compare.py --build build [--samples 9]
"""
import argparse
import http.server
import json
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
os.environ.setdefault("ORINTH_BUILD_DIR", "build")


def https_site(folder):
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                    "-subj", "/CN=bench.test.example", "-addext", "subjectAltName=DNS:bench.test.example"],
                   check=True, capture_output=True)
    os.chmod(folder, 0o755)

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def requests_node(meta, url):
    return f"""§ROOT 0x1 {{
  §ACT 0x1 {{
    ::META {{ _intent: "twenty requests", _safety: "l3"{meta} }}
    ::EXEC<PYTHON> {{
      import ssl, urllib.request
      context = ssl._create_unverified_context()
      return sum(urllib.request.urlopen("{url}", context=context, timeout=10).status for _ in range(20))
    }}
  }}
}}
"""


PRINT_50_MB = """§ROOT 0x1 {
  §ACT 0x1 {
    ::META { _intent: "print 50 MB", _safety: "l2" }
    ::EXEC<SHELL> { head -c 39321600 /dev/zero | tr '\\0' 'a' | fold -w 76 | base64 -w 76 | head -c 52428800 }
  }
}
"""


def timed(server, program):
    start = time.perf_counter()
    status, _, body = server.post_json("/execute", {"code": program, "safety_level": "l3"}, timeout=300)
    elapsed = time.perf_counter() - start
    assert status == 200, body[:300]
    trace = json.loads(body)["trace"][0]
    assert trace["status"] == "COMPLETED", json.dumps(trace)[:500]
    return elapsed


def compare(name, run_a, run_b, samples):
    a, b = [], []
    run_a(), run_b()  # warm both
    for _ in range(samples):
        a.append(run_a())
        b.append(run_b())
    ratios = [x / y for x, y in zip(a, b)]
    print(f"{name}: {statistics.median(a) * 1000:.1f} ms against {statistics.median(b) * 1000:.1f} ms, "
          f"median ratio {statistics.median(ratios):.3f} (min {min(ratios):.3f}, max {max(ratios):.3f})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--samples", type=int, default=9)
    args = parser.parse_args()
    os.environ["ORINTH_BUILD_DIR"] = os.path.abspath(args.build)
    from api_support import ApiServer

    folder = tempfile.mkdtemp(prefix="orinth-egress-bench-")
    site = https_site(folder)
    port = site.server_address[1]
    env = {"ORINTH_EGRESS_RESOLVE_ENABLE": "on", "ORINTH_EGRESS_RESOLVE": "bench.test.example:127.0.0.1",
           "ORINTH_EGRESS_PRIVATE": "bench.test.example"}
    secrets = {"ORINTH_SECRET_GITHUB_TOKEN": "ghp_16C7e42F292c6912E7710c838347Ae178B4a",
               "ORINTH_SECRET_SLACK_URL": "https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXX",
               "ORINTH_SECRET_DB_PASSWORD": "correct horse battery staple"}
    plain, secret_holder = ApiServer(env=env), ApiServer(env=dict(env, **secrets))
    try:
        proxied = requests_node(', _egress: "bench.test.example"', f"https://bench.test.example:{port}/")
        direct = requests_node("", f"https://127.0.0.1:{port}/")
        compare("20 HTTPS requests, through the egress proxy against direct",
                lambda: timed(plain, proxied), lambda: timed(plain, direct), args.samples)
        compare("a node printing 50 MB, with three secrets to redact against none",
                lambda: timed(secret_holder, PRINT_50_MB), lambda: timed(plain, PRINT_50_MB), args.samples)
    finally:
        plain.close()
        secret_holder.close()
        site.shutdown()


if __name__ == "__main__":
    main()
