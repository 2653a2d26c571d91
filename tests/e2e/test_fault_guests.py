"""Hostile guests against both servers: a guest that leaves a background child, one that writes
50 MB, one killed by a signal, one that never ends under a time limit. Each gets its answer, the
server goes on, and nothing the guest started is left running."""
import json
import os
import time
import unittest

from api_support import ApiServer
from mcp_support import Server
from proc_support import leftovers, processes_with
from support import fast_path_env, run_main

LIMIT = 2  # ORINTH_GUEST_TIMEOUT for these servers
FIFTY_MB = 50_000_000
# A tag on the command line of every process the guests start, unique to this run.
TAG = "4%05d" % (os.getpid() % 100000)


def program(lang, code):
    body = "\n".join("      " + line for line in code.strip().splitlines())
    return ("§ROOT 0xF {\n  §ACT 0x1 {\n    ::META { _safety: \"l0\" }\n"
            f"    ::EXEC<{lang}> {{\n{body}\n    }}\n    ::OUT {{ $out: Type<JSON> }}\n  }}\n}}\n")


# (name, language, code, expected node status, check of the node's output or error text)
CASES = [
    ("shell background child", "SHELL", f"sleep {TAG}.1 &\necho started", "COMPLETED",
     lambda out: out["stdout"] == "started"),
    ("python background child", "PYTHON",
     f"import subprocess\nsubprocess.Popen(['sleep', '{TAG}.2'])\nreturn 'started'", "COMPLETED",
     lambda out: out == "started"),
    ("shell writes 50 MB", "SHELL", f"head -c {FIFTY_MB} /dev/zero | tr '\\0' x", "COMPLETED",
     lambda out: out["stdout"] == "x" * FIFTY_MB),
    ("python writes 50 MB to stderr and fails", "PYTHON",
     f"import sys\nsys.stderr.write('y' * {FIFTY_MB})\nsys.exit(3)", "EXEC_ERROR",
     lambda text: text.count("y") >= FIFTY_MB),
    ("shell killed by a signal", "SHELL", "kill -KILL $$", "EXEC_ERROR",
     lambda text: "Shell execution failed" in text),
    ("python killed by a signal", "PYTHON", "import os, signal\nos.kill(os.getpid(), signal.SIGSEGV)",
     "EXEC_ERROR", lambda text: "Python execution failed" in text),
    ("shell never ends", "SHELL", f"sleep {TAG}.3", "EXEC_ERROR",
     lambda text: f"timed out after {LIMIT} s" in text),
    ("python never ends", "PYTHON", "spins = 0\nwhile True:\n    spins += 1", "EXEC_ERROR",
     lambda text: f"timed out after {LIMIT} s" in text),
    ("shell never ends with a background child", "SHELL", f"sleep {TAG}.4 &\nsleep {TAG}.5", "EXEC_ERROR",
     lambda text: f"timed out after {LIMIT} s" in text),
]


def node_outcome(log):
    """(status, output) of the only node; an error's output is its text wherever it sits."""
    (entry,) = log["trace"]
    output = entry["output"]
    if entry["status"] != "COMPLETED":
        output = json.dumps(output, ensure_ascii=False)
    return entry["status"], output


class GuestFaults:
    """The case table against one server, started without and then with the time limit;
    subclasses provide run_server(limited), which sets execute(code) -> log, alive() and pid()."""

    def test_every_hostile_guest_is_answered_and_cleaned_up(self):
        for limited in (False, True):
            with self.subTest(limited=limited):
                self.run_server(limited)

    def check_cases(self, limited):
        """The cases that need the time limit (limited) or the others, which must not hit it."""
        for name, lang, code, status, check in CASES:
            if ("never ends" in name) != limited:
                continue
            with self.subTest(name):
                started = time.monotonic()
                log = self.execute(program(lang, code))
                took = time.monotonic() - started
                got_status, output = node_outcome(log)
                self.assertEqual(got_status, status, str(output)[:300])
                self.assertTrue(check(output), str(output)[:300])
                # Nothing waits for a background child, and a time limit is kept to within seconds.
                self.assertLess(took, 60)
                self.alive()
                # Whatever the guest started is gone once its answer is there.
                self.assertEqual(processes_with(TAG), [], name)
                self.assertEqual(leftovers(self.pid()), {}, name)


class McpGuestFaults(GuestFaults, unittest.TestCase):
    def run_server(self, limited):
        with Server(env=fast_path_env({"ORINTH_GUEST_TIMEOUT": str(LIMIT)} if limited else None)) as server:
            self.counter = 0

            def execute(code):
                self.counter += 1
                text, is_error, _ = server.call(self.counter, "orinth_execute", {"code": code})
                self.assertFalse(is_error, text[:300])
                return json.loads(text)

            def alive():
                self.counter += 1
                line = json.dumps({"jsonrpc": "2.0", "id": self.counter, "method": "ping"})
                self.assertEqual(server.ask(line, self.counter)[0]["result"], {})

            self.execute, self.alive, self.pid = execute, alive, lambda: server.process.pid
            self.check_cases(limited)
            rest, status = server.close()
            self.assertEqual((rest, status), (b"", 0))


class ApiGuestFaults(GuestFaults, unittest.TestCase):
    def run_server(self, limited):
        with ApiServer(env={"ORINTH_GUEST_TIMEOUT": str(LIMIT)} if limited else None) as server:
            def execute(code):
                status, _, body = server.post_json("/execute", {"code": code})
                self.assertEqual(status, 200, body[:300])
                return json.loads(body)

            def alive():
                self.assertEqual(server.request("GET", "/health")[0], 200)
                self.assertIsNone(server.process.poll())

            self.execute, self.alive, self.pid = execute, alive, lambda: server.process.pid
            self.check_cases(limited)


if __name__ == "__main__":
    run_main()
