#!/usr/bin/env python3
"""The speed and memory table, for one build or two side by side in one run.

    bench/speed_memory_compare.py [--rounds N] [--count N] BUILD [OTHER_BUILD]

BUILD and OTHER_BUILD are Release build folders (`make build`). Every measurement alternates between
the builds round by round, so both see the same machine load; each figure is the median over the
rounds (the chain row shows every round's ratio). Guests find the real Python first on PATH. Rows:

- `orinth run` of a one-node TEXT program over `orinth check` of the same file (goal <= 2x);
- `orinth run` of one Python node over bare `python -c` of the same snippet, cold (goal <= 1.10x);
- a warm Python node's p50 through `orinth_api` over the floor of that design, measured here too:
  one warm Python process that forks a child which runs the snippet and is waited for (goal <= 1.5x);
- COUNT one-node Python executions, 8 at a time, warm over cold throughput (goal >= 20x);
- `orinth run` of a pipeline passing a 5.3 MB list (Python -> JS -> Python, and two shell nodes
  reading it): peak RSS (/usr/bin/time -v; goal <= 160 MB) and the log's size over what its ledger
  and outputs alone take (goal <= 1.10);
- `orinth_api` with the memory store capped at 512 MiB, 30 executions of that pipeline: peak RSS
  (sampled from /proc) and RSS once the runs have ended (goal: <= the cap + 300 MB);
- `orinth_mcp`, MCP_RUNS executions of that pipeline one after another (protocol 2025-11-25, so each
  answer carries the log as text and as structured content): peak RSS and RSS once they have ended;
- `orinth check` of the 10 MB generated program, process start subtracted: MB/s (goal >= 100) and
  10 MB over 1 MB (goal <= 11x);
- the engine alone, a chain of TEXT nodes: 10,000 over 1,000 (goal <= 10x in every round).
"""
import argparse
import concurrent.futures
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

import scale_figures  # noqa: E402  (the generated programs and the Google Benchmark reader)
import support  # noqa: E402
from api_support import ApiServer  # noqa: E402

SNIPPET = 'import json\nprint(json.dumps({"a": 1}))'
TEXT_NODE = ('§ROOT 0x0 { §ACT 0x1 { ::META { _intent: "one", _safety: "l0" } '
             '::EXEC<TEXT> { hello } ::OUT { $r: Type<String> } } }\n')
PYTHON_NODE = ('§ROOT 0x0 { §ACT 0x1 { ::META { _intent: "one", _safety: "l0" } '
               '::EXEC<PYTHON> { return {"a": 1} } ::OUT { $r: Type<Map> } } }\n')
ITEMS = 104_000  # a list whose compact JSON is 5.3 MB
PIPELINE = """§ROOT 0x0 {
  §ACT 0x1 {
    ::META { _intent: "make", _safety: "l0" }
    ::EXEC<PYTHON> {
      return [{"id": i, "name": "item-%06d" % i, "tags": ["a", "b"]} for i in range(ITEMS)]
    }
    ::OUT { $items: Type<List> }
  }
  §ACT 0x2 {
    ::META { _intent: "mark", _safety: "l0" }
    ::IN { $items: Ref($items) }
    ::EXEC<JS> { return $items.map(x => ({id: x.id, name: x.name.toUpperCase(), tags: x.tags})); }
    ::OUT { $marked: Type<List> }
  }
  §ACT 0x3 {
    ::META { _intent: "sum", _safety: "l0" }
    ::IN { $marked: Ref($marked) }
    ::EXEC<PYTHON> { return {"count": len($marked), "total": sum(x["id"] for x in $marked)} }
    ::OUT { $summary: Type<Map> }
  }
  §ACT 0x4 {
    ::META { _intent: "count", _safety: "l1" }
    ::IN { $items: Ref($items) }
    ::EXEC<SHELL> { echo ${#items} }
    ::OUT { $shell_count: Type<Map> }
  }
  §ACT 0x5 {
    ::META { _intent: "peek", _safety: "l1" }
    ::IN { $marked: Ref($marked) }
    ::EXEC<SHELL> { echo ${#marked} }
    ::OUT { $shell_peek: Type<Map> }
  }
}
""".replace("ITEMS", str(ITEMS))
STORE_CAP = 512 << 20
API_RUNS = 30
MCP_RUNS = 5

# The floor of a warm design: the interpreter is up already (with json imported, as the engine's
# warm interpreter has it); each run is one fork of it, the snippet in the child, and the wait.
# Prints the p50 in ms of `runs` such runs.
FORK_FLOOR = r"""
import json, os, statistics, sys, time
snippet = compile(sys.argv[1], "<string>", "exec")
runs = int(sys.argv[2])
times = []
for _ in range(runs + 3):
    start = time.perf_counter()
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        os.dup2(write, 1)
        exec(snippet, {})
        sys.stdout.flush()
        os._exit(0)
    os.close(write)
    while os.read(read, 65536):
        pass
    os.close(read)
    os.waitpid(pid, 0)
    times.append((time.perf_counter() - start) * 1e3)
print(statistics.median(times[3:]))
"""


def env_with_python(extra=None):
    return support.fast_path_env(extra)


def wall_ms(argv, env, cwd, runs):
    """Median wall time in ms of `runs` runs (after one warm-up)."""
    times = []
    for i in range(runs + 1):
        start = time.perf_counter()
        done = subprocess.run(argv, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        elapsed = (time.perf_counter() - start) * 1e3
        if done.returncode != 0:
            sys.exit(f"speed_memory_compare: {' '.join(argv)} ended with {done.returncode}")
        if i > 0:
            times.append(elapsed)
    return statistics.median(times)


def api_server(build, extra):
    support.BUILD_DIR = build
    return ApiServer(extra)


def stop(server):
    server.process.terminate()
    server.process.wait(timeout=30)


def execute(server, code, timeout=600):
    status, _, body = server.post_json("/execute", {"code": code}, timeout=timeout)
    if status != 200:
        sys.exit(f"speed_memory_compare: /execute answered {status}: {body[:300]}")
    return body


def p50_ms(server, code, samples):
    execute(server, code)
    times = []
    for _ in range(samples):
        start = time.perf_counter()
        execute(server, code)
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def post_many(port, code, count):
    import http.client
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    body = json.dumps({"code": code})
    for _ in range(count):
        connection.request("POST", "/execute", body=body, headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        answer = response.read()
        assert response.status == 200 and b'"SUCCESS"' in answer, answer[:300]
    connection.close()


def throughput(server, count, parallel=8):
    shares = [count // parallel + (1 if k < count % parallel else 0) for k in range(parallel)]
    with concurrent.futures.ProcessPoolExecutor(parallel) as pool:
        start = time.perf_counter()
        list(pool.map(post_many, [server.port] * parallel, [PYTHON_NODE] * parallel, shares))
        return count / (time.perf_counter() - start)


def compact_size(value):
    return len(json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode())


def pipeline_run(build, work):
    """Peak RSS in MiB of `orinth run` of the pipeline, the log's bytes and the bytes its ledger
    and outputs alone take."""
    log_path = os.path.join(work, "pipeline-log.json")
    with open(log_path, "wb") as log_file:
        done = subprocess.run(["/usr/bin/time", "-v", os.path.join(build, "orinth"), "run", "--json",
                               os.path.join(work, "pipeline.orn")],
                              env=env_with_python(), cwd=work, stdout=log_file, stderr=subprocess.PIPE, text=True)
    peak = next(int(line.split()[-1]) for line in done.stderr.splitlines() if "Maximum resident" in line)
    with open(log_path, "rb") as f:
        text = f.read()
    log = json.loads(text)
    required = compact_size(log["ledger"]) + sum(compact_size(entry["output"]) for entry in log["trace"])
    return peak / 1024, len(text), required


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


class PeakRss:
    """Samples a process's RSS every 20 ms while the block runs; `peak` is the largest, in MiB."""

    def __init__(self, pid):
        self.pid = pid
        self.peak = 0.0
        self.running = True
        self.sampler = threading.Thread(target=self.sample)

    def sample(self):
        while self.running:
            self.peak = max(self.peak, rss_mib(self.pid))
            time.sleep(0.02)

    def __enter__(self):
        self.sampler.start()
        return self

    def __exit__(self, *exc):
        self.running = False
        self.sampler.join()


def api_memory(build, work):
    """Peak RSS of orinth_api over API_RUNS pipeline executions (two at a time), and its RSS 3 s
    after the last one."""
    server = api_server(build, {"ORINTH_STORE": "memory", "ORINTH_STORE_MEMORY_BYTES": str(STORE_CAP)})
    try:
        with PeakRss(server.process.pid) as rss:
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                list(pool.map(lambda _: execute(server, PIPELINE), range(API_RUNS)))
            time.sleep(3)
            after = rss_mib(server.process.pid)
    finally:
        stop(server)
    return rss.peak, after


def mcp_memory(build):
    """Peak RSS of orinth_mcp over MCP_RUNS pipeline executions, and its RSS 3 s after the last."""
    import mcp_support
    support.BUILD_DIR = build
    with mcp_support.Server(env_with_python()) as server, PeakRss(server.process.pid) as rss:
        server.ask(mcp_support.request("initialize", 0, {
            "protocolVersion": "2025-11-25", "capabilities": {},
            "clientInfo": {"name": "speed-memory", "version": "1"}}), 0)
        server.send(mcp_support.request("notifications/initialized", with_id=False))
        for i in range(1, MCP_RUNS + 1):
            text, is_error, _ = server.call(i, "orinth_execute", {"code": PIPELINE})
            if is_error or '"PARTIAL_FAILURE"' not in text:
                sys.exit(f"speed_memory_compare: orinth_execute gave {text[:300]}")
        time.sleep(3)
        after = rss_mib(server.process.pid)
    return rss.peak, after


def one_round(build, work, args, files, floor_ms):
    row = {}
    orinth = os.path.join(build, "orinth")
    env = env_with_python()
    text = os.path.join(work, "text.orn")
    row["text run"] = wall_ms([orinth, "run", "--out", os.path.join(work, "text-log.json"), text], env, work, 15)
    row["text check"] = wall_ms([orinth, "check", text], env, work, 15)
    cold = env_with_python({"ORINTH_WARM": "off"})
    row["python run"] = wall_ms([orinth, "run", "--out", os.path.join(work, "py-log.json"),
                                 os.path.join(work, "python.orn")], cold, work, 10)
    row["python -c"] = wall_ms(["python", "-c", SNIPPET], env, work, 10)

    servers = {mode: api_server(build, {"ORINTH_WARM": "on" if mode == "warm" else "off"}) for mode in ("warm", "cold")}
    try:
        row["warm p50"] = p50_ms(servers["warm"], PYTHON_NODE, args.samples)
        row["floor p50"] = floor_ms
        rates = {mode: throughput(server, args.count) for mode, server in servers.items()}
        row["throughput ratio"] = rates["warm"] / rates["cold"]
    finally:
        for server in servers.values():
            stop(server)

    row["pipeline MiB"], row["log bytes"], row["required bytes"] = pipeline_run(build, work)
    row["api peak MiB"], row["api after MiB"] = api_memory(build, work)
    row["mcp peak MiB"], row["mcp after MiB"] = mcp_memory(build)

    bench = os.path.join(build, "bench")
    chain = scale_figures.google_benchmark(os.path.join(bench, "exec_bench"), "BM_TextChain/(1000|10000)/0/")
    row["chain ratio"] = (chain["BM_TextChain/10000/0/process_time/real_time"][0] /
                          chain["BM_TextChain/1000/0/process_time/real_time"][0])
    for name, path in files.items():
        row[f"check {name}"] = statistics.median(scale_figures.timed_process([orinth, "check", path])[0]
                                                 for _ in range(5))
    return row


def figures(rows, sizes):
    m = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
    small, large = scale_figures.PROGRAM_BYTES
    check_small = m[f"check {small}"] - m["check start"]
    check_large = m[f"check {large}"] - m["check start"]
    return [
        ("orinth run TEXT node / orinth check (ms; goal <= 2x)",
         f"{m['text run']:.1f} / {m['text check']:.1f} = {m['text run'] / m['text check']:.2f}x"),
        ("orinth run Python node / python -c, cold (goal <= 1.10x)",
         f"{m['python run']:.1f} / {m['python -c']:.1f} = {m['python run'] / m['python -c']:.2f}x"),
        ("warm Python node p50 / fork floor (ms; goal <= 1.5x)",
         f"{m['warm p50']:.1f} / {m['floor p50']:.1f} = {m['warm p50'] / m['floor p50']:.2f}x"),
        ("executions 8 at a time, warm over cold (goal >= 20x)", f"{m['throughput ratio']:.1f}x"),
        ("pipeline: peak RSS (MiB; goal <= 153)", f"{m['pipeline MiB']:.0f}"),
        ("pipeline: log MB / ledger+outputs MB",
         f"{m['log bytes'] / 1e6:.1f} / {m['required bytes'] / 1e6:.1f} = {m['log bytes'] / m['required bytes']:.3f}"),
        ("orinth_api, 30 pipelines, cap 512 MiB: peak / after (MiB; goal <= 812)",
         f"{m['api peak MiB']:.0f} / {m['api after MiB']:.0f}"),
        (f"orinth_mcp, {MCP_RUNS} pipelines one at a time: peak / after (MiB)",
         f"{m['mcp peak MiB']:.0f} / {m['mcp after MiB']:.0f}"),
        ("orinth check 10 MB, start subtracted (MB/s; goal >= 100)", f"{sizes[large] / check_large / 1e3:.1f}"),
        ("orinth check 10 MB over 1 MB (goal <= 11x)", f"{check_large / check_small:.2f}x"),
        ("engine chain 1,000 -> 10,000, each round (goal <= 10x)",
         " ".join(f"{row['chain ratio']:.2f}" for row in rows)),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="one or two Release build folders")
    parser.add_argument("--rounds", type=int, default=3, help="rounds per build (default 3)")
    parser.add_argument("--count", type=int, default=1000, help="executions in the throughput row")
    parser.add_argument("--samples", type=int, default=30, help="requests in the warm p50 row")
    args = parser.parse_args()
    if len(args.builds) > 2:
        parser.error("at most two builds")
    builds = [os.path.abspath(b) for b in args.builds]

    with tempfile.TemporaryDirectory(prefix="orinth-speed-memory-") as work:
        for name, text in (("text.orn", TEXT_NODE), ("python.orn", PYTHON_NODE), ("pipeline.orn", PIPELINE)):
            with open(os.path.join(work, name), "w") as f:
                f.write(text)
        files = {"start": os.path.join(work, "start.orn")}
        with open(files["start"], "w") as f:
            f.write("§ROOT 0x1 { ::CTX 0xC1 { $a: 1 } }\n")
        sizes = {}
        for b in scale_figures.PROGRAM_BYTES:
            files[str(b)] = path = os.path.join(work, f"program-{b}.orn")
            with open(path, "wb") as f:
                f.write(scale_figures.generated_program(builds, b))
            sizes[b] = os.path.getsize(path)

        rows = {b: [] for b in builds}
        for r in range(args.rounds):
            floor = subprocess.run(["python", "-c", FORK_FLOOR, SNIPPET, str(args.samples)], env=env_with_python(),
                                   check=True, capture_output=True, text=True)
            floor_ms = float(floor.stdout)
            for build in (builds if r % 2 == 0 else builds[::-1]):
                rows[build].append(one_round(build, work, args, files, floor_ms))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr, flush=True)

    results = [figures(rows[b], sizes) for b in builds]
    width = max(len(name) for name, _ in results[0])
    print(f"{'measure':<{width}}  " + "  ".join(f"{os.path.relpath(b):>26}" for b in builds))
    for i, (name, _) in enumerate(results[0]):
        print(f"{name:<{width}}  " + "  ".join(f"{res[i][1]:>26}" for res in results))


if __name__ == "__main__":
    main()
