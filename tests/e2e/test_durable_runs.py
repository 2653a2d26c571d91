"""Runs that belong to a shared store (SQLite file, PostgreSQL) rather than to the process that took
them: every instance answers for every run, workers (orinth_api instances and `orinth worker`)
carry them out, a worker killed mid-run loses nothing and never runs a finished node twice, a
cancel reaches the guests through any instance, and the event stream resumes where a client left."""
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest

from api_support import ApiServer, server_env, wait_for
from pg_support import Postgres
from support import program, run_main

# A lease that runs out soon, so that a takeover happens within the test's patience.
LEASE = {"ORINTH_RUN_LEASE_SECONDS": "2"}


def chain_program(folder, tag, nodes=3, pause=0.0):
    """`nodes` Python nodes one after another, each appending one line to a file named by the run and
    the node once it has (after `pause` seconds) done its work. Writing outside the scratch folder
    wants level l4 (the tests submit at it)."""
    blocks = []
    for k in range(1, nodes + 1):
        needs = f"::IN {{ $before: Ref($n{k - 1}) }} " if k > 1 else ""
        blocks.append(f"""§ACT 0x{k} {{ {needs}::EXEC<PYTHON> {{
    import time
    time.sleep({pause})
    open("{folder}/{tag}-{k}", "a").write("line\\n")
    return {k}
  }} ::OUT {{ $n{k}: Type<Int> }} }}""")
    return "§ROOT 0x1 { " + "\n".join(blocks) + " }"


def held_node_program(folder, tag):
    """One node that says it has started and then waits, in a process the test can look for."""
    return (f"§ROOT 0x1 {{ §ACT 0x2 {{ ::EXEC<SHELL> {{ echo $$ > {folder}/{tag}.pid; "
            f"exec sleep 300 }} ::OUT {{ $held: Type<JSON> }} }} "
            f"§ACT 0x3 {{ ::IN {{ $h: Ref($held) }} ::EXEC<TEXT> {{ after }} }} }}")


def lines_in(path):
    try:
        with open(path) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def process_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Worker:
    """`orinth worker --store URL`, its output in a file, stopped by its PID."""

    def __init__(self, store, env=None):
        self.out = tempfile.TemporaryFile()
        settings = dict(LEASE)
        settings.update(env or {})
        self.process = subprocess.Popen([program("orinth"), "worker", "--store", store],
                                        stdout=self.out, stderr=self.out, env=server_env(settings))
        assert wait_for(lambda: b"runs at once" in self.text().encode() or self.process.poll() is not None, 30)
        assert self.process.poll() is None, self.text()

    def text(self):
        self.out.seek(0)
        return self.out.read().decode(errors="replace")

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
        self.process.wait(timeout=30)

    def close(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.kill()
        self.out.close()


class DurableRuns:
    """The contract, on the store `store_setting()` names; subclasses pick the engine."""

    def setUp(self):
        # Not in the temporary folder, where a server refuses a SQLite store; guests that run as
        # users of their own write their lines here.
        self.folder = tempfile.mkdtemp(prefix="orinth-durable-", dir="/var/tmp")
        os.chmod(self.folder, 0o777)
        self.addCleanup(shutil.rmtree, self.folder, True)

    def server(self, extra=None):
        settings = {"ORINTH_STORE": self.store_setting()}
        settings.update(LEASE)
        settings.update(extra or {})
        server = ApiServer(settings)
        self.addCleanup(server.close)
        return server

    def worker(self, extra=None):
        worker = Worker(self.store_setting(), extra)
        self.addCleanup(worker.close)
        return worker

    def submit(self, server, code):
        status, _, body = server.post_json("/executions", {"code": code, "safety_level": "l4"})
        self.assertEqual(status, 202, body)
        answer = json.loads(body)
        self.assertEqual(answer["status"], "RUNNING")
        return answer["execution_id"]

    def state(self, server, execution_id):
        status, _, body = server.request("GET", "/executions/" + execution_id)
        self.assertNotEqual(status, 404, f"{execution_id} unknown to an instance: {body!r}")
        return status, json.loads(body)

    def finished_log(self, server, execution_id, timeout=120):
        """Polls until the run's log is there, checking that no poll ever answers 404."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            status, body = self.state(server, execution_id)
            if status == 200 and "sys" in body:
                return body
            self.assertEqual((status, body.get("status")), (200, "RUNNING"), body)
            time.sleep(0.05)
        self.fail(f"{execution_id} did not finish")

    def events(self, server, execution_id, last_event_id=None):
        """The whole event stream: (retry value, [(id, name, data)])."""
        headers = {"Last-Event-ID": str(last_event_id)} if last_event_id is not None else {}
        status, response_headers, body = server.request("GET", f"/executions/{execution_id}/events",
                                                        headers=headers)
        self.assertEqual(status, 200, body)
        self.assertEqual(response_headers["content-type"], "text/event-stream")
        retry, events = None, []
        for block in body.decode().split("\n\n"):
            fields = dict(line.split(": ", 1) for line in block.splitlines() if not line.startswith(":"))
            if "retry" in fields:
                retry = int(fields["retry"])
            if "event" in fields:
                events.append((int(fields["id"]), fields["event"], json.loads(fields["data"])))
        return retry, events

    def test_every_instance_answers_for_queued_running_and_finished_runs(self):
        # The one that takes the request only serves; the other is the worker.
        front = self.server({"ORINTH_WORKER_RUNS": "0"})
        back = self.server({"ORINTH_WORKER_RUNS": "2"})
        execution_id = self.submit(front, chain_program(self.folder, "any", nodes=3, pause=0.3))
        # Both see it before it finishes, in the list too.
        for server in (front, back):
            status, body = self.state(server, execution_id)
            self.assertEqual((status, body["status"], body["nodes_total"]), (200, "RUNNING", 3))
        status, _, listed = front.request("GET", "/executions")
        top = json.loads(listed)["runs"][0]
        self.assertEqual((top["execution_id"], top["nodes_total"]), (execution_id, 3))
        self.assertIn(top["global_status"], ("RUNNING", "QUEUED"))

        # A follower through the serving instance gets every event, numbered, live.
        retry, events = self.events(front, execution_id)
        self.assertEqual(retry, 1000)
        self.assertEqual([number for number, _, _ in events], list(range(1, 8)))
        self.assertEqual([name for _, name, _ in events],
                         ["node_started", "node_finished"] * 3 + ["execution_finished"])
        self.assertEqual(events[-1][2]["global_status"], "SUCCESS")

        log = self.finished_log(front, execution_id)
        self.assertEqual(log["ledger"], {"$n1": 1, "$n2": 2, "$n3": 3})
        self.assertNotIn("resumed", log["sys"])
        self.assertEqual(back.request("GET", "/inspect/" + execution_id)[2], json.dumps(log, ensure_ascii=False,
                         separators=(",", ":"), sort_keys=True).encode())
        # A reconnect gets only what came after the id it names, and nothing after the last.
        self.assertEqual([n for n, _, _ in self.events(back, execution_id, last_event_id=4)[1]], [5, 6, 7])
        self.assertEqual(self.events(back, execution_id, last_event_id=7)[1], [])
        self.assertEqual(self.events(back, execution_id, last_event_id="junk")[1], events)
        # The finished run is listed as such; a cancel comes too late.
        status, _, listed = back.request("GET", "/executions")
        self.assertEqual(json.loads(listed)["runs"][0]["global_status"], "SUCCESS")
        self.assertEqual(front.request("DELETE", "/executions/" + execution_id)[0], 409)
        for server in (front, back):
            self.assertEqual(server.request("GET", "/executions/exe_unknown")[0], 404)
            self.assertEqual(server.request("DELETE", "/executions/exe_unknown")[0], 404)

    def test_a_run_carried_out_by_another_instance_keeps_its_request_options(self):
        # Run inputs and skipping after a failure reach the worker with the program.
        front = self.server({"ORINTH_WORKER_RUNS": "0"})
        self.server({"ORINTH_WORKER_RUNS": "2"})
        code = ("§ROOT 0x1 { §ACT 0x2 { ::IN { $p: Ref($price) } ::EXEC<PYTHON> { return $p * 2 } "
                "::OUT { $twice: Type<Int> } } "
                "§ACT 0x3 { ::EXEC<PYTHON> { raise ValueError('down') } ::OUT { $down: Type<Int> } } "
                "§ACT 0x4 { ::IN { $d: Ref($down) } ::EXEC<PYTHON> { return 1 } ::OUT { $after: Type<Int> } } }")
        status, _, body = front.post_json("/executions", {"code": code, "safety_level": "l4",
                                                          "inputs": {"$price": 21}, "on_failure": "skip"})
        self.assertEqual(status, 202, body)
        log = self.finished_log(front, json.loads(body)["execution_id"])
        self.assertEqual(log["ledger"]["$twice"], 42)
        self.assertEqual({e["node"]: e["status"] for e in log["trace"]},
                         {"0x2": "COMPLETED", "0x3": "EXEC_ERROR", "0x4": "SKIPPED"})

    def test_a_killed_worker_loses_nothing_and_never_reruns_a_finished_node(self):
        front = self.server({"ORINTH_WORKER_RUNS": "0"})
        first = self.worker({"ORINTH_WORKER_RUNS": "20"})
        ids = {f"r{i}": self.submit(front, chain_program(self.folder, f"r{i}", nodes=3, pause=0.4))
               for i in range(20)}
        # Kill it once every run has finished at least one node and none has finished all.
        self.assertTrue(wait_for(lambda: all(lines_in(f"{self.folder}/{tag}-1") == 1 for tag in ids), 60),
                        first.text())
        first.kill()
        finished_before = {}
        for tag, execution_id in ids.items():
            status, body = self.state(front, execution_id)
            finished_before[tag] = body.get("nodes_finished", 3) if "sys" not in body else 3
        self.assertTrue(any(count < 3 for count in finished_before.values()))

        self.worker({"ORINTH_WORKER_RUNS": "20"})
        for tag, execution_id in ids.items():
            log = self.finished_log(front, execution_id)
            self.assertEqual(log["ledger"], {"$n1": 1, "$n2": 2, "$n3": 3}, tag)
            self.assertEqual(log["sys"]["global_status"], "SUCCESS")
            if finished_before[tag] < 3:
                self.assertEqual(log["sys"]["resumed"], 1, tag)
            # Finished before the kill: run exactly once. In flight: at most twice.
            for k in range(1, 4):
                count = lines_in(f"{self.folder}/{tag}-{k}")
                if k <= finished_before[tag]:
                    self.assertEqual(count, 1, f"{tag} node {k}")
                else:
                    self.assertIn(count, (1, 2), f"{tag} node {k}")
            # Its events read on as one numbered sequence, the takeover's after the first worker's.
            numbers = [n for n, _, _ in self.events(front, execution_id)[1]]
            self.assertEqual(numbers, sorted(set(numbers)))

    def test_a_cancel_through_another_instance_reaches_the_guests(self):
        front = self.server({"ORINTH_WORKER_RUNS": "0"})
        back = self.server({"ORINTH_WORKER_RUNS": "2"})
        execution_id = self.submit(front, held_node_program(self.folder, "held"))
        pid_file = f"{self.folder}/held.pid"
        self.assertTrue(wait_for(lambda: lines_in(pid_file) == 1, 60))
        with open(pid_file) as f:
            guest = int(f.read())
        self.assertTrue(process_alive(guest))
        status, _, body = front.request("DELETE", "/executions/" + execution_id)
        self.assertEqual((status, json.loads(body)["status"]), (202, "CANCELLING"))
        self.assertTrue(wait_for(lambda: not process_alive(guest), 10), "the guest outlived its cancel")
        log = self.finished_log(back, execution_id)
        self.assertEqual([(e["node"], e["status"]) for e in log["trace"]], [("0x2", "ERROR"), ("0x3", "ERROR")])
        self.assertEqual(log["trace"][1]["output"], {"reason": "Cancelled"})
        self.assertEqual(front.request("DELETE", "/executions/" + execution_id)[0], 409)

    def test_a_run_that_keeps_killing_its_workers_stops_with_a_log_that_says_so(self):
        front = self.server({"ORINTH_WORKER_RUNS": "0", "ORINTH_RUN_ATTEMPTS": "2"})
        execution_id = self.submit(front, held_node_program(self.folder, "fatal"))
        pid_file = f"{self.folder}/fatal.pid"
        for attempt in range(2):
            worker = self.worker({"ORINTH_RUN_ATTEMPTS": "2"})
            self.assertTrue(wait_for(lambda: lines_in(pid_file) == 1, 60), worker.text())
            os.unlink(pid_file)
            worker.kill()
        self.worker({"ORINTH_RUN_ATTEMPTS": "2"})
        log = self.finished_log(front, execution_id)
        self.assertEqual(log["sys"]["resumed"], 2)
        self.assertEqual(log["sys"]["global_status"], "PARTIAL_FAILURE")
        reason = "Run stopped: the workers that ran it ended 2 times before it finished (ORINTH_RUN_ATTEMPTS=2)"
        self.assertEqual([e["output"] for e in log["trace"]], [{"reason": reason}] * 2)
        self.assertFalse(os.path.exists(pid_file), "the node ran a third time")


class OnSqlite(DurableRuns, unittest.TestCase):
    def store_setting(self):
        return "sqlite:" + os.path.join(self.store_folder, "runs.db")

    def setUp(self):
        super().setUp()
        self.store_folder = tempfile.mkdtemp(prefix="orinth-durable-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.store_folder, True)

    def test_bounds_refuse_with_retry_after_and_nothing_written(self):
        # No worker: every submission stays queued.
        server = self.server({"ORINTH_WORKER_RUNS": "0", "ORINTH_MAX_QUEUED_RUNS": "3",
                              "ORINTH_MAX_QUEUED_RUNS_PER_CLIENT": "2"})
        for _ in range(2):
            self.submit(server, chain_program(self.folder, "q", nodes=1))
        status, headers, body = server.post_json("/executions", {"code": chain_program(self.folder, "q", nodes=1)})
        self.assertEqual((status, headers.get("retry-after")), (429, "1"), body)
        self.assertEqual(json.loads(body), {"error": "Too many runs: this client has 2 queued or running "
                                                     "(ORINTH_MAX_QUEUED_RUNS_PER_CLIENT)"})
        status, _, listed = server.request("GET", "/executions?status=QUEUED")
        self.assertEqual([r["global_status"] for r in json.loads(listed)["runs"]], ["QUEUED", "QUEUED"])
        # A synchronous run is no queued one: it runs at once, bounds or not.
        status, _, body = server.post_json("/execute", {"code": "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { now } } }"})
        self.assertEqual(status, 200, body)

    def test_retention_prunes_by_count_and_refuses_what_it_cannot_read(self):
        first = self.server()
        ids = []
        for i in range(4):
            status, _, body = first.post_json("/execute", {"code": f"§ROOT 0x1 {{ §ACT 0x2 {{ ::EXEC<TEXT> {{ r{i} }} }} }}"})
            self.assertEqual(status, 200, body)
            ids.append(json.loads(body)["sys"]["execution_id"])
        first.close()
        # Every process prunes when it starts, then once a minute.
        second = self.server({"ORINTH_RETENTION": "2", "ORINTH_WORKER_RUNS": "0"})
        self.assertTrue(wait_for(lambda: second.request("GET", "/inspect/" + ids[1])[0] == 404, 30))
        status, _, listed = second.request("GET", "/executions")
        self.assertEqual([r["execution_id"] for r in json.loads(listed)["runs"]], [ids[3], ids[2]])
        self.assertEqual(second.request("GET", "/executions/" + ids[0])[0], 404)
        with sqlite3.connect(os.path.join(self.store_folder, "runs.db")) as db:
            self.assertEqual(db.execute("SELECT count(*) FROM orinth_run_events WHERE execution_id IN (?, ?)",
                                        (ids[0], ids[1])).fetchone()[0], 0)
            self.assertEqual(db.execute("SELECT count(*) FROM orinth_runs").fetchone()[0], 2)
        for value in ("30x", "d", "0", "-1d", "1.5d"):
            with self.subTest(value=value):
                result = subprocess.run([program("orinth_api")], capture_output=True, timeout=30,
                                        env=server_env({"ORINTH_RETENTION": value, "ORINTH_PORT": "0"}))
                self.assertEqual(result.returncode, 2)
                self.assertIn(b"invalid setting ORINTH_RETENTION: must be an age such as 30d", result.stderr)

    def test_a_row_that_cannot_be_run_fails_alone(self):
        server = self.server()
        bad = self.submit(server, chain_program(self.folder, "bad", nodes=1))
        good = self.submit(server, chain_program(self.folder, "good", nodes=1))
        self.finished_log(server, good)
        # A row spoilt on disk behind the servers' back: its run fails with why, the others go on.
        with sqlite3.connect(os.path.join(self.store_folder, "runs.db")) as db:
            db.execute("INSERT INTO orinth_runs (execution_id, source, level, options, client, state, nodes_total, "
                       "created_ms) VALUES ('exe_spoilt', '§ROOT {', 'l2', '{}', '', 'queued', 1, 1)")
        after = self.submit(server, chain_program(self.folder, "after", nodes=1))
        self.finished_log(server, after)
        self.finished_log(server, bad)
        status, body = self.state(server, "exe_spoilt")
        self.assertEqual(status, 500)
        self.assertTrue(body["error"].startswith("Execution error: the run's program cannot be read: Parse error"),
                        body)


class OnPostgres(DurableRuns, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postgres = Postgres()

    @classmethod
    def tearDownClass(cls):
        cls.postgres.close()

    def store_setting(self):
        return self.postgres.url

    def test_a_store_that_is_away_refuses_a_run_and_one_that_comes_back_gets_its_checkpoints(self):
        server = self.server()
        execution_id = self.submit(server, chain_program(self.folder, "outage", nodes=3, pause=1.0))
        self.assertTrue(wait_for(lambda: lines_in(f"{self.folder}/outage-1") == 1, 60))
        self.postgres.stop()
        try:
            status, _, body = server.post_json("/executions", {"code": chain_program(self.folder, "x", nodes=1),
                                                               "safety_level": "l4"})
            self.assertEqual(status, 503, body)
            self.assertTrue(json.loads(body)["error"].startswith("Log store unavailable: "), body)
            time.sleep(1.0)
        finally:
            self.postgres.start()
        # The run went on meanwhile and kept what it did once the store was back.
        log = self.finished_log(server, execution_id)
        self.assertEqual(log["ledger"], {"$n1": 1, "$n2": 2, "$n3": 3})
        for k in range(1, 4):
            self.assertEqual(lines_in(f"{self.folder}/outage-{k}"), 1)
        status, _, listed = server.request("GET", "/executions?limit=1000")
        self.assertNotIn(b"/x-1", listed)


if __name__ == "__main__":
    run_main()
