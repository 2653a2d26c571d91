#!/usr/bin/env python3
"""Request rate and latency of orinth_mcp over a pipe, side by side with a minimal stdio server
built on the official MCP TypeScript SDK (bench/mcp_sdk_server.mjs) answering the same catalogue.

Usage: bench/mcp_bench.py [BUILD_DIR [OTHER_BUILD_DIR]]   (default: build, the Release build of `make build`)

With OTHER_BUILD_DIR the validate runs also time that build's orinth_mcp, in turn with this one's
(a before/after comparison in one run).

For each server and method it reports:
  - sequential: one request in flight, the round trip of each measured (median, p99) and the
    rate that follows from it;
  - pipelined: a batch of requests written at once and all answers read back (requests/s);
  - the sequential round trips again from bench/mcp_roundtrip (built with the benchmarks), a
    client that adds next to nothing of its own: the figures above include this interpreter's own
    time for each request and answer, which is about half of a small request's round trip.
Every run is bounded in count and time and stops by itself. Round trips over a pipe are mostly
two process wake-ups, so run it on an otherwise idle machine: the load average is printed before
and after. MCP_BENCH_COUNT sets the number of requests per run (default 20000)."""
import collections
import json
import os
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SEQUENTIAL = int(os.environ.get("MCP_BENCH_COUNT", "20000"))  # requests per sequential run (fewer if the time limit is reached)
PIPELINED = int(os.environ.get("MCP_BENCH_COUNT", "20000"))  # requests per pipelined batch
TIME_LIMIT = 20.0       # seconds per run at most


def dense_program(size):
    """About `size` bytes of Orinth dense in structure: one root with chained Python nodes, each
    with meta, inputs, outputs and an assertion, and one line of guest code."""
    nodes = []
    text = ""
    i = 0
    while True:
        node = ("  §ACT 0x%02X {\n    ::META { _intent: \"std.math.stats\", _safety: \"l0\" }\n"
                "    ::IN { $in%d: Ref($out%d), $k: %d }\n"
                "    ::EXEC<PYTHON> { return [x * $k for x in $in%d] }\n"
                "    ::OUT { $out%d: Type<List> }\n"
                "    ::VALIDATE { ASSERT len($out%d) >= 0 OR WARN }\n  }\n"
                % (i + 1, i, i, i + 2, i, i + 1, i + 1))
        candidate = "§ROOT 0xBE {\n  ::CTX { $out0: 3 }\n" + "".join(nodes + [node]) + "}\n"
        if len(candidate.encode()) > size and nodes:
            return text
        nodes.append(node)
        text = candidate
        i += 1


def code_program(size):
    """About `size` bytes of Orinth whose bulk is guest code: three nodes of a small pipeline."""
    body = ("rows = []\n      for line in $raw.split(\";\"):\n"
            "          order_id, customer, amount = line.split(\",\")\n"
            "          rows.append({\"id\": int(order_id), \"customer\": customer, \"amount\": float(amount)})\n")
    def node(i, lines):
        return ("  §ACT 0x%02X {\n    ::META { _intent: \"std.text.parse.csv\", _safety: \"l0\" }\n"
                "    ::IN { $raw: Ref($text%d) }\n    ::EXEC<PYTHON> {\n      %s      return rows\n    }\n"
                "    ::OUT { $text%d: Type<List> }\n  }\n" % (i + 1, i, body * lines, i + 1))
    lines = 1
    while True:
        candidate = ("§ROOT 0xC0 {\n  ::CTX { $text0: \"1001,alice,42.50;1002,bob,17.25\" }\n" +
                     "".join(node(i, lines + 1) for i in range(3)) + "}\n")
        if len(candidate.encode()) > size:
            return ("§ROOT 0xC0 {\n  ::CTX { $text0: \"1001,alice,42.50;1002,bob,17.25\" }\n" +
                    "".join(node(i, lines) for i in range(3)) + "}\n")
        lines += 1


class Pipe:
    def __init__(self, command, env=None):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, bufsize=0)
        self.fd_in = self.process.stdin.fileno()
        self.fd_out = self.process.stdout.fileno()
        self.partial = b""                 # the start of a line not complete yet
        self.ready = collections.deque()   # complete lines not handed out yet

    def write(self, data):
        view = memoryview(data)
        while view:
            written = os.write(self.fd_in, view)
            view = view[written:]

    def read_line(self, deadline):
        while not self.ready:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer")
            readable, _, _ = select.select([self.fd_out], [], [], 5)
            if readable:
                chunk = os.read(self.fd_out, 1 << 20)
                if not chunk:
                    raise EOFError("server closed its output")
                parts = (self.partial + chunk).split(b"\n")
                self.partial = parts.pop()
                self.ready.extend(parts)
        return self.ready.popleft()

    def close(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def handshake(pipe):
    deadline = time.monotonic() + 30
    pipe.write(b'{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05",'
               b'"capabilities":{},"clientInfo":{"name":"bench","version":"1"}}}\n')
    pipe.read_line(deadline)
    pipe.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')


def sequential(pipe, make_line, count, deadline):
    """Round-trip times (ns) of `count` requests sent one at a time."""
    times = []
    for i in range(count):
        line = make_line(i)
        start = time.perf_counter_ns()
        pipe.write(line)
        answer = pipe.read_line(deadline + 30)
        times.append(time.perf_counter_ns() - start)
        if i == 0:
            assert b'"result"' in answer, answer[:300]
        if time.monotonic() > deadline:
            break
    return times


def pipelined(pipe, make_line, count):
    """Requests per second when `count` requests are written at once and all answers read."""
    batch = b"".join(make_line(i) for i in range(count))
    start = time.perf_counter()
    deadline = time.monotonic() + TIME_LIMIT + 30
    # Write from a helper thread so that a server whose output pipe fills up never blocks us both.
    writer = threading.Thread(target=pipe.write, args=(batch,))
    writer.start()
    for _ in range(count):
        pipe.read_line(deadline)
    writer.join()
    return count / (time.perf_counter() - start)


def compare(runs, sequential_count, pipelined_count, rounds=10):
    """Measures several (label, command, make_line) runs side by side: every server is started
    first, and the sequential requests go in alternating chunks, so that a change of machine load
    during the run weighs on all of them alike."""
    pipes = []
    try:
        for _, command, make_line in runs:
            pipe = Pipe(command)
            pipes.append(pipe)
            handshake(pipe)
            sequential(pipe, make_line, 200, time.monotonic() + TIME_LIMIT)  # warm-up
        times = [[] for _ in runs]
        deadline = time.monotonic() + TIME_LIMIT * len(runs)
        for _ in range(rounds):
            for index, (_, _, make_line) in enumerate(runs):
                times[index] += sequential(pipes[index], make_line, sequential_count // rounds, deadline)
        rates = [[] for _ in runs]
        for _ in range(3):
            for index, (_, _, make_line) in enumerate(runs):
                rates[index].append(pipelined(pipes[index], make_line, pipelined_count // 3))
    finally:
        for pipe in pipes:
            pipe.close()
    results = []
    for (label, _, _), samples, rate in zip(runs, times, rates):
        samples.sort()
        result = {
            "count": len(samples),
            "median_us": statistics.median(samples) / 1000,
            "p99_us": samples[min(len(samples) - 1, int(len(samples) * 0.99))] / 1000,
            "rate": len(samples) / (sum(samples) / 1e9),
            "pipelined": statistics.median(rate),
        }
        print("%-36s %6d req  median %7.1f us  p99 %8.1f us  sequential %7.0f req/s  pipelined %7.0f req/s"
              % (label, result["count"], result["median_us"], result["p99_us"], result["rate"],
                 result["pipelined"]))
        results.append(result)
    return results


def padded(source, size):
    """`source` with a closing comment that brings it to `size` bytes."""
    missing = size - len(source.encode()) - 4
    return source + ("// " + "." * missing + "\n" if missing > 0 else "")


def line_maker(method, params=None):
    def make(i):
        message = {"jsonrpc": "2.0", "id": i + 1, "method": method}
        if params is not None:
            message["params"] = params
        return json.dumps(message, ensure_ascii=False, separators=(",", ":")).encode() + b"\n"
    return make


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build")
    ours = [os.path.join(build, "orinth_mcp")]
    node = shutil.which("node")
    if not os.path.exists(ours[0]):
        sys.exit("orinth_mcp is not built in %s" % build)
    other = [os.path.join(sys.argv[2], "orinth_mcp")] if len(sys.argv) > 2 else None
    if other and not os.path.exists(other[0]):
        sys.exit("orinth_mcp is not built in %s" % sys.argv[2])

    catalogue = json.loads(subprocess.run(ours, input=line_maker("tools/list")(0), capture_output=True,
                                          timeout=30).stdout)["result"]
    print("orinth_mcp: %s" % ours[0])
    print("load average before: %.1f %.1f %.1f (2 cores)" % os.getloadavg())

    # The same catalogue asked for by a stateless-era request (its envelope in every request).
    stateless = line_maker("tools/list", {"_meta": {"io.modelcontextprotocol/protocolVersion": "2026-07-28",
                                                    "io.modelcontextprotocol/clientCapabilities": {}}})
    list_runs = [("orinth_mcp tools/list", ours, line_maker("tools/list")),
                 ("orinth_mcp tools/list 2026-07-28", ours, stateless)]
    if other:
        list_runs.append(("orinth_mcp tools/list (other build)", other, line_maker("tools/list")))
    catalogue_file = None
    if node:
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(catalogue, f)
        catalogue_file = f.name
        list_runs.append(("TypeScript SDK tools/list", [node, os.path.join(HERE, "mcp_sdk_server.mjs"),
                                                        catalogue_file], line_maker("tools/list")))
    try:
        listed = compare(list_runs, SEQUENTIAL, PIPELINED)
    finally:
        if catalogue_file:
            os.unlink(catalogue_file)

    validate_runs = []
    for name, source in [("dense", padded(dense_program(2048), 2048)),
                         ("code", padded(code_program(2048), 2048))]:
        make = line_maker("tools/call", {"name": "orinth_validate", "arguments": {"code": source}})
        answer = json.loads(subprocess.run(ours, input=make(0), capture_output=True, timeout=30).stdout)
        verdict = json.loads(answer["result"]["content"][0]["text"])
        assert verdict["valid"] is True, verdict
        label = "orinth_validate %s %dB/%d nodes" % (name, len(source.encode()), verdict["action_nodes"])
        validate_runs.append((label, ours, make))
        if other:
            validate_runs.append((label + " (other build)", other, make))
    validated = compare(validate_runs, SEQUENTIAL, PIPELINED)
    print("load average after: %.1f %.1f %.1f" % os.getloadavg())

    if node:
        sdk = listed[-1]
        print("tools/list rate vs SDK: %.1fx sequential, %.1fx pipelined (goal >= 10x)"
              % (listed[0]["rate"] / sdk["rate"], listed[0]["pipelined"] / sdk["pipelined"]))
    else:
        print("node not found: SDK comparison skipped")
    for (label, _, _), result in zip(validate_runs, validated):
        print("median round trip, %s: %.1f us (goal < 100 us)" % (label, result["median_us"]))

    lean = os.path.join(build, "bench", "mcp_roundtrip")
    if not os.path.exists(lean):
        print("%s not built: lean-client round trips skipped" % lean)
        return
    servers = ours + (other or [])
    for name, make in [("tools/list", line_maker("tools/list"))] + [(label, make) for label, _, make in validate_runs[::len(servers)]]:
        with tempfile.NamedTemporaryFile("wb", suffix=".json") as request:
            request.write(make(0))
            request.flush()
            out = subprocess.run([lean, str(SEQUENTIAL), request.name] + servers, check=True, capture_output=True,
                                 text=True, timeout=600).stdout
        for line, which in zip(out.splitlines(), ["", " (other build)"]):
            _, median, p99 = line.split()
            print("lean client, %s%s: median %s us, p99 %s us" % (name, which, median, p99))


if __name__ == "__main__":
    main()
