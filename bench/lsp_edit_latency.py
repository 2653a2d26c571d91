#!/usr/bin/env python3
"""Diagnostics after an edit, through the real language server: `orinth lsp` opens a generated
program of the given size (parse_bench --write-program), then takes single-character edits one at
a time, each answered by the diagnostics of its version; prints the time from sending an edit to
reading its diagnostics (median, 95th percentile, worst) and the diagnostics' size.

    bench/lsp_edit_latency.py [--build build] [--bytes 1000000] [--edits 60]
"""
import argparse
import json
import os
import statistics
import subprocess
import time


def send(server, message):
    body = json.dumps(message).encode()
    server.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
    server.stdin.flush()


def receive(server):
    length = None
    while True:
        line = server.stdout.readline()
        if not line:
            raise EOFError("the server closed its output")
        if line in (b"\r\n", b"\n"):
            break
        name, _, value = line.decode().partition(":")
        if name.lower() == "content-length":
            length = int(value)
    return json.loads(server.stdout.read(length))


def diagnostics_of(server, version):
    while True:
        message = receive(server)
        if message.get("method") == "textDocument/publishDiagnostics" and message["params"].get("version") == version:
            return message


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build")
    parser.add_argument("--bytes", type=int, default=1_000_000)
    parser.add_argument("--edits", type=int, default=60)
    options = parser.parse_args()
    text = subprocess.run([os.path.join(options.build, "bench", "parse_bench"), "--write-program", str(options.bytes)],
                          capture_output=True, check=True).stdout.decode()
    server = subprocess.Popen([os.path.join(options.build, "orinth"), "lsp"], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE)
    try:
        send(server, {"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"capabilities": {}}})
        receive(server)
        send(server, {"jsonrpc": "2.0", "method": "initialized", "params": {}})
        uri = "file:///bench.orn"
        started = time.perf_counter()
        send(server, {"jsonrpc": "2.0", "method": "textDocument/didOpen",
                      "params": {"textDocument": {"uri": uri, "languageId": "orinth", "version": 1, "text": text}}})
        opened = diagnostics_of(server, 1)
        print(f"open {len(text) / 1e6:.1f} MB: {1000 * (time.perf_counter() - started):.1f} ms, "
              f"{len(opened['params']['diagnostics'])} diagnostics, {len(json.dumps(opened)) / 1e3:.0f} kB")
        # Typing into a comment in the middle of the program, one character per edit.
        line = text[: len(text) // 2].count("\n")
        times = []
        for i in range(options.edits):
            version = i + 2
            position = {"line": line, "character": i}
            started = time.perf_counter()
            send(server, {"jsonrpc": "2.0", "method": "textDocument/didChange",
                          "params": {"textDocument": {"uri": uri, "version": version},
                                     "contentChanges": [{"range": {"start": position, "end": position}, "text": " "}]}})
            diagnostics_of(server, version)
            times.append(1000 * (time.perf_counter() - started))
        times.sort()
        print(f"{options.edits} edits: median {statistics.median(times):.1f} ms, "
              f"p95 {times[int(0.95 * (len(times) - 1))]:.1f} ms, worst {times[-1]:.1f} ms")
        send(server, {"jsonrpc": "2.0", "id": 2, "method": "shutdown"})
        send(server, {"jsonrpc": "2.0", "method": "exit"})
        server.wait(timeout=30)
    finally:
        if server.poll() is None:
            server.kill()


if __name__ == "__main__":
    main()
