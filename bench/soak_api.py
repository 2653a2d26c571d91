#!/usr/bin/env python3
"""Soak of orinth_api: 200 keep-alive connections on loopback mixing /health, /validate and small
/execute calls for a bounded time, then a phase without /execute to see whether memory levels off.

During the mixed phase a hostile mix runs beside the normal traffic (unless --no-hostile):
evaluation bombs (a condition that doubles a 100 KB string 14 times), slow clients that never
finish their header or body, oversized bodies, and requests with a wrong token and a large
announced body. The server runs with a token, which the normal clients send.

Usage: bench/soak_api.py [--build DIR] [--seconds 60] [--connections 200] [--quiet-seconds 20]
Prints requests, failures, p50/p99 latency (and /health's p99 during the attacks), peak RSS;
exits 1 on any failed normal request, an attack answered other than documented, or when the
resident memory keeps growing while nothing is stored."""
import argparse
import asyncio
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import time

VALIDATE_CODE = ("§ROOT 0x1 { ::CTX { $x: 2 } §ACT 0x2 { ::IN { $v: Ref($x) } ::EXEC<PYTHON> { return $v * 2 } "
                 "::OUT { $y: Type<Int> } } }")
EXECUTE_CODE = ("§ROOT 0x1 { §ACT 0x%X { ::META { _safety: \"l0\" } ::EXEC<SHELL> { echo %d } "
                "::OUT { $a: Type<Map> } } }")
HEALTH_BODY = None  # learnt from the first answer
TOKEN = "soak-token"


def bomb_code(depth=14, size=100_000):
    tree = "$s"
    for _ in range(depth):
        tree = f"({tree}+{tree})"
    return (f"§ROOT 0x1 {{ §ACT 0xA {{ ::META {{ _safety: \"l0\" }} ::EXEC<TEXT> {{ {'x' * size} }} "
            f"::OUT {{ $s: Type<String> }} }}\n"
            f"§ACT 0xB {{ ::IN {{ $i: Ref($s) }} ::CONDITION {{ {tree} }} ::EXEC<TEXT> {{ never }} }} }}")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def request_bytes(method, path, body=None, token=TOKEN):
    head = f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    if body is None:
        return (head + "\r\n").encode()
    data = json.dumps(body).encode()
    return (head + f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data


async def read_response(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    body = await reader.readexactly(length)
    return status, body


class Stats:
    def __init__(self):
        self.latencies = []
        self.failures = []
        self.by_kind = {"health": 0, "validate": 0, "execute": 0}
        self.log_bytes = 0
        self.health_latencies = []
        self.attacks = {"bomb": 0, "slow": 0, "oversized": 0, "bad token": 0}
        self.attack_failures = []


async def client(index, port, deadline, execute_share, stats, rng):
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        n = 0
        while time.monotonic() < deadline:
            n += 1
            roll = rng.random()
            if roll < execute_share:
                kind = "execute"
                tag = index * 100000 + n
                data = request_bytes("POST", "/execute", {"code": EXECUTE_CODE % (tag, tag), "safety_level": "l0"})
            elif roll < execute_share + 0.25:
                kind = "validate"
                data = request_bytes("POST", "/validate", {"code": VALIDATE_CODE})
            else:
                kind = "health"
                data = request_bytes("GET", "/health")
            started = time.monotonic()
            try:
                writer.write(data)
                await writer.drain()
                status, body = await asyncio.wait_for(read_response(reader), timeout=60)
            except Exception as error:  # noqa: BLE001 — every failure is counted and shown
                stats.failures.append((kind, repr(error)))
                writer.close()
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                continue
            stats.latencies.append(time.monotonic() - started)
            if kind == "health":
                stats.health_latencies.append(stats.latencies[-1])
            stats.by_kind[kind] += 1
            ok = status == 200
            if ok and kind == "execute":
                log = json.loads(body)
                ok = log["sys"]["global_status"] == "SUCCESS" and log["ledger"]["$a"]["stdout"] == str(tag)
                stats.log_bytes += len(body)
            elif ok and kind == "validate":
                ok = json.loads(body)["valid"] is True
            elif ok:
                ok = json.loads(body)["status"] == "ok" if body.startswith(b"{") else False
            if not ok:
                # An execution's log says why its node failed: keep its trace, not just the start.
                shown = body[:200]
                if kind == "execute" and body.startswith(b"{"):
                    shown = json.dumps(json.loads(body).get("trace"))[:2000]
                stats.failures.append((kind, status, shown))
    finally:
        writer.close()


async def one_exchange(port, data, timeout=120):
    """Sends `data` on a new connection and reads one answer: (status, body)."""
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(data)
        await writer.drain()
        return await asyncio.wait_for(read_response(reader), timeout=timeout)
    finally:
        writer.close()


async def attacker(kind, port, deadline, stats):
    while time.monotonic() < deadline:
        try:
            if kind == "bomb":
                status, body = await one_exchange(port, request_bytes("POST", "/execute", {"code": bomb_code()}))
                ok = status == 200 and b"Evaluation limit exceeded" in body
            elif kind == "slow":
                # A header that never ends: the server must drop it by its header deadline.
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
                writer.write(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                await writer.drain()
                rest = await asyncio.wait_for(reader.read(), timeout=60)
                writer.close()
                ok = rest == b"" or rest.startswith(b"HTTP/1.1 4")
            elif kind == "oversized":
                head = (f"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {TOKEN}\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {1 << 30}\r\n\r\n").encode()
                status, _ = await one_exchange(port, head + b"{" * 65536, timeout=60)
                ok = status == 413
            else:
                head = (f"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer wrong\r\n"
                        f"Content-Type: application/json\r\nContent-Length: {2 << 20}\r\n\r\n").encode()
                status, _ = await one_exchange(port, head + b"{" * 4096, timeout=60)
                ok = status == 401
        except Exception as error:  # noqa: BLE001
            ok = False
            stats.attack_failures.append((kind, repr(error)))
        stats.attacks[kind] += 1
        if not ok and len(stats.attack_failures) < 50:
            stats.attack_failures.append((kind, "unexpected answer"))
        await asyncio.sleep(0.05)


async def phase(port, seconds, connections, execute_share, pid, seed, hostile=False):
    stats = Stats()
    rng = random.Random(seed)
    deadline = time.monotonic() + seconds
    samples = []

    async def sample():
        while time.monotonic() < deadline:
            samples.append(rss_kib(pid))
            await asyncio.sleep(1)

    started = time.monotonic()
    attackers = []
    if hostile:
        kinds = ["bomb"] * 2 + ["slow"] * 20 + ["oversized"] * 2 + ["bad token"] * 4
        attackers = [attacker(kind, port, deadline, stats) for kind in kinds]
    await asyncio.gather(sample(), *attackers, *(client(i, port, deadline, execute_share, stats,
                                                        random.Random(rng.random())) for i in range(connections)))
    stats.elapsed = time.monotonic() - started
    stats.samples = samples
    return stats


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))] if ordered else float("nan")


def report(name, stats):
    total = len(stats.latencies)
    print(f"{name}: {total} answered in {stats.elapsed:.1f} s ({total / stats.elapsed:.0f}/s), "
          f"{len(stats.failures)} failed; health {stats.by_kind['health']}, validate "
          f"{stats.by_kind['validate']}, execute {stats.by_kind['execute']}")
    print(f"  latency p50 {percentile(stats.latencies, 0.5) * 1000:.1f} ms, "
          f"p99 {percentile(stats.latencies, 0.99) * 1000:.1f} ms, "
          f"max {max(stats.latencies, default=0) * 1000:.1f} ms")
    print("  RSS (MiB) each 10 s: " + " ".join(f"{kib / 1024:.1f}" for kib in stats.samples[::10]) +
          f"; peak {max(stats.samples, default=0) / 1024:.1f}")
    if sum(stats.attacks.values()):
        print("  attacks: " + ", ".join(f"{kind} {count}" for kind, count in stats.attacks.items()) +
              f"; {len(stats.attack_failures)} answered other than documented; /health during them: "
              f"p99 {percentile(stats.health_latencies, 0.99) * 1000:.1f} ms, "
              f"max {max(stats.health_latencies, default=0) * 1000:.1f} ms")
        for failure in stats.attack_failures[:10]:
            print("  attack failure:", failure)
    for failure in stats.failures[:10]:
        print("  failure:", failure)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.environ.get("ORINTH_BUILD_DIR", "build-rel-soak"))
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--quiet-seconds", type=float, default=20)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--execute-share", type=float, default=0.05)
    parser.add_argument("--no-hostile", action="store_true", help="normal traffic only")
    args = parser.parse_args()

    port = free_port()
    env = dict(os.environ, ORINTH_PORT=str(port), ORINTH_GUEST_TIMEOUT="30", ORINTH_API_TOKEN=TOKEN,
               ORINTH_HEADER_TIMEOUT="5", ORINTH_BODY_TIMEOUT="5")
    out = tempfile.TemporaryFile()
    server = subprocess.Popen([os.path.join(args.build, "orinth_api")], stdout=out, stderr=subprocess.STDOUT,
                              env=env)
    try:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.02)
        before = rss_kib(server.pid)
        busy = asyncio.run(phase(port, args.seconds, args.connections, args.execute_share, server.pid, 1,
                                 hostile=not args.no_hostile))
        after_busy = rss_kib(server.pid)
        quiet = asyncio.run(phase(port, args.quiet_seconds, args.connections, 0.0, server.pid, 2))
        after_quiet = rss_kib(server.pid)
        alive = server.poll() is None
    finally:
        server.terminate()
        server.wait(timeout=30)

    print(f"orinth_api soak, {args.connections} connections on 127.0.0.1")
    report(f"mixed phase ({args.seconds:.0f} s, {args.execute_share:.0%} /execute"
           f"{'' if args.no_hostile else ', hostile mix beside'})", busy)
    report(f"quiet phase ({args.quiet_seconds:.0f} s, no /execute)", quiet)
    print(f"RSS: before {before / 1024:.1f} MiB, after mixed {after_busy / 1024:.1f} MiB, "
          f"after quiet {after_quiet / 1024:.1f} MiB; stored logs "
          f"{busy.by_kind['execute']} ({busy.log_bytes / 1048576:.1f} MiB as JSON)")
    # With nothing new stored, memory must level off: at most 5% or 4 MiB more after the quiet phase.
    grew = after_quiet - after_busy
    levels_off = grew <= max(4096, after_busy * 0.05)
    print(f"quiet-phase growth {grew / 1024:.1f} MiB: {'levels off' if levels_off else 'STILL GROWING'}")
    failed = len(busy.failures) + len(quiet.failures) + len(busy.attack_failures)
    ok = alive and failed == 0 and levels_off
    print(f"soak: {'passed' if ok else 'FAILED'}" + ("" if alive else " (server died)"))
    if not ok:
        out.seek(0)
        print("server output (last lines):\n" + b"\n".join(out.read().splitlines()[-20:]).decode(errors="replace"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
