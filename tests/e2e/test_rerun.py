"""Re-runs through the real programs: from a node of a chain and of a fan-in, from what failed, with
a changed input and after a code change — which nodes ran again (each leaves a mark in a file) and
which entries were reused — over HTTP, MCP and the command line, with the program kept in a
SQLite store and found again by a second process."""
import json
import os
import shutil
import tempfile
import unittest

import api_support
import support
from api_support import ApiServer
from cli_support import read_log, run_orinth, scratch_folder, write_file
from mcp_support import Server

# 0xA feeds 0xB and 0xC; 0xD reads both (a fan-in); 0xE follows 0xD and fails while the folder
# holds a file "fail". Every node appends its id to "ran".
def program(folder, c_factor=3):
    def node(id, inputs, body, out):
        return """  §ACT %s {
    ::META { _safety: "l2" }
    ::IN { %s }
    ::EXEC<PYTHON> {
      import os
      with open(os.path.join(%r, "ran"), "a") as f:
          f.write("%s ")
      %s
    }
    ::OUT { %s: Type<Int> }
  }
""" % (id, inputs, folder, id, body, out)
    return ("§ROOT 0x1 {\n  ::CTX { $seed: 1 }\n"
            + node("0xA", "$s: Ref($seed)", "return $s + 1", "$a")
            + node("0xB", "$x: Ref($a)", "return $x * 2", "$b")
            + node("0xC", "$x: Ref($a)", "return $x * %d" % c_factor, "$c")
            + node("0xD", "$p: Ref($b), $q: Ref($c)", "return $p + $q", "$d")
            + node("0xE", "$y: Ref($d)",
                   "if os.path.exists(os.path.join(%r, 'fail')):\n          raise RuntimeError('told to fail')\n"
                   "      return $y + 100" % folder, "$e")
            + "}\n")


def ran(folder):
    """The node ids that left a mark since the last call, sorted (0xB and 0xC run side by side)."""
    path = os.path.join(folder, "ran")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        marks = f.read().split()
    os.remove(path)
    return sorted(marks)


def reused(log):
    return sorted(e["node"] for e in log["trace"] if "reused_from" in e)


class OverHttp(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)
        self.api = ApiServer({"ORINTH_WORKSPACE": self.folder})
        self.addCleanup(self.api.close)

    def run_first(self, fail=False):
        if fail:
            open(os.path.join(self.folder, "fail"), "w").close()
        status, _, body = self.api.post_json("/execute", {"code": program(self.folder)})
        self.assertEqual(status, 200, body)
        self.assertEqual(ran(self.folder), ["0xA", "0xB", "0xC", "0xD", "0xE"])
        return json.loads(body)

    def rerun(self, execution_id, body, status=200):
        got, _, answer = self.api.post_json("/executions/%s/rerun" % execution_id, body)
        self.assertEqual(got, status, answer)
        return json.loads(answer)

    def test_from_a_node_and_from_what_failed(self):
        first = self.run_first(fail=True)
        origin = first["sys"]["execution_id"]
        self.assertEqual(first["trace"][-1]["status"], "EXEC_ERROR")
        os.remove(os.path.join(self.folder, "fail"))
        cases = [
            # from, ran again, reused
            ("failed", ["0xE"], ["0xA", "0xB", "0xC", "0xD"]),
            ("0xB", ["0xB", "0xD", "0xE"], ["0xA", "0xC"]),  # the middle of a chain
            ("0xC", ["0xC", "0xD", "0xE"], ["0xA", "0xB"]),  # one side of the fan-in
            ("0xA", ["0xA", "0xB", "0xC", "0xD", "0xE"], []),
        ]
        by_node = {e["node"]: e for e in first["trace"]}
        for start, again, kept in cases:
            with self.subTest(start):
                log = self.rerun(origin, {"from": start})
                self.assertEqual(ran(self.folder), again)
                self.assertEqual(reused(log), kept)
                self.assertNotEqual(log["sys"]["execution_id"], origin)
                self.assertEqual(log["sys"]["rerun_of"], {"execution_id": origin, "from": start})
                self.assertEqual(log["sys"]["global_status"], "SUCCESS")
                self.assertEqual(log["ledger"]["$e"], 110)
                for entry in log["trace"]:
                    if entry["node"] in kept:
                        # The earlier entry itself, with where it came from.
                        original = dict(by_node[entry["node"]], reused_from=origin)
                        self.assertEqual(entry, original)
                self.assertNotIn("warnings", log)
        # The re-run is a run of its own: kept, and re-runnable in turn.
        status, _, body = self.api.request("GET", "/inspect/" + log["sys"]["execution_id"])
        self.assertEqual(status, 200)
        again = self.rerun(log["sys"]["execution_id"], {"from": "0xE"})
        self.assertEqual(ran(self.folder), ["0xE"])
        self.assertEqual(again["sys"]["rerun_of"]["execution_id"], log["sys"]["execution_id"])

    def test_changed_input_and_changed_code_run_again_and_say_why(self):
        origin = self.run_first()["sys"]["execution_id"]
        log = self.rerun(origin, {"from": "0xE", "inputs": {"$seed": 5}})
        self.assertEqual(ran(self.folder), ["0xA", "0xB", "0xC", "0xD", "0xE"])
        self.assertEqual(log["warnings"], ["Node 0xA ran again: its inputs differ from the one %s ran" % origin])
        self.assertEqual(log["ledger"]["$e"], 100 + 6 * 2 + 6 * 3)

        log = self.rerun(origin, {"from": "0xE", "code": program(self.folder, c_factor=30)})
        self.assertEqual(ran(self.folder), ["0xC", "0xD", "0xE"])
        self.assertEqual(reused(log), ["0xA", "0xB"])
        self.assertEqual(log["warnings"], ["Node 0xC ran again: its code differs from the one %s ran" % origin])
        self.assertEqual(log["ledger"]["$c"], 60)

    def test_refusals(self):
        origin = self.run_first()["sys"]["execution_id"]
        cases = [
            (origin, {"from": "0x99"}, 400, "The program has no node 0x99 to re-run from"),
            (origin, {"from": "failed"}, 400,
             "Every node of %s completed: there is nothing that failed to re-run" % origin),
            ("exe_unknown", {"from": "0xA"}, 404, "Execution log not found"),
            (origin, {"from": "0xA", "safety_level": "root"}, 400, "Unknown safety level: root"),
        ]
        for execution_id, body, status, message in cases:
            with self.subTest(message):
                answer = self.rerun(execution_id, body, status)
                self.assertEqual(answer, {"error": message, "execution_id": execution_id})
        status, _, body = self.api.post_json("/executions/%s/rerun" % origin, {"from": 3})
        self.assertEqual(status, 422, body)
        self.assertEqual(ran(self.folder), [])


class OverMcpAndTheCommandLine(unittest.TestCase):
    def test_mcp_rerun(self):
        folder = scratch_folder(self)
        with Server(support.fast_path_env({"ORINTH_WORKSPACE": folder})) as mcp:
            text, is_error, _ = mcp.call(1, "orinth_execute", {"code": program(folder)})
            self.assertFalse(is_error, text)
            origin = json.loads(text)["sys"]["execution_id"]
            ran(folder)
            text, is_error, _ = mcp.call(2, "orinth_rerun", {"execution_id": origin, "from": "0xD"})
            self.assertFalse(is_error, text)
            self.assertEqual(ran(folder), ["0xD", "0xE"])
            self.assertEqual(reused(json.loads(text)), ["0xA", "0xB", "0xC"])
            text, is_error, _ = mcp.call(3, "orinth_rerun", {"execution_id": origin, "from": "0x99"})
            self.assertEqual((text, is_error), ("Error: The program has no node 0x99 to re-run from", True))

    def test_cli_from_a_log_file_and_by_id_in_a_store_another_process_wrote(self):
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", program(folder))
        open(os.path.join(folder, "fail"), "w").close()
        env = support.fast_path_env({"ORINTH_WORKSPACE": folder})
        # Not in /tmp, where guests' scratch folders are made: the programs refuse a store there.
        kept = tempfile.mkdtemp(prefix="orinth-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, kept, True)
        store = "sqlite:" + os.path.join(kept, "runs.db")
        status, _, err = run_orinth("run", source, "--out", folder + "/first.json", "--store", store, cwd=folder, env=env)
        self.assertEqual(status, 1, err)
        origin = read_log(folder + "/first.json")["sys"]["execution_id"]
        ran(folder)
        os.remove(os.path.join(folder, "fail"))

        status, _, err = run_orinth("rerun", folder + "/first.json", source, "--from", "failed",
                                    "--out", folder + "/second.json", cwd=folder, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(ran(folder), ["0xE"])
        self.assertEqual(read_log(folder + "/second.json")["sys"]["rerun_of"], {"execution_id": origin, "from": "failed"})

        # By id alone: the store kept the program.
        status, _, err = run_orinth("rerun", origin, "--store", store, "--from", "0xC", "--out", folder + "/third.json",
                                    cwd=folder, env=env)
        self.assertEqual(status, 0, err)
        self.assertEqual(ran(folder), ["0xC", "0xD", "0xE"])
        self.assertEqual(reused(read_log(folder + "/third.json")), ["0xA", "0xB"])

        for args, message in (
                ([folder + "/first.json", "--from", "0xA"], "a log file does not carry its program"),
                ([origin, "--from", "0xA"], "a run id needs the store that kept it (--store)"),
                ([origin, "--store", store, "--from", "0x99"], "The program has no node 0x99 to re-run from")):
            with self.subTest(message):
                status, _, err = run_orinth("rerun", *args, cwd=folder, env=env)
                self.assertEqual(status, 2)
                self.assertIn(message, err)
        self.assertEqual(ran(folder), [])


class OnASharedStore(unittest.TestCase):
    def test_a_background_run_of_a_shared_store_is_re_run_by_id_through_another_instance(self):
        # Not in /tmp, where guests' scratch folders are made: the servers refuse a store there.
        kept = tempfile.mkdtemp(prefix="orinth-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, kept, True)
        folder = scratch_folder(self)
        settings = {"ORINTH_WORKSPACE": folder, "ORINTH_STORE": "sqlite:" + os.path.join(kept, "runs.db")}
        servers = [ApiServer(settings), ApiServer(dict(settings, ORINTH_WORKER_RUNS="0"))]
        for server in servers:
            self.addCleanup(server.close)
        status, _, body = servers[1].post_json("/executions", {"code": program(folder)})
        self.assertEqual(status, 202, body)
        origin = json.loads(body)["execution_id"]
        finished = lambda: "sys" in json.loads(servers[1].request("GET", "/executions/" + origin)[2])
        self.assertTrue(api_support.wait_for(finished, 60))
        self.assertEqual(ran(folder), ["0xA", "0xB", "0xC", "0xD", "0xE"])
        # The program is the run's row: no source is sent.
        status, _, body = servers[1].post_json("/executions/%s/rerun" % origin, {"from": "0xD"})
        self.assertEqual(status, 200, body)
        self.assertEqual(ran(folder), ["0xD", "0xE"])
        self.assertEqual(reused(json.loads(body)), ["0xA", "0xB", "0xC"])


if __name__ == "__main__":
    support.run_main()
