"""`orinth run`, `orinth lens` and `orinth audit`: the real command on real files, sockets and
terminals — exit statuses, the saved log and its likeness to the servers' logs, errors."""
import http.client
import json
import os
import pty
import re
import select
import socket
import stat
import subprocess
import threading
import time
import unittest

import support
from api_support import ApiServer, compact
from cli_support import (MessagesStandIn, read_log, run_orinth, scratch_folder, statuses,
                         text_reply, write_file)

# Text nodes start no process: these programs run in milliseconds.
SUCCEEDS = """§ROOT 0x1 {
  ::CTX { $name: "Ada" }
  §ACT 0xA { ::META { _intent: "std.text.format", _safety: "l0" } ::EXEC<TEXT> { hello } ::OUT { $greeting: Type<String> } }
  §ACT 0xB { ::IN { $g: Ref($greeting) } ::CONDITION { $greeting == "nope" } ::EXEC<TEXT> { never } }
}
"""
FAILS_ONE_NODE = """§ROOT 0x1 {
  §ACT 0xA { ::EXEC<TEXT> { hello } ::OUT { $greeting: Type<String> } }
  §ACT 0xB { ::EXEC<TEXT> { not a number } ::OUT { $count: Type<Int> } }
}
"""
BROKEN = "§ROOT 0x1 {\n  §ACT }\n"
BROKEN_MESSAGE = "Parse error:  --> 2:8\n  |\n2 |   §ACT }\n  |        ^---\n  |\n  = expected hash"
CYCLE = """§ROOT 0x1 {
  §ACT 0xA { ::IN { $p: Ref($b) } ::EXEC<TEXT> { 1 } ::OUT { $a: Type<String> } }
  §ACT 0xB { ::IN { $q: Ref($a) } ::EXEC<TEXT> { 2 } ::OUT { $b: Type<String> } }
}
"""
# One node per level 0..3 and one without a declared level.
LEVELS = """§ROOT 0x1 {
  §ACT 0xA0 { ::META { _safety: "l0" } ::EXEC<TEXT> { a } }
  §ACT 0xA1 { ::META { _safety: "l1" } ::EXEC<TEXT> { b } }
  §ACT 0xA3 { ::META { _safety: "l3" } ::EXEC<TEXT> { c } }
  §ACT 0xAA { ::EXEC<TEXT> { d } }
}
"""
# Every kind of trace entry, guests of the three languages and a concurrent level.
MIXED = """§ROOT 0x1 {
  ::CTX { $n: 3, $word: "héllo" }
  §PAR {
    §ACT 0x11 { ::META { _intent: "std.math.arithmetic", _safety: "l0" } ::IN { $x: Ref($n) }
      ::EXEC<PYTHON> { return $x * 2 } ::OUT { $double: Type<Int> } }
    §ACT 0x12 { ::META { _intent: "std.text.format" } ::IN { $w: Ref($word) }
      ::EXEC<JS> { return $w.toUpperCase(); } ::OUT { $upper: Type<String> }
      ::VALIDATE { ASSERT len($upper) > 100 OR WARN } }
  }
  §ACT 0x13 { ::META { _intent: "std.sys.shell", _safety: "l4" } ::EXEC<SHELL> { echo hi } }
  §ACT 0x14 { ::META { _intent: "std.proc.sort", _safety: "l1" } ::IN { $d: Ref($double) }
    ::CONDITION { $double > 100 } ::EXEC<PYTHON> { return 1 } }
  §ACT 0x15 { ::META { _intent: "std.bogus" } ::IN { $d: Ref($double) }
    ::EXEC<PYTHON> { return {"d": $d, "f": 0.5} } ::OUT { $r: Type<JSON_Object> }
    ::VALIDATE { ASSERT $r.d == 7 OR RETRY(1) } }
  §ACT 0x16 { ::EXEC<TEXT> { not a number } ::OUT { $num: Type<Int> } }
  §ACT 0x17 { ::EXEC<SHELL> { echo out; echo err >&2 } ::OUT { $sh: Type<Map> } }
}
"""
MIXED_STATUSES = {"0x11": "COMPLETED", "0x12": "COMPLETED", "0x13": "BLOCKED", "0x14": "SKIPPED",
                  "0x15": "VALIDATION_FAILED", "0x16": "TYPE_ERROR", "0x17": "COMPLETED"}
# Failures whose summary lines must read as the program was written.
READABLE_FAILURES = """§ROOT 0x1 {
  ::CTX { $start: 10, $cost: 17.5 }
  §ACT 0xA { ::IN { $s: Ref($start), $c: Ref($cost) } ::EXEC<PYTHON> { return $s - $c }
    ::OUT { $balance: Type<Float> } ::VALIDATE { ASSERT $balance >= 0 OR HALT } }
  §ACT 0xB {
    ::IN { $p: Ref($prcie) }
    ::EXEC<PYTHON> {
      total = 0
      return $p * 2
    }
  }
  §ACT 0xC {
    ::EXEC<JS> {
      const x = 1;
      return x +;
    }
  }
  §ACT 0xD { ::IN { $o: Ref($nothing) }
    ::EXEC<JS> {
      return $o.field;
    }
  }
  §ACT 0xE { ::META { _safety: "l1" }
    ::EXEC<SHELL> { echo start
      no_such_command_orinth
      exit 3
    }
  }
}
"""
# Values of every kind into one shell node, and one value no environment variable can carry.
SHELL_INPUTS = r"""§ROOT 0x1 {
  ::CTX { $count: 3, $who: "Ada" }
  §ACT 0xA { ::EXEC<PYTHON> { return {"text": "it's \"q\"", "n": [1, 2.5]} } ::OUT { $data: Type<Map> } }
  §ACT 0xB { ::EXEC<PYTHON> { return "it's \"q\"\nline 2 $(exit 9)" } ::OUT { $text: Type<String> } }
  §ACT 0xC { ::EXEC<PYTHON> { return "a\u0000b" } ::OUT { $nul: Type<String> } }
  §ACT 0xD {
    ::META { _safety: "l1" }
    ::IN { $c: Ref($count), $w: Ref($who), $d: Ref($data), $t: Ref($text), $PATH: Ref($who) }
    ::EXEC<SHELL> { printf '%s|%s|%s|%s|%s' "$c" "$w" "$d" "$t" "$PATH"; command -v printf >/dev/null || exit 4 }
    ::OUT { $shown: Type<Map> }
  }
  §ACT 0xE { ::META { _safety: "l1" } ::IN { $w: Ref($who), $bad: Ref($nul) } ::EXEC<SHELL> { echo "$w" } }
}
"""
# Standard error of nodes that succeed, fail, say nothing, or say more than the log keeps.
GUEST_STDERR = r"""§ROOT 0x1 {
  §ACT 0xA { ::META { _safety: "l1" } ::EXEC<SHELL> { echo 'warn one' >&2; printf 'warn \033[31mtwo\n' >&2 } }
  §ACT 0xB { ::EXEC<PYTHON> {
      import sys
      sys.stderr.write("e" * 70000 + "\ntail")
      return 1
    } }
  §ACT 0xC { ::EXEC<PYTHON> { return 2 } }
  §ACT 0xD { ::META { _safety: "l1" } ::EXEC<SHELL> { echo broken >&2; exit 3 } }
}
"""
LENS_HTML = os.path.join(support.SOURCE_DIR, "api_server", "lens.html")
TIMESTAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$")


def file_text(path):
    with open(path, "rb") as f:
        return f.read()


def by_id(log):
    """Node id -> trace entry."""
    return {entry["node"]: entry for entry in log["trace"]}


def comparable(log):
    """The log without what differs between two runs of one program: ids, times, durations, and
    the order of the nodes within a level (which the engine leaves open)."""
    sys_info = dict(log["sys"])
    assert re.fullmatch(r"exe_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",
                        sys_info.pop("execution_id")), log["sys"]
    for name in ("timestamp_start", "timestamp_end"):
        assert TIMESTAMP.match(sys_info.pop(name)), log["sys"]
    telemetry = dict(log["telemetry"])
    assert isinstance(telemetry.pop("total_duration_ms"), int)
    trace = []
    for entry in log["trace"]:
        entry = dict(entry)
        assert isinstance(entry.pop("duration_ms"), int)
        assert isinstance(entry.pop("start_offset_ms"), int)
        trace.append(entry)
    return {"ledger": log["ledger"], "sys": sys_info, "telemetry": telemetry,
            "trace": sorted(trace, key=lambda entry: entry["node"]), "keys": list(log)}


class RunCommand(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)
        self.log_path = os.path.join(self.folder, "output.orn.json")

    def run_here(self, *args, env=None):
        return run_orinth(*args, cwd=self.folder, env=env)

    def test_exit_status_follows_the_global_status(self):
        for source, expected_status, global_status in [(SUCCEEDS, 0, "SUCCESS"),
                                                       (FAILS_ONE_NODE, 1, "PARTIAL_FAILURE")]:
            with self.subTest(global_status=global_status):
                program = write_file(self.folder, "p.orn", source)
                status, stdout, stderr = self.run_here("run", program)
                self.assertEqual(status, expected_status, stderr)
                log = read_log(self.log_path)
                self.assertEqual(log["sys"]["global_status"], global_status)
                self.assertIn("Global status: " + global_status, stdout)
                self.assertTrue(stdout.endswith("Log written to output.orn.json\n"), stdout)

    def test_summary_table_lists_each_node_and_why_it_failed(self):
        program = write_file(self.folder, "p.orn", FAILS_ONE_NODE)
        _, stdout, stderr = self.run_here("run", program)
        self.assertNotIn("\033[", stdout)  # no colours into a pipe
        rows = [line.split() for line in stdout.splitlines() if re.match(r"  0x\w+ ", line)]
        self.assertEqual([row[:3] for row in rows],
                         [["0xA", "-", "COMPLETED"], ["0xB", "-", "TYPE_ERROR"]])
        self.assertIn('  0xB: Type mismatch for $count: expected Int, got "not a number"\n', stdout)
        self.assertIn("Global status: PARTIAL_FAILURE (2 nodes, 1 failed, ", stdout)
        # The engine's progress lines go to standard error, not into the table.
        self.assertIn("  [EXEC] 0xB — ", stderr)
        self.assertNotIn("[EXEC]", stdout)

    def test_failure_lines_quote_the_program_and_place_guest_errors_in_its_file(self):
        write_file(self.folder, "bank.orn", READABLE_FAILURES)
        status, stdout, stderr = self.run_here("run", "bank.orn")
        self.assertEqual(status, 1, stderr)
        details = {line.split(":", 1)[0].strip(): line.split(":", 1)[1].strip()
                   for line in stdout.splitlines() if re.match(r"  0x\w+: ", line)}
        self.assertEqual(details["0xA"], "assertion failed: ASSERT $balance >= 0 OR HALT — $balance = -7.5")
        self.assertEqual(details["0xB"], "Python execution failed: TypeError: unsupported operand type(s) for *: "
                                         "'NoneType' and 'int' (bank.orn:9)")
        self.assertRegex(details["0xC"], r"^\w+ execution failed: SyntaxError: .+ \(bank\.orn:15\)$")
        self.assertRegex(details["0xD"], r"^\w+ execution failed: TypeError: .+ \(bank\.orn:20\)$")
        self.assertRegex(details["0xE"], r"^Shell execution failed: (\S*/)?bash: line 2: no_such_command_orinth: "
                                         r"command not found \(bank\.orn:25\)$")

    def test_shell_nodes_read_their_inputs_as_variables(self):
        write_file(self.folder, "inputs.orn", SHELL_INPUTS)
        status, stdout, stderr = self.run_here("run", "inputs.orn")
        self.assertEqual(status, 1, stderr)
        log = read_log(self.log_path)
        self.assertEqual(statuses(log), {"0xA": "COMPLETED", "0xB": "COMPLETED", "0xC": "COMPLETED",
                                         "0xD": "COMPLETED", "0xE": "EXEC_ERROR"})
        # Strings as their text, other values as compact JSON; $PATH reads the input while the
        # shell still finds its commands on the real search path.
        self.assertEqual(log["ledger"]["$shown"]["stdout"],
                         '3|Ada|{"n":[1,2.5],"text":"it\'s \\"q\\""}|it\'s "q"\nline 2 $(exit 9)|Ada')
        refused = "Shell input $bad cannot be passed: its text holds a NUL byte, which an environment variable cannot carry"
        self.assertEqual(by_id(log)["0xE"]["output"], {"error": refused})
        self.assertIn("  0xE: " + refused + "\n", stdout)

    def test_stderr_of_successful_nodes_is_logged_and_shown_with_verbose(self):
        program = write_file(self.folder, "err.orn", GUEST_STDERR)
        status, plain, stderr = self.run_here("run", program)
        self.assertEqual(status, 1, stderr)
        entries = by_id(read_log(self.log_path))
        self.assertEqual(entries["0xA"]["stderr"], "warn one\nwarn \x1b[31mtwo")
        big = entries["0xB"]["stderr"]
        self.assertEqual(big, "e" * 65536 + "\n\u2026 cut: the first 65536 of 70005 bytes are shown")
        self.assertNotIn("stderr", entries["0xC"])
        # A failed guest keeps its error output in its message, as before.
        self.assertNotIn("stderr", entries["0xD"])
        self.assertEqual(entries["0xD"]["output"], {"error": "Shell execution failed:\nbroken"})
        self.assertNotIn("stderr:", plain)

        status, verbose, stderr = self.run_here("run", "--verbose", program)
        self.assertEqual(status, 1, stderr)
        lines = verbose.splitlines()
        row = next(i for i, line in enumerate(lines) if line.startswith("  0xA "))
        # Under the node's row, control characters escaped: a guest cannot drive the terminal.
        self.assertEqual(lines[row + 1:row + 3], ["      stderr: warn one", "              warn \\x1b[31mtwo"])
        self.assertTrue(lines[row + 3].startswith("  0xB "), lines[row + 3])
        self.assertEqual(lines[row + 4], "      stderr: " + "e" * 65536)
        self.assertEqual(lines[row + 5], "              \u2026 cut: the first 65536 of 70005 bytes are shown")
        self.assertTrue(lines[row + 6].startswith("  0xC "), lines[row + 6])
        self.assertTrue(lines[row + 7].startswith("  0xD "), lines[row + 7])
        self.assertEqual(lines[row + 8], "")
        self.assertNotIn("\x1b", verbose)
        # With --json the summary goes to standard error, stderr lines included.
        status, out, err = self.run_here("run", "--json", "--verbose", program)
        self.assertEqual(status, 1, err)
        self.assertEqual(by_id(json.loads(out))["0xA"]["stderr"], "warn one\nwarn \x1b[31mtwo")
        self.assertIn("\n      stderr: warn one\n", err)

    def test_log_is_written_compact_and_equal_in_shape_to_the_servers_log(self):
        program = write_file(self.folder, "mixed.orn", MIXED)
        status, _, stderr = self.run_here("run", program)
        self.assertEqual(status, 1, stderr)
        text = file_text(self.log_path)
        self.assertEqual(text, compact(json.loads(text)) + b"\n")
        ours = json.loads(text)
        self.assertEqual(statuses(ours), MIXED_STATUSES)
        with ApiServer() as server:
            answer_status, _, body = server.post_json("/execute", {"code": MIXED})
        self.assertEqual(answer_status, 200, body)
        theirs = json.loads(body)
        self.assertEqual(comparable(ours), comparable(theirs))

    def test_json_prints_the_log_and_writes_no_file(self):
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        status, stdout, stderr = self.run_here("run", "--json", program)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout.encode(), compact(json.loads(stdout)) + b"\n")
        self.assertEqual(json.loads(stdout)["ledger"], {"$greeting": "hello", "$name": "Ada"})
        self.assertFalse(os.path.exists(self.log_path))
        self.assertIn("Global status: SUCCESS", stderr)  # the summary moves to standard error

    def test_out_chooses_the_file_and_short_form_runs_too(self):
        program = write_file(self.folder, "p.orn", FAILS_ONE_NODE)
        status, stdout, _ = self.run_here(program, "--out", "runs.json")
        self.assertEqual(status, 1)
        self.assertEqual(statuses(read_log(os.path.join(self.folder, "runs.json"))),
                         {"0xA": "COMPLETED", "0xB": "TYPE_ERROR"})
        self.assertIn("Log written to runs.json", stdout)
        self.assertFalse(os.path.exists(self.log_path))

    def test_safety_sets_the_ceiling(self):
        program = write_file(self.folder, "levels.orn", LEVELS)
        for args, blocked in [([], {"0xA3"}), (["--safety", "l0"], {"0xA1", "0xA3"}),
                              (["--safety", "read_only"], {"0xA3"}), (["--safety", "L3"], set()),
                              (["--safety", "full_egress"], set()), (["--safety", "system_root"], set())]:
            with self.subTest(args=args):
                status, _, stderr = self.run_here("run", program, *args)
                self.assertEqual(status, 1 if blocked else 0, stderr)
                found = statuses(read_log(self.log_path))
                self.assertEqual({node for node, s in found.items() if s == "BLOCKED"}, blocked)
                self.assertEqual({node for node, s in found.items() if s != "BLOCKED"},
                                 {"0xA0", "0xA1", "0xA3", "0xAA"} - blocked)
        _, stdout, _ = self.run_here("run", program, "--safety", "l0")
        self.assertIn("  0xA1: Node 0xA1 requires L1 (Read-Only) but auto-approve is set to L0 (Pure). "
                      "Execution blocked.\n", stdout)

    def test_errors_end_with_status_2_and_keep_the_previous_log(self):
        missing = os.path.join(self.folder, "missing.orn")
        good = write_file(self.folder, "good.orn", SUCCEEDS)
        broken = write_file(self.folder, "broken.orn", BROKEN)
        cycle = write_file(self.folder, "cycle.orn", CYCLE)
        cases = [
            (["run", missing], f"orinth: cannot read {missing}: No such file or directory\n"),
            (["run", self.folder], f"orinth: cannot read {self.folder}: Is a directory\n"),
            (["run", broken], f"orinth: {broken}: {BROKEN_MESSAGE}\n"),
            (["run", cycle], "orinth: Execution error: Scheduling error: "
                             "Circular dependency detected in action nodes\n"),
            # The level is refused before the file is even read.
            (["run", missing, "--safety", "l9"], "orinth: Unknown safety level: l9\n"),
            (["run", good, "--safety", ""], "orinth: Unknown safety level: \n"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                with open(self.log_path, "w") as f:
                    f.write("previous")
                status, stdout, stderr = self.run_here(*args)
                self.assertEqual(status, 2)
                self.assertEqual(stderr[stderr.find("orinth: "):], message)
                self.assertEqual(stdout, "")
                self.assertEqual(file_text(self.log_path), b"previous")

    def test_unwritable_log_is_an_error_after_the_summary(self):
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        target = os.path.join(self.folder, "no", "such", "dir.json")
        status, stdout, stderr = self.run_here("run", program, "--out", target)
        self.assertEqual(status, 2)
        self.assertIn("Global status: SUCCESS", stdout)
        self.assertIn(f"orinth: cannot write {target}: No such file or directory", stderr)

    def test_log_is_never_written_through_a_planted_link(self):
        # A world-writable sticky folder where someone else planted links: at the log's name and
        # at every temporary name earlier versions used.
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        shared = os.path.join(self.folder, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        victim = os.path.join(self.folder, "victim")
        with open(victim, "w") as f:
            f.write("untouched")
        target = os.path.join(shared, "output.orn.json")
        for pid in range(os.getpid(), os.getpid() + 2000):
            os.symlink(victim, f"{target}.tmp-{pid}")
        os.symlink(victim, target)
        status, stdout, stderr = self.run_here("run", program, "--out", target)
        self.assertEqual(status, 0, stderr)
        self.assertEqual(file_text(victim), b"untouched")
        self.assertFalse(os.path.islink(target))
        self.assertEqual(read_log(target)["sys"]["global_status"], "SUCCESS")
        leftovers = [name for name in os.listdir(shared)
                     if not os.path.islink(os.path.join(shared, name)) and name != "output.orn.json"]
        self.assertEqual(leftovers, [])

    def test_a_device_or_a_pipe_as_the_log_stays_what_it_is(self):
        # Renaming the log over a device would leave a regular file in its place (`--out
        # /dev/null` used to turn the machine's null device into a file).
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        fifo = os.path.join(self.folder, "log.fifo")
        os.mkfifo(fifo)
        received = []
        reader = threading.Thread(target=lambda: received.append(file_text(fifo)), daemon=True)
        reader.start()
        status, _, stderr = self.run_here("run", program, "--out", fifo)
        reader.join(timeout=30)
        self.assertEqual(status, 0, stderr)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual([json.loads(text)["sys"]["global_status"] for text in received], ["SUCCESS"])
        expected = ["log.fifo", "p.orn"]
        if os.geteuid() == 0:  # a null device of the test's own, beside the program
            null = os.path.join(self.folder, "null")
            os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            status, _, stderr = self.run_here("run", program, "--out", null)
            self.assertEqual(status, 0, stderr)
            self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode))
            expected.append("null")
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(expected))  # no temporary file left

    def test_no_temporary_file_is_left_when_the_log_cannot_be_placed(self):
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        target = os.path.join(self.folder, "taken")
        os.mkdir(target)  # the final rename cannot replace a folder
        status, stdout, stderr = self.run_here("run", program, "--out", target)
        self.assertEqual(status, 2)
        self.assertIn(f"orinth: cannot write {target}: Is a directory", stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["p.orn", "taken"])
        self.assertEqual(os.listdir(target), [])

    def test_usage_errors_help_and_version(self):
        program = write_file(self.folder, "p.orn", SUCCEEDS)
        for args, needle in [(["run", program, "--bogus"], "--bogus"), (["run"], "FILE is required"),
                             (["run", program, "--json", "--out", "x"], "excludes"),
                             (["lens", "--port", "70000"], "70000"), (["audit"], "LOG is required"),
                             ([], "orinth run FILE"), (["--frobnicate"], "--frobnicate")]:
            with self.subTest(args=args):
                status, stdout, stderr = self.run_here(*args)
                self.assertEqual(status, 2)
                self.assertIn(needle, stderr)
                self.assertIn("--help", stderr)
        self.assertFalse(os.path.exists(self.log_path))
        for verb, option in [("run", "--safety"), ("lens", "--port"), ("audit", "LOG"),
                             ("check", "--json")]:
            with self.subTest(verb=verb):
                status, stdout, _ = self.run_here(verb, "--help")
                self.assertEqual(status, 0)
                self.assertIn(option, stdout)
                status, stdout, _ = self.run_here(verb, "--version")
                self.assertEqual((status, stdout), (0, self.run_here("--version")[1]))
        self.assertRegex(self.run_here("--version")[1], r"^orinth \d+\.\d+\.\d+\n$")


def read_all(fd):
    """Everything a pseudo-terminal's program writes until it closes its side."""
    data = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # EIO: the other side is closed
            break
        if not chunk:
            break
        data += chunk
    return data


class Terminal(unittest.TestCase):
    # Slow enough that the status line is drawn while the node runs.
    PROGRAM = """§ROOT 0x1 {
  §ACT 0xA {
    ::EXEC<PYTHON> {
      import time
      time.sleep(0.8)
      return 1
    }
    ::OUT { $a: Type<Int> }
  }
  §ACT 0xB { ::IN { $x: Ref($a) } ::EXEC<TEXT> { done } }
}
"""

    def run_on_terminal(self, stdout_on_terminal):
        folder = scratch_folder(self)
        program = write_file(folder, "slow.orn", self.PROGRAM)
        main, side = pty.openpty()
        process = subprocess.Popen([support.program("orinth"), "run", program], cwd=folder,
                                   env=support.fast_path_env({"NO_COLOR": ""}), stdin=subprocess.DEVNULL,
                                   stdout=side if stdout_on_terminal else subprocess.PIPE, stderr=side)
        os.close(side)
        terminal = read_all(main)
        os.close(main)
        stdout = b""
        if process.stdout:
            stdout = process.stdout.read()
            process.stdout.close()
        self.assertEqual(process.wait(timeout=120), 0, terminal)
        return terminal, stdout

    def test_status_line_counts_finished_nodes_and_leaves_lines_whole(self):
        terminal, stdout = self.run_on_terminal(stdout_on_terminal=False)
        self.assertRegex(terminal, rb"\r\x1b\[K  \x1b\[2m\[0/2 nodes finished, \d+\.\d s\]")
        # Each engine line is printed on a cleared line, whole, above the status.
        self.assertIn("\r\x1b[K  [EXEC] 0xA —  [L0 (Pure)]\r\n".encode(), terminal)
        self.assertIn("\r\x1b[K  [EXEC] 0xB —  [L0 (Pure)]\r\n".encode(), terminal)
        self.assertTrue(terminal.endswith(b"\r\x1b[K"), terminal[-60:])  # and gone at the end
        self.assertNotIn(b"\x1b", stdout)
        self.assertIn(b"Global status: SUCCESS", stdout)

    def test_summary_has_colours_on_a_terminal(self):
        terminal, _ = self.run_on_terminal(stdout_on_terminal=True)
        self.assertIn(b"\x1b[32mCOMPLETED\x1b[0m", terminal)
        self.assertIn(b"Global status: \x1b[32mSUCCESS\x1b[0m", terminal)


class Lens(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)

    def start(self, *args):
        """`orinth lens ARGS` in the scratch folder: (process, base URL), or (process, None) when
        it stopped instead of serving."""
        process = subprocess.Popen([support.program("orinth"), "lens", "--port", "0", *args],
                                   cwd=self.folder, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.stop, process)
        ready, _, _ = select.select([process.stdout], [], [], 30)
        self.assertTrue(ready, "orinth lens printed nothing")
        line = process.stdout.readline().decode()
        found = re.fullmatch(r"Orinth Lens: (http://127\.0\.0\.1:(\d+)/)\n", line)
        return process, (found.group(1), int(found.group(2))) if found else None

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
            process.wait(timeout=30)
        process.stdout.close()
        process.stderr.close()

    @staticmethod
    def get(port, path, method="GET"):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read()
        finally:
            connection.close()

    def run_program(self, source):
        program = write_file(self.folder, "p.orn", source)
        status, _, stderr = run_orinth("run", program, cwd=self.folder)
        self.assertIn(status, (0, 1), stderr)
        return file_text(os.path.join(self.folder, "output.orn.json"))

    def test_serves_the_page_and_the_current_log(self):
        first = self.run_program(SUCCEEDS)
        process, (url, port) = self.start()
        self.assertEqual(url, f"http://127.0.0.1:{port}/")
        self.assertEqual(self.get(port, "/"), (200, "text/html; charset=utf-8", file_text(LENS_HTML)))
        self.assertEqual(self.get(port, "/output.orn.json"), (200, "application/json", first))
        # A new run shows at the next load, without restarting the server.
        second = self.run_program(FAILS_ONE_NODE)
        self.assertNotEqual(first, second)
        self.assertEqual(self.get(port, "/output.orn.json?reload=1")[2], second)
        self.assertEqual(self.get(port, "/nothing.json")[0], 404)
        self.assertEqual(self.get(port, "/../output.orn.json")[0], 404)
        self.assertEqual(self.get(port, "/", "POST")[0], 405)
        status, _, body = self.get(port, "/output.orn.json", "HEAD")
        self.assertEqual((status, body), (200, b""))
        os.remove(os.path.join(self.folder, "output.orn.json"))
        self.assertEqual(self.get(port, "/output.orn.json")[0], 404)
        self.assertIsNone(process.poll())

    def test_answers_only_its_loopback_names_and_bounds_its_connections(self):
        self.run_program(SUCCEEDS)
        process, (_, port) = self.start()

        def with_host(host):
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            try:
                connection.putrequest("GET", "/output.orn.json", skip_host=True)
                if host is not None:
                    connection.putheader("Host", host)
                connection.endheaders()
                return connection.getresponse().status
            finally:
                connection.close()

        for host in (f"127.0.0.1:{port}", f"localhost:{port}", f"[::1]:{port}"):
            self.assertEqual(with_host(host), 200, host)
        # A page of another site that resolved its own name to 127.0.0.1 reads nothing.
        for host in (f"evil.example:{port}", "127.0.0.1", f"127.0.0.1:{port + 1}", f"localhost.:{port}", None):
            self.assertEqual(with_host(host), 403, host)
        # Idle connections within the cap hold no thread each, and the next request is served.
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(50)]
        try:
            self.assertEqual(self.get(port, "/")[0], 200)
            with open(f"/proc/{process.pid}/status") as status:
                threads = int(next(line for line in status if line.startswith("Threads:")).split()[1])
            self.assertLessEqual(threads, 2)
        finally:
            for sock in idle:
                sock.close()
        # Many idle connections: those past the cap are closed, the server lives on and serves.
        idle = [socket.create_connection(("127.0.0.1", port)) for _ in range(200)]
        try:
            time.sleep(0.5)
            self.assertIsNone(process.poll())
        finally:
            for sock in idle:
                sock.close()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                if self.get(port, "/")[0] == 200:
                    break
            except OSError:
                time.sleep(0.1)
        self.assertEqual(self.get(port, "/")[0], 200)

    def test_serves_a_log_named_on_the_command_line(self):
        saved = write_file(self.folder, "saved.json", '{"sys": {}}\n')
        _, (_, port) = self.start(saved)
        self.assertEqual(self.get(port, "/output.orn.json")[2], b'{"sys": {}}\n')

    def test_a_missing_log_or_a_busy_port_is_an_error(self):
        process, served = self.start()
        self.assertIsNone(served)
        self.assertEqual(process.wait(timeout=30), 2)
        self.assertIn("orinth: cannot read output.orn.json: No such file or directory",
                      process.stderr.read().decode())
        write_file(self.folder, "output.orn.json", "{}")
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            status, _, stderr = run_orinth("lens", "--port", str(port), cwd=self.folder, timeout=30)
        self.assertEqual(status, 2)
        self.assertIn(f"orinth: cannot listen on 127.0.0.1:{port}: ", stderr)


class Audit(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)
        self.log = write_file(self.folder, "output.orn.json",
                              '{"sys":{"global_status":"SUCCESS"},"trace":[],"note":"grüße"}\n')

    def test_prints_the_report_of_the_log_sent_unchanged(self):
        api = MessagesStandIn(lambda body: text_reply("\n### Executive Summary\nAll good.\n\n"))
        self.addCleanup(api.close)
        status, stdout, stderr = run_orinth("audit", self.log, env=api.env())
        self.assertEqual(status, 0, stderr)
        self.assertEqual(stdout, "### Executive Summary\nAll good.\n")
        self.assertEqual(len(api.bodies), 1)
        self.assertEqual(api.bodies[0]["messages"], [{"content": file_text(self.log).decode(), "role": "user"}])
        self.assertTrue(api.bodies[0]["system"].startswith("# Orinth Execution Auditor"))

    def test_failures_end_with_status_2_and_the_audit_message(self):
        api = MessagesStandIn(lambda body: {"error": {"type": "overloaded_error"}})
        self.addCleanup(api.close)
        not_json = write_file(self.folder, "program.orn", "§ROOT 0x1 { }")
        for args, env, message in [
            ([self.log], support.fast_path_env(),
             "orinth: Audit failed: ANTHROPIC_API_KEY not set — audit requires Claude API access\n"),
            ([self.log], api.env(),
             'orinth: Audit failed: Anthropic API error: {"type":"overloaded_error"}\n'),
            ([os.path.join(self.folder, "none.json")], api.env(),
             f"orinth: cannot read {os.path.join(self.folder, 'none.json')}: No such file or directory\n"),
        ]:
            with self.subTest(message=message):
                status, stdout, stderr = run_orinth("audit", *args, env=env)
                self.assertEqual((status, stdout, stderr), (2, "", message))
        sent = len(api.bodies)
        status, _, stderr = run_orinth("audit", not_json, env=api.env())
        self.assertEqual(status, 2)
        self.assertIn(f"orinth: {not_json} is not a JSON execution log: ", stderr)
        self.assertEqual(len(api.bodies), sent)  # nothing was sent for it


if __name__ == "__main__":
    support.run_main()
