#!/usr/bin/env python3
"""The engine's and the front end's scaling figures, for one build or two side by side.

    bench/scale_figures.py [--rounds N] BUILD [OTHER_BUILD]

BUILD and OTHER_BUILD are Release build folders (`make build`); with two, every measurement
alternates between them round by round, so both see the same machine load, and each figure is the
median over the rounds. The figures:

- engine, chain of TEXT nodes: time of 10,000 nodes over 1,000 (goal <= 11x), and of 100,000 over
  10,000 (exec_bench BM_TextChain, the engine alone);
- engine, one level of TEXT nodes: 1,000 over 100 (goal <= 11x), and 10,000 over 1,000
  (exec_bench BM_TextLevel);
- parse_orinth in process: MB/s on the 1 MB and the 10 MB program and the time of 10 MB over 1 MB
  (parse_bench BM_Parse; BM_Grammar is the grammar engine alone);
- `orinth check` as a process on the same programs, with the time of a one-line program (the
  process start) subtracted: MB/s (goal >= 100) and 10 MB over 1 MB (goal <= 11x), with the peak
  memory and page faults of the 10 MB check.

The programs come from `parse_bench --write-program` of the first build that has it; every build
checks the same files.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

CHAIN = [1_000, 10_000, 100_000]
LEVEL = [100, 1_000, 10_000]
PROGRAM_BYTES = [1 << 20, 10 << 20]


def google_benchmark(binary, pattern):
    """real_time in ms (and bytes_per_second when given) of each benchmark matching `pattern`."""
    out = subprocess.run([binary, f"--benchmark_filter={pattern}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    results = {}
    for row in json.loads(out)["benchmarks"]:
        if row.get("error_occurred"):
            sys.exit(f"scale_figures: {row['name']}: {row.get('error_message')}")
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[row["time_unit"]]
        results[row["name"]] = (row["real_time"] * scale, row.get("bytes_per_second"))
    return results


def timed_process(argv):
    """Wall time in ms, peak resident memory in MiB and minor page faults of one run."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = (time.perf_counter() - start) * 1e3
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"scale_figures: {' '.join(argv)} failed")
    return elapsed, usage.ru_maxrss / 1024, usage.ru_minflt


def generated_program(builds, size):
    """The parse benchmark's program of `size` bytes, from the first build whose parse_bench gives it."""
    for build in builds:
        done = subprocess.run([os.path.join(build, "bench", "parse_bench"), "--write-program", str(size)],
                              capture_output=True)
        if done.returncode == 0:
            return done.stdout
    sys.exit("scale_figures: no build's parse_bench has --write-program")


def one_round(build, files, samples):
    bench = os.path.join(build, "bench")
    chain = "|".join(str(n) for n in CHAIN)
    level = "|".join(str(n) for n in LEVEL)
    engine = google_benchmark(os.path.join(bench, "exec_bench"),
                              f"BM_TextChain/({chain})/0/|BM_TextLevel/({level})/0/")
    parse = google_benchmark(os.path.join(bench, "parse_bench"),
                             "BM_(Parse|Grammar)/(" + "|".join(str(b) for b in PROGRAM_BYTES) + ")$")
    row = {}
    for n in CHAIN:
        row[f"chain {n}"] = engine[f"BM_TextChain/{n}/0/process_time/real_time"][0]
    for n in LEVEL:
        row[f"level {n}"] = engine[f"BM_TextLevel/{n}/0/process_time/real_time"][0]
    for b in PROGRAM_BYTES:
        for kind in ("Parse", "Grammar"):
            ms, rate = parse[f"BM_{kind}/{b}"]
            row[f"{kind.lower()} {b} ms"] = ms
            row[f"{kind.lower()} {b} MB/s"] = rate / 1e6
    orinth = os.path.join(build, "orinth")
    for name, path in files.items():
        runs = [timed_process([orinth, "check", path]) for _ in range(samples)]
        row[f"check {name} ms"] = statistics.median(r[0] for r in runs)
        row[f"check {name} MiB"] = statistics.median(r[1] for r in runs)
        row[f"check {name} faults"] = statistics.median(r[2] for r in runs)
    return row


def figures(rows, sizes):
    m = {key: statistics.median(row[key] for row in rows) for key in rows[0]}
    start = m["check start ms"]
    small, large = PROGRAM_BYTES
    check_small = m[f"check {small} ms"] - start
    check_large = m[f"check {large} ms"] - start
    return [
        ("chain 1,000 -> 10,000 (goal <= 11x)", f"{m['chain 10000'] / m['chain 1000']:.2f}x"),
        ("chain 10,000 -> 100,000", f"{m['chain 100000'] / m['chain 10000']:.2f}x"),
        ("chain per node at 1,000 / 10,000 / 100,000 (us)",
         " / ".join(f"{m[f'chain {n}'] * 1e3 / n:.2f}" for n in CHAIN)),
        ("level 100 -> 1,000 (goal <= 11x)", f"{m['level 1000'] / m['level 100']:.2f}x"),
        ("level 1,000 -> 10,000", f"{m['level 10000'] / m['level 1000']:.2f}x"),
        ("level per node at 100 / 1,000 / 10,000 (us)",
         " / ".join(f"{m[f'level {n}'] * 1e3 / n:.2f}" for n in LEVEL)),
        ("parse 1 MB / 10 MB in process (MB/s)", f"{m[f'parse {small} MB/s']:.1f} / {m[f'parse {large} MB/s']:.1f}"),
        ("parse 10 MB over 1 MB", f"{m[f'parse {large} ms'] / m[f'parse {small} ms']:.2f}x"),
        ("grammar alone 1 MB / 10 MB (MB/s)",
         f"{m[f'grammar {small} MB/s']:.1f} / {m[f'grammar {large} MB/s']:.1f}"),
        ("orinth check: process start (ms)", f"{start:.1f}"),
        ("orinth check 1 MB / 10 MB, start subtracted (MB/s; goal >= 100)",
         f"{sizes[small] / check_small / 1e3:.1f} / {sizes[large] / check_large / 1e3:.1f}"),
        ("orinth check 10 MB over 1 MB (goal <= 11x)", f"{check_large / check_small:.2f}x"),
        ("orinth check 10 MB: peak memory (MiB) / page faults",
         f"{m[f'check {large} MiB']:.0f} / {m[f'check {large} faults']:.0f}"),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("builds", nargs="+", help="one or two Release build folders")
    parser.add_argument("--rounds", type=int, default=5, help="rounds per build (default 5)")
    parser.add_argument("--check-samples", type=int, default=5, help="`orinth check` runs per file and round")
    args = parser.parse_args()
    if len(args.builds) > 2:
        parser.error("at most two builds")
    builds = [os.path.abspath(b) for b in args.builds]

    with tempfile.TemporaryDirectory(prefix="orinth-scale-") as work:
        files = {"start": os.path.join(work, "start.orn")}
        with open(files["start"], "w") as f:
            f.write("§ROOT 0x1 { ::CTX 0xC1 { $a: 1 } }\n")
        sizes = {}
        for b in PROGRAM_BYTES:
            files[str(b)] = path = os.path.join(work, f"program-{b}.orn")
            with open(path, "wb") as f:
                f.write(generated_program(builds, b))
            sizes[b] = os.path.getsize(path)

        rows = {b: [] for b in builds}
        for r in range(args.rounds):
            # Alternate which build goes first, so neither always follows the other.
            for build in (builds if r % 2 == 0 else builds[::-1]):
                rows[build].append(one_round(build, files, args.check_samples))
            print(f"round {r + 1}/{args.rounds} done", file=sys.stderr)

    results = [figures(rows[b], sizes) for b in builds]
    width = max(len(name) for name, _ in results[0])
    header = f"{'figure':<{width}}  " + "  ".join(f"{os.path.relpath(b):>24}" for b in builds)
    print(header)
    for i, (name, _) in enumerate(results[0]):
        print(f"{name:<{width}}  " + "  ".join(f"{res[i][1]:>24}" for res in results))


if __name__ == "__main__":
    main()
