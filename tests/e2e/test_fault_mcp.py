"""orinth_mcp when its host misbehaves: the host stops listening (closes the server's output) or
closes the input while an execution is still running. The server ends cleanly either way."""
import json
import os
import resource
import subprocess
import tempfile
import unittest

from mcp_support import Server, check_protocol_line, request, tool_call
from proc_support import processes_with
from support import fast_path_env, program, run_main


class HostFaults(unittest.TestCase):
    def test_host_that_closes_the_output_does_not_kill_the_server(self):
        with tempfile.TemporaryFile() as errors:
            process = subprocess.Popen([program("orinth_mcp")], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE, stderr=errors, env=fast_path_env())
            process.stdout.close()  # every answer now meets a closed pipe
            lines = [request("tools/list", n) for n in range(200)]
            lines += [tool_call(1000 + n, "orinth_validate", {"code": "§ROOT 0x1 { }"}) for n in range(200)]
            process.stdin.write("".join(line + "\n" for line in lines).encode())
            process.stdin.close()
            # It reads all of its input and ends normally, not through SIGPIPE.
            self.assertEqual(process.wait(timeout=120), 0)
            errors.seek(0)
            self.assertNotIn(b"Sanitizer", errors.read())

    def test_input_closed_while_an_execution_runs(self):
        tag = "3%05d.25" % (id(self) % 100000)
        code = ("§ROOT 0x1 { §ACT 0x2 { ::META { _safety: \"l0\" } ::EXEC<SHELL> { sleep 1; sleep %s & echo done } "
                "::OUT { $a: Type<Map> } } }" % tag)
        lines = [tool_call(1, "orinth_execute", {"code": code}), request("ping", 2)]
        result = subprocess.run([program("orinth_mcp")], input="".join(l + "\n" for l in lines).encode(),
                                capture_output=True, env=fast_path_env(), timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr[-2000:])
        answers = [check_protocol_line(line) for line in result.stdout.decode().splitlines()]
        # The ping is answered while the execution runs; the execution still answers before the end.
        self.assertEqual([answer["id"] for answer in answers], [2, 1])
        log = json.loads(answers[1]["result"]["content"][0]["text"])
        self.assertEqual(log["ledger"]["$a"]["stdout"], "done")
        self.assertEqual(processes_with(tag), [])


@unittest.skipIf(os.environ.get("ORINTH_SANITIZE"),
                 "the sanitizers' allocator ends the process when memory runs out instead of throwing")
class ToolFaults(unittest.TestCase):
    """A tool that throws (here: the parser runs out of memory under a data limit put on the running
    server), or a request line there is no memory to read, is answered as an internal error, and the
    server goes on answering."""

    def big_program(self, megabytes):
        node = "  \u00a7ACT 0x%x { ::EXEC<TEXT> { abc } ::OUT { $a%d: Type<String> } }\n"
        nodes = []
        size = 0
        n = 0
        while size < megabytes << 20:
            nodes.append(node % (n + 16, n))
            size += len(nodes[-1])
            n += 1
        return "\u00a7ROOT 0x1 {\n" + "".join(nodes) + "}\n"

    def test_a_tool_that_throws_does_not_end_the_server(self):
        code = self.big_program(2)
        # The quick path (validate, answered in turn) and the path beside the reading (execute).
        for tool, arguments in (("orinth_validate", {"code": code}),
                                ("orinth_execute", {"code": code, "safety_level": "l0"})):
            with self.subTest(tool=tool), Server() as server:
                self.answered_under_a_data_limit(server, tool_call(2, tool, arguments), 2)

    def test_a_line_there_is_no_room_to_read_is_answered_and_skipped(self):
        # Under the line limit (64 MiB), over the room the data limit leaves (32 MiB).
        line = tool_call(2, "orinth_validate", {"code": "x" * (48 << 20)})
        with Server() as server:
            self.answered_under_a_data_limit(server, line, None)

    def answered_under_a_data_limit(self, server, line, id):
        """Sends `line` while the server may map only 32 MiB more data: it is answered as an internal
        error with `id`, and with room again the same server answers on."""
        text, is_error, _ = server.call(1, "orinth_validate", {"code": "\u00a7ROOT 0x1 { }"})
        self.assertFalse(is_error, text)
        with open("/proc/%d/status" % server.process.pid) as status:
            data = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmData"))
        limits = resource.prlimit(server.process.pid, resource.RLIMIT_DATA)
        resource.prlimit(server.process.pid, resource.RLIMIT_DATA, (data + (32 << 20), limits[1]))
        answer, _ = server.ask(line, id)
        self.assertEqual(answer["error"]["code"], -32603, str(answer)[:500])
        self.assertTrue(answer["error"]["message"].startswith("Internal error: "), answer)
        resource.prlimit(server.process.pid, resource.RLIMIT_DATA, limits)
        pong, _ = server.ask(request("ping", 3), 3)
        self.assertEqual(pong["result"], {})
        text, is_error, _ = server.call(4, "orinth_validate", {"code": "\u00a7ROOT 0x1 { }"})
        self.assertFalse(is_error, text)
        rest, status = server.close()
        self.assertEqual(status, 0)
        # Each line got one answer: nothing more came after the last.
        self.assertEqual(rest, b"")


if __name__ == "__main__":
    run_main()
