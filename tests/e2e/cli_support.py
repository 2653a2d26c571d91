"""Helpers for the black-box tests of the `orinth` command: runs in a scratch folder, a stand-in
for the Messages API."""
import http.server
import json
import os
import subprocess
import tempfile
import threading

from support import fast_path_env, program


def run_orinth(*args, cwd=None, env=None, timeout=300):
    """Runs `orinth ARGS` to its end: (status, stdout text, stderr text)."""
    result = subprocess.run([program("orinth"), *args], cwd=cwd, env=env or fast_path_env(),
                            capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(), result.stderr.decode(errors="replace")


def scratch_folder(test):
    """A temporary folder removed when `test` ends."""
    folder = tempfile.TemporaryDirectory(prefix="orinth-cli-")
    test.addCleanup(folder.cleanup)
    return folder.name


def write_file(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(text.encode() if isinstance(text, str) else text)
    return path


def read_log(path):
    with open(path, "rb") as f:
        return json.loads(f.read())


def statuses(log):
    """Node id -> status of every trace entry."""
    return {entry["node"]: entry["status"] for entry in log["trace"]}


class MessagesStandIn:
    """A Messages API on 127.0.0.1: records each request body and answers with `reply(body)`."""

    def __init__(self, reply):
        self.bodies = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                owner.bodies.append(json.loads(body))
                answer = json.dumps(reply(owner.bodies[-1])).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def env(self):
        """An environment that sends the engine's requests here, with a key."""
        return fast_path_env({"ANTHROPIC_BASE_URL": self.url, "ANTHROPIC_API_KEY": "test-key"})

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def text_reply(text):
    """A Messages API answer whose first content element holds `text`."""
    return {"content": [{"type": "text", "text": text}], "role": "assistant"}
