"""orinth_audit against a local stand-in for the Messages API: the request it sends and every
way the answer can go wrong."""
import hashlib
import http.server
import json
import os
import socket
import threading
import unittest

from mcp_support import Server, check_protocol_line, run_session, tool_call, tool_text
from support import SOURCE_DIR, fast_path_env, run_main

PROMPT_DIGEST = "45b679d443616d686ad3a04732449af703257e9c58d48cdf125ed67def70a9ee"
PROMPT_PATH = os.path.join(SOURCE_DIR, "kernel", "audit", "audit_system_prompt.txt")
NO_KEY = "Error: Audit failed: ANTHROPIC_API_KEY not set — audit requires Claude API access"


def json_text(value):
    """A JSON string the way the system writes it: raw non-ASCII, the usual short escapes."""
    return json.dumps(value, ensure_ascii=False)


class StandIn:
    """A Messages API on 127.0.0.1 that records each request and answers with a set reply."""

    def __init__(self):
        self.requests = []
        self.status = 200
        self.reply = b'{"content":[{"type":"text","text":"report"}]}'
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                owner.requests.append({"path": self.path, "headers": list(self.headers.items()),
                                       "body": body})
                self.send_response(owner.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(owner.reply)))
                self.end_headers()
                self.wfile.write(owner.reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class AuditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.api = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.api.close()

    def setUp(self):
        self.api.requests.clear()
        self.api.status = 200

    def audit(self, log, key="test-key", base_url=None):
        extra = {"ANTHROPIC_BASE_URL": base_url or self.api.url}
        env = fast_path_env(extra)
        if key is not None:
            env["ANTHROPIC_API_KEY"] = key
        out, _, status = run_session([tool_call(1, "orinth_audit", {"execution_log": log})], env=env)
        self.assertEqual(status, 0)
        self.assertEqual(len(out), 1)
        return tool_text(check_protocol_line(out[0]))

    def answer(self, reply, status=200):
        self.api.reply = reply if isinstance(reply, bytes) else reply.encode()
        self.api.status = status


class Request(AuditTest):
    def test_request_bytes_headers_and_prompt(self):
        log = '{"sys": {"global_status": "SUCCESS"}}\n\tüñí "quoted" \\ \u2014'
        self.answer('{"content":[{"type":"text","text":"all good"}]}')
        text, is_error = self.audit(log, key="sk-test-123")
        self.assertEqual((text, is_error), ('{\n  "report": "all good"\n}', False))

        self.assertEqual(len(self.api.requests), 1)
        sent = self.api.requests[0]
        self.assertEqual(sent["path"], "/v1/messages")
        with open(PROMPT_PATH, "rb") as f:
            prompt = f.read().decode()
        expected = ('{"max_tokens":4096,"messages":[{"content":' + json_text(log) +
                    ',"role":"user"}],"model":"claude-haiku-4-5-20251001","system":' +
                    json_text(prompt) + '}').encode()
        self.assertEqual(sent["body"], expected)
        received_prompt = json.loads(sent["body"])["system"].encode()
        self.assertEqual(hashlib.sha256(received_prompt).hexdigest(), PROMPT_DIGEST)
        self.assertEqual(len(received_prompt), 3124)

        headers = [(name.lower(), value) for name, value in sent["headers"]]
        ours = [(name, value) for name, value in headers
                if name in ("x-api-key", "anthropic-version", "content-type")]
        self.assertEqual(ours, [("x-api-key", "sk-test-123"), ("anthropic-version", "2023-06-01"),
                                ("content-type", "application/json")])
        names = [name for name, _ in headers]
        self.assertEqual(len(names), len(set(names)), names)

    def test_plain_words_are_sent_as_they_are(self):
        self.answer('{"content":[{"text":"ok"}]}')
        text, is_error = self.audit("just some words, not JSON", key="k")
        self.assertEqual((text, is_error), ('{\n  "report": "ok"\n}', False))
        sent = self.api.requests[0]
        self.assertEqual(json.loads(sent["body"])["messages"],
                         [{"content": "just some words, not JSON", "role": "user"}])

    def test_without_a_key_nothing_is_sent(self):
        # An empty key counts as none: the audit refuses instead of asking the network.
        for key in (None, ""):
            with self.subTest(key=key):
                text, is_error = self.audit("{}", key=key)
                self.assertEqual((text, is_error), (NO_KEY, True))
                self.assertEqual(self.api.requests, [])

    def test_each_audit_is_one_request_and_the_server_goes_on(self):
        self.answer('{"content":[{"text":"r"}]}')
        env = fast_path_env({"ANTHROPIC_BASE_URL": self.api.url, "ANTHROPIC_API_KEY": "k"})
        with Server(env) as server:
            for i in range(3):
                text, is_error, _ = server.call(i, "orinth_audit", {"execution_log": str(i)})
                self.assertEqual((text, is_error), ('{\n  "report": "r"\n}', False))
        self.assertEqual([json.loads(r["body"])["messages"][0]["content"] for r in self.api.requests],
                         ["0", "1", "2"])


class Answers(AuditTest):
    def test_answer_shapes(self):
        cases = [
            ("trimmed", 200, '{"content":[{"type":"text","text":"\\n\\n  Report line 1\\nline 2 \\n\\n"}]}',
             '{\n  "report": "Report line 1\\nline 2"\n}', False),
            ("unicode space trimmed", 200, '{"content":[{"text":"\\u00a0\\u3000r\\u2003"}]}',
             '{\n  "report": "r"\n}', False),
            ("error status with good content", 529, '{"content":[{"text":"fine"}],"id":"x"}',
             '{\n  "report": "fine"\n}', False),
            ("error member", 400, '{"type":"error","error":{"type":"invalid_request_error","message":"bad"}}',
             'Error: Audit failed: Anthropic API error: {"message":"bad","type":"invalid_request_error"}', True),
            ("error null", 200, '{"error":null,"content":[{"text":"x"}]}',
             "Error: Audit failed: Anthropic API error: null", True),
            ("error and content", 200, '{"content":[{"text":"x"}],"error":"boom"}',
             'Error: Audit failed: Anthropic API error: "boom"', True),
            ("empty content", 200, '{"content":[],"z":1,"a":2}',
             'Error: Audit failed: Unexpected API response shape: {"a":2,"content":[],"z":1}', True),
            ("missing text", 200, '{"content":[{"type":"text"}]}',
             'Error: Audit failed: Unexpected API response shape: {"content":[{"type":"text"}]}', True),
            ("text not a string", 200, '{"content":[{"text":5}]}',
             'Error: Audit failed: Unexpected API response shape: {"content":[{"text":5}]}', True),
            ("no content", 200, '{"id":"m"}',
             'Error: Audit failed: Unexpected API response shape: {"id":"m"}', True),
            ("answer is an array", 200, '[1]',
             'Error: Audit failed: Unexpected API response shape: [1]', True),
        ]
        for name, status, reply, expected, expected_error in cases:
            with self.subTest(name):
                self.answer(reply, status)
                self.assertEqual(self.audit("{}"), (expected, expected_error))

    def test_non_json_body_is_a_parse_failure(self):
        for status in (200, 502):
            with self.subTest(status=status):
                self.answer("<html>Bad gateway</html>", status)
                text, is_error = self.audit("{}")
                self.assertTrue(is_error)
                self.assertTrue(text.startswith("Error: Audit failed: Audit response parse failed: "), text)

    def test_unreachable_api_is_a_call_failure(self):
        with socket.socket() as probe:  # a port that was free a moment ago: nothing listens there
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        text, is_error = self.audit("{}", base_url="http://127.0.0.1:%d" % port)
        self.assertTrue(is_error)
        self.assertTrue(text.startswith("Error: Audit failed: Audit API call failed: "), text)
        self.assertGreater(len(text), len("Error: Audit failed: Audit API call failed: "))


if __name__ == "__main__":
    run_main()
