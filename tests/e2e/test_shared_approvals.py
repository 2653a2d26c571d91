"""Approvals of runs on a shared store: a node that waits is shown by every instance, a decision taken
through any of them (behind nginx too) reaches the worker that runs the node, a second decision, an
unknown node, a wrong token and a run that is over change nothing, and a wait survives the kill of
its worker: a decision taken while no worker runs it stands, and the worker that takes the run over
waits again from the first wait's time. A denied node's guest never starts (its side-effect file)."""
import http.client
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import unittest

from api_support import ApiServer, wait_for
from pg_support import Nginx, Postgres
from support import run_main

TOKEN = "shared-approvals-token"
AUTH = {"Authorization": "Bearer " + TOKEN}
# A lease that runs out soon, so that a takeover happens within the test's patience.
SETTINGS = {"ORINTH_API_TOKEN": TOKEN, "ORINTH_RUN_LEASE_SECONDS": "2", "ORINTH_WORKER_RUNS": "2"}


def gated_program(folder, nodes):
    """Each of `nodes` wants level l4 (above the run's l2) and leaves a file once its guest runs;
    0x09, at the ceiling, reads them all."""
    acts = "".join(f"""
    §ACT {node} {{
      ::META {{ _intent: "std.io.fs_write", _safety: "l4" }}
      ::EXEC<PYTHON> {{
        open({os.path.join(folder, "ran-" + node)!r}, "w").close()
        return "{node}"
      }}
      ::OUT {{ $out_{node[2:]}: Type<String> }}
    }}""" for node in nodes)
    reads = ", ".join(f"$i{node[2:]}: Ref($out_{node[2:]})" for node in nodes)
    return f"""§ROOT 0x1 {{
  §PAR 0xA {{{acts}
  }}
  §ACT 0x09 {{ ::IN {{ {reads} }} ::EXEC<TEXT> {{ after }} }}
}}
"""


def call(port, method, path, body=None, headers=AUTH):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        sent = dict(headers)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            sent["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=sent)
        response = conn.getresponse()
        text = response.read()
        return response.status, json.loads(text) if text else None
    finally:
        conn.close()


class SharedApprovals:
    """The contract on the store `store_setting()` names; `owner_of` reads who runs a run."""

    def setUp(self):
        # Guests that run as users of their own leave their files here.
        self.folder = tempfile.mkdtemp(prefix="orinth-shared-approvals-", dir="/var/tmp")
        os.chmod(self.folder, 0o777)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def start_servers(self):
        self.servers = [ApiServer(dict(SETTINGS, ORINTH_STORE=self.store_setting())) for _ in range(2)]
        for server in self.servers:
            self.addCleanup(server.close)

    def front_port(self):
        """Where clients send what any instance may answer."""
        return self.servers[0].port

    def ran(self, node):
        return os.path.exists(os.path.join(self.folder, "ran-" + node))

    def submit(self, nodes):
        status, answer = call(self.front_port(), "POST", "/executions",
                              {"code": gated_program(self.folder, nodes), "approval": "ask"})
        self.assertEqual(status, 202, answer)
        return answer["execution_id"]

    def waiting(self, port, execution_id, nodes):
        """Waits until exactly `nodes` wait, as instance `port` shows them."""
        seen = {}

        def check():
            status, answer = call(port, "GET", "/executions/" + execution_id)
            self.assertEqual(status, 200, answer)
            seen.update(answer=answer)
            return sorted(w["node"] for w in answer.get("waiting_for_approval", [])) == sorted(nodes)
        self.assertTrue(wait_for(check, 60), seen)
        return {w["node"]: w for w in seen["answer"]["waiting_for_approval"]}

    def owner(self, execution_id):
        """The instance whose worker holds the run, and the other one."""
        pid = self.owner_pid(execution_id)
        owner = next(s for s in self.servers if s.process.pid == pid)
        return owner, next(s for s in self.servers if s is not owner)

    def final_log(self, execution_id):
        found = {}

        def check():
            status, answer = call(self.front_port(), "GET", "/executions/" + execution_id)
            found.update(answer=answer)
            return status == 200 and "sys" in answer
        self.assertTrue(wait_for(check, 60), found)
        return found["answer"]

    def decide(self, server, execution_id, node, decision, note="", headers=AUTH):
        return call(server.port, "POST", f"/executions/{execution_id}/approvals",
                    {"node": node, "decision": decision, "note": note}, headers)

    def test_a_decision_through_any_instance_reaches_the_owning_worker(self):
        self.start_servers()
        execution_id = self.submit(["0x04", "0x05"])
        # Every instance shows the waits, whichever runs them.
        for server in self.servers:
            waits = self.waiting(server.port, execution_id, ["0x04", "0x05"])
        self.assertEqual({k: waits["0x04"][k] for k in ("intent", "level", "inputs")},
                         {"intent": "std.io.fs_write", "level": "L4 (System-Root)", "inputs": {}})
        self.assertIn("ran-0x04", waits["0x04"]["code"])
        owner, other = self.owner(execution_id)
        # The instance that does not run it draws the whole plan as the owner would.
        live = call(other.port, "GET", "/executions/" + execution_id)[1]
        self.assertEqual([(p["node"], p["depends_on"]) for p in live["plan"]],
                         [("0x04", []), ("0x05", []), ("0x09", ["0x04", "0x05"])])
        self.assertEqual(live["trace"], [])

        refused = [
            ("wrong token", other, "0x04", "allow", {"Authorization": "Bearer nope"}, 401),
            ("no node of the run", other, "0x99", "allow", AUTH, 409),
            ("a node at the ceiling", other, "0x09", "allow", AUTH, 409),
        ]
        for name, server, node, decision, headers, status in refused:
            with self.subTest(name):
                self.assertEqual(self.decide(server, execution_id, node, decision, headers=headers)[0], status)
        self.assertEqual(sorted(self.waiting(owner.port, execution_id, ["0x04", "0x05"])), ["0x04", "0x05"])

        status, answer = self.decide(other, execution_id, "0x04", "allow", "from the other one")
        self.assertEqual(status, 200, answer)
        self.assertEqual((answer["decision"], answer["node"], answer["note"]), ("allow", "0x04", "from the other one"))
        # Once only, on either instance.
        for server in self.servers:
            status, answer = self.decide(server, execution_id, "0x04", "deny")
            self.assertEqual((status, answer["error"]), (409, "Node is not waiting for approval"))
        self.assertEqual(self.decide(owner, execution_id, "0x05", "deny", "not this one")[0], 200)

        log = self.final_log(execution_id)
        entries = {e["node"]: e for e in log["trace"]}
        self.assertEqual(entries["0x04"]["status"], "COMPLETED")
        self.assertEqual((entries["0x04"]["approval"]["decision"], entries["0x04"]["approval"]["note"]),
                         ("allow", "from the other one"))
        self.assertEqual(entries["0x05"]["status"], "BLOCKED")
        self.assertEqual(entries["0x05"]["approval"]["decision"], "deny")
        self.assertTrue(entries["0x05"]["output"]["error"].endswith("Approval denied: not this one."))
        self.assertTrue(self.ran("0x04"))
        self.assertFalse(self.ran("0x05"), "the denied node's guest ran")
        # A run that is over takes no decision; a run no one knows is not found.
        status, answer = self.decide(other, execution_id, "0x05", "allow")
        self.assertEqual((status, answer["error"]), (409, "Execution already finished"))
        self.assertEqual(self.decide(other, "exe_unknown", "0x04", "allow")[0], 404)


class OnPostgres(SharedApprovals, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postgres = Postgres()

    @classmethod
    def tearDownClass(cls):
        cls.postgres.close()

    def store_setting(self):
        return self.postgres.url

    def start_servers(self):
        super().start_servers()
        self.nginx = Nginx([server.port for server in self.servers])
        self.addCleanup(self.nginx.close)

    def front_port(self):
        return self.nginx.port

    def owner_pid(self, execution_id):
        found = {}

        def read():
            out = subprocess.run(["psql", self.postgres.url, "-Atc",
                                  f"SELECT owner FROM orinth_runs WHERE execution_id = '{execution_id}'"],
                                 capture_output=True, text=True, timeout=30, check=True).stdout.strip()
            found.update(owner=out)
            return out.count(":") >= 2
        self.assertTrue(wait_for(read, 30), found)
        return int(found["owner"].split(":")[1])

    def test_a_wait_survives_the_kill_of_its_worker(self):
        self.start_servers()
        execution_id = self.submit(["0x04", "0x05"])
        first = self.waiting(self.front_port(), execution_id, ["0x04", "0x05"])
        owner, survivor = self.owner(execution_id)
        owner.process.send_signal(signal.SIGKILL)
        owner.process.wait(timeout=30)
        # Taken while no worker runs the node: the worker that takes the run over honours it.
        status, answer = self.decide(survivor, execution_id, "0x04", "deny", "decided while nobody ran it")
        self.assertEqual(status, 200, answer)
        self.assertTrue(wait_for(lambda: self.owner_pid(execution_id) == survivor.process.pid, 60))
        # The other node waits again under the new worker, from the time of its first wait.
        again = self.waiting(survivor.port, execution_id, ["0x05"])
        self.assertEqual(again["0x05"]["since"], first["0x05"]["since"])
        # The denied node's end is written beside that wait, in either order: wait until it is there.
        found = {}

        def live_with_trace():
            found["live"] = call(survivor.port, "GET", "/executions/" + execution_id)[1]
            return found["live"]["trace"]
        wait_for(live_with_trace, 30)
        live = found["live"]
        self.assertEqual([(e["node"], e["status"]) for e in live["trace"]], [("0x04", "BLOCKED")])
        self.assertNotIn("0x04", live["running"])
        self.assertEqual(self.decide(survivor, execution_id, "0x05", "allow")[0], 200)
        self.assertTrue(wait_for(lambda: "sys" in call(survivor.port, "GET", "/executions/" + execution_id)[1], 60))
        status, log = call(survivor.port, "GET", "/executions/" + execution_id)
        self.assertEqual(log["sys"]["resumed"], 1)
        entries = {e["node"]: e for e in log["trace"]}
        self.assertEqual((entries["0x04"]["status"], entries["0x04"]["approval"]["note"]),
                         ("BLOCKED", "decided while nobody ran it"))
        self.assertEqual(entries["0x05"]["status"], "COMPLETED")
        self.assertFalse(self.ran("0x04"), "the denied node's guest ran")
        self.assertTrue(self.ran("0x05"))


class OnSqlite(SharedApprovals, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.store_folder = tempfile.mkdtemp(prefix="orinth-shared-approvals-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.store_folder, True)

    def store_setting(self):
        return "sqlite:" + os.path.join(self.store_folder, "runs.db")

    def owner_pid(self, execution_id):
        found = {}

        def read():
            with sqlite3.connect(os.path.join(self.store_folder, "runs.db"), timeout=10) as db:
                row = db.execute("SELECT owner FROM orinth_runs WHERE execution_id = ?", (execution_id,)).fetchone()
            found.update(owner=row and row[0])
            return bool(row and row[0].count(":") >= 2)
        self.assertTrue(wait_for(read, 30), found)
        return int(found["owner"].split(":")[1])


if __name__ == "__main__":
    run_main()
