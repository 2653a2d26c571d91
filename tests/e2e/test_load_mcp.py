"""orinth_mcp under volume: 100,000 mixed valid and invalid lines get exactly one answer per
answerable line and nothing else; 1,000 executions in a row leave no child, zombie or descriptor."""
import json
import random
import subprocess
import unittest

from mcp_support import Server, check_protocol_line, request, tool_call
from proc_support import leftovers, open_descriptors
from support import fast_path_env, program, run_main

LINES = 100_000
VALID = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } } }"


def mixed_lines(seed):
    """(input lines, expected answers): each answer is (id, "result" | "error", error code or None)."""
    rng = random.Random(seed)
    lines, expected = [], []
    for n in range(LINES):
        kind = rng.randrange(14)
        if kind == 0:
            lines.append(request("ping", n))
            expected.append((n, "result", None))
        elif kind == 1:
            lines.append(request("ping", f"s{n}") + "\r")
            expected.append((f"s{n}", "result", None))
        elif kind == 2 and n % 7 == 0:
            lines.append(request("tools/list", n))
            expected.append((n, "result", None))
        elif kind == 3:
            lines.append(request("resources/list", n))
            expected.append((n, "error", -32601))
        elif kind == 4:
            lines.append(request("notifications/cancelled", with_id=False))  # never answered
        elif kind == 5:
            lines.append(request("notifications/initialized", with_id=False))
        elif kind == 6:
            lines.append(rng.choice(["", "   ", "\t", " \u3000 "]))
        elif kind == 7:
            text = request("ping", n)
            lines.append(text[:rng.randrange(1, len(text))])  # cut short
            expected.append((None, "error", -32700))
        elif kind == 8:
            lines.append(rng.choice(["[1,2]", "42", '"ping"', "null", '{"jsonrpc":"2.0","id":1,"id":2,"method":"ping"}',
                                     '{"jsonrpc":2,"method":"ping"}', '{"method":"ping"}', "{" * 200 + "}" * 200]))
            expected.append((None, "error", -32700))
        elif kind == 9:
            lines.append(tool_call(n, "orinth_validate", {"code": VALID}))
            expected.append((n, "result", None))
        elif kind == 10:
            code = VALID[:rng.randrange(len(VALID))]
            lines.append(tool_call(n, "orinth_validate", {"code": code}))
            expected.append((n, "result", None))
        elif kind == 11:
            lines.append(tool_call(n, "orinth_inspect", {"execution_id": f"exe_{n}"}))
            expected.append((n, "result", None))
        elif kind == 12:
            lines.append(tool_call(n, rng.choice(["", "orinth_nope", "ORINTH_VALIDATE"]), {}))
            expected.append((n, "result", None))
        else:
            junk = "x" + "".join(chr(rng.randrange(0x20, 0x250)) for _ in range(rng.randrange(1, 60)))
            lines.append(junk)
            expected.append((None, "error", -32700))
    return lines, expected


class Volume(unittest.TestCase):
    def test_one_answer_per_answerable_line_and_nothing_else(self):
        lines, expected = mixed_lines(11)
        data = "".join(line + "\n" for line in lines).encode()
        result = subprocess.run([program("orinth_mcp")], input=data, capture_output=True,
                                env=fast_path_env(), timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        out = result.stdout.decode()
        self.assertTrue(out.endswith("\n"))
        answers = out.splitlines()
        self.assertEqual(len(answers), len(expected))
        for line, (id, kind, code) in zip(answers, expected):
            message = check_protocol_line(line)
            self.assertEqual((message["id"], kind in message), (id, True), line[:300])
            if code is not None:
                self.assertEqual(message["error"]["code"], code, line[:300])


class ManyExecutions(unittest.TestCase):
    def test_a_thousand_executions_leave_no_process_or_descriptor(self):
        shell = "§ROOT 0x1 { §ACT 0x%X { ::META { _safety: \"l0\" } ::EXEC<SHELL> { echo %d } ::OUT { $a: Type<Map> } } }"
        python = "§ROOT 0x1 { §ACT 0x%X { ::EXEC<PYTHON> { return %d } ::OUT { $a: Type<Int> } } }"
        with Server() as server:
            pid = server.process.pid
            baseline = None
            for n in range(1, 1001):
                code = (python if n % 10 == 0 else shell) % (n, n)
                text, is_error, _ = server.call(n, "orinth_execute", {"code": code})
                self.assertFalse(is_error, text[:300])
                log = json.loads(text)
                self.assertEqual(log["sys"]["global_status"], "SUCCESS", json.dumps(log["trace"])[:800])
                if n % 50 == 0 or n == 10:
                    # The server is idle between requests: every guest must be reaped by now.
                    self.assertEqual(leftovers(pid), {}, f"after execution {n}")
                    descriptors = open_descriptors(pid)
                    if baseline is None:
                        baseline = descriptors
                    self.assertEqual(descriptors, baseline, f"descriptors after execution {n}")
            rest, status = server.close()
            self.assertEqual((rest, status), (b"", 0))


if __name__ == "__main__":
    run_main()
