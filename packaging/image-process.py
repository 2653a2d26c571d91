#!/usr/bin/env python3
"""The process an OCI runtime configuration (config.json) starts, one item per line: "uid:gid",
the working folder, each environment entry, "--", then each argument. The listening address is
moved to loopback and the port to the one given, so that a test can reach the server.

  image-process.py CONFIG.json PORT
"""
import json
import sys

process = json.load(open(sys.argv[1]))["process"]
env = [e for e in process["env"] if not e.startswith(("ORINTH_HOST=", "ORINTH_PORT="))]
env += ["ORINTH_HOST=127.0.0.1", "ORINTH_PORT=" + sys.argv[2]]
lines = [f'{process["user"]["uid"]}:{process["user"]["gid"]}', process["cwd"], *env, "--", *process["args"]]
if any("\n" in line for line in lines):
    sys.exit("a line break inside the configuration's process")
print("\n".join(lines))
