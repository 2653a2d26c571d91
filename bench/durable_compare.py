#!/usr/bin/env python3
"""Runs of a shared store, measured in one go on a real PostgreSQL (and SQLite for the checkpoints):
  - enqueue -> first node started: one run at a time into an idle instance that is a worker, woken
    by LISTEN/NOTIFY; the time between the run's row being written and its claim, and between the
    POST and its first event (node_started) seen by a follower, p50/p99;
  - throughput: runs of a one-TEXT-node program per second with 1, 2 and 4 `orinth worker`
    processes draining one queue filled beforehand;
  - checkpoints: POST /execute of a 100-node chain of TEXT nodes with the memory store (no
    checkpoints) beside SQLite and PostgreSQL, the cost per node being the difference / 100.

  bench/durable_compare.py --build build [--latency-runs 200] [--queue 2000]
"""
import argparse
import http.client
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

ONE_NODE = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { hello } ::OUT { $w: Type<String> } } }"


def chain(nodes):
    blocks = []
    for k in range(1, nodes + 1):
        needs = f"::IN {{ $p: Ref($n{k - 1}) }} " if k > 1 else ""
        blocks.append(f"§ACT 0x{k} {{ {needs}::EXEC<TEXT> {{ v{k} }} ::OUT {{ $n{k}: Type<String> }} }}")
    return "§ROOT 0x1 { " + " ".join(blocks) + " }"


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def psql(postgres, sql):
    out = subprocess.run(postgres.as_user + [os.path.join(postgres.bindir, "psql"), "-h", "127.0.0.1", "-p",
                                             str(postgres.port), "-U", "postgres", "-At", "-c", sql],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def post(conn, path, body):
    conn.request("POST", path, body=json.dumps(body), headers={"Content-Type": "application/json"})
    response = conn.getresponse()
    return response.status, response.read()


def latency(api_support, postgres, build, runs):
    server = api_support.ApiServer({"ORINTH_STORE": postgres.url, "ORINTH_WORKER_RUNS": "4"})
    try:
        conn = server.connection()
        waits, firsts = [], []
        for _ in range(runs):
            start = time.perf_counter()
            status, body = post(conn, "/executions", {"code": ONE_NODE})
            assert status == 202, body
            execution_id = json.loads(body)["execution_id"]
            # The follower reads the first event as soon as the worker has kept it.
            follower = server.connection()
            follower.request("GET", f"/executions/{execution_id}/events")
            response = follower.getresponse()
            seen = b""
            while b"node_started" not in seen:
                seen += response.read1(4096)
            firsts.append((time.perf_counter() - start) * 1000)
            rest = response.read()
            assert b"execution_finished" in seen + rest, seen + rest
            follower.close()
        rows = psql(postgres, "SELECT started_ms - created_ms FROM orinth_runs ORDER BY seq DESC LIMIT %d" % runs)
        waits = [int(v) for v in rows.split()]
        conn.close()
        return waits, firsts
    finally:
        server.close()


def throughput(api_support, test_durable_runs, postgres, queue, workers):
    psql(postgres, "TRUNCATE orinth_runs, orinth_run_events, orinth_logs")
    server = api_support.ApiServer({"ORINTH_STORE": postgres.url, "ORINTH_WORKER_RUNS": "0",
                                    "ORINTH_MAX_QUEUED_RUNS": str(queue + 1),
                                    "ORINTH_MAX_QUEUED_RUNS_PER_CLIENT": str(queue + 1)})
    try:
        conn = server.connection()
        for _ in range(queue):
            status, body = post(conn, "/executions", {"code": ONE_NODE})
            assert status == 202, body
        conn.close()
        start = time.perf_counter()
        fleet = [test_durable_runs.Worker(postgres.url, {"ORINTH_WORKER_RUNS": "16"}) for _ in range(workers)]
        try:
            while int(psql(postgres, "SELECT count(*) FROM orinth_runs WHERE state = 'finished'")) < queue:
                time.sleep(0.01)
            elapsed = time.perf_counter() - start
        finally:
            for worker in fleet:
                worker.close()
        return queue / elapsed
    finally:
        server.close()


def checkpoint_cost(api_support, stores, rounds):
    program = chain(100)
    servers = {name: api_support.ApiServer({"ORINTH_STORE": setting}) for name, setting in stores.items()}
    try:
        times = {name: [] for name in stores}
        for _ in range(rounds):
            for name, server in servers.items():
                conn = server.connection()
                start = time.perf_counter()
                status, body = post(conn, "/execute", {"code": program})
                times[name].append((time.perf_counter() - start) * 1000)
                assert status == 200, body[:200]
                conn.close()
        return {name: statistics.median(values) for name, values in times.items()}
    finally:
        for server in servers.values():
            server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--latency-runs", type=int, default=200)
    parser.add_argument("--queue", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=9)
    args = parser.parse_args()
    os.environ["ORINTH_BUILD_DIR"] = os.path.abspath(args.build)
    import api_support
    import pg_support
    import test_durable_runs

    postgres = pg_support.Postgres()
    folder = tempfile.mkdtemp(prefix="orinth-durable-bench-", dir="/var/tmp")
    try:
        waits, firsts = latency(api_support, postgres, args.build, args.latency_runs)
        print(f"enqueue -> claim (database clock, ms): p50 {percentile(waits, 0.5)}  p99 {percentile(waits, 0.99)}")
        print(f"POST -> first node_started seen by a follower (ms): p50 {percentile(firsts, 0.5):.2f}  "
              f"p99 {percentile(firsts, 0.99):.2f}")
        rates = {}
        for workers in (1, 2, 4):
            rates[workers] = throughput(api_support, test_durable_runs, postgres, args.queue, workers)
            print(f"{workers} worker(s), 16 runs each at once: {rates[workers]:.0f} runs/s")
        print(f"1 -> 4 workers: {rates[4] / rates[1]:.2f}x")
        medians = checkpoint_cost(api_support, {"memory": "memory",
                                                "sqlite": "sqlite:" + os.path.join(folder, "runs.db"),
                                                "postgresql": postgres.url}, args.rounds)
        for name, value in medians.items():
            extra = (value - medians["memory"]) / 100
            print(f"100-node chain on {name}: {value:.1f} ms" + (f" ({extra:.3f} ms per node over memory)"
                                                                 if name != "memory" else ""))
    finally:
        postgres.close()
        subprocess.run(["rm", "-rf", folder])


if __name__ == "__main__":
    main()
