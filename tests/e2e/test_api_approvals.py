"""orinth_api approvals: a node above the ceiling waits for a person's decision (allow, deny, the
clock), the decision's refusals (wrong token, unknown node, twice, a run that is over), and the
rest of the run going on meanwhile."""
import json
import os
import shutil
import tempfile
import unittest

from api_support import ApiServer, wait_for
from support import run_main

TOKEN = "approval-test-token"
AUTH = {"Authorization": "Bearer " + TOKEN}


def setUpModule():
    global server
    server = ApiServer(env={"ORINTH_API_TOKEN": TOKEN, "ORINTH_APPROVAL_TIMEOUT": "2"})


def tearDownModule():
    server.close()


def gated_program(folder):
    """0x04 (L3, writes its side-effect file) waits for approval; 0x05 (at the ceiling) runs meanwhile; 0x06
    reads 0x04's output."""
    return f"""§ROOT 0x1 {{
  ::CTX 0xC {{ $url: "http://127.0.0.1:9/" }}
  §PAR 0xA {{
    §ACT 0x04 {{
      ::META {{ _intent: "std.io.net_get", _safety: "l3" }}
      ::IN {{ $target: Ref($url) }}
      ::EXEC<PYTHON> {{
        import os
        open(os.path.join({folder!r}, "ran-04"), "w").close()
        return "fetched " + $target
      }}
      ::OUT {{ $page: Type<String> }}
    }}
    §ACT 0x05 {{
      ::EXEC<PYTHON> {{
        import os
        open(os.path.join({folder!r}, "ran-05"), "w").close()
        return 5
      }}
      ::OUT {{ $five: Type<Int> }}
    }}
  }}
  §ACT 0x06 {{
    ::IN {{ $p: Ref($page) }}
    ::EXEC<PYTHON> {{ return "seen: " + str($p) }}
    ::OUT {{ $seen: Type<String> }}
  }}
}}
"""


def start(code, **extra):
    status, _, body = server.post_json("/executions", dict(code=code, **extra), headers=AUTH, timeout=10)
    assert status == 202, (status, body)
    return json.loads(body)["execution_id"]


def state(execution_id):
    status, _, body = server.request("GET", f"/executions/{execution_id}", headers=AUTH, timeout=10)
    assert status == 200, (status, body)
    return json.loads(body)


def decide(execution_id, body, headers=AUTH):
    status, _, answer = server.post_json(f"/executions/{execution_id}/approvals", body, headers=headers, timeout=10)
    return status, json.loads(answer) if answer else None


def waiting_node(execution_id):
    found = []

    def check():
        found[:] = state(execution_id).get("waiting_for_approval") or []
        return bool(found)
    assert wait_for(check, 30), state(execution_id)
    return found[0]


def final_log(execution_id):
    assert wait_for(lambda: "sys" in state(execution_id), 60)
    return state(execution_id)


def entry(log, node):
    return next(e for e in log["trace"] if e["node"] == node)


class Approvals(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orinth-approvals-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def ran(self, node):
        return os.path.exists(os.path.join(self.folder, "ran-" + node))

    def test_waiting_node_is_shown_and_the_other_nodes_go_on(self):
        execution_id = start(gated_program(self.folder), approval="ask")
        waiting = waiting_node(execution_id)
        self.assertEqual({k: waiting[k] for k in ("node", "intent", "level", "inputs")},
                         {"node": "0x04", "intent": "std.io.net_get", "level": "L3 (Net-Egress)",
                          "inputs": {"$target": "http://127.0.0.1:9/"}})
        self.assertIn('"ran-04"', waiting["code"])
        # The other node of the same level ran to its end while 0x04 waits.
        self.assertTrue(wait_for(lambda: any(e["node"] == "0x05" for e in state(execution_id)["trace"]), 30))
        live = state(execution_id)
        self.assertEqual([p["node"] for p in live["plan"]], ["0x04", "0x05", "0x06"])
        self.assertEqual(live["plan"][2]["depends_on"], ["0x04"])
        self.assertFalse(self.ran("04"))
        status, answer = decide(execution_id, {"node": "0x04", "decision": "allow", "note": "looked at it"})
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["decision"], answer["node"], answer["note"]), ("allow", "0x04", "looked at it"))
        log = final_log(execution_id)
        self.assertTrue(self.ran("04"))
        node = entry(log, "0x04")
        self.assertEqual(node["status"], "COMPLETED")
        self.assertEqual((node["approval"]["decision"], node["approval"]["note"]), ("allow", "looked at it"))
        self.assertEqual(node["approval"]["when"], answer["when"])
        self.assertEqual(entry(log, "0x06")["output"], "seen: fetched http://127.0.0.1:9/")
        self.assertEqual(log["sys"]["global_status"], "SUCCESS")
        # Once the run is over, a decision finds nothing to answer.
        self.assertEqual(decide(execution_id, {"node": "0x04", "decision": "deny"})[0], 409)

    def test_deny_blocks_the_node_and_its_guest_never_starts(self):
        execution_id = start(gated_program(self.folder), approval="ask")
        waiting_node(execution_id)
        status, answer = decide(execution_id, {"node": "0x04", "decision": "deny", "note": "no network today"})
        self.assertEqual((status, answer["decision"]), (200, "deny"))
        # A second decision for the same node is refused and changes nothing.
        self.assertEqual(decide(execution_id, {"node": "0x04", "decision": "allow"})[0], 409)
        log = final_log(execution_id)
        node = entry(log, "0x04")
        self.assertEqual(node["status"], "BLOCKED")
        self.assertEqual(node["output"]["error"], "Node 0x04 requires L3 (Net-Egress) but auto-approve is set to "
                                                  "L2 (State-Mod). Approval denied: no network today.")
        self.assertEqual(node["approval"]["decision"], "deny")
        self.assertFalse(self.ran("04"))
        self.assertTrue(self.ran("05"))
        self.assertEqual(log["sys"]["global_status"], "PARTIAL_FAILURE")

    def test_no_decision_in_time_blocks_the_node(self):
        execution_id = start(gated_program(self.folder), approval="ask")
        waiting_node(execution_id)
        log = final_log(execution_id)
        node = entry(log, "0x04")
        self.assertEqual((node["status"], node["approval"]["decision"]), ("BLOCKED", "timeout"))
        self.assertTrue(node["output"]["error"].endswith("No approval came in time."), node)
        self.assertFalse(self.ran("04"))

    def test_refused_decisions_change_nothing(self):
        execution_id = start(gated_program(self.folder), approval="ask")
        waiting_node(execution_id)
        cases = [
            ("wrong token", {"node": "0x04", "decision": "allow"}, {"Authorization": "Bearer nope"}, 401),
            ("no token", {"node": "0x04", "decision": "allow"}, {}, 401),
            ("unknown node", {"node": "0x99", "decision": "allow"}, AUTH, 409),
            ("node that does not wait", {"node": "0x05", "decision": "allow"}, AUTH, 409),
            ("neither allow nor deny", {"node": "0x04", "decision": "maybe"}, AUTH, 422),
            ("no node", {"decision": "allow"}, AUTH, 422),
        ]
        for name, body, headers, expected in cases:
            with self.subTest(name):
                self.assertEqual(decide(execution_id, body, headers)[0], expected)
        self.assertEqual([w["node"] for w in state(execution_id)["waiting_for_approval"]], ["0x04"])
        self.assertFalse(self.ran("04"))
        self.assertEqual(decide("exe_no_such_run", {"node": "0x04", "decision": "allow"})[0], 404)
        self.assertEqual(decide(execution_id, {"node": "0x04", "decision": "deny"})[0], 200)
        final_log(execution_id)

    def test_cancelling_ends_the_wait(self):
        execution_id = start(gated_program(self.folder), approval="ask")
        waiting_node(execution_id)
        status, _, _ = server.request("DELETE", f"/executions/{execution_id}", headers=AUTH, timeout=10)
        self.assertEqual(status, 202)
        log = final_log(execution_id)
        self.assertEqual(entry(log, "0x04")["status"], "ERROR")
        self.assertFalse(self.ran("04"))

    def test_without_asking_the_node_is_blocked_at_once(self):
        execution_id = start(gated_program(self.folder))
        log = final_log(execution_id)
        node = entry(log, "0x04")
        self.assertEqual(node["status"], "BLOCKED")
        self.assertNotIn("approval", node)
        self.assertFalse(self.ran("04"))

    def test_requests_that_cannot_ask(self):
        code = gated_program(self.folder)
        # A synchronous execution's caller learns the id only from the finished log.
        status, _, body = server.post_json("/execute", {"code": code, "approval": "ask"}, headers=AUTH)
        self.assertEqual(status, 400, body)
        status, _, body = server.post_json("/executions", {"code": code, "approval": "yes"}, headers=AUTH)
        self.assertEqual(status, 422, body)
        self.assertIn("approval", json.loads(body)["error"])


if __name__ == "__main__":
    run_main()
