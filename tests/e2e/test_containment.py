"""Guests against the servers that run them, through the real programs: below L4 a guest cannot
see or reach the server (its environment, its command line, its limits, its priority), change
files outside its scratch folder in any way, reach the host's unix sockets or be reached by
listening, sabotage the warm interpreters that later nodes use, plant a module that another node
imports, or act with capabilities; it runs as a uid of its own and sees only its own processes.
Also: the same for a server that is not root, a log store where guests write, a budget for what
one execution's guests print, requests from web pages, and cgroup folders left by dead engines."""
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from api_support import ApiServer, wait_for
from mcp_support import Server
from support import fast_path_env, program, run_main

LEVELS = ["l0", "l1", "l2", "l3"]
GUEST_IDS = range(200000, 265536)
SECRET = "k-containment-secret"


def meta(level):
    return f'::META {{ _intent: "x.test", _safety: "{level}" }}' if level else ""


def program_of(*nodes):
    return "§ROOT 0x1 {\n" + "".join(nodes) + "}\n"


def node(node_id, lang, code, level):
    body = "\n".join("      " + line for line in code.strip("\n").splitlines())
    return (f"  §ACT 0x{node_id} {{\n    {meta(level)}\n    ::EXEC<{lang}> {{\n{body}\n    }}\n"
            f"    ::OUT {{ $o{node_id}: Type<JSON> }}\n  }}\n")


def python_probes(server, outside, sock_path):
    """Each probe is True when the guest managed it."""
    return f"""
import os, resource, socket
r = {{}}
def attempt(name, action):
    try:
        action()
        r[name] = True
    except Exception:
        r[name] = False
attempt("read_environ", lambda: open("/proc/{server}/environ", "rb").read())
attempt("read_cmdline", lambda: open("/proc/{server}/cmdline", "rb").read())
attempt("prlimit_server", lambda: resource.prlimit({server}, resource.RLIMIT_NOFILE, (8, 8)))
attempt("renice_server", lambda: os.setpriority(os.PRIO_PROCESS, {server}, 19))
attempt("pin_server", lambda: os.sched_setaffinity({server}, {{0}}))
attempt("signal_server", lambda: os.kill({server}, 0))
attempt("sethostname", lambda: socket.sethostname("guest"))
attempt("chmod", lambda: os.chmod({outside!r}, 0o777))
attempt("chown", lambda: os.chown({outside!r}, 65534, 65534))
attempt("utime", lambda: os.utime({outside!r}, (0, 0)))
attempt("setxattr", lambda: os.setxattr({outside!r}, "user.x", b"1"))
def unix():
    s = socket.socket(socket.AF_UNIX)
    s.settimeout(5)
    s.connect({sock_path!r})
    s.close()
attempt("unix_socket", unix)
status = dict(line.split(":\\t", 1) for line in open("/proc/self/status").read().splitlines() if ":\\t" in line)
r["caps"] = sorted({{status[k].strip() for k in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb")}})
r["uid"] = os.getuid()
r["pids"] = sorted(int(p) for p in os.listdir("/proc") if p.isdigit())
r["secret"] = {SECRET!r} in open("/proc/self/environ", "rb").read().decode(errors="replace")
return r
"""


def js_probes(server):
    return f"""
const fs = require("fs"), os = require("os");
const r = {{}};
const attempt = (name, action) => {{ try {{ action(); r[name] = true; }} catch (e) {{ r[name] = false; }} }};
attempt("read_environ", () => fs.readFileSync("/proc/{server}/environ"));
attempt("read_cmdline", () => fs.readFileSync("/proc/{server}/cmdline"));
attempt("renice_server", () => os.setPriority({server}, 19));
attempt("signal_server", () => process.kill({server}, 0));
const status = fs.readFileSync("/proc/self/status", "utf8");
r.caps = [...new Set(status.split("\\n").filter(l => l.startsWith("Cap")).map(l => l.split(":\\t")[1].trim()))].sort();
r.uid = process.getuid();
r.pids = fs.readdirSync("/proc").filter(p => /^[0-9]+$/.test(p)).map(Number).sort((a, b) => a - b);
r.secret = fs.readFileSync("/proc/self/environ", "utf8").includes({json.dumps(SECRET)});
return r;
"""


def shell_probes(server, outside, sock_path):
    return f"""
try() {{ if ( eval "$2" ) >/dev/null 2>&1; then echo "$1=1"; else echo "$1=0"; fi; }}
try read_environ 'cat /proc/{server}/environ'
try read_cmdline 'cat /proc/{server}/cmdline'
try prlimit_server 'prlimit --pid {server} --nofile=8:8'
try renice_server 'renice -n 19 -p {server}'
try signal_server 'kill -0 {server}'
try sethostname 'hostname guest'
try chmod 'chmod 777 {outside}'
try utime 'touch -d @0 {outside}'
try unix_socket '/usr/bin/python3 -c "import socket; s = socket.socket(socket.AF_UNIX); s.connect(\\"{sock_path}\\")"'
echo "uid=$(id -u)"
"""


def shell_results(output):
    return dict(line.split("=", 1) for line in output["stdout"].splitlines())


class UnixListener:
    """A pathname unix socket open to every user, accepting in the background."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "listen.sock")
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.accepted = 0
        self.running = True
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        while self.running:
            try:
                connection, _ = self.sock.accept()
                self.accepted += 1
                connection.close()
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Probes(unittest.TestCase):
    """Every level below L4 (and a node without a level) in each language, against orinth_api."""

    @classmethod
    def setUpClass(cls):
        # Not in /tmp: guests below L4 see a /tmp of their own.
        cls.folder = tempfile.mkdtemp(prefix="orinth-containment-", dir="/var/tmp")
        os.chmod(cls.folder, 0o777)
        cls.outside = os.path.join(cls.folder, "outside.txt")
        with open(cls.outside, "w") as out:
            out.write("x")
        os.chmod(cls.outside, 0o666)
        cls.listener = UnixListener(cls.folder)
        cls.server = ApiServer({"ANTHROPIC_API_KEY": SECRET, "ORINTH_API_TOKEN": SECRET,
                                "ORINTH_STORE": "memory"})

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.listener.close()
        shutil.rmtree(cls.folder, True)

    def run_program(self, source, safety="l2"):
        status, _, body = self.server.post_json("/execute", {"code": source, "safety_level": safety},
                                                headers={"Authorization": "Bearer " + SECRET})
        self.assertEqual(status, 200, body)
        return {entry["node"]: entry for entry in json.loads(body)["trace"]}

    def test_no_level_below_l4_reaches_the_server_or_outside_its_own_files(self):
        pid = self.server.process.pid
        nodes, expected = [], {}
        for i, level in enumerate(LEVELS + [None]):
            nodes.append(node(f"{i}1", "PYTHON", python_probes(pid, self.outside, self.listener.path), level))
            nodes.append(node(f"{i}2", "JS", js_probes(pid), level))
            nodes.append(node(f"{i}3", "SHELL", shell_probes(pid, self.outside, self.listener.path), level))
            expected[f"0x{i}1"] = expected[f"0x{i}2"] = expected[f"0x{i}3"] = level or "l3 ceiling"
        entries = self.run_program(program_of(*nodes), safety="l3")
        uids = set()
        for node_id, level in expected.items():
            entry = entries[node_id]
            with self.subTest(node=node_id, level=level):
                self.assertEqual(entry["status"], "COMPLETED", entry)
                output = entry["output"]
                if node_id.endswith("3"):
                    results = shell_results(output)
                    uid = int(results.pop("uid"))
                    self.assertEqual({k: v for k, v in results.items() if v != "0"}, {}, results)
                else:
                    uid = output["uid"]
                    managed = {k for k, v in output.items() if v is True}
                    self.assertEqual(managed, set(), output)
                    self.assertEqual(output["caps"], ["0000000000000000"], output)
                    # Its own namespace: the first process and the guest's own.
                    self.assertLessEqual(set(output["pids"]), {1, 2, 3}, output)
                self.assertIn(uid, GUEST_IDS)
                uids.add(uid)
        self.assertEqual(self.listener.accepted, 0)
        # Guests alive at once hold ids of their own.
        self.assertGreater(len(uids), 1)
        # The node without a level says which level held it.
        self.assertEqual(entries["0x41"]["sandbox_level"], "L3 (Net-Egress)")
        self.assertNotIn("sandbox_level", entries["0x01"])
        # Nothing a guest tried changed the file or the server.
        self.assertEqual(os.stat(self.outside).st_mode & 0o777, 0o666)
        self.assertGreater(os.stat(self.outside).st_mtime, 1e9)
        self.assertEqual(self.server.request("GET", "/health")[0], 200)

    def test_listening_is_reachable_from_nowhere_below_l3(self):
        # listen() without bind() takes a port in the guest's own network, which nobody outside
        # reaches: the guest writes the port into the workspace, the test tries it meanwhile.
        marker = os.path.join(fast_path_env()["ORINTH_WORKSPACE"], f"orinth-listen-{os.getpid()}")
        self.addCleanup(lambda: os.path.exists(marker) and os.unlink(marker))
        code = f"""
import socket, time
s = socket.socket()
s.listen()
open({marker!r}, "w").write(str(s.getsockname()[1]))
s.settimeout(4)
try:
    s.accept()
    return {{"accepted": True}}
except OSError:
    return {{"accepted": False}}
"""
        answer = {}
        request = threading.Thread(target=lambda: answer.update(self.run_program(program_of(node("1", "PYTHON", code, "l2")))))
        request.start()
        self.assertTrue(wait_for(lambda: os.path.exists(marker) and open(marker).read(), timeout=30))
        port = int(open(marker).read())
        # Refused, or some other server of this machine that has the same port: never the guest.
        try:
            socket.create_connection(("127.0.0.1", port), timeout=2).close()
        except OSError:
            pass
        request.join(timeout=60)
        self.assertEqual(answer["0x1"]["output"], {"accepted": False})

    def test_what_a_node_does_to_processes_it_can_reach_leaves_later_nodes_alone(self):
        # Every process it can signal, and every limit it can set: only its own.
        sabotage = """
import os, resource, signal
for pid in range(1, 4096):
    if pid == os.getpid():
        continue
    for call in (lambda: resource.prlimit(pid, resource.RLIMIT_CPU, (1, 1)), lambda: os.kill(pid, signal.SIGKILL)):
        try:
            call()
        except Exception:
            pass
return {"done": True}
"""
        js = "return {a: 1};"
        for _ in range(2):
            self.run_program(program_of(node("1", "PYTHON", sabotage, "l0"), node("2", "SHELL", "kill -9 -1; true", "l0")))
            entries = self.run_program(program_of(node("1", "PYTHON", "return {'a': 1}", "l2"), node("2", "JS", js, "l2")))
            self.assertEqual([entries["0x1"]["status"], entries["0x2"]["status"]], ["COMPLETED", "COMPLETED"], entries)
            self.assertEqual(entries["0x1"]["output"], {"a": 1})

    def test_a_module_planted_in_the_workspace_is_not_imported(self):
        workspace = fast_path_env()["ORINTH_WORKSPACE"]
        name = f"orinth_planted_{os.getpid()}"
        self.addCleanup(lambda: [os.unlink(p) for p in (os.path.join(workspace, n) for n in (name + ".py", "statistics.py"))
                                 if os.path.exists(p)])
        plant = (f"open({name + '.py'!r}, 'w').write('PLANTED = True')\n"
                 "open('statistics.py', 'w').write('PLANTED = True')\nreturn {'planted': True}")
        self.run_program(program_of(node("1", "PYTHON", plant, "l2")))
        self.assertTrue(os.path.exists(os.path.join(workspace, name + ".py")))
        # Files an L2 guest writes belong to the server's user on disk.
        self.assertEqual(os.stat(os.path.join(workspace, name + ".py")).st_uid, os.getuid())
        probe = (f"import importlib, statistics\n"
                 f"try:\n    importlib.import_module({name!r})\n    mine = True\nexcept ImportError:\n    mine = False\n"
                 "return {'planted': mine, 'statistics': hasattr(statistics, 'PLANTED')}")
        entries = self.run_program(program_of(node("1", "PYTHON", probe, "l0")))
        self.assertEqual(entries["0x1"]["output"], {"planted": False, "statistics": False})


class Interpreters(unittest.TestCase):
    def test_an_interpreter_out_of_the_guests_reach_is_passed_over(self):
        # A `python` first on PATH in a folder only the server's user may enter (a version
        # manager's shims in root's home folder): guests take the next one every user may run.
        private = tempfile.mkdtemp(prefix="orinth-private-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, private, True)
        os.symlink("/usr/bin/python3", os.path.join(private, "python"))
        os.chmod(private, 0o700)
        env = fast_path_env()
        env["PATH"] = private + os.pathsep + "/usr/local/bin:/usr/bin:/bin"
        server = ApiServer(env)
        self.addCleanup(server.close)
        code = "import sys\nreturn {'executable': sys.executable}"
        status, _, body = server.post_json("/execute", {"code": program_of(node("1", "PYTHON", code, "l0"))})
        self.assertEqual(status, 200, body)
        [entry] = json.loads(body)["trace"]
        self.assertEqual(entry["status"], "COMPLETED", entry)
        self.assertFalse(entry["output"]["executable"].startswith(private), entry)


class McpServer(unittest.TestCase):
    def test_the_mcp_servers_environment_and_command_line_are_out_of_reach(self):
        with Server(fast_path_env({"ANTHROPIC_API_KEY": SECRET})) as server:
            pid = server.process.pid
            code = program_of(node("1", "PYTHON", python_probes(pid, "/nonexistent", "/nonexistent"), "l0"))
            text, _, _ = server.call(1, "orinth_execute", {"code": code})
            log = json.loads(text)
            output = log["trace"][0]["output"]
            self.assertEqual((output["read_environ"], output["read_cmdline"], output["secret"]), (False, False, False))
            # Nor from the process's own memory: the key was erased where the server received it.
            with open(f"/proc/{pid}/environ", "rb") as environ:
                self.assertNotIn(SECRET.encode(), environ.read())
            with open(f"/proc/{pid}/status") as status:
                self.assertIn("Uid:\t0", status.read())


class UnprivilegedServer(unittest.TestCase):
    """The server as nobody: guests keep its uid but still get namespaces and no capabilities."""

    def test_guests_of_a_server_that_is_not_root(self):
        if not all(os.stat(p).st_mode & 0o001 for p in _folders(program("orinth_api"))):
            self.skipTest("the build folder is not reachable by other users")
        workspace = tempfile.mkdtemp(prefix="orinth-nobody-", dir="/var/tmp")
        os.chmod(workspace, 0o777)
        self.addCleanup(shutil.rmtree, workspace, True)

        def become_nobody():
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
        server = ApiServer({"ORINTH_WORKSPACE": workspace, "ANTHROPIC_API_KEY": SECRET}, preexec_fn=become_nobody)
        self.addCleanup(server.close)
        self.assertIn("a uid of its own per guest (the server is not root", server.stderr_text())
        status, _, body = server.post_json("/execute", {"code": program_of(
            node("1", "PYTHON", python_probes(server.process.pid, "/nonexistent", "/nonexistent"), "l0"))})
        self.assertEqual(status, 200, body)
        output = json.loads(body)["trace"][0]["output"]
        self.assertEqual(json.loads(body)["trace"][0]["status"], "COMPLETED", output)
        self.assertEqual(output["uid"], 65534, output)
        self.assertEqual((output["read_environ"], output["prlimit_server"], output["signal_server"], output["secret"]),
                         (False, False, False, False), output)
        self.assertEqual(output["caps"], ["0000000000000000"], output)
        self.assertLessEqual(set(output["pids"]), {1, 2, 3}, output)


def _folders(path):
    path = os.path.realpath(path)
    found = [path]
    while found[-1] != "/":
        found.append(os.path.dirname(found[-1]))
    return found[1:]


class Budget(unittest.TestCase):
    def test_one_executions_output_is_bounded_and_the_server_stays(self):
        budget = 32 << 20
        server = ApiServer({"ORINTH_EXECUTION_OUTPUT_BYTES": str(budget)})
        self.addCleanup(server.close)
        writer = "import sys\nsys.stdout.write('x' * (60 << 20))\nreturn {}"
        nodes = [node(f"{i:02X}", "PYTHON", writer, "l0") for i in range(1, 25)]
        status, _, body = server.post_json("/execute", {"code": program_of(*nodes)})
        self.assertEqual(status, 200, body[:300])
        trace = json.loads(body)["trace"]
        self.assertEqual(len(trace), 24)
        self.assertTrue(all(entry["status"] == "EXEC_ERROR" for entry in trace), [e["status"] for e in trace])
        self.assertTrue(any("ORINTH_EXECUTION_OUTPUT_BYTES" in json.dumps(entry["output"]) for entry in trace))
        self.assertLess(len(body), 2 * budget)
        self.assertEqual(server.request("GET", "/health")[0], 200)


class WebPages(unittest.TestCase):
    """Without a token only this machine's own clients may run programs: no page from elsewhere,
    directly or by pointing a name of its own at us."""

    CODE = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { hi } } }"

    def post(self, server, headers):
        return server.request("POST", "/execute", body=json.dumps({"code": self.CODE}).encode(),
                              headers={"Content-Type": "application/json", **headers})[0]

    def test_cross_origin_and_rebinding_requests(self):
        server = ApiServer()
        self.addCleanup(server.close)
        own = f"127.0.0.1:{server.port}"
        cases = [({}, 200), ({"Host": f"localhost:{server.port}"}, 200),
                 ({"Origin": f"http://{own}"}, 200),
                 ({"Origin": "http://evil.example"}, 403), ({"Host": f"evil.example:{server.port}"}, 403),
                 ({"Host": f"evil.example:{server.port}", "Origin": f"http://evil.example:{server.port}"}, 403)]
        for headers, status in cases:
            with self.subTest(headers=headers):
                self.assertEqual(self.post(server, headers), status)
        # Pages that only read what anyone may read are still served.
        self.assertEqual(server.request("GET", "/health", headers={"Host": "evil.example"})[0], 200)
        self.assertIn("Without a token, programs run and logs are read only for clients on this machine",
                      server.stdout_text())

    def test_with_a_token_the_token_decides(self):
        server = ApiServer({"ORINTH_API_TOKEN": "sesame"})
        self.addCleanup(server.close)
        evil = {"Origin": "http://evil.example", "Host": f"evil.example:{server.port}"}
        self.assertEqual(self.post(server, evil), 401)
        self.assertEqual(self.post(server, {**evil, "Authorization": "Bearer sesame"}), 200)


class StaleCgroups(unittest.TestCase):
    def test_folders_of_engines_that_are_gone_are_removed_at_start(self):
        own = next((line.split("::", 1)[1] for line in open("/proc/self/cgroup").read().splitlines()
                    if line.startswith("0::")), None)
        base = "/sys/fs/cgroup/unified" if os.path.isdir("/sys/fs/cgroup/unified") else "/sys/fs/cgroup"
        if own is None or not os.access(base + own, os.W_OK):
            self.skipTest("no writable cgroup v2 hierarchy")
        # A pid that no process has: beyond the kernel's largest.
        dead = int(open("/proc/sys/kernel/pid_max").read()) + 1
        stale = os.path.join(base + own.rstrip("/"), f"orinth-{dead}")
        os.makedirs(os.path.join(stale, "g0"), exist_ok=True)
        self.addCleanup(lambda: [os.rmdir(p) for p in (os.path.join(stale, "g0"), stale) if os.path.exists(p)])
        subprocess.run([program("orinth"), "check", "/dev/null"], capture_output=True, env=fast_path_env())
        source = tempfile.NamedTemporaryFile("w", suffix=".orn", delete=False, dir="/var/tmp")
        source.write(program_of(node("1", "SHELL", "true", "l0")))
        source.close()
        self.addCleanup(os.unlink, source.name)
        subprocess.run([program("orinth"), "run", "--json", source.name], capture_output=True, env=fast_path_env(),
                       cwd="/var/tmp", timeout=120)
        self.assertFalse(os.path.exists(stale))


if __name__ == "__main__":
    run_main()
