"""orinth_mcp over real pipes: the JSON-RPC loop, its envelopes and the tool catalogue."""
import json
import re
import unittest

from mcp_support import check_protocol_line, request, run_session, tool_call, tool_text
from support import run_main

BANNER = "Orinth MCP Server v0.2 starting...\n"
# The second line at start says what the guest sandbox enforces on this machine.
SANDBOX_LINE = re.compile(r"Guest sandbox enforce: enforced: [^\n]+\n")


def start_lines(err):
    """Standard error with the sandbox line checked and taken out."""
    rest = err[len(BANNER):]
    match = SANDBOX_LINE.match(rest)
    assert match, err
    return err[:len(BANNER)] + rest[match.end():]
INITIALIZE_RESULT = ('{"capabilities":{"tools":{}},"protocolVersion":"2024-11-05",'
                     '"serverInfo":{"name":"orinth-kernel","version":"0.3.0"}}')
PING = '{"jsonrpc":"2.0","id":"after","method":"ping"}'
PING_ANSWER = '{"jsonrpc":"2.0","id":"after","result":{}}'

CATALOGUE = (
    '{"tools":['
    '{"description":"Validate Orinth (.orn) code without executing it. Returns parse results and '
    'identified issues.","inputSchema":{"properties":{"code":{"description":"The Orinth code to '
    'validate","type":"string"}},"required":["code"],"type":"object"},"name":"orinth_validate"},'
    '{"description":"Execute Orinth (.orn) code. Parses, validates safety levels, runs guest '
    'language code in sandboxes, and returns a structured execution log with the state ledger.",'
    '"inputSchema":{"properties":{"code":{"description":"The Orinth code to execute","type":'
    '"string"},"safety_level":{"default":"l2","description":"Maximum auto-approved safety level: '
    'l0, l1, l2 (default), l3, l4","type":"string"}},"required":["code"],"type":"object"},"name":'
    '"orinth_execute"},'
    '{"description":"Audit an Orinth execution log with Claude. Returns a structured '
    'natural-language report: what ran, what succeeded, what was self-healed, and what was '
    'blocked by safety gates. Use after orinth_execute to close the AI-to-AI loop.","inputSchema":'
    '{"properties":{"execution_log":{"description":"The execution log JSON string (output of '
    'orinth_execute, serialized)","type":"string"}},"required":["execution_log"],"type":"object"},'
    '"name":"orinth_audit"},'
    '{"description":"Inspect a previous execution log by its ID. Returns the full trace, ledger '
    'state, and telemetry.","inputSchema":{"properties":{"execution_id":{"description":"The '
    'execution ID from a previous orinth_execute call","type":"string"}},"required":'
    '["execution_id"],"type":"object"},"name":"orinth_inspect"}'
    ']}')


def session(lines, **kwargs):
    """Runs a session and checks that every stdout line is a protocol line."""
    out, err, status = run_session(lines, **kwargs)
    for line in out:
        check_protocol_line(line)
    return out, err, status


class Handshake(unittest.TestCase):
    def test_initialize_answer_is_fixed_and_repeatable(self):
        out, err, status = session([
            '{"jsonrpc":"2.0","id":1,"method":"initialize"}',
            request("initialize", 2, {"protocolVersion": "2025-11-25", "capabilities": {},
                                      "clientInfo": {"name": "t", "version": "1"}}),
            '{"jsonrpc":"2.0","method":"notifications/initialized"}',
            '{"jsonrpc":"2.0","id":3,"method":"notifications/initialized"}',
            '{"jsonrpc":"2.0","id":1,"method":"initialize"}',
        ])
        self.assertEqual(out, [
            '{"jsonrpc":"2.0","id":1,"result":' + INITIALIZE_RESULT + '}',
            '{"jsonrpc":"2.0","id":2,"result":' + INITIALIZE_RESULT.replace("2024-11-05", "2025-11-25") + '}',
            '{"jsonrpc":"2.0","id":1,"result":' + INITIALIZE_RESULT + '}',
        ])
        self.assertEqual(status, 0)
        self.assertEqual(start_lines(err), BANNER)

    def test_protocol_version_is_the_clients_when_known_else_the_newest_with_initialize(self):
        # A version the server does not know gets the newest one it speaks with `initialize` (the
        # stateless one is never named here); a request that names none gets the oldest.
        cases = [("2025-03-26", "2025-03-26"), ("2025-06-18", "2025-06-18"), ("2025-11-25", "2025-11-25"),
                 ("2024-11-05", "2024-11-05"), ("2026-01-01", "2025-11-25"), ("2025-06-18 ", "2025-11-25"),
                 ("2026-07-28", "2025-11-25"),
                 (20250618, "2024-11-05"), (None, "2024-11-05")]
        out, _, _ = session([request("initialize", i, {"protocolVersion": asked, "capabilities": {}})
                             for i, (asked, _) in enumerate(cases)])
        self.assertEqual([json.loads(line)["result"]["protocolVersion"] for line in out],
                         [answer for _, answer in cases])

    def test_ping_gets_an_empty_result_and_a_ping_notification_nothing(self):
        out, _, _ = session(['{"jsonrpc":"2.0","method":"ping","id":"a"}',
                             '{"jsonrpc":"2.0","method":"ping"}', PING])
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":"a","result":{}}', PING_ANSWER])

    def test_tools_work_without_initialize(self):
        out, _, _ = session([tool_call(1, "orinth_inspect", {"execution_id": "x"})])
        text, is_error = tool_text(json.loads(out[0]))
        self.assertFalse(is_error)
        self.assertEqual(json.loads(text), {"error": "Execution log not found", "execution_id": "x"})


class Lines(unittest.TestCase):
    def test_blank_lines_get_no_answer(self):
        blanks = ["", "   ", "\t \t", "\r", "\u00a0\u3000 \u2003"]
        out, _, status = session(blanks + [PING] + blanks)
        self.assertEqual(out, [PING_ANSWER])
        self.assertEqual(status, 0)

    def test_crlf_and_missing_final_line_feed(self):
        raw = (PING + "\r\n" + '{"jsonrpc":"2.0","id":2,"method":"ping"}').encode()
        out, _, status = session([], raw=raw)
        self.assertEqual(out, [PING_ANSWER, '{"jsonrpc":"2.0","id":2,"result":{}}'])
        self.assertEqual(status, 0)

    def test_end_of_input_ends_the_process_quietly(self):
        out, err, status = session([])
        self.assertEqual((out, start_lines(err), status), ([], BANNER, 0))

    def test_invalid_utf8_gets_a_parse_error_and_the_loop_goes_on(self):
        bad = [b'{"jsonrpc":"2.0","id":"\xff","method":"ping"}', b'\xc3\x28', b'{"a":"\xed\xa0\x80"}',
               b'\xf0\x9f\x98', b'\x80 ']
        raw = b"".join(line + b"\n" + PING.encode() + b"\n" for line in bad)
        out, err, status = session([], raw=raw)
        self.assertEqual((start_lines(err), status), (BANNER, 0))
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":'
                               '"Parse error: the line is not valid UTF-8"}}', PING_ANSWER] * len(bad))

    def test_answers_come_in_input_order_one_per_line(self):
        lines = []
        for i in range(60):
            lines.append(request("ping" if i % 3 else "tools/list", i))
            lines.append(request("nope/" + str(i), i))
        out, _, _ = session(lines)
        self.assertEqual(len(out), 120)
        self.assertEqual([json.loads(line)["id"] for line in out], [i for i in range(60) for _ in (0, 1)])

    def test_very_long_line_is_read_whole(self):
        big = "x" * (6 * 1024 * 1024)
        out, _, _ = session([request("nope", 1, {"blob": big}), PING])
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"Method not found: nope"}}',
                               PING_ANSWER])


class Envelope(unittest.TestCase):
    def test_id_is_echoed_unchanged_for_every_json_type(self):
        ids = ['7', '-3', '0', '18446744073709551615', '18446744073709551616', '-9223372036854775809',
               '123456789012345678901234567890', '1.5', '-0.25', '"s"', '""', '"ü√"',
               'true', 'false', 'null', '{"k":1}', '[1,"a",null]', '{}', '[]']
        lines = ['{"jsonrpc":"2.0","id":%s,"method":"nope"}' % id for id in ids]
        lines.append('{"jsonrpc":"2.0","id": 18446744073709551617 ,"method":"ping"}')
        out, _, _ = session(lines)
        expected = ['{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"Method not found: nope"}}'
                    % id for id in ids] + ['{"jsonrpc":"2.0","id":18446744073709551617,"result":{}}']
        self.assertEqual(out, expected)

    def test_id_members_are_sorted_inside_but_the_envelope_keeps_its_order(self):
        out, _, _ = session(['{"method":"ping","id":{"z":1,"a":[{"y":2,"b":3}]},"jsonrpc":"2.0"}'])
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":{"a":[{"b":3,"y":2}],"z":1},"result":{}}'])

    def test_notifications_are_never_answered(self):
        notes = ['{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5}}',
                 '{"jsonrpc":"2.0","method":"notifications/cancelled","params":{}}',
                 '{"jsonrpc":"2.0","method":"notifications/roots/list_changed"}',
                 '{"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":1,"progress":1}}',
                 '{"jsonrpc":"2.0","method":"nope/never"}', '{"jsonrpc":"2.0","method":"tools/list"}',
                 '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"orinth_validate"}}']
        out, _, status = session(notes + [PING])
        self.assertEqual((out, status), ([PING_ANSWER], 0))

    def test_unknown_methods_get_method_not_found(self):
        cases = [
            ('{"jsonrpc":"2.0","id":9,"method":"resources/list"}', 9, "resources/list"),
            ('{"jsonrpc":"2.0","id":9,"method":"Ping"}', 9, "Ping"),
            ('{"jsonrpc":"2.0","id":9,"method":"tools/List"}', 9, "tools/List"),
            ('{"jsonrpc":"2.0","id":9,"method":""}', 9, ""),
            ('{"jsonrpc":"2.0","id":null,"method":"notifications/cancelled","params":{}}', None,
             "notifications/cancelled"),
            ('{"jsonrpc":"2.0","id":9,"method":"initialize "}', 9, "initialize "),
        ]
        out, _, _ = session([line for line, _, _ in cases])
        self.assertEqual(len(out), len(cases))
        for line, (_, id, method) in zip(out, cases):
            self.assertEqual(json.loads(line), {"jsonrpc": "2.0", "id": id, "error": {
                "code": -32601, "message": "Method not found: " + method}})

    def test_jsonrpc_version_is_not_checked_and_unknown_members_are_ignored(self):
        out, _, _ = session([
            '{"jsonrpc":"1.0","id":1,"method":"ping"}',
            '{"jsonrpc":"2.0","id":2,"method":"ping","extra":1,"extra":2,"params":{"a":1,"a":2}}',
        ])
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":1,"result":{}}',
                               '{"jsonrpc":"2.0","id":2,"result":{}}'])


class UnreadableLines(unittest.TestCase):
    CASES = [
        ("bare word", "hello"),
        ("array", "[1,2]"),
        ("string", '"ping"'),
        ("number", "42"),
        ("empty object", "{}"),
        ("no jsonrpc", '{"id":1,"method":"tools/list"}'),
        ("no method", '{"jsonrpc":"2.0","id":1}'),
        ("jsonrpc a number", '{"jsonrpc":2,"id":1,"method":"ping"}'),
        ("jsonrpc null", '{"jsonrpc":null,"id":1,"method":"ping"}'),
        ("method a number", '{"jsonrpc":"2.0","id":1,"method":5}'),
        ("method null", '{"jsonrpc":"2.0","id":1,"method":null}'),
        ("jsonrpc twice", '{"jsonrpc":"2.0","jsonrpc":"2.0","id":1,"method":"ping"}'),
        ("id twice", '{"jsonrpc":"2.0","id":1,"id":1,"method":"ping"}'),
        ("method twice", '{"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"}'),
        ("params twice", '{"jsonrpc":"2.0","id":1,"method":"ping","params":{},"params":{}}'),
        ("escaped repeat", '{"jsonrpc":"2.0","id":1,"method":"ping","\\u006dethod":"ping"}'),
        ("trailing text", '{"jsonrpc":"2.0","id":1,"method":"ping"} x'),
        ("two objects", '{"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"ping"}'),
        ("unterminated", '{"jsonrpc":"2.0","id":1,"method":"ping"'),
        ("trailing comma", '{"jsonrpc":"2.0","id":1,"method":"ping",}'),
        ("deep params", '{"jsonrpc":"2.0","id":1,"method":"ping","params":' + "[" * 200 + "]" * 200 + "}"),
        ("a million brackets", "[" * 1_000_000),
    ]

    def test_each_gets_a_parse_error_with_null_id_and_the_loop_goes_on(self):
        lines = []
        for _, line in self.CASES:
            lines += [line, PING]
        out, _, status = session(lines)
        self.assertEqual(status, 0)
        self.assertEqual(len(out), 2 * len(self.CASES))
        for index, (name, _) in enumerate(self.CASES):
            with self.subTest(name):
                answer = out[2 * index]
                self.assertTrue(answer.startswith(
                    '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: '),
                    answer[:200])
                self.assertEqual(list(json.loads(answer)["error"]), ["code", "message"])
                self.assertEqual(out[2 * index + 1], PING_ANSWER)

    def test_messages_say_what_is_wrong(self):
        out, _, _ = session(['{"id":1,"method":"tools/list"}', '{"jsonrpc":"2.0","id":1,"id":2,"method":"x"}',
                             "[" * 1000])
        messages = [json.loads(line)["error"]["message"] for line in out]
        self.assertIn('"jsonrpc"', messages[0])
        self.assertIn("column 30", messages[0])
        self.assertIn('"id"', messages[1])
        self.assertIn("128", messages[2])


class ToolsCall(unittest.TestCase):
    def test_missing_or_odd_params_give_an_unknown_tool_with_empty_name(self):
        lines = [
            '{"jsonrpc":"2.0","id":1,"method":"tools/call"}',
            '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":null}',
            '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":5}}',
            '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":["orinth_validate"]}',
            '{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":""}}',
        ]
        out, _, _ = session(lines)
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":%d,"result":{"content":[{"text":"Error: Unknown tool: ",'
                               '"type":"text"}],"isError":true}}' % i for i in range(1, 6)])

    def test_tool_names_are_matched_exactly(self):
        out, _, _ = session([tool_call(1, "Orinth_Validate", {"code": ""}),
                             tool_call(2, "orinth_validate ", {"code": ""})])
        self.assertEqual([tool_text(json.loads(line)) for line in out],
                         [("Error: Unknown tool: Orinth_Validate", True),
                          ("Error: Unknown tool: orinth_validate ", True)])

    def test_missing_arguments_of_each_tool(self):
        cases = [("orinth_validate", "code"), ("orinth_execute", "code"),
                 ("orinth_inspect", "execution_id"), ("orinth_audit", "execution_log")]
        lines = []
        for name, argument in cases:
            # absent, not a string, arguments not an object
            lines += [tool_call(1, name, {}), tool_call(2, name, {argument: 5}),
                      tool_call(3, name, {argument: None}), tool_call(4, name, [argument])]
        out, _, _ = session(lines)
        texts = [tool_text(json.loads(line)) for line in out]
        expected = [("Error: Missing '%s' argument" % argument, True)
                    for _, argument in cases for _ in range(4)]
        self.assertEqual(texts, expected)


class Catalogue(unittest.TestCase):
    def test_tools_list_byte_for_byte_and_stable(self):
        out, _, _ = session([request("tools/list", 1), request("tools/list", 2, {"cursor": "x"})])
        self.assertEqual(out, ['{"jsonrpc":"2.0","id":1,"result":' + CATALOGUE + '}',
                               '{"jsonrpc":"2.0","id":2,"result":' + CATALOGUE + '}'])


if __name__ == "__main__":
    run_main()
