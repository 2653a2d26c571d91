"""Helpers for the orinth_mcp black-box tests: sessions over real pipes and line checks."""
import json
import os
import select
import subprocess
import tempfile
import time

from support import fast_path_env, program


def request(method, id=None, params=None, with_id=True):
    """One compact request line (members in the usual order)."""
    message = {"jsonrpc": "2.0"}
    if with_id:
        message["id"] = id
    message["method"] = method
    if params is not None:
        message["params"] = params
    return json.dumps(message, ensure_ascii=False, separators=(",", ":"))


def tool_call(id, name, arguments=None, meta=None):
    params = {"name": name}
    if arguments is not None:
        params["arguments"] = arguments
    if meta is not None:
        params["_meta"] = meta
    return request("tools/call", id, params)


def run_session(lines, env=None, timeout=120, raw=None):
    """Starts orinth_mcp, sends `lines` (or the bytes `raw`), closes its input and waits.

    Returns (stdout lines as text, stderr text, exit status)."""
    data = raw if raw is not None else "".join(line + "\n" for line in lines).encode()
    result = subprocess.run([program("orinth_mcp")], input=data, capture_output=True,
                            env=env if env is not None else fast_path_env(), timeout=timeout)
    out = result.stdout.decode()
    assert out == "" or out.endswith("\n"), "stdout must end with a complete line"
    return out.splitlines(), result.stderr.decode(errors="replace"), result.returncode


def check_protocol_line(line):
    """Asserts that one stdout line is a JSON-RPC response or notification; returns it parsed."""
    message = json.loads(line)
    assert isinstance(message, dict), line
    assert message.get("jsonrpc") == "2.0", line
    if "id" in message:
        assert ("result" in message) != ("error" in message), line
        assert list(message)[:2] == ["jsonrpc", "id"], line
    else:
        assert message.get("method", "").startswith("notifications/"), line
    return message


def tool_text(response):
    """(text, isError) of a tools/call response."""
    result = response["result"]
    content = result["content"]
    assert len(content) == 1 and content[0]["type"] == "text", response
    return content[0]["text"], result.get("isError", False)


class Server:
    """A running orinth_mcp that is talked to one request at a time."""

    def __init__(self, env=None):
        # stderr goes to a file: the engine's progress lines could fill a pipe nobody reads.
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen([program("orinth_mcp")], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.errors,
                                        env=env if env is not None else fast_path_env())
        self.buffer = b""
        self.lines = []  # every stdout line seen, in order

    def send(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def read_line(self, timeout=120):
        deadline = time.monotonic() + timeout
        # Chunks are gathered in a list and only each new one is searched: answers of many
        # megabytes must not cost time quadratic in their length.
        chunks = [self.buffer]
        while b"\n" not in chunks[-1]:
            left = deadline - time.monotonic()
            if left <= 0:
                self.buffer = b"".join(chunks)
                raise TimeoutError("no line from orinth_mcp")
            ready, _, _ = select.select([self.process.stdout], [], [], left)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 1 << 20)
                if not chunk:
                    self.buffer = b"".join(chunks)
                    raise EOFError("orinth_mcp closed its output")
                chunks.append(chunk)
        line, self.buffer = b"".join(chunks).split(b"\n", 1)
        text = line.decode()
        self.lines.append(text)
        return text

    def ask(self, line, id):
        """Sends a request; returns (its response, the notifications written before it)."""
        self.send(line)
        notes = []
        while True:
            message = check_protocol_line(self.read_line())
            if "id" in message:
                assert message["id"] == id, message
                return message, notes
            notes.append(message)

    def call(self, id, name, arguments=None, meta=None):
        response, notes = self.ask(tool_call(id, name, arguments, meta), id)
        text, is_error = tool_text(response)
        return text, is_error, notes

    def close(self):
        self.process.stdin.close()
        rest = self.process.stdout.read()
        self.process.wait(timeout=60)
        self.process.stdout.close()
        return rest, self.process.returncode

    def stderr_text(self):
        self.errors.seek(0)
        return self.errors.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.process.poll() is None:
            self.close()
        self.errors.close()
