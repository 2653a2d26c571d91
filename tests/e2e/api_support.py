"""Helpers for the orinth_api black-box tests: a server on a free port, plain and raw HTTP calls."""
import http.client
import json
import os
import socket
import subprocess
import tempfile
import time

from support import fast_path_env, program

BANNER_LINES = [
    "=== Orinth API Server v0.2 ===",
    None,  # "Listening on http://" + the bind address
    "",
    "Endpoints:",
    "  GET  /health    \u2014 Server status",
    "  GET  /grammar   \u2014 Orinth syntax reference (for LLMs)",
    "  POST /validate  \u2014 Validate .orn code",
    "  POST /execute   \u2014 Execute .orn code",
    "  POST /inspect   \u2014 Inspect execution log",
    "  GET  /ui        \u2014 Orinth Lens DAG visualizer",
]


def banner(address, token=False):
    """The exact start-up text for a server bound to `address`, with or without a token."""
    lines = list(BANNER_LINES)
    lines[1] = "Listening on http://" + address
    if token:
        lines.insert(2, "Authentication: bearer token required (ORINTH_API_TOKEN)")
    else:
        lines[2:2] = ["Authentication: off (set ORINTH_API_TOKEN to require a token)",
                      "Without a token, programs run and logs are read only for clients on this machine "
                      "(loopback, this server's own pages)"]
    return "".join(line + "\n" for line in lines)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listens_on(pid, port):
    """Whether process `pid` holds a socket listening on TCP `port`."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return False
    try:
        fds = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return False
    for fd in fds:
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                return True
        except OSError:
            pass
    return False


def compact(value):
    """The server's JSON form: compact, members sorted, non-ASCII raw."""
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True).encode()


def server_env(extra=None):
    """The environment of a test server: fast python, none of the optional settings."""
    env = fast_path_env()
    for name in ("ORINTH_PORT", "ORINTH_HOST", "ORINTH_API_TOKEN"):
        env.pop(name, None)
    if extra:
        env.update(extra)
    return env


def run_to_exit(env, timeout=30):
    """Runs orinth_api when it is expected to stop by itself: (stdout, stderr, status)."""
    result = subprocess.run([program("orinth_api")], env=env, capture_output=True, timeout=timeout)
    return result.stdout.decode(), result.stderr.decode(errors="replace"), result.returncode


class ApiServer:
    """A running orinth_api on a free loopback port. Output goes to files: the engine's progress
    lines could fill a pipe that nobody reads."""

    def __init__(self, env=None, host="127.0.0.1", preexec_fn=None):
        self.host = host
        for attempt in range(5):
            self.port = free_port()
            settings = {"ORINTH_PORT": str(self.port)}
            settings.update(env or {})
            self.out = tempfile.TemporaryFile()
            self.err = tempfile.TemporaryFile()
            self.process = subprocess.Popen([program("orinth_api")], stdout=self.out, stderr=self.err,
                                            env=server_env(settings), preexec_fn=preexec_fn)
            if self._wait_ready():
                return
            # Another test took the port between the probe and the bind: try a new one.
            self.process.wait(timeout=10)
            if attempt < 4:
                self.out.close()
                self.err.close()
        raise RuntimeError("orinth_api did not start: " + self.stderr_text())

    def _wait_ready(self, timeout=30):
        # Ready when the listening socket on the port is this server's own: a connection alone
        # could reach another test's server that took the same free port first, while this one is
        # still on its way to failing its bind.
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            if listens_on(self.process.pid, self.port):
                return True
            time.sleep(0.02)
        raise TimeoutError("orinth_api did not accept connections")

    def connection(self, timeout=120):
        return http.client.HTTPConnection(self.host, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, json_body=None, timeout=120):
        """One request on a fresh connection: (status, headers with lower-case names, body bytes)."""
        headers = dict(headers or {})
        if json_body is not None:
            body = json.dumps(json_body, ensure_ascii=False).encode()
            headers.setdefault("Content-Type", "application/json")
        conn = self.connection(timeout)
        try:
            conn.request(method, path, body=body, headers=headers)
            response = conn.getresponse()
            data = response.read()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, data
        except ConnectionError as error:
            # A server that went away says why on its standard error (a sanitizer's report, say).
            raise ConnectionError(f"{error}; orinth_api's standard error ends:\n{self.stderr_text()[-4000:]}") from error
        finally:
            conn.close()

    def post_json(self, path, value, headers=None, timeout=120):
        return self.request("POST", path, json_body=value, headers=headers, timeout=timeout)

    def raw(self, data, timeout=10):
        """Sends raw bytes and reads until the server closes the connection (or `timeout`)."""
        with socket.create_connection((self.host, self.port), timeout=timeout) as sock:
            sock.sendall(data)
            chunks = []
            while True:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    break
                if not chunk:
                    break
                chunks.append(chunk)
            return b"".join(chunks)

    def stdout_text(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def stderr_text(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=30)
        self.out.close()
        self.err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def split_response(raw):
    """(status line, headers with lower-case names, rest) of the first answer in `raw`."""
    head, _, rest = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], headers, rest


def held_program(folder, tag):
    """A node that announces that it runs, then waits until the test lets it finish."""
    return f"""§ROOT 0x1 {{
  §ACT 0x{tag} {{
    ::EXEC<PYTHON> {{
      import os, time
      open(os.path.join({folder!r}, "started-{tag}"), "w").close()
      deadline = time.time() + 120
      while not os.path.exists(os.path.join({folder!r}, "release")) and time.time() < deadline:
          time.sleep(0.02)
      return "{tag}"
    }}
    ::OUT {{ $done_{tag}: Type<String> }}
  }}
}}
"""


def wait_for(condition, timeout=60):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True
