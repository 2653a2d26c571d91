"""orinth_mcp while executions run: requests answered beside them, cancellation, progress
heartbeats, the catalogue by protocol version, and lines too long to read."""
import json
import os
import re
import shutil
import tempfile
import time
import unittest

from cli_support import run_orinth
from mcp_support import Server, check_protocol_line, request, run_session, tool_call, tool_text
from api_support import wait_for
from proc_support import processes_with
from support import fast_path_env, run_main

SLOW = ("§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<SHELL> { sleep %s; echo slept } "
        "::OUT { $a: Type<Map> } } }")
QUICK = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } } }"


def wait_for_answer(server, id, timeout=60):
    """Reads lines until the answer to `id`; returns (answer, notifications seen, seconds waited)."""
    start = time.monotonic()
    notes = []
    while True:
        message = check_protocol_line(server.read_line(timeout))
        if message.get("id") == id:
            return message, notes, time.monotonic() - start
        assert "id" not in message, message
        notes.append(message)


def initialize(server, version):
    server.send(request("initialize", "init", {"protocolVersion": version, "capabilities": {}}))
    answer, _, _ = wait_for_answer(server, "init")
    return answer["result"]["protocolVersion"]


class Concurrency(unittest.TestCase):
    def test_quick_requests_are_answered_while_executions_run(self):
        with Server() as server:
            # Each execution takes 5 s; the quick answers come long before (the bound allows for a
            # loaded machine or the sanitizers).
            server.send(tool_call("slow-a", "orinth_execute", {"code": SLOW % 5}))
            server.send(tool_call("slow-b", "orinth_execute", {"code": SLOW % 5}))
            for id, line in [("p", request("ping", "p")), ("l", request("tools/list", "l")),
                             ("v", tool_call("v", "orinth_validate", {"code": QUICK})),
                             ("i", tool_call("i", "orinth_inspect", {"execution_id": "none"}))]:
                server.send(line)
                answer, _, waited = wait_for_answer(server, id)
                self.assertIn("result", answer)
                self.assertLess(waited, 2.5, id)
            # Both executions ran at once: together they take about as long as one.
            start = time.monotonic()
            finished = set()
            while len(finished) < 2:
                message = check_protocol_line(server.read_line(60))
                finished.add(message["id"])
                self.assertFalse(tool_text(message)[1])
            self.assertEqual(finished, {"slow-a", "slow-b"})
            self.assertLess(time.monotonic() - start, 8)

    def test_quick_answers_keep_the_order_of_their_requests(self):
        lines = []
        for n in range(30):
            lines += [tool_call(n * 3, "orinth_execute", {}),  # refused at once
                      tool_call(n * 3 + 1, "orinth_audit", {}),
                      request("ping", n * 3 + 2)]
        out, _, status = run_session(lines)
        self.assertEqual(status, 0)
        self.assertEqual([json.loads(line)["id"] for line in out], list(range(90)))


class Cancellation(unittest.TestCase):
    def test_a_cancelled_execution_is_never_answered_and_others_go_on(self):
        with Server() as server:
            server.send(tool_call(7, "orinth_execute", {"code": SLOW % 2}))
            server.send(tool_call(8, "orinth_execute", {"code": SLOW % 2}))
            server.send(tool_call(2 ** 64, "orinth_execute", {"code": SLOW % 2}))
            time.sleep(0.3)
            for params in [{"requestId": 7, "reason": "user"}, {"requestId": 99}, {"requestId": "7"}, {},
                           {"requestId": 2 ** 64}]:
                server.send(json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                        "params": params}))
            answer, notes, _ = wait_for_answer(server, 8)
            self.assertEqual(notes, [])
            self.assertFalse(tool_text(answer)[1])
            server.send(request("ping", "after"))
            answer, notes, waited = wait_for_answer(server, "after")
            self.assertEqual(notes, [])
            self.assertLess(waited, 1.5)
            rest, status = server.close()
            self.assertEqual((rest, status), (b"", 0))
            self.assertNotIn('"id":7', "\n".join(server.lines))
            self.assertNotIn('"id":%d' % 2 ** 64, "\n".join(server.lines))


    def test_cancelling_stops_the_guest_and_keeps_the_log(self):
        folder = tempfile.mkdtemp(prefix="orinth-cancel-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, folder, True)
        store = "sqlite:" + os.path.join(folder, "logs.db")
        tag = "4%05d.5" % (os.getpid() % 100000)
        code = ("§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<SHELL> { sleep %s } } "
                "§ACT 0x3 { ::IN { $x: Ref($none) } ::EXEC<TEXT> { after } } }" % tag)
        with Server(fast_path_env({"ORINTH_STORE": store})) as server:
            server.send(tool_call(5, "orinth_execute", {"code": code}))
            self.assertTrue(wait_for(lambda: processes_with(tag), 30))
            server.send(json.dumps({"jsonrpc": "2.0", "method": "notifications/cancelled",
                                    "params": {"requestId": 5}}))
            self.assertTrue(wait_for(lambda: not processes_with(tag), 10), "the guest outlived its cancellation")
            server.send(request("ping", "after"))
            wait_for_answer(server, "after")
            rest, status = server.close()
            self.assertEqual((rest, status), (b"", 0))
            self.assertNotIn('"id":5', "\n".join(server.lines))
        status, out, err = run_orinth("runs", "--store", store, "--json", cwd=folder, env=fast_path_env())
        self.assertEqual(status, 0, err)
        (run,) = json.loads(out)["runs"]
        self.assertEqual(run["global_status"], "PARTIAL_FAILURE")
        out, _, _ = run_session([tool_call(6, "orinth_inspect", {"execution_id": run["execution_id"]})],
                                env=fast_path_env({"ORINTH_STORE": store}))
        trace = {entry["node"]: entry for entry in json.loads(tool_text(json.loads(out[0]))[0])["trace"]}
        self.assertEqual(trace["0x2"]["status"], "ERROR")
        self.assertIn("Cancelled", json.dumps(trace["0x2"]))


class Progress(unittest.TestCase):
    def test_long_nodes_send_heartbeats_that_only_grow_and_name_what_runs(self):
        sleeper = ("§ACT %s { ::META { _safety: \"l0\" } ::EXEC<SHELL> { sleep 12; echo slept } "
                   "::OUT { $%s: Type<Map> } }")
        # (token, program, nodes running at the first heartbeat)
        cases = [("one", SLOW % 12, ["0x2"]),
                 ("two", "§ROOT 0x1 { %s %s }" % (sleeper % ("0x7", "p"), sleeper % ("0x8", "q")), ["0x7", "0x8"])]
        with Server() as server:
            for token, code, _ in cases:
                server.send(tool_call(token, "orinth_execute", {"code": code}, meta={"progressToken": token}))
            answers, notes = {}, {token: [] for token, _, _ in cases}
            while len(answers) < len(cases):
                message = check_protocol_line(server.read_line(60))
                if "id" in message:
                    answers[message["id"]] = message
                else:
                    self.assertEqual(message["method"], "notifications/progress")
                    notes[message["params"]["progressToken"]].append(message["params"])
        for token, code, running in cases:
            with self.subTest(token):
                self.assertFalse(tool_text(answers[token])[1])
                seen = notes[token]
                self.assertGreaterEqual(len(seen), len(running) + 1, seen)
                values = [note["progress"] for note in seen]
                self.assertEqual(values, sorted(set(values)))
                self.assertLess(values[0], 1)  # a heartbeat before any node finished
                self.assertEqual(values[-1], len(running))
                self.assertTrue(all(note["total"] == len(running) for note in seen), seen)
                # "0x2 running 10 s", or both nodes of a concurrent level, oldest first.
                parts = seen[0]["message"].split(", ")
                self.assertEqual(sorted(part.split(" ")[0] for part in parts), running, seen[0])
                for part in parts:
                    match = re.fullmatch(r"0x\d running (\d+) s", part)
                    self.assertIsNotNone(match, seen[0])
                    self.assertIn(int(match.group(1)), range(8, 13), seen[0])
                finished = [note["message"] for note in seen if note["progress"] == int(note["progress"])]
                self.assertEqual(sorted(finished), ["%s: COMPLETED" % node for node in running])


class Catalogue(unittest.TestCase):
    HINTS = {"orinth_validate": (True, False, True, False), "orinth_inspect": (True, False, True, False),
             "orinth_execute": (False, True, False, True), "orinth_audit": (True, False, False, True),
             "orinth_rerun": (False, True, False, True)}

    def catalogue(self, version):
        with Server() as server:
            self.assertEqual(initialize(server, version), version)
            server.send(request("tools/list", 1))
            answer, _, _ = wait_for_answer(server, 1)
            server.send(tool_call(2, "orinth_validate", {"code": QUICK}))
            validated, _, _ = wait_for_answer(server, 2)
            server.send(tool_call(3, "orinth_inspect", {"execution_id": "nope"}))
            inspected, _, _ = wait_for_answer(server, 3)
            return answer["result"]["tools"], validated["result"], inspected["result"]

    def test_titles_and_hints_from_2025_03_26_and_schemas_from_2025_06_18(self):
        for version in ["2025-03-26", "2025-06-18", "2025-11-25"]:
            with self.subTest(version):
                tools, validated, inspected = self.catalogue(version)
                structured = version != "2025-03-26"
                for tool in tools:
                    hints = tool["annotations"]
                    self.assertEqual((hints["readOnlyHint"], hints["destructiveHint"], hints["idempotentHint"],
                                      hints["openWorldHint"]), self.HINTS[tool["name"]])
                    self.assertTrue(tool["title"])
                    self.assertEqual("outputSchema" in tool, structured)
                    if structured:
                        self.assertEqual(tool["outputSchema"]["type"], "object")
                for result in (validated, inspected):
                    text, is_error = tool_text({"result": result})
                    self.assertFalse(is_error)
                    if structured:
                        self.assertEqual(result["structuredContent"], json.loads(text))
                    else:
                        self.assertNotIn("structuredContent", result)
                self.assertTrue(validated.get("structuredContent", {"valid": True})["valid"])


class Lines(unittest.TestCase):
    def test_a_line_over_the_limit_is_refused_and_the_loop_goes_on(self):
        env = dict(fast_path_env(), ORINTH_MCP_MAX_LINE_BYTES="4096")
        just_fits = request("ping", "fits", {"pad": ""})
        just_fits = request("ping", "fits", {"pad": "x" * (4096 - len(just_fits))})
        self.assertEqual(len(just_fits), 4096)
        refused = ('{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":'
                   '"Invalid request: the line is longer than 4096 bytes"}}')
        out, _, status = run_session([request("ping", 1, {"pad": "x" * 5000}), just_fits,
                                      request("ping", 2, {"pad": "y" * 3_000_000}), request("ping", 3),
                                      just_fits + "z"], env=env)
        self.assertEqual(status, 0)
        self.assertEqual(out, [refused, '{"jsonrpc":"2.0","id":"fits","result":{}}', refused,
                               '{"jsonrpc":"2.0","id":3,"result":{}}', refused])

    def test_bad_limit_stops_the_server(self):
        for value in ["", "12", "1e6", "-1", "64MB"]:
            with self.subTest(value):
                env = dict(fast_path_env(), ORINTH_MCP_MAX_LINE_BYTES=value)
                out, err, status = run_session([request("ping", 1)], env=env)
                self.assertEqual((out, status), ([], 2))
                self.assertIn("ORINTH_MCP_MAX_LINE_BYTES", err)


if __name__ == "__main__":
    run_main()
