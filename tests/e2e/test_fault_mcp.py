"""orinth_mcp when its host misbehaves: the host stops listening (closes the server's output) or
closes the input while an execution is still running. The server ends cleanly either way."""
import json
import subprocess
import tempfile
import unittest

from mcp_support import check_protocol_line, request, tool_call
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


if __name__ == "__main__":
    run_main()
