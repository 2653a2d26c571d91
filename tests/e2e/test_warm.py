"""Warm Python interpreters: a node forked from one gives what a cold start gives, each node gets a
fresh process, and the interpreter is replaced when it dies, fails the nodes it was running
clearly, and goes away when idle."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

from api_support import ApiServer, wait_for
from cli_support import read_log, run_orinth, scratch_folder, write_file
from proc_support import children, descendants, running_node, warm_spare
from support import fast_path_env, program as program_path, run_main

MARKER = "liborinth_cell.so"


def node(number, code, level="l0", out="Type<Map>"):
    body = "\n".join("      " + line for line in code.strip("\n").splitlines())
    return (f'  §ACT 0x{number:X} {{ ::META {{ _intent: "case {number}", _safety: "{level}" }}\n'
            f"    ::EXEC<PYTHON> {{\n{body}\n    }}\n    ::OUT {{ $r{number}: {out} }} }}\n")


# Each case's code and what its trace entry must show the same way cold and warm.
CASES = [
    'raise ValueError("bad value")',
    'import sys\nprint("to err", file=sys.stderr)\nsys.exit(3)',
    'import sys\nsys.exit("went wrong")',
    'x = (',
    'import os, signal\nos.kill(os.getpid(), signal.SIGKILL)',
    'raise KeyboardInterrupt',
    'open("/etc/orinth-warm-test", "w").write("x")',
    'import sys\nreturn {"argv": sys.argv, "name": __name__, "main": sorted(k for k in dir(__import__("__main__")) if not k.startswith("_orn"))}',
    'import os\nreturn {"cwd": os.getcwd(), "env": sorted(k for k in os.environ if k not in ("OLDPWD",))}',
    'import sys\nprint("stderr of a node that succeeds", file=sys.stderr)\nreturn {"text": "ünïcödé ✓ 𝄞"}',
    'return {"big": "x" * 3_000_000}',
    'import threading, time, sys\n'
    'threading.Thread(target=lambda: (time.sleep(0.3), print("late thread", file=sys.stderr))).start()\n'
    'return {"ok": 1}',
    'import atexit, sys\natexit.register(lambda: print("at exit", file=sys.stderr))\nreturn {"ok": 2}',
    'import time\ntime.sleep(60)',
]


def comparable(entry):
    """What a trace entry must have in common between a cold and a warm run."""
    return json.dumps({key: entry.get(key) for key in ("node", "status", "output", "stderr")},
                      sort_keys=True)


# Runs a command where the machine offers no cgroups: a mount namespace with an empty folder over
# the cgroup mounts (needs root and unshare).
WITHOUT_CGROUPS = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   'mount -t tmpfs none /sys/fs/cgroup && exec "$@"', "sh"]


def can_hide_cgroups():
    return (shutil.which("unshare") is not None and os.geteuid() == 0 and
            subprocess.run(WITHOUT_CGROUPS + ["true"], capture_output=True).returncode == 0)


class SameResultsBothWays(unittest.TestCase):
    def every_case_the_same(self, wrapper=()):
        folder = scratch_folder(self)
        program = "§ROOT 0x0 {\n" + "".join(node(i + 1, code) for i, code in enumerate(CASES)) + "}\n"
        path = write_file(folder, "cases.orn", program)
        logs = {}
        for warm in ("off", "on"):
            log_path = os.path.join(folder, f"{warm}.json")
            env = fast_path_env({"ORINTH_WARM": warm, "ORINTH_GUEST_TIMEOUT": "10"})
            result = subprocess.run([*wrapper, program_path("orinth"), "run", path, "--out", log_path], cwd=folder,
                                    env=env, capture_output=True, timeout=120)
            self.assertEqual(result.returncode, 1, result.stderr.decode(errors="replace"))
            logs[warm] = {entry["node"]: entry for entry in read_log(log_path)["trace"]}
        self.assertEqual(len(logs["on"]), len(CASES))
        for node_id, cold in logs["off"].items():
            with self.subTest(node=node_id):
                self.assertEqual(comparable(logs["on"][node_id]), comparable(cold))
        # The cases show what they were written for.
        warm = logs["on"]
        self.assertIn("ValueError: bad value", warm["0x1"]["output"]["error"])
        self.assertIn("SyntaxError", warm["0x4"]["output"]["error"])
        self.assertNotIn("Traceback", warm["0x4"]["output"]["error"])
        self.assertIn("Read-only file system", warm["0x7"]["output"]["error"])
        self.assertEqual(warm["0x8"]["output"]["argv"], ["-c"])
        self.assertEqual(warm["0x8"]["output"]["name"], "__main__")
        self.assertIn("late thread", warm["0xC"]["stderr"])
        self.assertIn("at exit", warm["0xD"]["stderr"])
        self.assertIn("timed out after 10 s", json.dumps(warm["0xE"]["output"]))

    def test_every_case_gives_what_a_cold_start_gives(self):
        # Here each node's process confines itself and its cgroup takes its tree down.
        self.every_case_the_same()

    @unittest.skipUnless(can_hide_cgroups(), "needs root and unshare to hide the cgroups")
    @unittest.skipIf(os.environ.get("ORINTH_SANITIZE"),
                     "without a memory cgroup the launcher limits data with RLIMIT_DATA, below what a sanitized launcher maps")
    def test_without_cgroups_too(self):
        # Here each node's cell forks the guest and stays beside it as the reaper of its tree.
        self.every_case_the_same(WITHOUT_CGROUPS)

    def test_each_node_gets_a_fresh_process(self):
        folder = scratch_folder(self)
        program = ("§ROOT 0x0 {\n" +
                   node(1, 'import json, random\njson.left_behind = 1\nreturn {"r": random.random()}') +
                   node(2, 'import json, random\nreturn {"seen": hasattr(json, "left_behind"), "r": random.random()}') +
                   "}\n")
        path = write_file(folder, "fresh.orn", program)
        log_path = os.path.join(folder, "log.json")
        status, _, err = run_orinth("run", path, "--out", log_path, cwd=folder, env=fast_path_env({"ORINTH_WARM": "on"}))
        self.assertEqual(status, 0, err)
        ledger = read_log(log_path)["ledger"]
        self.assertFalse(ledger["$r2"]["seen"])
        self.assertNotEqual(ledger["$r1"]["r"], ledger["$r2"]["r"])


def warm_servers(api_pid):
    """Pids of the warm interpreters the server started."""
    found = []
    for pid in children(api_pid):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                if MARKER.encode() in cmdline.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            return stat.read().rsplit(b")", 1)[1].split()[0] != b"Z"
    except OSError:
        return False


def one_node(code, level="l0"):
    return {"code": "§ROOT 0x0 {\n" + node(1, code, level) + "}\n"}


class WarmServer(unittest.TestCase):
    """An orinth_api with warm interpreters, ended after the test."""

    def start(self, extra=None):
        settings = {"ORINTH_WARM": "on", "ORINTH_WARM_WORKERS": "2"}
        settings.update(extra or {})
        server = ApiServer(env=settings)
        self.addCleanup(lambda: (server.process.terminate(), server.process.wait(timeout=30)))
        return server


class Lifecycle(WarmServer):
    def run_node(self, server, code, level="l0"):
        status, _, body = server.post_json("/execute", one_node(code, level), timeout=60)
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def test_a_dead_interpreter_is_replaced(self):
        server = self.start()
        self.assertEqual(self.run_node(server, 'return {"a": 1}')["sys"]["global_status"], "SUCCESS")
        [first] = warm_servers(server.process.pid)
        os.kill(first, signal.SIGKILL)
        # The next node may still have been handed to it as it died: it then starts cold.
        self.assertEqual(self.run_node(server, 'return {"a": 2}')["sys"]["global_status"], "SUCCESS")
        self.assertEqual(self.run_node(server, 'return {"a": 3}')["sys"]["global_status"], "SUCCESS")
        # The dead one is reaped, a new one took its place.
        self.assertTrue(wait_for(lambda: first not in children(server.process.pid), timeout=10))
        self.assertEqual(len(warm_servers(server.process.pid)), 1)

    def test_nodes_running_when_it_dies_fail_clearly_and_leave_nothing(self):
        server = self.start()
        self.run_node(server, 'return {"warm": 1}')
        [interpreter] = warm_servers(server.process.pid)
        answer = {}
        code = 'import time\ntime.sleep(60)'
        request = threading.Thread(target=lambda: answer.update(self.run_node(server, code)))
        request.start()
        # The node's process is there, asleep in its script (the first node's may still await
        # reaping; spares wait for a node). Where a cell stays beside its guest, the guest is its child.
        def running_cells():
            return [pid for pid, state in children(interpreter).items() if state != "Z" and running_node(pid)]
        self.assertTrue(wait_for(lambda: running_cells(), timeout=20))
        cells = running_cells()
        cells += [pid for cell in cells for pid in descendants(cell)]
        os.kill(interpreter, signal.SIGKILL)
        request.join(timeout=30)
        self.assertFalse(request.is_alive())
        [entry] = answer["trace"]
        self.assertEqual(entry["status"], "EXEC_ERROR")
        self.assertIn("the warm Python interpreter ended while the node ran", json.dumps(entry["output"]))
        self.assertTrue(wait_for(lambda: not any(alive(pid) for pid in cells), timeout=10))
        self.assertEqual(self.run_node(server, 'return {"a": 3}')["sys"]["global_status"], "SUCCESS")

    def test_spares_that_die_are_reaped_and_replaced(self):
        server = self.start()
        self.run_node(server, 'return {"a": 1}')
        [interpreter] = warm_servers(server.process.pid)

        def spares():
            return sorted(pid for pid, state in children(interpreter).items() if state != "Z" and warm_spare(pid))
        # Two ready for the level of that node at least (one may wait that is ready for any).
        self.assertTrue(wait_for(lambda: len(spares()) >= 2, timeout=10))
        killed = spares()
        # A spare made ready for a level waits inside namespaces of its own, below the process the
        # interpreter forked: all of them go when that one is killed.
        inside = [pid for spare in killed for pid in descendants(spare)]
        for pid in killed:
            os.kill(pid, signal.SIGKILL)
        # Dead, not only signalled: a spare handed a node while its kill is still on the way dies
        # with the node in it, as any guest killed from outside does.
        self.assertTrue(wait_for(lambda: not any(alive(pid) for pid in killed + inside), timeout=10))
        self.assertEqual(self.run_node(server, 'return {"a": 2}')["sys"]["global_status"], "SUCCESS")
        self.assertTrue(wait_for(lambda: len(spares()) >= 2 and not set(spares()) & set(killed), timeout=10))
        # None of them is left unreaped, and the interpreter is the one it was.
        self.assertTrue(wait_for(lambda: not set(children(interpreter)) & set(killed), timeout=10))
        self.assertEqual(warm_servers(server.process.pid), [interpreter])

    def test_each_node_has_its_own_levels_rights_whatever_ran_before(self):
        # Spares are made ready for the level of the latest node: a node of another level must
        # still get exactly its own rights. An internet socket is refused at l0, allowed at l1.
        server = self.start()
        code = ('import socket\n'
                'inet = True\n'
                'try:\n'
                '    socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()\n'
                'except PermissionError:\n'
                '    inet = False\n'
                'return {"inet": inet}')
        for level in ["l1", "l1", "l1", "l0", "l0", "l1", "l0", "l1", "l1", "l0"]:
            answer = self.run_node(server, code, level)
            with self.subTest(level=level):
                self.assertEqual(answer["ledger"]["$r1"], {"inet": level == "l1"})

    def test_an_idle_interpreter_stops(self):
        server = self.start({"ORINTH_WARM_IDLE_SECONDS": "1"})
        self.run_node(server, 'return {"a": 1}')
        # Stopped and reaped: the server has no child left.
        self.assertTrue(wait_for(lambda: not children(server.process.pid), timeout=20))
        self.assertEqual(self.run_node(server, 'return {"a": 2}')["sys"]["global_status"], "SUCCESS")


class HomeFolder(unittest.TestCase):
    """A warm interpreter's own HOME and TMPDIR, made for it in the engine's temporary folder, goes
    with it: when the engine ends as it should, and when it is killed."""

    def test_it_goes_however_the_engine_ends(self):
        for ending in ("exit", "kill"):
            with self.subTest(ending=ending):
                folder = tempfile.mkdtemp(prefix="orinth-warm-home-", dir="/var/tmp")
                self.addCleanup(shutil.rmtree, folder, True)
                os.chmod(folder, 0o1777)
                server = ApiServer(env={"ORINTH_WARM": "on", "TMPDIR": folder})
                try:
                    status, _, body = server.post_json("/execute", one_node('return {"a": 1}'), timeout=60)
                    self.assertEqual(status, 200, body)
                    homes = [name for name in os.listdir(folder) if name.startswith("orinth-warm-")]
                    self.assertEqual(len(homes), 1, homes)
                    [interpreter] = warm_servers(server.process.pid)
                    if ending == "kill":
                        server.process.kill()
                    else:
                        server.process.terminate()
                    server.process.wait(timeout=30)
                finally:
                    server.close()
                self.assertTrue(wait_for(lambda: not alive(interpreter), timeout=20))
                self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(folder, homes[0])), timeout=10),
                                os.listdir(folder))


def js_program(code):
    return {"code": "§ROOT 0x0 {\n  §ACT 0x1 { ::META { _intent: \"js\", _safety: \"l0\" }\n"
                    f"    ::EXEC<JS> {{ {code} }} ::OUT {{ $r: Type<Map> }} }}\n}}\n"}


def waiting_js(api_pid):
    """Pids of the JavaScript interpreters started ahead (below their launchers) and not yet used."""
    found = []
    for launcher in children(api_pid):
        # The interpreter is the child of its namespaces' first process, below the launcher.
        for pid in descendants(launcher):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
                    if cmdline.read().split(b"\0")[1:2] == [b"-"]:
                        found.append(pid)
            except (OSError, IndexError):
                pass
    return found


class StartedAhead(WarmServer):
    """JavaScript nodes take an interpreter started ahead of need."""

    def run_js(self, server, code):
        status, _, body = server.post_json("/execute", js_program(code), timeout=60)
        self.assertEqual(status, 200, body)
        [entry] = json.loads(body)["trace"]
        return entry

    def test_nodes_take_them_and_they_are_replaced(self):
        server = self.start()
        cases = [("return {a: 1};", "COMPLETED", {"a": 1}),
                 ('throw new Error("boom");', "EXEC_ERROR", "Error: boom"),
                 ("process.exit(3);", "EXEC_ERROR", "node execution failed"),
                 ('return {t: "ünï ✓", n: require("os").platform()};', "COMPLETED", {"t": "ünï ✓", "n": "linux"})]
        for code, status, expected in cases * 2:
            with self.subTest(code=code):
                entry = self.run_js(server, code)
                self.assertEqual(entry["status"], status)
                if isinstance(expected, dict):
                    self.assertEqual(entry["output"], expected)
                else:
                    self.assertIn(expected, entry["output"]["error"])
        self.assertTrue(wait_for(lambda: len(waiting_js(server.process.pid)) == 2, timeout=20))

    def test_one_killed_while_waiting_is_not_handed_out(self):
        server = self.start()
        self.run_js(server, "return {a: 1};")
        self.assertTrue(wait_for(lambda: len(waiting_js(server.process.pid)) == 2, timeout=20))
        api = server.process.pid
        launchers = [pid for pid in children(api) if set(descendants(pid)) & set(waiting_js(api))]
        for pid in waiting_js(api):
            os.kill(pid, signal.SIGKILL)
        # Their launchers have ended (and await reaping by the engine).
        self.assertTrue(wait_for(lambda: all(children(api).get(pid) == "Z" for pid in launchers), timeout=10))
        entry = self.run_js(server, "return {a: 2};")
        self.assertEqual((entry["status"], entry["output"]), ("COMPLETED", {"a": 2}))

    def test_idle_ones_end(self):
        server = self.start({"ORINTH_WARM_IDLE_SECONDS": "1"})
        self.run_js(server, "return {a: 1};")
        self.assertTrue(wait_for(lambda: not children(server.process.pid), timeout=20))

    def test_none_outlives_the_server(self):
        server = self.start()
        self.run_js(server, "return {a: 2};")
        self.assertTrue(wait_for(lambda: len(waiting_js(server.process.pid)) == 2, timeout=30))
        waiting = waiting_js(server.process.pid)
        server.process.terminate()
        server.process.wait(timeout=30)
        self.assertTrue(wait_for(lambda: not any(os.path.exists(f"/proc/{pid}") for pid in waiting), timeout=10))

if __name__ == "__main__":
    run_main()
