"""A fleet on one PostgreSQL: three orinth_api instances and one `orinth worker` behind a real nginx
(round robin). 500 background runs of programs of one to five nodes, submitted and polled through
the balancer: every run finishes exactly once, no poll of a known id answers 404, and every event
stream read through the balancer is complete and in order."""
import http.client
import json
import random
import shutil
import tempfile
import threading
import time
import unittest

from api_support import ApiServer
from pg_support import Nginx, Postgres
from support import run_main
from test_durable_runs import Worker

RUNS = 500


def program(tag, nodes):
    blocks = []
    for k in range(1, nodes + 1):
        needs = f"::IN {{ $p: Ref($n{k - 1}) }} " if k > 1 else ""
        blocks.append(f"§ACT 0x{k} {{ {needs}::EXEC<TEXT> {{ {tag}-{k} }} ::OUT {{ $n{k}: Type<String> }} }}")
    return "§ROOT 0x1 { " + " ".join(blocks) + " }"


class Balancer:
    """Keep-alive connections to nginx, one per thread."""

    def __init__(self, port):
        self.port = port
        self.local = threading.local()
        self.opened = []

    def close(self):
        for conn in self.opened:
            conn.close()

    def request(self, method, path, body=None):
        for attempt in range(2):
            conn = getattr(self.local, "conn", None)
            if conn is None:
                conn = self.local.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
                self.opened.append(conn)
            try:
                headers = {"Content-Type": "application/json"} if body is not None else {}
                conn.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
                response = conn.getresponse()
                return response.status, response.read()
            except (http.client.HTTPException, OSError):
                conn.close()
                self.local.conn = None
                if attempt:
                    raise


class Fleet(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.postgres = Postgres()
        cls.folder = tempfile.mkdtemp(prefix="orinth-fleet-", dir="/var/tmp")
        settings = {"ORINTH_STORE": cls.postgres.url, "ORINTH_WORKER_RUNS": "4", "ORINTH_RUN_LEASE_SECONDS": "5"}
        cls.servers = [ApiServer(settings) for _ in range(3)]
        cls.worker = Worker(cls.postgres.url, {"ORINTH_WORKER_RUNS": "4"})
        cls.nginx = Nginx([server.port for server in cls.servers])

    @classmethod
    def tearDownClass(cls):
        cls.nginx.close()
        cls.worker.close()
        for server in cls.servers:
            server.close()
        cls.postgres.close()
        shutil.rmtree(cls.folder, True)

    def test_five_hundred_runs_through_a_balancer(self):
        balancer = Balancer(self.nginx.port)
        self.addCleanup(balancer.close)
        rng = random.Random(31)
        wanted = {}
        lock = threading.Lock()
        problems = []

        def submit(indices):
            for i in indices:
                nodes = rng.randint(1, 5)
                status, body = balancer.request("POST", "/executions", {"code": program(f"r{i}", nodes)})
                if status != 202:
                    problems.append(f"submit {i}: {status} {body!r}")
                    continue
                with lock:
                    wanted[json.loads(body)["execution_id"]] = (i, nodes)

        threads = [threading.Thread(target=submit, args=(range(t, RUNS, 8),)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems, [])
        self.assertEqual(len(wanted), RUNS)

        logs = {}

        def poll(ids):
            pending = list(ids)
            deadline = time.monotonic() + 300
            while pending and time.monotonic() < deadline:
                still = []
                for execution_id in pending:
                    status, body = balancer.request("GET", "/executions/" + execution_id)
                    if status == 404:
                        problems.append(f"404 for {execution_id}")
                    answer = json.loads(body)
                    if status == 200 and "sys" in answer:
                        logs[execution_id] = answer
                    elif status == 200 and answer.get("status") == "RUNNING":
                        still.append(execution_id)
                    else:
                        problems.append(f"{execution_id}: {status} {body!r}")
                pending = still
                if pending:
                    time.sleep(0.05)
            problems.extend(f"{execution_id} never finished" for execution_id in pending)

        ids = list(wanted)
        threads = [threading.Thread(target=poll, args=(ids[t::8],)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems[:5], [])

        # Each log is its program's, whole; every stream says the same, once and in order.
        names = ["node_started", "node_finished"]

        def read_streams(chunk):
            for execution_id in chunk:
                i, nodes = wanted[execution_id]
                log = logs[execution_id]
                if log["ledger"] != {f"$n{k}": f"r{i}-{k}" for k in range(1, nodes + 1)} or \
                        log["sys"]["global_status"] != "SUCCESS" or "resumed" in log["sys"]:
                    problems.append(f"{execution_id}: {log}")
                status, body = balancer.request("GET", f"/executions/{execution_id}/events")
                events = []
                for block in body.decode().split("\n\n"):
                    fields = dict(line.split(": ", 1) for line in block.splitlines() if ": " in line)
                    if "event" in fields:
                        events.append((int(fields["id"]), fields["event"]))
                expected = [(n + 1, names[n % 2]) for n in range(2 * nodes)] + [(2 * nodes + 1, "execution_finished")]
                if status != 200 or events != expected:
                    problems.append(f"{execution_id} events: {events}")

        threads = [threading.Thread(target=read_streams, args=(ids[t::8],)) for t in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(problems[:5], [])

        # Exactly once: one log and one finished row per run, and no run left over.
        status, body = balancer.request("GET", "/executions?limit=1000")
        listed = [run["execution_id"] for run in json.loads(body)["runs"]]
        self.assertEqual(sorted(run for run in listed if run in wanted), sorted(wanted))
        self.assertEqual(len(listed), len(set(listed)))
        self.assertFalse(any(run["global_status"] in ("RUNNING", "QUEUED") for run in json.loads(body)["runs"]))
        # Every process took a share of the work.
        outputs = [server.stdout_text() for server in self.servers] + [self.worker.text()]
        self.assertTrue(all("[EXEC]" in text for text in outputs), [text.count("[EXEC]") for text in outputs])


if __name__ == "__main__":
    run_main()
