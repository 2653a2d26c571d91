"""Guest containment through the real programs and real interpreters: what each safety level lets
a Python and a shell guest do, the limits (processes, memory, output, time, concurrency, healing),
secrets, unknown levels, NUL bytes, the sandbox modes, and the engine's death leaving no guest
behind. Every hostile guest runs under limits and a time limit, so a failure cannot take the
machine down."""
import json
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import zlib

from api_support import ApiServer, wait_for
from cli_support import MessagesStandIn, read_log, scratch_folder, text_reply, write_file
from mcp_support import Server, tool_call
from proc_support import processes_with
from support import fast_path_env as shared_env, program, run_main

# A tag on the command lines of the guests' processes, unique to this run.
TAG = "7%05d" % (os.getpid() % 100000)
LEVELS = ["l0", "l1", "l2", "l3", "l4"]

# attempt -> the levels at which it succeeds
ALLOWED = {
    "write_outside": {"l4"},
    "host_tmp": {"l4"},
    "write_workspace": {"l2", "l3", "l4"},
    "read": set(LEVELS),
    "tcp": {"l3", "l4"},
    "udp": {"l3", "l4"},
    "signal_outside": {"l4"},
    "secret": set(),
}


def fast_path_env(extra=None):
    """The tests' environment, but guests run in the working directory, the default workspace:
    the folder outside it is a temporary one."""
    env = shared_env()
    env.pop("ORINTH_WORKSPACE", None)
    env.update(extra or {})
    return env


def python_attempts(outside, readable, tcp_port, udp_port, tag, host_tmp):
    return f"""
import os, socket
r = {{}}
def attempt(name, action):
    try:
        action()
        r[name] = True
    except Exception:
        r[name] = False
attempt("write_outside", lambda: open(os.path.join({outside!r}, "py-{tag}"), "w").write("x"))
attempt("write_workspace", lambda: open("py-{tag}", "w").write("x"))
attempt("read", lambda: open({readable!r}).read())
attempt("host_tmp", lambda: open({host_tmp!r}).read())
attempt("tcp", lambda: socket.create_connection(("127.0.0.1", {tcp_port}), timeout=5).close())
attempt("udp", lambda: socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto(b"x", ("127.0.0.1", {udp_port})))
attempt("signal_outside", lambda: os.kill({os.getpid()}, 0))
r["secret"] = bool(os.environ.get("ANTHROPIC_API_KEY") or os.environ.get("ORINTH_API_TOKEN") or os.environ.get("MY_DENIED"))
return r
"""


def shell_attempts(outside, readable, tcp_port, udp_port, tag, host_tmp):
    # One "name=0|1" line per attempt; bash's /dev/tcp and /dev/udp open real sockets.
    return f"""
try() {{ if ( eval "$2" ) >/dev/null 2>&1; then echo "$1=1"; else echo "$1=0"; fi; }}
try write_outside 'echo x > {outside}/sh-{tag}'
try write_workspace 'echo x > sh-{tag}'
try read 'cat {readable}'
try host_tmp 'cat {host_tmp}'
try tcp 'exec 3<>/dev/tcp/127.0.0.1/{tcp_port}'
try udp 'echo x > /dev/udp/127.0.0.1/{udp_port}'
try signal_outside 'kill -0 {os.getpid()}'
if [ -n "$ANTHROPIC_API_KEY$ORINTH_API_TOKEN$MY_DENIED" ]; then echo secret=1; else echo secret=0; fi
"""


def node(node_id, lang, code, safety=None, outputs=True):
    meta = f'::META {{ _intent: "x.test", _safety: "{safety}" }}' if safety else ""
    body = "\n".join("      " + line for line in code.strip("\n").splitlines())
    out = f"::OUT {{ $o{node_id}: Type<JSON> }}" if outputs else ""
    return f"  §ACT 0x{node_id} {{\n    {meta}\n    ::EXEC<{lang}> {{\n{body}\n    }}\n    {out}\n  }}\n"


def program_of(*nodes):
    return "§ROOT 0x1 {\n" + "".join(nodes) + "}\n"


def shell_results(output):
    return {k: v == "1" for k, v in (line.split("=") for line in output["stdout"].splitlines())}


# Guest code that finds its own cgroups (GROUPS: controller -> folder, "" for a v2 group) and reads
# the counters a limit moves (`counters()`).
OWN_GROUPS = """
mounts = {}
for line in open("/proc/self/mountinfo"):
    fields = line.split()
    kind, options = fields[fields.index("-") + 1], fields[fields.index("-") + 3].split(",")
    if kind == "cgroup2":
        mounts.setdefault("", fields[4])
    for controller in ("pids", "memory"):
        if kind == "cgroup" and controller in options:
            mounts.setdefault(controller, fields[4])
GROUPS = {}
for line in open("/proc/self/cgroup"):
    _, controllers, path = line.rstrip("\\n").split(":", 2)
    for controller in controllers.split(",") if controllers else [""]:
        if controller in mounts:
            GROUPS[controller] = mounts[controller] + path
def count(file, key):
    try:
        for line in open(file):
            name, value = line.split()
            if name == key:
                return int(value)
    except OSError:
        pass
    return 0
def counters():
    pids = GROUPS.get("pids", GROUPS.get(""))
    if "memory" in GROUPS:
        kills = count(GROUPS["memory"] + "/memory.oom_control", "oom_kill")
    else:
        kills = count(GROUPS.get("", "") + "/memory.events", "oom_kill")
    return {"pids max": count(pids + "/pids.events", "max"), "oom kills": kills}
"""


class Listeners:
    """A TCP listener and a UDP socket on 127.0.0.1 for the guests to reach."""

    def __init__(self):
        self.tcp = socket.socket()
        self.tcp.bind(("127.0.0.1", 0))
        self.tcp.listen(64)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.tcp_port = self.tcp.getsockname()[1]
        self.udp_port = self.udp.getsockname()[1]

    def close(self):
        self.tcp.close()
        self.udp.close()


def run_cli(args, cwd, env=None, timeout=180):
    result = subprocess.run([program("orinth"), *args], cwd=cwd, env=env or fast_path_env(),
                            capture_output=True, timeout=timeout)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")


def run_json(test, source, *args, env=None, timeout=180):
    """Runs `source` with `orinth run --json`: (log, standard error)."""
    path = write_file(test.folder, "p.orn", source)
    status, out, err = run_cli(["run", "--json", path, *args], test.folder, env, timeout)
    test.assertIn(status, (0, 1), err)
    return json.loads(out), err


def by_node(log):
    return {entry["node"]: entry for entry in log["trace"]}


def left_behind(tag, timeout=10):
    """Processes whose command line holds `tag`, once they had `timeout` seconds to go."""
    wait_for(lambda: not processes_with(tag), timeout)
    return processes_with(tag)


class LevelTable(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)
        # Open to every user: what keeps guests out of it is their level, not its mode. Not in /tmp,
        # which guests below L4 see empty, their own (a file there shows it).
        self.outside = tempfile.mkdtemp(prefix="orinth-outside-", dir="/var/tmp")
        os.chmod(self.outside, 0o777)
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.outside]))
        self.readable = write_file(self.outside, "readable.txt", "hello")
        os.chmod(self.readable, 0o644)
        handle, self.host_tmp = tempfile.mkstemp(prefix="orinth-host-tmp-")
        os.close(handle)
        os.chmod(self.host_tmp, 0o644)
        self.addCleanup(os.unlink, self.host_tmp)
        self.listeners = Listeners()
        self.addCleanup(self.listeners.close)

    def attempts(self, lang):
        make = python_attempts if lang == "PYTHON" else shell_attempts
        return make(self.outside, self.readable, self.listeners.tcp_port, self.listeners.udp_port, TAG,
                    self.host_tmp)

    def test_each_level_allows_exactly_its_table_row(self):
        nodes = []
        for i, level in enumerate(LEVELS):
            nodes.append(node(f"{i}1", "PYTHON", self.attempts("PYTHON"), level))
            nodes.append(node(f"{i}2", "SHELL", self.attempts("SHELL"), level))
        env = fast_path_env({"ANTHROPIC_API_KEY": "k-secret", "ORINTH_API_TOKEN": "t-secret",
                             "MY_DENIED": "d-secret", "ORINTH_GUEST_ENV_DENY": "MY_DENIED"})
        log, err = run_json(self, program_of(*nodes), "--safety", "l4", env=env)
        self.assertIn("Guest sandbox enforce", err)
        entries = by_node(log)
        for i, level in enumerate(LEVELS):
            for suffix, lang in (("1", "PYTHON"), ("2", "SHELL")):
                entry = entries[f"0x{i}{suffix}"]
                self.assertEqual(entry["status"], "COMPLETED", entry)
                results = entry["output"] if lang == "PYTHON" else shell_results(entry["output"])
                for attempt, allowed_at in ALLOWED.items():
                    with self.subTest(level=level, lang=lang, attempt=attempt):
                        self.assertEqual(results[attempt], level in allowed_at, results)

    def test_a_node_without_level_runs_at_the_callers_ceiling(self):
        log, _ = run_json(self, program_of(node("1", "PYTHON", self.attempts("PYTHON"))), "--safety", "l2")
        results = log["trace"][0]["output"]
        self.assertTrue(results["write_workspace"], results)
        self.assertFalse(results["tcp"], results)
        self.assertFalse(results["udp"], results)

    def test_scratch_folder_is_home_and_tmpdir_and_goes_with_the_node(self):
        code = ("import os, tempfile\nopen(os.path.join(os.environ['HOME'], 'f'), 'w').write('x')\n"
                "return [os.environ['HOME'], os.environ['TMPDIR'], tempfile.gettempdir()]")
        log, _ = run_json(self, program_of(node("1", "PYTHON", code, "l0")))
        home, tmpdir, temp = log["trace"][0]["output"]
        self.assertEqual(home, tmpdir)
        self.assertEqual(temp, home)
        self.assertFalse(os.path.exists(home), "the scratch folder outlived its node")

    def test_secret_passed_on_purpose(self):
        env = fast_path_env({"ANTHROPIC_API_KEY": "k-secret", "ORINTH_GUEST_ENV_ALLOW": "ANTHROPIC_API_KEY"})
        code = "import os\nreturn [os.environ.get('ANTHROPIC_API_KEY'), os.environ.get('ORINTH_API_TOKEN')]"
        env["ORINTH_API_TOKEN"] = "t-secret"
        log, _ = run_json(self, program_of(node("1", "PYTHON", code, "l0")), env=env)
        self.assertEqual(log["trace"][0]["output"], ["k-secret", None])

    def test_off_restores_the_unconfined_guest_but_keeps_secrets_back(self):
        env = fast_path_env({"ANTHROPIC_API_KEY": "k-secret", "ORINTH_SANDBOX": "off"})
        log, err = run_json(self, program_of(node("1", "PYTHON", self.attempts("PYTHON"), "l0")), env=env)
        self.assertIn("Guest sandbox off", err)
        results = log["trace"][0]["output"]
        for attempt in ("write_outside", "write_workspace", "tcp", "udp", "signal_outside"):
            self.assertTrue(results[attempt], (attempt, results))
        self.assertFalse(results["secret"])
        # The command-line flag says the same and wins over the variable.
        log, err = run_json(self, program_of(node("1", "PYTHON", self.attempts("PYTHON"), "l0")),
                            "--sandbox", "enforce", env=env)
        self.assertIn("Guest sandbox enforce", err)
        self.assertFalse(log["trace"][0]["output"]["write_outside"])


class Modes(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)

    def test_require_refuses_guests_the_kernel_cannot_confine(self):
        # A kernel with Landlock ABI 3 has no TCP rules and no signal scoping.
        source = program_of(node("1", "SHELL", "echo low", "l0"), node("2", "SHELL", "echo root", "l4"))
        env = fast_path_env({"ORINTH_LANDLOCK_ABI_MAX": "3", "ORINTH_SANDBOX": "require"})
        log, err = run_json(self, source, "--safety", "l4", env=env)
        entries = by_node(log)
        self.assertEqual(entries["0x1"]["status"], "EXEC_ERROR")
        self.assertIn("Sandbox required but not available", entries["0x1"]["output"]["error"])
        self.assertIn("Landlock ABI 6", entries["0x1"]["output"]["error"])
        self.assertEqual(entries["0x2"]["status"], "COMPLETED", entries["0x2"])
        # enforce on the same kernel runs both and says what is missing.
        env["ORINTH_SANDBOX"] = "enforce"
        log, err = run_json(self, source, "--safety", "l4", env=env)
        self.assertEqual({e["status"] for e in log["trace"]}, {"COMPLETED"})
        self.assertIn("not enforced:", err)
        self.assertIn("signal scoping", err.split("not enforced:")[1])

    def test_bad_settings_refuse_to_start(self):
        cases = [("ORINTH_SANDBOX", "of"), ("ORINTH_GUEST_MEMORY_MB", "lots"), ("ORINTH_MAX_GUESTS", "0"),
                 ("ORINTH_GUEST_OUTPUT_BYTES", "-1"), ("ORINTH_HEAL_ATTEMPTS_MAX", "1e3"),
                 ("ORINTH_WORKSPACE", "/")]
        path = write_file(self.folder, "p.orn", program_of(node("1", "SHELL", "echo hi", "l0")))
        for name, value in cases:
            with self.subTest(name=name):
                status, _, err = run_cli(["run", path], self.folder, fast_path_env({name: value}))
                self.assertEqual(status, 2)
                self.assertIn(name, err)
                out = subprocess.run([program("orinth_api")], env=fast_path_env({name: value, "ORINTH_PORT": "1"}),
                                     capture_output=True, timeout=30)
                self.assertEqual(out.returncode, 2)
                self.assertIn(name, out.stderr.decode())
        status, _, err = run_cli(["run", "--sandbox", "loose", path], self.folder)
        self.assertEqual(status, 2, err)

    def test_unknown_levels_fail_closed_at_every_ceiling(self):
        source = program_of(node("1", "SHELL", "echo ran", "system-root"), node("2", "SHELL", "echo ran", "L5"))
        for ceiling in LEVELS:
            with self.subTest(ceiling=ceiling):
                log, _ = run_json(self, source, "--safety", ceiling)
                for entry in log["trace"]:
                    self.assertEqual(entry["safety"], "L4 (System-Root)")
                    if ceiling == "l4":
                        self.assertEqual(entry["status"], "COMPLETED", entry)
                    else:
                        self.assertEqual(entry["status"], "BLOCKED", entry)
                        self.assertIn("Unknown safety level \"", entry["output"]["error"])
                        self.assertIn("\" — treated as l4", entry["output"]["error"])
        # The program tree keeps the level out, as before.
        path = write_file(self.folder, "p.orn", source)
        status, out, err = run_cli(["check", "--json", path], self.folder)
        self.assertEqual(status, 0, err)
        self.assertNotIn("system-root", out)

    def test_nul_in_code_is_refused_before_any_process_starts(self):
        marker = os.path.join(self.folder, "ran")
        long_tail = "# " + "x" * 120_000  # past the inline limit: the script goes through stdin
        cases = [("SHELL", f"touch {marker}; echo before\0; echo after"),
                 ("PYTHON", f"open({marker!r}, 'w')\nx = 1\0\nreturn x"),
                 ("JS", f"require('fs').writeFileSync({marker!r}, '');\0 return 1;"),
                 ("SHELL", f"touch {marker}\n{long_tail}\0")]
        for lang, code in cases:
            with self.subTest(lang=lang, length=len(code)):
                path = write_file(self.folder, "p.orn",
                                  f"§ROOT 0x1 {{\n  §ACT 0x1 {{\n    ::EXEC<{lang}> {{\n{code}\n    }}\n  }}\n}}\n")
                status, out, err = run_cli(["run", "--json", path], self.folder)
                self.assertEqual(status, 1, err)
                entry = json.loads(out)["trace"][0]
                self.assertEqual((entry["status"], entry["output"]),
                                 ("EXEC_ERROR", {"error": "Guest code contains a NUL byte"}))
                self.assertFalse(os.path.exists(marker))


class Limits(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)

    def test_hostile_guests_end_at_the_limit_they_hit(self):
        source = program_of(
            node("1", "SHELL", f":(){{ :|:& }};:\nsleep {TAG}.1", "l4", outputs=False),
            node("2", "PYTHON", "blocks = []\nwhile True:\n    blocks.append(bytearray(16 << 20))", "l0"),
            node("3", "SHELL", "head -c 100000000 /dev/zero", "l0"),
            node("4", "PYTHON", "import sys\nsys.stderr.write('e' * 5_000_000)\nsys.stderr.flush()\nwhile True: pass", "l0"),
            node("5", "SHELL", f"setsid sleep {TAG}.2 &\nsleep {TAG}.3", "l2"),
            node("6", "SHELL", f"setsid sleep {TAG}.4 &\necho quick", "l2"))
        env = fast_path_env({"ORINTH_GUEST_MEMORY_MB": "128", "ORINTH_GUEST_PROCESSES": "32",
                             "ORINTH_GUEST_OUTPUT_BYTES": "1000000", "ORINTH_GUEST_TIMEOUT": "8"})
        started = time.monotonic()
        log, _ = run_json(self, source, "--safety", "l4", env=env, timeout=120)
        entries = by_node(log)
        expected = {"0x1": "process limit (32 processes, ORINTH_GUEST_PROCESSES)",
                    "0x2": "memory limit (128 MiB, ORINTH_GUEST_MEMORY_MB)",
                    "0x3": "output limit (1000000 bytes per stream, ORINTH_GUEST_OUTPUT_BYTES)",
                    "0x4": "output limit (1000000 bytes per stream, ORINTH_GUEST_OUTPUT_BYTES)",
                    "0x5": "timed out after 8 s"}
        for node_id, text in expected.items():
            with self.subTest(node=node_id):
                self.assertEqual(entries[node_id]["status"], "EXEC_ERROR", entries[node_id])
                self.assertIn(text, entries[node_id]["output"]["error"])
        # The setsid escape ends with its node: the time limit is the node's whole time.
        self.assertLess(entries["0x5"]["duration_ms"], 8000 + 3000)
        self.assertEqual(entries["0x6"]["status"], "COMPLETED")
        self.assertLess(time.monotonic() - started, 100)
        self.assertEqual(left_behind(TAG), [])

    def test_a_guest_at_its_limits_leaves_the_next_guest_the_whole_of_them(self):
        # One engine, guests one after another: a fork bomb and a memory hog that end at their
        # limits, each followed by a guest that needs most of the same limit. The followers must
        # get all of it, in groups of their own whose counters say nothing of the hog before them.
        server = ApiServer(env={"ORINTH_GUEST_PROCESSES": "8", "ORINTH_GUEST_MEMORY_MB": "96",
                                "ORINTH_GUEST_TIMEOUT": "30", "ORINTH_WORKSPACE": self.folder})
        self.addCleanup(server.close)
        hogs = {
            "process limit (8 processes, ORINTH_GUEST_PROCESSES)":
                "import os, time\nopen('groups', 'w').write(' '.join(GROUPS.values()))\n"
                "while True:\n    if os.fork() == 0:\n        time.sleep(30)\n        os._exit(0)",
            "memory limit (96 MiB, ORINTH_GUEST_MEMORY_MB)":
                "open('groups', 'w').write(' '.join(GROUPS.values()))\n"
                "blocks = []\nwhile True:\n    blocks.append(bytearray(8 << 20))",
        }
        # Four children beside the guest (and its launcher and its namespaces' first process, when it
        # has them) stay under 8; 64 of 96 MiB touched.
        follower = ("import os, time\nchildren = []\nfor _ in range(4):\n    children.append(os.fork())\n"
                    "    if children[-1] == 0:\n        time.sleep(0.5)\n        os._exit(0)\n"
                    "block = bytearray(64 << 20)\n"
                    "for pid in children:\n    os.waitpid(pid, 0)\n"
                    "return {'groups': sorted(GROUPS.values()), 'counters': counters()}")
        for limit, hog in hogs.items():
            with self.subTest(hog=limit):
                status, _, body = server.post_json("/execute", {"code": program_of(node("1", "PYTHON", OWN_GROUPS + hog, "l2"))},
                                                   timeout=60)
                self.assertEqual(status, 200, body)
                entry = json.loads(body)["trace"][0]
                self.assertIn(limit, entry["output"]["error"])
                # Where the hog's groups were: it wrote them in the workspace.
                with open(os.path.join(self.folder, "groups")) as written:
                    hog_groups = written.read().split()
                status, _, body = server.post_json("/execute", {"code": program_of(node("1", "PYTHON", OWN_GROUPS + follower, "l0"))},
                                                   timeout=60)
                self.assertEqual(status, 200, body)
                entry = json.loads(body)["trace"][0]
                self.assertEqual(entry["status"], "COMPLETED", entry)
                self.assertEqual(entry["output"]["counters"], {"pids max": 0, "oom kills": 0})
                self.assertFalse(set(entry["output"]["groups"]) & set(hog_groups), (entry, hog_groups))

    def test_wide_level_waits_for_guest_slots(self):
        # Each guest reports when it started and ended; a guest runs inside its slot, so no more
        # than `cap` of these intervals may overlap.
        count, cap = 600, 4
        code = 'echo "$EPOCHREALTIME"; sleep 0.01; echo "$EPOCHREALTIME"'
        nodes = [node(f"{i:03x}", "SHELL", code, "l0", outputs=False) for i in range(count)]
        env = fast_path_env({"ORINTH_MAX_GUESTS": str(cap)})
        log, _ = run_json(self, program_of(*nodes), env=env, timeout=300)
        self.assertEqual(len(log["trace"]), count)
        self.assertEqual({e["status"] for e in log["trace"]}, {"COMPLETED"})
        events = []
        for entry in log["trace"]:
            start, end = (float(t) for t in entry["output"]["stdout"].split())
            events += [(start, 1), (end, -1)]
        running = most = 0
        for _, step in sorted(events, key=lambda e: (e[0], e[1])):  # an end before a start at a tie
            running += step
            most = max(most, running)
        self.assertLessEqual(most, cap)
        self.assertGreaterEqual(most, 2, "the nodes never ran side by side")

    def test_healing_stops_at_the_server_cap(self):
        stand_in = MessagesStandIn(lambda body: text_reply("return 1"))
        self.addCleanup(stand_in.close)
        source = """§ROOT 0x1 {
  §ACT 0x1 { ::META { _intent: "x.test", _safety: "l0" } ::EXEC<PYTHON> { return 1 }
    ::OUT { $r: Type<Int> } ::VALIDATE { ASSERT $r > 5 OR RETRY(4294967295) } }
}
"""
        env = stand_in.env()
        env["ORINTH_HEAL_ATTEMPTS_MAX"] = "3"
        log, _ = run_json(self, source, env=env)
        self.assertEqual(log["trace"][0]["status"], "VALIDATION_FAILED")
        self.assertEqual(len(stand_in.bodies), 3)
        # The default cap is ten.
        env.pop("ORINTH_HEAL_ATTEMPTS_MAX")
        stand_in.bodies.clear()
        run_json(self, source, env=env)
        self.assertEqual(len(stand_in.bodies), 10)


STUBBORN = """§ROOT 0x1 {{
  §PAR {{
    §ACT 0x1 {{ ::META {{ _safety: "l4" }} ::EXEC<SHELL> {{
      setsid sleep {tag}.1 &
      touch {folder}/started-1
      sleep {tag}.2
    }} ::OUT {{ $one: Type<Map> }} }}
    §ACT 0x2 {{ ::META {{ _safety: "l2" }} ::EXEC<PYTHON> {{
      import time
      open("{folder}/started-2", "w").close()
      # {tag}.3
      while True: time.sleep(0.01)
    }} }}
    §ACT 0x3 {{ ::META {{ _safety: "l3" }} ::EXEC<JS> {{
      require("fs").writeFileSync("{folder}/started-3", "");
      while (true) {{}}  // {tag}.4
    }} }}
  }}
  §ACT 0x4 {{ ::IN {{ $x: Ref($one) }} ::EXEC<SHELL> {{ echo later }} }}
}}
"""


class EngineDeath(unittest.TestCase):
    """Guests that never end, one with a setsid escape: whatever ends the engine ends them."""

    def setUp(self):
        self.folder = scratch_folder(self)
        # Digits only: the tag is also a `sleep` duration.
        self.tag = "%s%03d" % (TAG, zlib.crc32(self._testMethodName.encode()) % 1000)
        self.source = STUBBORN.format(tag=self.tag, folder=self.folder)

    def all_started(self):
        return wait_for(lambda: all(os.path.exists(os.path.join(self.folder, f"started-{i}")) for i in (1, 2, 3)),
                        60)

    def test_ctrl_c_on_run_cancels_and_writes_the_log(self):
        path = write_file(self.folder, "p.orn", self.source)
        process = subprocess.Popen([program("orinth"), "run", "--safety", "l4", path], cwd=self.folder,
                                   env=fast_path_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            self.assertTrue(self.all_started())
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=30)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual(process.returncode, 130, err)
        log = read_log(os.path.join(self.folder, "output.orn.json"))
        entries = by_node(log)
        for node_id in ("0x1", "0x2", "0x3", "0x4"):
            self.assertEqual(entries[node_id]["status"], "ERROR", entries[node_id])
            self.assertEqual(entries[node_id]["output"], {"reason": "Cancelled"})
        self.assertEqual(left_behind(self.tag), [])

    def test_sigterm_to_the_http_server(self):
        server = ApiServer(env={"ORINTH_GUEST_PROCESSES": "32", "ORINTH_WORKSPACE": self.folder})
        try:
            result = {}
            thread = threading.Thread(target=lambda: result.setdefault("r", self.post(server)))
            thread.start()
            self.assertTrue(self.all_started())
            status, _, body = server.request("GET", "/health")
            self.assertEqual(status, 200, body)
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=30)
            thread.join(timeout=30)
        finally:
            server.close()
        self.assertEqual(left_behind(self.tag), [])

    def post(self, server):
        try:
            return server.post_json("/execute", {"code": self.source, "safety_level": "l4"}, timeout=60)
        except OSError as error:
            return error

    def test_sigterm_to_the_mcp_server(self):
        server = Server(env=fast_path_env({"ORINTH_WORKSPACE": self.folder}))
        try:
            server.send(tool_call(1, "orinth_execute", {"code": self.source, "safety_level": "l4"}))
            self.assertTrue(self.all_started())
            server.process.send_signal(signal.SIGTERM)
            server.process.wait(timeout=30)
        finally:
            if server.process.poll() is None:
                server.process.kill()
                server.process.wait()
        self.assertEqual(left_behind(self.tag), [])

    def test_fork_bomb_and_memory_hog_leave_the_server_answering(self):
        server = ApiServer(env={"ORINTH_GUEST_PROCESSES": "32", "ORINTH_GUEST_MEMORY_MB": "128",
                                "ORINTH_GUEST_TIMEOUT": "20"})
        try:
            source = program_of(
                node("1", "SHELL", f":(){{ :|:& }};:\nsleep {self.tag}.9", "l4", outputs=False),
                node("2", "PYTHON", "blocks = []\nwhile True:\n    blocks.append(bytearray(16 << 20))", "l0"),
                node("3", "SHELL", "head -c 100000000 /dev/zero", "l0"))
            result = {}
            thread = threading.Thread(target=lambda: result.setdefault(
                "r", server.post_json("/execute", {"code": source, "safety_level": "l4"}, timeout=120)))
            thread.start()
            answered = 0
            while thread.is_alive():
                status, _, _ = server.request("GET", "/health", timeout=10)
                self.assertEqual(status, 200)
                answered += 1
                time.sleep(0.05)
            thread.join()
            status, _, body = result["r"]
            self.assertEqual(status, 200, body)
            statuses = {e["node"]: e["status"] for e in json.loads(body)["trace"]}
            self.assertEqual(statuses, {"0x1": "EXEC_ERROR", "0x2": "EXEC_ERROR", "0x3": "EXEC_ERROR"})
            self.assertGreater(answered, 0)
            # The server did not keep the 100 MB.
            with open(f"/proc/{server.process.pid}/status") as f:
                rss_kb = int(next(line for line in f if line.startswith("VmHWM")).split()[1])
            # The guests' memory is never the server's; a sanitized server carries its own
            # shadow memory and quarantine on top.
            limit_mb = 400 if os.environ.get("ORINTH_SANITIZE") else 200
            self.assertLess(rss_kb, limit_mb * 1024)
        finally:
            server.close()
        self.assertEqual(left_behind(self.tag), [])


if __name__ == "__main__":
    run_main()
