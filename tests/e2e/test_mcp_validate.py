"""orinth_validate over real pipes: the program tree, the counts and the parser's verdict."""
import json
import os
import tempfile
import unittest

from mcp_support import check_protocol_line, request, run_session, tool_call, tool_text
from support import fast_path_env, run_main

WORKED_EXAMPLE = """§ROOT 0xA1 {
  §ACT 0x1 {
    ::IN { $n: 5, $src [s]: Ref($0xAB) }
    ::EXEC<PYTHON> { print(1) }
    ::OUT { $r: Type<Int> }
    ::VALIDATE { ASSERT $r > 0 OR RETRY(2) }
  }
}"""

# The whole answer text: two-space indentation, members in byte order, no final line feed. Nothing
# writes $0xAB, and the code prints where it should return, which the linter's warnings say (a
# program without findings has no "warnings").
WORKED_EXAMPLE_TEXT = """{
  "action_nodes": 1,
  "program": {
    "roots": [
      {
        "blocks": [
          {
            "Action": {
              "code": "print(1)",
              "condition": null,
              "depends_on": [
                "$0xAB"
              ],
              "id": "0x1",
              "inputs": [
                {
                  "address": "$n",
                  "alias": null,
                  "source": {
                    "Literal": 5
                  }
                },
                {
                  "address": "$src",
                  "alias": "s",
                  "source": {
                    "Ref": "$0xAB"
                  }
                }
              ],
              "language": "Python",
              "meta": null,
              "outputs": [
                {
                  "address": "$r",
                  "declared_type": "Int"
                }
              ],
              "validation": [
                {
                  "condition": {
                    "BinOp": {
                      "left": {
                        "Address": "$r"
                      },
                      "op": "Gt",
                      "right": {
                        "Int": 0
                      }
                    }
                  },
                  "on_fail": {
                    "Retry": 2
                  }
                }
              ]
            }
          }
        ],
        "id": "0xA1"
      }
    ]
  },
  "roots": 1,
  "valid": true,
  "warnings": [
    {
      "column": 33,
      "line": 3,
      "message": "Ref($0xAB): no context entry or node writes $0xAB, so $src is null"
    },
    {
      "column": 22,
      "line": 4,
      "message": "node 0x1's Python code has no return, so its result is null and fails the type of $r — return the value instead of printing it"
    },
    {
      "column": 22,
      "line": 4,
      "message": "print in node 0x1's code writes to standard output, where only the result may stand, so the node ends EXEC_ERROR — return the value; print diagnostics with file=sys.stderr"
    }
  ]
}"""


def act(id, body="return 1"):
    return "§ACT %s { ::EXEC<PYTHON> { %s } }" % (id, body)


def validate_all(sources):
    """Validates each source in one session; returns [(text, isError)]."""
    out, _, status = run_session([tool_call(i, "orinth_validate", {"code": source})
                                  for i, source in enumerate(sources)])
    assert status == 0
    return [tool_text(check_protocol_line(line)) for line in out]


class Validate(unittest.TestCase):
    def test_worked_example_tree_as_text(self):
        [(text, is_error)] = validate_all([WORKED_EXAMPLE])
        self.assertFalse(is_error)
        self.assertEqual(text, WORKED_EXAMPLE_TEXT)

    def test_counts(self):
        one_root = ("§ROOT 0x1 { ::CTX { $a: 1 } %s %s §PAR 0xP { %s %s %s } "
                    "§REQ 0xR { ::SENDER: \"s\" } §FAIL 0xF { why: \"x\" } }"
                    % (act("0x1"), act("0x2"), act("0x3"), act("0x4"), act("0x5")))
        two_roots = "§ROOT 0x1 { %s } §ROOT 0x2 { %s }" % (act("0x1"), act("0x2"))
        cases = [
            ("two nodes and a parallel block of three", one_root, 2, 1),
            ("two roots of one node", two_roots, 2, 2),
            ("empty source", "", 0, 0),
            ("only a comment", "  // note\n", 0, 0),
            ("root without blocks", "§ROOT 0x1 { }", 0, 1),
        ]
        results = validate_all([source for _, source, _, _ in cases])
        for (name, _, nodes, roots), (text, is_error) in zip(cases, results):
            with self.subTest(name):
                self.assertFalse(is_error)
                answer = json.loads(text)
                self.assertEqual(list(answer), ["action_nodes", "program", "roots", "valid"])
                self.assertEqual((answer["action_nodes"], answer["roots"], answer["valid"]),
                                 (nodes, roots, True))
                self.assertEqual(len(answer["program"]["roots"]), roots)
        self.assertEqual(json.loads(results[2][0])["program"], {"roots": []})

    def test_source_that_does_not_parse_is_a_finding_not_an_error(self):
        [(text, is_error), (plain, _)] = validate_all(["§ROOT 0x1 { §ACT }", "§ROOT 0x1 { ::CTX { $a: } }"])
        self.assertFalse(is_error)
        self.assertEqual(text, '{\n  "error": "Parse error:  --> 1:18\\n  |\\n1 | §ROOT 0x1 { §ACT }\\n'
                               '  |                  ^---\\n  |\\n  = expected hash",\n'
                               '  "hint": "node ids are hex numbers such as 0x1A (0x, then letters, digits or _)",\n'
                               '  "valid": false\n}')
        # The hint is there only when there is one.
        self.assertEqual(list(json.loads(plain)), ["error", "valid"])

    def test_validation_runs_no_guest_code(self):
        with tempfile.TemporaryDirectory() as folder:
            marker = os.path.join(folder, "ran")
            source = ("§ROOT 0x1 { §ACT 0x1 { ::EXEC<SHELL> { touch %s } } "
                      "§ACT 0x2 { ::EXEC<PYTHON> { open(%r, 'w') } } }" % (marker, marker))
            [(text, is_error)] = validate_all([source])
            self.assertEqual(json.loads(text)["valid"], True)
            self.assertFalse(os.path.exists(marker))
            self.assertNotIn("execution_id", text)

    def test_progress_token_changes_nothing_for_validate(self):
        out, _, _ = run_session([tool_call(1, "orinth_validate", {"code": act("0x1")},
                                           meta={"progressToken": "p"})], env=fast_path_env())
        self.assertEqual(len(out), 1)
        self.assertEqual(json.loads(out[0])["id"], 1)

    def test_whole_response_line_per_protocol_version(self):
        # The line byte for byte: the indented answer as the content's text and, from 2025-06-18
        # on, the same value compact as structured content; a refused source and a missing
        # argument take the same paths.
        refused = "§ROOT 0x1 { §ACT }"
        cases = [(version, name, arguments)
                 for version in ["2024-11-05", "2025-06-18", "2025-11-25"]
                 for name, arguments in [("worked example", {"code": WORKED_EXAMPLE}),
                                         ("refused source", {"code": refused}),
                                         ("no code", {})]]
        for version, name, arguments in cases:
            with self.subTest(version=version, case=name):
                out, _, status = run_session([
                    request("initialize", 0, {"protocolVersion": version, "capabilities": {},
                                              "clientInfo": {"name": "t", "version": "1"}}),
                    request("notifications/initialized", with_id=False),
                    tool_call(1, "orinth_validate", arguments)])
                self.assertEqual(status, 0)
                self.assertEqual(len(out), 2)
                line = out[1]
                text, is_error = tool_text(check_protocol_line(line))
                if "code" not in arguments:
                    self.assertTrue(is_error)
                    self.assertEqual(line, '{"jsonrpc":"2.0","id":1,"result":{"content":[{"text":'
                                           '"Error: Missing \'code\' argument","type":"text"}],'
                                           '"isError":true}}')
                    continue
                if name == "worked example":
                    self.assertEqual(text, WORKED_EXAMPLE_TEXT)
                expected = ('{"jsonrpc":"2.0","id":1,"result":{"content":[{"text":'
                            + json.dumps(text, ensure_ascii=False) + ',"type":"text"}]')
                if version != "2024-11-05":
                    expected += ',"structuredContent":' + json.dumps(
                        json.loads(text), ensure_ascii=False, separators=(",", ":"))
                self.assertEqual(line, expected + "}}")


if __name__ == "__main__":
    run_main()
