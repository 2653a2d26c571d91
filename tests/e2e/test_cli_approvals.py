"""`orinth run --approve ask`: a node above the ceiling is put to the person at the terminal (a
pseudo-terminal here), runs on yes and never starts on no; without a terminal nothing waits."""
import os
import pty
import select
import subprocess
import time
import unittest

import support
from cli_support import read_log, scratch_folder, write_file
from support import run_main

PROGRAM = """§ROOT 0x1 {{
  §ACT 0x04 {{
    ::META {{ _intent: "std.io.net_get", _safety: "l3" }}
    ::EXEC<PYTHON> {{
      import os
      open(os.path.join({folder!r}, "ran-04"), "w").close()
      title = "\x1b]0;pwned\x07\x1b[2J"
      return "<b>fetched</b>"
    }}
    ::OUT {{ $page: Type<String> }}
  }}
}}
"""


class OnATerminal(unittest.TestCase):
    def run_answering(self, answer, timeout_seconds="60"):
        """Runs the program on a pseudo-terminal, waits for the question and types `answer`:
        (exit status, everything the terminal showed, the log)."""
        folder = scratch_folder(self)
        program = write_file(folder, "gated.orn", PROGRAM.format(folder=folder))
        main, side = pty.openpty()
        env = support.fast_path_env({"NO_COLOR": "", "ORINTH_APPROVAL_TIMEOUT": timeout_seconds})
        process = subprocess.Popen([support.program("orinth"), "run", program, "--approve", "ask"], cwd=folder,
                                   env=env, stdin=side, stdout=side, stderr=side)
        os.close(side)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        shown = b""
        deadline = time.monotonic() + 60
        answered = answer is None
        while time.monotonic() < deadline:
            ready, _, _ = select.select([main], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(main, 65536)
                except OSError:  # the program ended and closed the terminal
                    break
                if not chunk:
                    break
                shown += chunk
            if not answered and b"Allow node 0x04? [y/N] " in shown:
                # Nothing ran before the answer.
                self.assertFalse(os.path.exists(os.path.join(folder, "ran-04")))
                os.write(main, answer)
                answered = True
        os.close(main)
        status = process.wait(timeout=60)
        return status, shown.decode(errors="replace"), read_log(os.path.join(folder, "output.orn.json")), folder

    def test_the_question_shows_the_node(self):
        _, shown, _, _ = self.run_answering(b"y\n")
        for text in ("node 0x04 wants L3 (Net-Egress), above the ceiling L2 (State-Mod)", "intent: std.io.net_get",
                     'open(os.path.join(', "Allow node 0x04? [y/N] "):
            self.assertIn(text, shown)
        # The program's control characters are shown escaped: the code cannot retitle or clear the terminal.
        self.assertIn('title = "\\x1b]0;pwned\\x07\\x1b[2J"', shown)
        self.assertNotIn("\x1b]0;pwned", shown)

    def test_answers(self):
        cases = [
            (b"y\n", "COMPLETED", "allow", "", True, 0),
            (b"YES checked it\n", "COMPLETED", "allow", "checked it", True, 0),
            (b"n not today\n", "BLOCKED", "deny", "not today", False, 1),
            (b"\n", "BLOCKED", "deny", "", False, 1),
        ]
        for answer, status, decision, note, ran, exit_status in cases:
            with self.subTest(answer=answer):
                code, shown, log, folder = self.run_answering(answer)
                node = log["trace"][0]
                self.assertEqual((node["status"], node["approval"]["decision"], node["approval"]["note"]),
                                 (status, decision, note), shown)
                self.assertEqual(os.path.exists(os.path.join(folder, "ran-04")), ran)
                self.assertEqual(code, exit_status, shown)

    def test_no_answer_in_time(self):
        code, shown, log, folder = self.run_answering(None, timeout_seconds="1")
        self.assertEqual((log["trace"][0]["status"], log["trace"][0]["approval"]["decision"]), ("BLOCKED", "timeout"))
        self.assertIn("no answer in time: node 0x04 is blocked", shown)
        self.assertFalse(os.path.exists(os.path.join(folder, "ran-04")))


class WithoutATerminal(unittest.TestCase):
    def test_input_from_a_pipe_never_waits(self):
        folder = scratch_folder(self)
        program = write_file(folder, "gated.orn", PROGRAM.format(folder=folder))
        result = subprocess.run([support.program("orinth"), "run", program, "--approve", "ask"], cwd=folder,
                                env=support.fast_path_env({"ORINTH_APPROVAL_TIMEOUT": "600"}),
                                stdin=subprocess.PIPE, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"--approve ask needs a terminal on standard input", result.stderr)
        node = read_log(os.path.join(folder, "output.orn.json"))["trace"][0]
        self.assertEqual(node["status"], "BLOCKED")
        self.assertNotIn("approval", node)
        self.assertFalse(os.path.exists(os.path.join(folder, "ran-04")))


if __name__ == "__main__":
    run_main()
