#!/usr/bin/env python3
"""The log stores side by side: the same orinth_api with ORINTH_STORE=memory, sqlite:FILE and a
real PostgreSQL server, each timed on
  - POST /execute of a one-TEXT-node program (the store's put is on the answer's path), and
  - GET /inspect/{id} of a 1 MB log.
Rounds alternate between the servers so that machine noise falls on all of them alike.

  bench/store_compare.py --build build [--rounds 5] [--requests 200]
"""
import argparse
import json
import os
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

ONE_NODE = '§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { hello } ::OUT { $w: Type<String> } } }'
ONE_MB = '§ROOT 0x1 { ::CTX { $pad: "%s" } §ACT 0x2 { ::EXEC<TEXT> { x } } }' % ("x" * 1_000_000)


def timed(connection, method, path, body=None):
    headers = {"Content-Type": "application/json"} if body is not None else {}
    start = time.perf_counter()
    connection.request(method, path, body=body, headers=headers)
    response = connection.getresponse()
    data = response.read()
    elapsed = time.perf_counter() - start
    assert response.status == 200, (response.status, data[:200])
    return elapsed, data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--requests", type=int, default=200)
    args = parser.parse_args()
    os.environ["ORINTH_BUILD_DIR"] = os.path.abspath(args.build)
    # The test helpers read the build folder when they are imported.
    from api_support import ApiServer
    from pg_support import Postgres

    folder = tempfile.mkdtemp(prefix="orinth-store-bench-", dir="/var/tmp")
    database = Postgres()
    stores = {"memory": "memory", "sqlite": "sqlite:" + os.path.join(folder, "logs.db"), "postgresql": database.url}
    servers = {name: ApiServer({"ORINTH_STORE": url}) for name, url in stores.items()}
    try:
        connections = {name: server.connection() for name, server in servers.items()}
        big_ids = {}
        for name, connection in connections.items():
            _, data = timed(connection, "POST", "/execute", json.dumps({"code": ONE_MB}).encode())
            big_ids[name] = json.loads(data)["sys"]["execution_id"]
        execute_body = json.dumps({"code": ONE_NODE}).encode()
        samples = {(name, what): [] for name in servers for what in ("execute", "inspect")}
        for _ in range(args.rounds):
            for name, connection in connections.items():
                for _ in range(args.requests):
                    samples[(name, "execute")].append(timed(connection, "POST", "/execute", execute_body)[0])
                for _ in range(args.requests // 4):
                    samples[(name, "inspect")].append(timed(connection, "GET", "/inspect/" + big_ids[name])[0])
        print(f"{'store':<12}{'/execute p50':>14}{'p90':>9}{'/inspect 1 MB p50':>20}{'p90':>9}   (ms)")
        base = {}
        for name in servers:
            row = []
            for what in ("execute", "inspect"):
                values = sorted(samples[(name, what)])
                p50 = statistics.median(values) * 1000
                p90 = values[int(len(values) * 0.9)] * 1000
                base.setdefault(what, p50)
                row.append((p50, p90))
            print(f"{name:<12}{row[0][0]:>14.3f}{row[0][1]:>9.3f}{row[1][0]:>20.3f}{row[1][1]:>9.3f}"
                  f"   execute +{row[0][0] - base['execute']:.3f} ms, inspect {row[1][0] / base['inspect']:.2f}x")
    finally:
        for server in servers.values():
            server.close()
        database.close()


if __name__ == "__main__":
    main()
