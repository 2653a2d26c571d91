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


def throughput(server, count, parallel=8):
    start = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        list(pool.map(lambda _: execute(server, PYTHON_NODE), range(count)))
    return count / (time.perf_counter() - start)


def warm_memory_kib(api_pid):
    """RSS of the warm interpreters of `api_pid`, in KiB."""
    from proc_support import children, warm_interpreter
    total = 0
    for pid in children(api_pid):
        if warm_interpreter(pid):
            with open(f"/proc/{pid}/status") as status:
                total += next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return total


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
        print(f"warm interpreters' memory after that: {warm_memory_kib(servers['warm'].process.pid) / 1024:.1f} MiB RSS")
    finally:
        for server in servers.values():
            server.process.terminate()
            server.process.wait(timeout=30)


if __name__ == "__main__":
    main()
