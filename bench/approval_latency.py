#!/usr/bin/env python3
"""How soon a person's decision reaches the node that waits for it, one store beside the other:
the memory store (the decision handed over in the process), SQLite and PostgreSQL (two instances,
the decision sent to the one that does not run the node, which reads it from the store: within its
short look on SQLite, at the store's NOTIFY on PostgreSQL). Each sample starts a one-node run that
waits for approval, sends "allow" once the node waits, and times the decision's answer to the run's
log being there (polled every 2 ms), p50/p90.

  bench/approval_latency.py --build build [--samples 20]
"""
import argparse
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

# A TEXT node: no guest, so the figure is the decision's way and the run's end alone.
GATED = ('§ROOT 0x1 { §ACT 0x2 { ::META { _intent: "std.io.net_get", _safety: "l3" } '
         '::EXEC<TEXT> { fetched } ::OUT { $w: Type<String> } } }')


def call(port, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
        response = conn.getresponse()
        return response.status, json.loads(response.read() or b"null")
    finally:
        conn.close()


def sample(front, decider):
    status, started = call(front, "POST", "/executions", {"code": GATED, "approval": "ask"})
    assert status == 202, started
    run = started["execution_id"]
    while not call(front, "GET", "/executions/" + run)[1].get("waiting_for_approval"):
        time.sleep(0.005)
    status, answer = call(decider, "POST", f"/executions/{run}/approvals", {"node": "0x2", "decision": "allow"})
    assert status == 200, answer
    decided = time.perf_counter()
    while "sys" not in call(front, "GET", "/executions/" + run)[1]:
        time.sleep(0.002)
    return (time.perf_counter() - decided) * 1000


def measure(name, ports, samples):
    front, decider = ports[0], ports[-1]
    sample(front, decider)  # warm
    times = [sample(front, decider) for _ in range(samples)]
    ordered = sorted(times)
    print(f"{name:<12} p50 {statistics.median(times):6.1f} ms   p90 {ordered[int(0.9 * (len(ordered) - 1))]:6.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--samples", type=int, default=20)
    args = parser.parse_args()
    os.environ["ORINTH_BUILD_DIR"] = os.path.abspath(args.build)
    from api_support import ApiServer
    from pg_support import Postgres

    with ApiServer({}) as server:
        measure("memory", [server.port], args.samples)
    folder = tempfile.mkdtemp(prefix="orinth-approval-bench-", dir="/var/tmp")
    postgres = Postgres()
    try:
        for name, store in (("sqlite", "sqlite:" + os.path.join(folder, "runs.db")), ("postgresql", postgres.url)):
            # The first instance serves only; the second runs every node and takes no decision.
            servers = [ApiServer({"ORINTH_STORE": store, "ORINTH_WORKER_RUNS": "0"}),
                       ApiServer({"ORINTH_STORE": store, "ORINTH_WORKER_RUNS": "2"})]
            try:
                measure(name, [servers[1].port, servers[0].port], args.samples)
            finally:
                for server in servers:
                    server.close()
    finally:
        postgres.close()
        shutil.rmtree(folder, True)


if __name__ == "__main__":
    main()
