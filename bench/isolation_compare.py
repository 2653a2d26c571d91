#!/usr/bin/env python3
"""The cost of each guest's namespaces, identity and file tree, side by side with another build in
one run (rounds alternate between the two builds, medians):

  - `orinth run` of 20 chained one-line shell nodes at L0 (cold guests: per node = difference / 20);
  - `orinth run` of eight independent Python nodes in one level;
  - POST /execute of a one-node Python program on orinth_api, warm (ORINTH_WARM=on) and cold
    (ORINTH_WARM=off), p50, and the warm/cold ratio.

  bench/isolation_compare.py BUILD OTHER_BUILD [--rounds 15] [--samples 41]

Goal: at most 2 ms more per node, and the warm node at most 0.10 of a cold start. Guests run the
machine's own interpreter (/usr/bin/python3), which users other than root may run.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

CHAIN = ["§ROOT 0x1 {", '  §ACT 0x0 { ::META { _safety: "l0" } ::EXEC<SHELL> { echo 0 } ::OUT { $v0: Type<Map> } }']
CHAIN += [f'  §ACT 0x{i:X} {{ ::META {{ _safety: "l0" }} ::IN {{ $p: Ref($v{i - 1}) }} ::EXEC<SHELL> {{ echo {i} }} '
          f'::OUT {{ $v{i}: Type<Map> }} }}' for i in range(1, 20)] + ["}"]
EIGHT = ["§ROOT 0x1 {"] + [f'  §ACT 0x{i} {{ ::META {{ _safety: "l0" }} ::EXEC<PYTHON> {{ return {i} }} '
                           f'::OUT {{ $v{i}: Type<Int> }} }}' for i in range(1, 9)] + ["}"]
ONE = ('§ROOT 0x0 { §ACT 0x1 { ::META { _intent: "one", _safety: "l0" } '
       '::EXEC<PYTHON> { return {"a": 1} } ::OUT { $r: Type<Map> } } }')


def environment(folder):
    env = dict(os.environ)
    env["PATH"] = folder + os.pathsep + env.get("PATH", "")
    env["ORINTH_WORKSPACE"] = folder
    env.pop("ANTHROPIC_API_KEY", None)
    return env


def timed_run(build, path, env):
    start = time.perf_counter()
    done = subprocess.run([os.path.join(build, "orinth"), "run", "--json", path], env=env, cwd=os.path.dirname(path),
                          capture_output=True)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        raise SystemExit(f"{build}: {done.stderr.decode(errors='replace')[-400:]}")
    return elapsed


def api_p50(build, env, warm, samples):
    os.environ["ORINTH_BUILD_DIR"] = build
    import importlib
    import api_support
    import support
    importlib.reload(support)
    importlib.reload(api_support)
    server = api_support.ApiServer({**env, "ORINTH_WARM": "on" if warm else "off"})
    try:
        times = []
        for index in range(samples + 3):
            start = time.perf_counter()
            status, _, body = server.post_json("/execute", {"code": ONE})
            elapsed = time.perf_counter() - start
            if status != 200 or b"COMPLETED" not in body:
                raise SystemExit(f"{build}: {body[:300]!r}")
            if index >= 3:
                times.append(elapsed)
        return statistics.median(times)
    finally:
        server.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("other")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--samples", type=int, default=41)
    args = parser.parse_args()
    builds = [os.path.abspath(args.build), os.path.abspath(args.other)]
    folder = tempfile.mkdtemp(prefix="orinth-isolation-", dir="/var/tmp")
    os.chmod(folder, 0o755)
    os.symlink("/usr/bin/python3", os.path.join(folder, "python"))
    for name, lines in (("chain.orn", CHAIN), ("eight.orn", EIGHT)):
        with open(os.path.join(folder, name), "w") as out:
            out.write("\n".join(lines) + "\n")
    env = environment(folder)
    figures = {build: {"chain": [], "eight": []} for build in builds}
    for _ in range(args.rounds):
        for build in builds:
            for name in ("chain", "eight"):
                figures[build][name].append(timed_run(build, os.path.join(folder, name + ".orn"), env))
    for build in builds:
        # The API's figures, one server at a time, warm then cold.
        figures[build]["warm"] = api_p50(build, env, True, args.samples)
        figures[build]["cold"] = api_p50(build, env, False, args.samples)
    print(f"{'measure':58} {'build':>12} {'other':>12}")
    rows = [("orinth run, 20 chained shell nodes (ms)", "chain", 1000),
            ("orinth run, 8 Python nodes at once (ms)", "eight", 1000)]
    for label, key, scale in rows:
        a, b = (statistics.median(figures[build][key]) * scale for build in builds)
        print(f"{label:58} {a:12.1f} {b:12.1f}")
    a, b = (statistics.median(figures[build]["chain"]) * 1000 / 20 for build in builds)
    print(f"{'  per shell node (ms), difference ' + format(a - b, '+.2f'):58} {a:12.2f} {b:12.2f}")
    for key in ("warm", "cold"):
        a, b = (figures[build][key] * 1000 for build in builds)
        print(f"{'POST /execute, one Python node, ' + key + ' p50 (ms)':58} {a:12.2f} {b:12.2f}")
    a, b = (figures[build]["warm"] / figures[build]["cold"] for build in builds)
    print(f"{'  warm / cold':58} {a:12.3f} {b:12.3f}")


if __name__ == "__main__":
    main()
