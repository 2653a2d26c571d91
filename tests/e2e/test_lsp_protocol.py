"""`orinth lsp` at the edges of the protocol, over a real pipe: requests before initialize, bodies
that are no JSON or nest too deep, unknown methods, documents that are not open, requests after
shutdown, and how the server ends."""
import json
import subprocess
import unittest

import support


def frame(body):
    data = body if isinstance(body, bytes) else json.dumps(body).encode()
    return b"Content-Length: %d\r\n\r\n" % len(data) + data


def answers(output):
    out = []
    while output:
        head, _, rest = output.partition(b"\r\n\r\n")
        length = int(head.split(b":")[1])
        out.append(json.loads(rest[:length]))
        output = rest[length:]
    return out


def serve(messages):
    done = subprocess.run([support.program("orinth"), "lsp"], input=b"".join(frame(m) for m in messages),
                          capture_output=True, timeout=60)
    return done.returncode, answers(done.stdout)


def call(id, method, params=None):
    return {"jsonrpc": "2.0", "id": id, "method": method, "params": params or {}}


class Protocol(unittest.TestCase):
    def test_errors_are_answered_and_the_server_goes_on(self):
        hover = {"textDocument": {"uri": "file:///none.orn"}, "position": {"line": 0, "character": 0}}
        status, got = serve([
            call(1, "textDocument/hover", hover),
            call(2, "initialize", {"capabilities": {}}),
            b"this is no JSON",
            b"[" * 300 + b"]" * 300,
            call(3, "workspace/nothing"),
            call(4, "textDocument/hover", hover),
            call(5, "shutdown"),
            call(6, "textDocument/hover", hover),
            {"jsonrpc": "2.0", "method": "exit"},
        ])
        codes = [(m.get("id"), m["error"]["code"]) for m in got if "error" in m]
        self.assertEqual(codes, [(1, -32002), (None, -32700), (None, -32700), (3, -32601), (4, -32602), (6, -32600)])
        self.assertEqual([m["id"] for m in got if "result" in m], [2, 5])
        self.assertEqual(status, 0)

    def test_input_that_ends_without_shutdown_ends_with_status_1(self):
        status, got = serve([call(1, "initialize", {"capabilities": {}})])
        self.assertEqual((status, len(got)), (1, 1))

    def test_a_closed_document_takes_its_diagnostics_with_it(self):
        uri = "file:///a.orn"
        status, got = serve([
            call(1, "initialize", {"capabilities": {}}),
            {"jsonrpc": "2.0", "method": "textDocument/didOpen",
             "params": {"textDocument": {"uri": uri, "languageId": "orinth", "version": 1, "text": "§ROOT 0x1 { §ACT }"}}},
            {"jsonrpc": "2.0", "method": "textDocument/didClose", "params": {"textDocument": {"uri": uri}}},
            call(2, "shutdown"), {"jsonrpc": "2.0", "method": "exit"},
        ])
        published = [m["params"] for m in got if m.get("method") == "textDocument/publishDiagnostics"]
        self.assertEqual(status, 0)
        self.assertEqual(published[-1], {"diagnostics": [], "uri": uri})


if __name__ == "__main__":
    unittest.main()
