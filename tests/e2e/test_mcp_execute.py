"""orinth_execute and orinth_inspect over real pipes with real Python guests: safety ceilings,
errors, the log store and progress notifications."""
import json
import re
import unittest

from mcp_support import Server, check_protocol_line, run_session, tool_call, tool_text
from support import run_main

# Four independent nodes, one per declared level l0, l2, l3, l4.
LEVELS = """§ROOT 0x1 {
  §ACT 0xA0 { ::META { _safety: "l0" } ::EXEC<PYTHON> { return 0 } ::OUT { $a: Type<Int> } }
  §ACT 0xA2 { ::META { _safety: "l2" } ::EXEC<PYTHON> { return 2 } ::OUT { $b: Type<Int> } }
  §ACT 0xA3 { ::META { _safety: "l3" } ::EXEC<PYTHON> { return 3 } ::OUT { $c: Type<Int> } }
  §ACT 0xA4 { ::META { _safety: "l4" } ::EXEC<PYTHON> { return 4 } ::OUT { $d: Type<Int> } }
}"""

# A chain of three nodes through the ledger.
CHAIN = """§ROOT 0xC {
  ::CTX { $x: 20 }
  §ACT 0x1 { ::IN { $v: Ref($x) } ::EXEC<PYTHON> { return $v * 2 } ::OUT { $y: Type<Int> }
             ::VALIDATE { ASSERT $y == 40 OR HALT } }
  §ACT 0x2 { ::IN { $v: Ref($y) } ::EXEC<PYTHON> { return {"sum": $v + 2} } ::OUT { $z: Type<Map> } }
  §ACT 0x3 { ::IN { $v: Ref($z) } ::EXEC<PYTHON> { return "done" } ::OUT { $w: Type<String> } }
}"""

CYCLE = """§ROOT 0x1 {
  §ACT 0xA { ::IN { $p: Ref($b) } ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } }
  §ACT 0xB { ::IN { $q: Ref($a) } ::EXEC<PYTHON> { return 1 } ::OUT { $b: Type<Int> } }
}"""

BROKEN = "§ROOT 0x1 { §ACT }"


def blocked(node, level, ceiling):
    return {"error": "Node %s requires %s but auto-approve is set to %s. Execution blocked."
                     % (node, level, ceiling)}


L2 = "L2 (State-Mod)"
L3 = "L3 (Net-Egress)"
L4 = "L4 (System-Root)"


def statuses(log):
    return {entry["node"]: entry["status"] for entry in log["trace"]}


class Execute(unittest.TestCase):
    def test_safety_level_argument(self):
        ran_l2 = {"0xA0": "COMPLETED", "0xA2": "COMPLETED", "0xA3": "BLOCKED", "0xA4": "BLOCKED"}
        ran_l3 = {"0xA0": "COMPLETED", "0xA2": "COMPLETED", "0xA3": "COMPLETED", "0xA4": "BLOCKED"}
        cases = [
            ("absent", {}, ran_l2, L2),
            ("l2", {"safety_level": "l2"}, ran_l2, L2),
            ("null", {"safety_level": None}, ran_l2, L2),
            ("L3", {"safety_level": "L3"}, ran_l3, L3),
            ("Net_Egress", {"safety_level": "Net_Egress"}, ran_l3, L3),
            ("system_root", {"safety_level": "SYSTEM_ROOT"}, dict.fromkeys(ran_l2, "COMPLETED"), L4),
        ]
        with Server() as server:
            for index, (name, extra, expected, ceiling) in enumerate(cases):
                with self.subTest(name):
                    text, is_error, _ = server.call(index, "orinth_execute", dict(code=LEVELS, **extra))
                    self.assertFalse(is_error, text)
                    log = json.loads(text)
                    self.assertEqual(statuses(log), expected)
                    for entry in log["trace"]:
                        if entry["status"] == "BLOCKED":
                            level = {"0xA3": L3, "0xA4": L4}[entry["node"]]
                            self.assertEqual(entry["output"], blocked(entry["node"], level, ceiling))
                    failed = sum(1 for s in expected.values() if s == "BLOCKED")
                    self.assertEqual(log["telemetry"]["nodes_failed"], failed)
                    self.assertEqual(log["sys"]["global_status"], "PARTIAL_FAILURE" if failed else "SUCCESS")
                    ledger_keys = {"$a", "$b", "$c", "$d"} - {
                        {"0xA3": "$c", "0xA4": "$d"}[n] for n, s in expected.items() if s == "BLOCKED"}
                    self.assertEqual(set(log["ledger"]), ledger_keys)

    def test_refusals(self):
        cases = [
            ("unknown level", {"code": LEVELS, "safety_level": "root"}, "Error: Unknown safety level: root"),
            ("level kept as sent", {"code": LEVELS, "safety_level": "ROOT"}, "Error: Unknown safety level: ROOT"),
            ("empty level", {"code": LEVELS, "safety_level": ""}, "Error: Unknown safety level: "),
            ("level checked before parsing", {"code": BROKEN, "safety_level": "root"},
             "Error: Unknown safety level: root"),
            ("missing code", {"safety_level": "l2"}, "Error: Missing 'code' argument"),
            # A level that is not text is refused as written, never read as the default.
            ("a number", {"code": LEVELS, "safety_level": 0}, "Error: Unknown safety level: 0"),
            ("a fraction", {"code": LEVELS, "safety_level": 2.5}, "Error: Unknown safety level: 2.5"),
            ("true", {"code": LEVELS, "safety_level": True}, "Error: Unknown safety level: true"),
            ("an array", {"code": LEVELS, "safety_level": ["l0"]}, 'Error: Unknown safety level: ["l0"]'),
            ("an object", {"code": LEVELS, "safety_level": {"l": 0}}, 'Error: Unknown safety level: {"l":0}'),
            ("cycle", {"code": CYCLE},
             "Error: Execution error: Scheduling error: Circular dependency detected in action nodes"),
        ]
        with Server() as server:
            for index, (name, arguments, expected) in enumerate(cases):
                with self.subTest(name):
                    self.assertEqual(server.call(index, "orinth_execute", arguments)[:2], (expected, True))

    def test_parse_error_carries_the_prefix_twice(self):
        out, _, _ = run_session([tool_call(1, "orinth_execute", {"code": BROKEN})])
        text, is_error = tool_text(check_protocol_line(out[0]))
        self.assertTrue(is_error)
        self.assertTrue(text.startswith("Error: Parse error: Parse error:  --> 1:18\n"), text)
        self.assertTrue(text.endswith("= expected hash"), text)

    def test_log_form_and_progress_lines_on_stderr(self):
        with Server() as server:
            text, is_error, notes = server.call(1, "orinth_execute", {"code": CHAIN})
            self.assertFalse(is_error, text)
            self.assertEqual(notes, [])
            log = json.loads(text)
            self.assertEqual(list(log), ["ledger", "sys", "telemetry", "trace"])
            self.assertTrue(text.startswith('{\n  "ledger": {\n    "$w": "done",\n    "$x": 20,\n'), text[:80])
            self.assertRegex(log["sys"]["execution_id"],
                             r"^exe_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
            self.assertEqual(log["ledger"], {"$x": 20, "$y": 40, "$z": {"sum": 42}, "$w": "done"})
            self.assertEqual([e["node"] for e in log["trace"]], ["0x1", "0x2", "0x3"])
            self.assertEqual(statuses(log), dict.fromkeys(["0x1", "0x2", "0x3"], "COMPLETED"))
            server.close()
            errors = server.stderr_text()
        self.assertTrue(errors.startswith("Orinth MCP Server v0.2 starting...\n"))
        self.assertEqual(len(re.findall(r"^  \[EXEC\] 0x[123] ", errors, re.M)), 3)
        for line in server.lines:
            self.assertNotIn("[EXEC]", line)


    def test_guest_output_never_reaches_the_protocol_stream(self):
        noisy = """§ROOT 0x1 {
  §ACT 0x1 { ::EXEC<SHELL> { echo to-stdout; echo to-stderr >&2 } ::OUT { $sh: Type<JSON> } }
  §ACT 0x2 { ::EXEC<PYTHON> { print("noise") } }
  §ACT 0x3 { ::EXEC<PYTHON> {
      import sys
      sys.stderr.write("err-noise\\n")
      return 1
  } ::OUT { $py: Type<Int> } }
}"""
        with Server() as server:
            text, is_error, notes = server.call(1, "orinth_execute", {"code": noisy},
                                                meta={"progressToken": "n"})
            self.assertFalse(is_error, text)
            log = json.loads(text)
            self.assertEqual(log["ledger"]["$sh"], {"exit_code": 0, "stderr": "to-stderr", "stdout": "to-stdout"})
            self.assertEqual(statuses(log), {"0x1": "COMPLETED", "0x2": "EXEC_ERROR", "0x3": "COMPLETED"})
            self.assertEqual(len(notes), 3)
            rest, status = server.close()
        self.assertEqual((rest, status), (b"", 0))
        # Every line the server wrote was read and checked as a protocol line by Server.call.
        self.assertEqual(len(server.lines), 4)


class Inspect(unittest.TestCase):
    def test_round_trip_is_byte_identical_and_ids_are_exact(self):
        with Server() as server:
            first, _, _ = server.call(1, "orinth_execute", {"code": CHAIN})
            second, _, _ = server.call(2, "orinth_execute", {"code": LEVELS})
            first_id = json.loads(first)["sys"]["execution_id"]
            second_id = json.loads(second)["sys"]["execution_id"]
            self.assertNotEqual(first_id, second_id)
            self.assertEqual(server.call(3, "orinth_inspect", {"execution_id": first_id}), (first, False, []))
            self.assertEqual(server.call(4, "orinth_inspect", {"execution_id": second_id}), (second, False, []))
            for index, probe in enumerate([first_id.upper(), first_id + " ", "nope", ""]):
                with self.subTest(probe=probe):
                    text, is_error, _ = server.call(10 + index, "orinth_inspect", {"execution_id": probe})
                    self.assertFalse(is_error)
                    self.assertEqual(text, '{\n  "error": "Execution log not found",\n  "execution_id": %s\n}'
                                     % json.dumps(probe))

    def test_refused_executions_and_validations_store_nothing(self):
        with Server() as server:
            for index, arguments in enumerate([{"code": BROKEN}, {"code": CYCLE},
                                               {"code": LEVELS, "safety_level": "root"}]):
                server.call(index, "orinth_execute", arguments)
            server.call(5, "orinth_validate", {"code": CHAIN})
            stored, _, _ = server.call(6, "orinth_execute", {"code": CHAIN})
            # Nothing but the one successful execution's id is known to the server; every id that
            # appears in any answer so far must be that one.
            stored_id = json.loads(stored)["sys"]["execution_id"]
            ids = set(re.findall(r"exe_[0-9a-f-]{36}", "\n".join(server.lines)))
            self.assertEqual(ids, {stored_id})

    def test_a_new_server_knows_no_earlier_log(self):
        with Server() as server:
            text, _, _ = server.call(1, "orinth_execute", {"code": CHAIN})
        execution_id = json.loads(text)["sys"]["execution_id"]
        with Server() as server:
            text, is_error, _ = server.call(1, "orinth_inspect", {"execution_id": execution_id})
        self.assertEqual(json.loads(text), {"error": "Execution log not found", "execution_id": execution_id})


class Progress(unittest.TestCase):
    def test_notifications_with_a_token_and_none_without(self):
        with Server() as server:
            for id, token in [(1, "tok-1"), (2, 77)]:
                with self.subTest(token=token):
                    text, is_error, notes = server.call(id, "orinth_execute", {"code": CHAIN},
                                                        meta={"progressToken": token})
                    self.assertFalse(is_error)
                    self.assertEqual(len(notes), 3)
                    for count, (note, node) in enumerate(zip(notes, ["0x1", "0x2", "0x3"]), start=1):
                        self.assertEqual(note["method"], "notifications/progress")
                        self.assertEqual(list(note), ["jsonrpc", "method", "params"])
                        params = note["params"]
                        self.assertEqual(list(params), ["message", "progress", "progressToken", "total"])
                        self.assertEqual((params["progress"], params["total"], params["progressToken"]),
                                         (count, 3, token))
                        self.assertIn(node, params["message"])
                        self.assertIn("COMPLETED", params["message"])
            # Blocked nodes are reported too; several nodes of one level finish in any order but
            # the counts still run 1..n.
            _, _, notes = server.call(3, "orinth_execute", {"code": LEVELS}, meta={"progressToken": "t"})
            self.assertEqual([n["params"]["progress"] for n in notes], [1, 2, 3, 4])
            self.assertEqual(sorted(n["params"]["message"] for n in notes if "BLOCKED" in n["params"]["message"]),
                             ["0xA3: BLOCKED", "0xA4: BLOCKED"])
            for id, meta in [(4, None), (5, {}), (6, {"progressToken": None})]:
                _, _, notes = server.call(id, "orinth_execute", {"code": CHAIN}, meta=meta)
                self.assertEqual(notes, [])


if __name__ == "__main__":
    run_main()
