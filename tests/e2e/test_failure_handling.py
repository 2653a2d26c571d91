"""Failure handling through the real programs: run inputs (CLI, HTTP, MCP), skipping what depends
on a failure, retries and time limits of single nodes, and crashes sent to healing."""
import json
import os
import unittest

import support
from api_support import ApiServer, wait_for
from cli_support import MessagesStandIn, read_log, run_orinth, scratch_folder, text_reply, write_file
from mcp_support import Server

# Reads $price and $who; $price has a ::CTX value that an input replaces.
PRICED = """§ROOT 0x1 {
  ::CTX { $price: 10, $who: "nobody" }
  §ACT 0xA {
    ::META { _safety: "l0" }
    ::IN { $p: Ref($price), $w: Ref($who), $o: Ref($options) }
    ::EXEC<PYTHON> { return {"price": $p, "who": $w, "options": $o} }
    ::OUT { $seen: Type<Map> }
  }
}"""


class Inputs(unittest.TestCase):
    def run_cli(self, *sets):
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", PRICED)
        args = []
        for assignment in sets:
            args += ["--set", assignment]
        status, _, err = run_orinth("run", source, "--out", folder + "/log.json", *args, cwd=folder)
        return status, err, (read_log(folder + "/log.json") if status in (0, 1) else None)

    def test_cli_set_reads_json_and_bare_words(self):
        status, err, log = self.run_cli("$price=20", "$who=Ada", '$options={"fast": true, "n": [1, 2]}')
        self.assertEqual(status, 0, err)
        self.assertEqual(log["ledger"]["$seen"],
                         {"price": 20, "who": "Ada", "options": {"fast": True, "n": [1, 2]}})
        # The ledger shows the inputs as any other value; no warning when every input is read.
        self.assertEqual(log["ledger"]["$price"], 20)
        self.assertNotIn("warnings", log)
        # Without inputs the program runs on its ::CTX values, and the log has no warnings member.
        status, err, log = self.run_cli()
        self.assertEqual(log["ledger"]["$seen"], {"price": 10, "who": "nobody", "options": None})
        self.assertNotIn("warnings", log)

    def test_cli_unknown_input_is_a_warning_and_bad_assignments_are_refused(self):
        status, err, log = self.run_cli('$pirce=20')
        self.assertEqual(status, 0, err)
        self.assertEqual(log["warnings"], ["Input $pirce is not read by any node"])
        self.assertEqual(log["ledger"]["$seen"]["price"], 10)
        for bad in ("price=20", "$price"):
            with self.subTest(bad):
                status, err, _ = self.run_cli(bad)
                self.assertEqual(status, 2)
                self.assertIn("--set", err) if "=" not in bad else self.assertIn("is not an address", err)

    def test_check_and_validate_name_what_the_program_would_not_use(self):
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", PRICED)
        status, _, err = run_orinth("check", source, "--set", "$pirce=20", "--from", "0xZ", cwd=folder)
        self.assertEqual(status, 0, err)
        # After the program's own warnings (it reads $options, which nothing writes).
        self.assertEqual(err.splitlines()[-2:], [source + ": warning: Input $pirce is not read by any node",
                                                 source + ": warning: Re-run from 0xZ: the program has no such node"])
        status, _, clean = run_orinth("check", source, "--set", "$price=20", "--from", "0xA", cwd=folder)
        self.assertEqual(status, 0, clean)
        self.assertEqual(clean.splitlines(), err.splitlines()[:-2])
        with ApiServer() as api:
            status, _, body = api.post_json("/validate", {"code": PRICED, "inputs": {"$pirce": 1}, "from": "0xA"})
            self.assertEqual(status, 200, body)
            warnings = json.loads(body)["warnings"]
            self.assertEqual(warnings[-1], {"column": 0, "line": 0, "message": "Input $pirce is not read by any node"})
            status, _, body = api.post_json("/validate", {"code": PRICED})
            self.assertEqual(json.loads(body)["warnings"], warnings[:-1])

    def test_http_and_mcp_inputs(self):
        inputs = {"$price": 2.5, "$who": "Grace", "$extra": 1}
        expected = {"price": 2.5, "who": "Grace", "options": None}
        with ApiServer() as api:
            status, _, body = api.post_json("/execute", {"code": PRICED, "inputs": inputs})
            self.assertEqual(status, 200, body)
            log = json.loads(body)
            self.assertEqual(log["ledger"]["$seen"], expected)
            self.assertEqual(log["warnings"], ["Input $extra is not read by any node"])
            for bad, message in (({"price": 1}, "inputs: price is not an address"),
                                 ([1], "inputs must be an object of addresses and values")):
                for path in ("/execute", "/executions"):
                    status, _, body = api.post_json(path, {"code": PRICED, "inputs": bad})
                    # As every body of the wrong shape.
                    self.assertEqual(status, 422, body)
                    self.assertIn(message, body.decode())
            status, _, body = api.post_json("/executions", {"code": PRICED, "inputs": inputs})
            self.assertEqual(status, 202, body)
            execution = json.loads(body)["execution_id"]
            wait_for(lambda: api.request("GET", "/executions/" + execution)[2].find(b'"ledger"') >= 0)
            log = json.loads(api.request("GET", "/executions/" + execution)[2])
            self.assertEqual(log["ledger"]["$seen"], expected)
        with Server() as mcp:
            text, is_error, _ = mcp.call(1, "orinth_execute", {"code": PRICED, "inputs": inputs})
            self.assertFalse(is_error, text)
            self.assertEqual(json.loads(text)["ledger"]["$seen"], expected)
            text, is_error, _ = mcp.call(2, "orinth_execute", {"code": PRICED, "on_failure": "later"})
            self.assertEqual((text, is_error), ('Error: on_failure must be "continue" or "skip"', True))


# An upstream node that ends in the given way, a direct dependent and one further down.
def upstream_program(folder, upstream):
    return """§ROOT 0x1 {
  §ACT 0x1 %s
  §ACT 0x2 {
    ::META { _safety: "l2" }
    ::IN { $v: Ref($up) }
    ::EXEC<PYTHON> {
      open("%s/ran-0x2", "w").write(repr($v))
      return {"got": $v}
    }
    ::OUT { $mid: Type<Map> }
  }
  §ACT 0x3 { ::META { _safety: "l0" } ::IN { $m: Ref($mid) } ::EXEC<PYTHON> { return 1 } ::OUT { $end: Type<Int> } }
  §ACT 0x4 { ::META { _safety: "l0" } ::EXEC<PYTHON> { return 4 } ::OUT { $other: Type<Int> } }
}""" % (upstream, folder)


UPSTREAMS = [
    ("failed", '{ ::META { _safety: "l0" } ::EXEC<PYTHON> { raise ValueError("down") } ::OUT { $up: Type<Int> } }',
     "EXEC_ERROR"),
    ("blocked", '{ ::META { _safety: "l4" } ::EXEC<PYTHON> { return 1 } ::OUT { $up: Type<Int> } }', "BLOCKED"),
    ("timed out", '{ ::META { _safety: "l0", _timeout: "200ms" } ::EXEC<PYTHON> {\n'
                  '      import time\n      time.sleep(30)\n    } ::OUT { $up: Type<Int> } }', "EXEC_ERROR"),
]


class DependentsOfAFailure(unittest.TestCase):
    def test_skip_and_continue(self):
        for name, upstream, status in UPSTREAMS:
            for mode in ("continue", "skip"):
                with self.subTest(upstream=name, mode=mode):
                    folder = scratch_folder(self)
                    source = write_file(folder, "p.orn", upstream_program(folder, upstream))
                    extra = ["--skip-after-failure"] if mode == "skip" else []
                    code, _, err = run_orinth("run", source, "--out", folder + "/log.json", *extra, cwd=folder)
                    self.assertEqual(code, 1, err)
                    trace = {e["node"]: e for e in read_log(folder + "/log.json")["trace"]}
                    self.assertEqual(trace["0x1"]["status"], status)
                    self.assertEqual(trace["0x4"]["status"], "COMPLETED")
                    ran = os.path.exists(folder + "/ran-0x2")
                    if mode == "continue":
                        # As always: the dependent runs on null.
                        self.assertTrue(ran)
                        self.assertEqual(trace["0x2"]["output"], {"got": None})
                    else:
                        self.assertFalse(ran)
                        self.assertEqual(trace["0x2"]["status"], "SKIPPED")
                        self.assertEqual(trace["0x2"]["output"], {
                            "reason": "Upstream node 0x1 did not complete (%s)" % status,
                            "upstream": "0x1", "upstream_status": status})
                        # Further down, the skipped node is the one named.
                        self.assertEqual(trace["0x3"]["output"]["upstream"], "0x2")
                        self.assertEqual(trace["0x3"]["output"]["upstream_status"], "SKIPPED")

    def test_skip_through_http(self):
        folder = scratch_folder(self)
        with ApiServer({"ORINTH_WORKSPACE": folder}) as api:
            program = upstream_program(folder, UPSTREAMS[0][1])
            status, _, body = api.post_json("/execute", {"code": program, "on_failure": "skip"})
            self.assertEqual(status, 200, body)
            trace = {e["node"]: e["status"] for e in json.loads(body)["trace"]}
            self.assertEqual(trace, {"0x1": "EXEC_ERROR", "0x2": "SKIPPED", "0x3": "SKIPPED", "0x4": "COMPLETED"})


def flaky_program(folder, fails, retries):
    """A node that fails its first `fails` attempts, counting every attempt in a file."""
    return """§ROOT 0x1 {
  §ACT 0xF {
    ::META { _safety: "l2", _retries: %d }
    ::EXEC<PYTHON> {
      path = "%s/attempts"
      with open(path, "a") as f:
          f.write("x")
      if len(open(path).read()) <= %d:
          raise ConnectionError("blip")
      return "through"
    }
    ::OUT { $r: Type<String> }
  }
}""" % (retries, folder, fails)


class Retries(unittest.TestCase):
    def run_flaky(self, fails, retries):
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", flaky_program(folder, fails, retries))
        status, _, err = run_orinth("run", source, "--out", folder + "/log.json", cwd=folder)
        self.assertIn(status, (0, 1), err)
        with open(folder + "/attempts") as f:
            attempts = len(f.read())
        return read_log(folder + "/log.json")["trace"][0], attempts

    def test_a_guest_that_fails_twice_then_works(self):
        entry, attempts = self.run_flaky(fails=2, retries=3)
        self.assertEqual(attempts, 3)
        self.assertEqual(entry["status"], "COMPLETED")
        self.assertEqual(entry["output"], "through")
        self.assertEqual([r["attempt"] for r in entry["retries"]], [1, 2])
        self.assertEqual({r["error"] for r in entry["retries"]}, {"ConnectionError: blip"})
        # Backoff doubles from 100 ms, less a random part of at most half.
        self.assertTrue(50 <= entry["retries"][0]["backoff_ms"] <= 100, entry["retries"])
        self.assertTrue(100 <= entry["retries"][1]["backoff_ms"] <= 200, entry["retries"])

    def test_a_guest_that_always_fails(self):
        entry, attempts = self.run_flaky(fails=100, retries=2)
        self.assertEqual(attempts, 3)
        self.assertEqual(entry["status"], "EXEC_ERROR")
        self.assertIn("ConnectionError: blip", entry["output"]["error"])
        self.assertEqual(len(entry["retries"]), 2)

    def test_no_retries_without_the_extra(self):
        folder = scratch_folder(self)
        program = flaky_program(folder, 1, 0).replace("_retries: 0", "_intent: \"x\"")
        source = write_file(folder, "p.orn", program)
        run_orinth("run", source, "--out", folder + "/log.json", cwd=folder)
        entry = read_log(folder + "/log.json")["trace"][0]
        self.assertEqual(entry["status"], "EXEC_ERROR")
        self.assertNotIn("retries", entry)
        with open(folder + "/attempts") as f:
            self.assertEqual(f.read(), "x")


SLEEPER = """§ROOT 0x1 {
  §ACT 0xS {
    ::META { _safety: "l0", _timeout: "%s" }
    ::EXEC<PYTHON> {
      import time
      time.sleep(30)
    }
  }
}"""


class Timeouts(unittest.TestCase):
    def test_node_limit_below_and_above_the_servers(self):
        cases = [("300ms", "timed out after 300 ms"), ("1m", "timed out after 1 s")]
        for limit, detail in cases:
            with self.subTest(limit):
                folder = scratch_folder(self)
                source = write_file(folder, "p.orn", (SLEEPER % limit).replace("0xS", "0x5"))
                env = support.fast_path_env({"ORINTH_GUEST_TIMEOUT": "1"})
                status, _, err = run_orinth("run", source, "--out", folder + "/log.json", cwd=folder, env=env)
                self.assertEqual(status, 1, err)
                entry = read_log(folder + "/log.json")["trace"][0]
                self.assertEqual(entry["status"], "EXEC_ERROR")
                self.assertEqual(entry["output"]["error"], "Python execution failed:\n" + detail)
                self.assertLess(entry["duration_ms"], 5000)


CRASHES = """§ROOT 0x1 {
  §ACT 0xH {
    ::META { _intent: "std.math.arithmetic", _safety: "l0" }
    ::EXEC<PYTHON> { return 1 / 0 }
    ::OUT { $x: Type<Int> }
  }
}"""


class HealErrors(unittest.TestCase):
    def test_crash_goes_to_healing_only_when_asked(self):
        healer = MessagesStandIn(lambda body: text_reply("return 6 * 7"))
        self.addCleanup(healer.close)
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", CRASHES)
        run_orinth("run", source, "--out", folder + "/off.json", cwd=folder, env=healer.env())
        entry = read_log(folder + "/off.json")["trace"][0]
        self.assertEqual(entry["status"], "EXEC_ERROR")
        self.assertEqual(healer.bodies, [])

        status, _, err = run_orinth("run", source, "--heal-errors", "--out", folder + "/on.json", cwd=folder,
                                    env=healer.env())
        self.assertEqual(status, 0, err)
        entry = read_log(folder + "/on.json")["trace"][0]
        self.assertEqual(entry["status"], "COMPLETED")
        self.assertEqual(entry["output"], 42)
        self.assertEqual(entry["heal_log"], ["[attempt 1] execution failed: ZeroDivisionError: division by zero",
                                             "[attempt 1] LLM healing applied"])
        self.assertEqual(entry["healed_code"], "return 6 * 7")
        prompt = json.dumps(healer.bodies[0])
        self.assertIn("return 1 / 0", prompt)
        self.assertIn("ZeroDivisionError", prompt)


if __name__ == "__main__":
    support.run_main()
