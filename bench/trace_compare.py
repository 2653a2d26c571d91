#!/usr/bin/env python3
"""Tracing on against off: the same executions through two orinth_api servers side by side, one
exporting every span to a collector that is down (the worst case: every batch fails), one without
tracing. Rounds alternate between the two so that drift of the machine falls on both.

  /usr/bin/python3 bench/trace_compare.py [--build build] [--rounds 15] [--runs 40]

Goal: the traced server's median round at most 3% slower.
"""
import argparse
import http.client
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = """§ROOT 0x1 {
  §ACT 0x1 { ::EXEC<SHELL> { echo 1 } ::OUT { $a: Type<Map> } }
  §ACT 0x2 { ::IN { $a: Ref($a) } ::EXEC<PYTHON> { return 2 } ::OUT { $b: Type<Int> } }
  §ACT 0x3 { ::IN { $b: Ref($b) } ::EXEC<PYTHON> { return $b + 1 } ::OUT { $c: Type<Int> } }
  §ACT 0x4 { ::IN { $c: Ref($c) } ::EXEC<SHELL> { echo 4 } ::OUT { $d: Type<Map> } }
}"""


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def start(build, extra, path):
    port = free_port()
    env = dict(os.environ, ORINTH_PORT=str(port), ORINTH_HOST="127.0.0.1", PATH=path, **extra)
    for name in ("OTEL_EXPORTER_OTLP_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"):
        if name not in extra:
            env.pop(name, None)
    process = subprocess.Popen([os.path.join(build, "orinth_api")], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return process, port
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("orinth_api did not start")


def round_seconds(port, runs):
    body = json.dumps({"code": PROGRAM}).encode()
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    start = time.perf_counter()
    for _ in range(runs):
        connection.request("POST", "/execute", body=body, headers={"Content-Type": "application/json"})
        answer = connection.getresponse()
        data = answer.read()
        assert answer.status == 200 and b'"SUCCESS"' in data, data[:200]
    connection.close()
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "..", "build"))
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--runs", type=int, default=40)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="orinth-trace-compare-")
    real = subprocess.run(["python", "-c", "import os,sys;print(os.path.realpath(sys.executable))"],
                          capture_output=True, text=True, check=True).stdout.strip()
    os.symlink(real, os.path.join(folder, "python"))
    path = folder + os.pathsep + os.environ["PATH"]
    off, off_port = start(args.build, {}, path)
    on, on_port = start(args.build, {"OTEL_EXPORTER_OTLP_ENDPOINT": f"http://127.0.0.1:{free_port()}"}, path)
    try:
        round_seconds(off_port, 5)
        round_seconds(on_port, 5)
        times = {"off": [], "on": []}
        for i in range(args.rounds):
            order = [("off", off_port), ("on", on_port)] if i % 2 == 0 else [("on", on_port), ("off", off_port)]
            for name, port in order:
                times[name].append(round_seconds(port, args.runs))
        per_run = {k: statistics.median(v) / args.runs * 1000 for k, v in times.items()}
        ratio = statistics.median(times["on"]) / statistics.median(times["off"])
        print(f"4-node execution over HTTP, median of {args.rounds} rounds of {args.runs}: "
              f"tracing off {per_run['off']:.2f} ms, on (collector down) {per_run['on']:.2f} ms, ratio {ratio:.3f}")
        return 0 if ratio <= 1.03 else 1
    finally:
        for process in (off, on):
            process.terminate()
            process.wait(timeout=30)


if __name__ == "__main__":
    sys.exit(main())
