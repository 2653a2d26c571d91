#!/usr/bin/env python3
"""Warm interpreters against cold starts, side by side: the same orinth_api with ORINTH_WARM=on
and ORINTH_WARM=off, requests alternating between the two so that machine noise falls on both.

  - POST /execute of a one-node Python program, p50, with `python` found through the PATH the
    machine has (the pyenv shim here) and with the real interpreter first on PATH;
  - a chain of 50 Python nodes, total time;
  - a one-node JavaScript program, p50;
  - COUNT one-node Python executions, 8 at a time: throughput; and the warm interpreters' memory.

  bench/warm_compare.py --build build [--samples 15] [--count 1000]
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

PYTHON_NODE = ('§ROOT 0x0 { §ACT 0x1 { ::META { _intent: "one", _safety: "l0" } '
               '::EXEC<PYTHON> { return {"a": 1} } ::OUT { $r: Type<Map> } } }')
JS_NODE = ('§ROOT 0x0 { §ACT 0x1 { ::META { _intent: "one", _safety: "l0" } '
           '::EXEC<JS> { return {a: 1}; } ::OUT { $r: Type<Map> } } }')


def chain(length):
    nodes = ['§ACT 0x1 { ::META { _intent: "n1", _safety: "l0" } ::EXEC<PYTHON> { return 1 } ::OUT { $v1: Type<Int> } }']
    for n in range(2, length + 1):
        nodes.append(f'§ACT 0x{n:X} {{ ::META {{ _intent: "n{n}", _safety: "l0" }} ::IN {{ $x: Ref($v{n - 1}) }} '
                     f'::EXEC<PYTHON> {{ return $x + 1 }} ::OUT {{ $v{n}: Type<Int> }} }}')
    return "§ROOT 0x0 { " + " ".join(nodes) + " }"


def execute(server, code):
    start = time.perf_counter()
    status, _, body = server.post_json("/execute", {"code": code}, timeout=600)
    elapsed = time.perf_counter() - start
    assert status == 200 and json.loads(body)["sys"]["global_status"] == "SUCCESS", body[:300]
    return elapsed


def side_by_side(servers, code, samples):
    """Median seconds per server over `samples` alternating requests (one warm-up each first)."""
    times = {name: [] for name in servers}
    for server in servers.values():
        execute(server, code)
    for _ in range(samples):
        for name, server in servers.items():
            times[name].append(execute(server, code))
    return {name: statistics.median(values) for name, values in times.items()}


def post_many(port, code, count):
    """`count` executions of `code`, one after another on one connection (in a process of its own,
    so that the clients' own work is spread like the server's)."""
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = json.dumps({"code": code})
    for _ in range(count):
        connection.request("POST", "/execute", body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        assert response.status == 200 and json.loads(answer)["sys"]["global_status"] == "SUCCESS", answer[:300]
    connection.close()


def throughput(server, count, parallel=8):
    shares = [count // parallel + (1 if k < count % parallel else 0) for k in range(parallel)]
    with concurrent.futures.ProcessPoolExecutor(parallel) as pool:
        start = time.perf_counter()
        list(pool.map(post_many, [server.port] * parallel, [PYTHON_NODE] * parallel, shares))
        return count / (time.perf_counter() - start)


def warm_memory_kib(api_pid):
    """(RSS, PSS) in KiB of the warm interpreters of `api_pid` and the processes they keep forked
    ahead: RSS counts pages they share once per process, PSS shares them out."""
    from proc_support import children, warm_interpreter, warm_spare
    pids = []
    for pid in children(api_pid):
        if warm_interpreter(pid):
            pids.append(pid)
            pids.extend(child for child in children(pid) if warm_spare(child))
    rss = pss = 0
    for pid in pids:
        with open(f"/proc/{pid}/smaps_rollup") as rollup:
            fields = {line.split(":")[0]: int(line.split()[1]) for line in rollup if line.split()[-1] == "kB"}
        rss += fields["Rss"]
        pss += fields["Pss"]
    return rss, pss


def report(title, figures, lower_is_better=True):
    ratio = figures["warm"] / figures["cold"]
    unit = "ms" if lower_is_better else "/s"
    scale = 1000 if lower_is_better else 1
    print(f"{title}: warm {figures['warm'] * scale:.1f} {unit}, cold {figures['cold'] * scale:.1f} {unit}, "
          f"warm/cold {ratio:.3f}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--samples", type=int, default=15)
    parser.add_argument("--count", type=int, default=1000)
    args = parser.parse_args()
    os.environ["ORINTH_BUILD_DIR"] = os.path.abspath(args.build)
    from api_support import ApiServer

    machine_path = os.environ["PATH"]
    for label, extra in (("python through the machine's PATH", {"PATH": machine_path}),
                         ("real python first on PATH", {})):
        servers = {mode: ApiServer({"ORINTH_WARM": "on" if mode == "warm" else "off", **extra})
                   for mode in ("warm", "cold")}
        try:
            report(f"one Python node, p50 ({label})", side_by_side(servers, PYTHON_NODE, args.samples))
        finally:
            for server in servers.values():
                server.process.terminate()
                server.process.wait(timeout=30)

    servers = {mode: ApiServer({"ORINTH_WARM": "on" if mode == "warm" else "off"}) for mode in ("warm", "cold")}
    try:
        report("chain of 50 Python nodes (real python)", side_by_side(servers, chain(50), max(3, args.samples // 5)))
        report("one JavaScript node, p50", side_by_side(servers, JS_NODE, args.samples))
        rates = {mode: throughput(server, args.count) for mode, server in servers.items()}
        report(f"{args.count} one-node Python executions, 8 at a time", rates, lower_is_better=False)
        rss, pss = warm_memory_kib(servers["warm"].process.pid)
        print(f"warm interpreters' memory after that, with their spares: {rss / 1024:.1f} MiB RSS, "
              f"{pss / 1024:.1f} MiB PSS")
    finally:
        for server in servers.values():
            server.process.terminate()
            server.process.wait(timeout=30)


if __name__ == "__main__":
    main()
