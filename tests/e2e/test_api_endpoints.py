"""orinth_api endpoints: every answer of /health, /grammar, /ui, /validate, /execute and /inspect."""
import hashlib
import json
import os
import unittest

from api_support import ApiServer, compact
from support import SOURCE_DIR, run_main

HEALTH = b'{"service":"orinth-kernel","status":"ok","version":"0.3.0"}'
GRAMMAR_SHA256 = "21e909fddb8e6ad8e75f9a436d055679e04c5a3ec3c5f110465daa6a886bf074"

# One root: two action nodes of its own and a parallel block of three (which do not count).
COUNTED = """// counts
§ROOT 0xR1 {
  ::CTX { $n: 1 }
  §ACT 0x1 { ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } }
  §PAR 0xP {
    §ACT 0x2 { ::EXEC<PYTHON> { return 2 } }
    §ACT 0x3 { ::EXEC<JS> { return 3 } }
    §ACT 0x4 { ::EXEC<SHELL> { echo 4 } }
  }
  §ACT 0x5 { ::EXEC<PYTHON> { return 5 } }
  §REQ 0x6 { ::SENDER: "a" }
}
"""
TWO_ROOTS = "§ROOT 0xA { §ACT 0x1 { ::EXEC<PYTHON> { return 1 } } }\n§ROOT 0xB { ::CTX { $k: 2 } }\n"

BROKEN = "§ROOT 0x1 { §ACT }"
BROKEN_MESSAGE = ("Parse error:  --> 1:18\n  |\n1 | §ROOT 0x1 { §ACT }\n"
                  "  |                  ^---\n  |\n  = expected hash")

# A node that declares level l3: blocked under the default ceiling l2, run under l3 and above.
EGRESS = """§ROOT 0x1 {
  §ACT 0xE1 {
    ::META { _intent: "notify", _safety: "l3" }
    ::IN { $greeting: "grüße" }
    ::EXEC<PYTHON> { return $greeting + " ✓" }
    ::OUT { $sent: Type<String> }
  }
}
"""
CYCLE = """§ROOT 0x1 {
  §ACT 0xA { ::IN { $p: Ref($b) } ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } }
  §ACT 0xB { ::IN { $q: Ref($a) } ::EXEC<PYTHON> { return 1 } ::OUT { $b: Type<Int> } }
}
"""
FAILING = "§ROOT 0x1 { §ACT 0xF { ::EXEC<PYTHON> { raise SystemExit(3) } ::OUT { $a: Type<Int> } } }"


def setUpModule():
    global server
    server = ApiServer()


def tearDownModule():
    server.close()


def execute(code, **members):
    return server.post_json("/execute", dict(code=code, **members))


class FixedContent(unittest.TestCase):
    def test_health(self):
        status, headers, body = server.request("GET", "/health")
        self.assertEqual((status, headers["content-type"], body), (200, "application/json", HEALTH))

    def test_grammar_document(self):
        status, headers, body = server.request("GET", "/grammar")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(len(body), 761)
        self.assertEqual(hashlib.sha256(body).hexdigest(), GRAMMAR_SHA256)
        self.assertEqual(server.request("GET", "/grammar")[2], body)
        # Raw UTF-8, not escapes.
        self.assertIn("§ROOT".encode(), body)
        self.assertIn("Pure — no".encode(), body)
        document = json.loads(body)
        self.assertEqual(list(document), ["languages", "safety_levels", "syntax_summary", "types", "version"])
        self.assertEqual(document["languages"], ["PYTHON", "JS", "RUST", "SQL", "SHELL", "TEXT", "WASM"])
        self.assertEqual(len(document["types"]), 13)
        self.assertEqual(document["types"][5:7], ["JSON_String", "JSON_Object"])
        self.assertEqual(document["syntax_summary"]["request"].count('"'), 4)
        self.assertEqual(document["version"], "0.2")

    def test_ui_serves_the_lens_page_unchanged(self):
        with open(os.path.join(SOURCE_DIR, "api_server", "lens.html"), "rb") as page:
            expected = page.read()
        status, headers, body = server.request("GET", "/ui")
        self.assertEqual((status, headers["content-type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(body, expected)


class Validate(unittest.TestCase):
    def test_counts_roots_and_top_level_action_nodes(self):
        for code, expected in [(COUNTED, b'{"action_nodes":2,"roots":1,"valid":true}'),
                               (TWO_ROOTS, b'{"action_nodes":1,"roots":2,"valid":true}'),
                               ("", b'{"action_nodes":0,"roots":0,"valid":true}'),
                               ("  // only a comment\n", b'{"action_nodes":0,"roots":0,"valid":true}')]:
            with self.subTest(code=code[:20]):
                status, headers, body = server.post_json("/validate", {"code": code})
                self.assertEqual((status, headers["content-type"], body), (200, "application/json", expected))

    def test_warnings_only_when_the_linter_has_some(self):
        code = ("§ROOT 0x1 {\n  ::CTX { price: 20 }\n"
                "  §ACT 0xA { ::IN { $p: Ref($price) } ::EXEC<PYTHON> { return $p * $q } }\n}")
        status, _, body = server.post_json("/validate", {"code": code})
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(list(answer), ["action_nodes", "roots", "valid", "warnings"])
        self.assertEqual([(w["line"], w["column"]) for w in answer["warnings"]], [(2, 11), (3, 29), (3, 68)])
        self.assertEqual(answer["warnings"][2]["message"],
                         "$q in the code is not an input of node 0xA, so it reaches the code as written — bind it in ::IN (did you mean $p?)")
        self.assertEqual(body, compact(answer))

    def test_parse_error_carries_the_parser_message_and_a_hint_when_there_is_one(self):
        status, headers, body = server.post_json("/validate", {"code": BROKEN})
        self.assertEqual((status, headers["content-type"]), (400, "application/json"))
        self.assertEqual(body, compact({"error": BROKEN_MESSAGE,
                                        "hint": "node ids are hex numbers such as 0x1A (0x, then letters, digits or _)",
                                        "valid": False}))
        # Nothing to add to the message: the answer is as it always was.
        status, _, body = server.post_json("/validate", {"code": "§ROOT 0x1 { ::CTX { $a: } }"})
        self.assertEqual(status, 400)
        self.assertEqual(list(json.loads(body)), ["error", "valid"])


class Execute(unittest.TestCase):
    def run_ok(self, code, **members):
        status, headers, body = execute(code, **members)
        self.assertEqual((status, headers["content-type"]), (200, "application/json"), body)
        log = json.loads(body)
        # Compact, members sorted at every depth, non-ASCII raw.
        self.assertEqual(compact(log), body)
        return log, body

    def test_unknown_safety_level_is_reported_as_sent_before_parsing(self):
        for level in ("root", "Root", "l5", "", " l2", "L2 "):
            for code in (EGRESS, BROKEN):
                with self.subTest(level=level, code=code[:12]):
                    status, headers, body = execute(code, safety_level=level)
                    self.assertEqual((status, headers["content-type"]), (400, "application/json"))
                    self.assertEqual(body, compact({"error": "Unknown safety level: " + level}))

    def test_default_ceiling_is_l2(self):
        for members in ({}, {"safety_level": None}, {"safety_level": "l2"}, {"safety_level": "State_Mod"}):
            with self.subTest(members=members):
                log, _ = self.run_ok(EGRESS, **members)
                self.assertEqual(log["trace"][0]["status"], "BLOCKED")
                self.assertEqual(log["sys"]["global_status"], "PARTIAL_FAILURE")
                self.assertEqual(log["ledger"], {})

    def test_named_and_upper_case_levels_raise_the_ceiling(self):
        for level in ("L3", "Net_Egress", "full_egress", "l4", "SYSTEM_ROOT"):
            with self.subTest(level=level):
                log, body = self.run_ok(EGRESS, safety_level=level)
                self.assertEqual(log["trace"][0]["status"], "COMPLETED")
                self.assertEqual(log["ledger"], {"$sent": "grüße ✓"})
                self.assertIn("grüße ✓".encode(), body)
                self.assertEqual(list(log), ["ledger", "sys", "telemetry", "trace"])

    def test_parse_error_is_prefixed_again(self):
        status, _, body = execute(BROKEN)
        self.assertEqual(status, 400)
        self.assertEqual(body, compact({"error": "Parse error: " + BROKEN_MESSAGE}))
        self.assertTrue(body.startswith(b'{"error":"Parse error: Parse error: '))

    def test_driver_error_is_500(self):
        status, headers, body = execute(CYCLE)
        self.assertEqual((status, headers["content-type"]), (500, "application/json"))
        self.assertEqual(body, b'{"error":"Execution error: Scheduling error: '
                               b'Circular dependency detected in action nodes"}')

    def test_failing_node_is_still_a_200_log(self):
        log, _ = self.run_ok(FAILING)
        self.assertEqual(log["trace"][0]["status"], "EXEC_ERROR")
        self.assertEqual(log["telemetry"]["nodes_failed"], 1)


class Inspect(unittest.TestCase):
    def test_inspect_returns_the_bytes_execute_returned(self):
        bodies = []
        for code, level in ((EGRESS, "l3"), (FAILING, None), (COUNTED, "l4")):
            status, _, body = execute(code, safety_level=level)
            self.assertEqual(status, 200)
            bodies.append(body)
        ids = [json.loads(body)["sys"]["execution_id"] for body in bodies]
        self.assertEqual(len(set(ids)), 3)
        # Later inserts leave earlier logs alone.
        for execution_id, body in zip(ids, bodies):
            status, headers, answer = server.post_json("/inspect", {"execution_id": execution_id})
            self.assertEqual((status, headers["content-type"]), (200, "application/json"))
            self.assertEqual(answer, body)
        # The comparison is exact.
        status, _, answer = server.post_json("/inspect", {"execution_id": ids[0].upper()})
        self.assertEqual((status, answer), (404, compact({"error": "Execution log not found",
                                                          "execution_id": ids[0].upper()})))

    def test_unknown_id(self):
        for execution_id in ("nope", "", "exe_00000000-0000-4000-8000-000000000000", "ünï\"\\"):
            with self.subTest(execution_id=execution_id):
                status, headers, body = server.post_json("/inspect", {"execution_id": execution_id})
                self.assertEqual((status, headers["content-type"]), (404, "application/json"))
                self.assertEqual(body, compact({"error": "Execution log not found",
                                                "execution_id": execution_id}))

    def test_logs_do_not_survive_a_restart(self):
        with ApiServer() as first:
            status, _, body = first.post_json("/execute", {"code": FAILING})
            self.assertEqual(status, 200)
            execution_id = json.loads(body)["sys"]["execution_id"]
            self.assertEqual(first.post_json("/inspect", {"execution_id": execution_id})[0], 200)
        with ApiServer() as second:
            self.assertEqual(second.post_json("/inspect", {"execution_id": execution_id})[0], 404)


if __name__ == "__main__":
    run_main()
