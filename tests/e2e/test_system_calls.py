"""The system calls a guest may make, through the real programs and real interpreters: at every
level with a seccomp filter what guests commonly do (guest_workload.orn: files, processes,
threads, signals, unix sockets, the usual shell tools) works, the calls no interpreter needs are
refused with EPERM (a call number the filter has never heard of too), a call through another
architecture's entry ends the process, and no terminal request can type into the engine's
terminal; L4, which has no filter, shows that each probe reaches the kernel otherwise."""
import errno
import json
import os
import platform
import pty
import re
import subprocess
import unittest

from cli_support import scratch_folder, write_file
from support import SOURCE_DIR, program, run_main
from test_sandbox import by_node, fast_path_env, node, program_of, run_json

# The levels with a filter: L0 to L3, and L4 behind an egress proxy (a node with _egress).
FILTERED = [("l0", ""), ("l1", ""), ("l2", ""), ("l3", ""), ("l4", "api.test.example")]

# name -> (x86-64 number, arguments). Without a filter the kernel answers each with something other
# than EPERM: the probe shows that the filter, not a missing privilege, refused it. Some need a
# privilege first (or may, as the machine is set up), so only root's L4 run tells them apart.
PROBES = {
    "ptrace": (101, [3, "pid", 0, 0]),              # PTRACE_PEEKUSER of itself, not traced: ESRCH
    "mount": (165, [0, 0, 0, 0, 0]),                # no target: EFAULT
    "bpf": (321, [9999, 0, 0]),                     # no such command: EINVAL
    "userfaultfd": (323, [0x11]),                   # user mode only plus an unknown flag: EINVAL
    "perf_event_open": (298, [0, 0, -1, -1, 0]),    # no attributes: EFAULT
    "kexec_load": (246, [0, 0, 0, 0x100]),          # an unknown flag: EINVAL (with CAP_SYS_BOOT)
    "init_module": (175, [0, 0, 0]),                # an empty image: ENOEXEC (with CAP_SYS_MODULE)
    "open_by_handle_at": (304, [-1, 0, 0]),         # no mount: EBADF
    "io_uring_setup": (425, [1, 0]),                # no parameters: EFAULT
    "keyctl": (250, [9999, 0, 0, 0, 0]),            # no such operation: EOPNOTSUPP
    "unshare": (272, [0x10000000]),                 # a user namespace of its own: allowed by the kernel
    "number 1000": (1000, []),                      # no such call: ENOSYS
}
PRIVILEGED = {"kexec_load", "init_module", "unshare", "bpf"}

PROBE_CODE = f"""
import ctypes, errno, os
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
answers = {{}}
for name, (number, args) in {PROBES!r}.items():
    args = [os.getpid() if a == "pid" else a for a in args]
    ctypes.set_errno(0)
    result = libc.syscall(ctypes.c_long(number), *[ctypes.c_long(a) for a in args])
    answers[name] = "ok" if result >= 0 else errno.errorcode[ctypes.get_errno()]
return answers
"""

# getpid through the 32-bit entry (int 0x80) and through the x32 numbers (bit 30 set), from machine
# code in a page of its own; run in a child so that the node can say how it ended.
ARCHITECTURE_CODE = r"""
import subprocess, sys
machine_code = {
    "i386": b"\xb8\x14\x00\x00\x00\xcd\x80\xc3",   # mov eax, 20; int 0x80; ret
    "x32": b"\xb8\x27\x00\x00\x40\x0f\x05\xc3",    # mov eax, 0x40000027; syscall; ret
}
child = '''
import ctypes, mmap, sys
page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
page.write(bytes.fromhex(sys.argv[1]))
call = ctypes.CFUNCTYPE(ctypes.c_int)(ctypes.addressof(ctypes.c_char.from_buffer(page)))
print(call())
'''
return {kind: subprocess.run([sys.executable, "-c", child, code.hex()], capture_output=True).returncode
        for kind, code in machine_code.items()}
"""

# TIOCSTI on the engine's controlling terminal, as it is and with high bits the kernel ignores;
# TIOCGWINSZ as any program asks it.
TERMINAL_CODE = """
import ctypes, errno, os, termios
libc = ctypes.CDLL(None, use_errno=True)
terminal = os.open("/dev/tty", os.O_RDONLY)
size = ctypes.create_string_buffer(8)
answers = {}
for name, request, argument in (("TIOCSTI", termios.TIOCSTI, b"#"),
                                ("TIOCSTI with high bits", termios.TIOCSTI | 1 << 32, b"#"),
                                ("TIOCGWINSZ", termios.TIOCGWINSZ, size)):
    result = libc.syscall(ctypes.c_long(16), ctypes.c_long(terminal), ctypes.c_ulong(request), argument)
    answers[name] = "ok" if result == 0 else errno.errorcode[ctypes.get_errno()]
return answers
"""


def node_at(node_id, code, level, egress):
    meta = f', _egress: "{egress}"' if egress else ""
    return node(node_id, "PYTHON", code, level).replace(f'_safety: "{level}" }}', f'_safety: "{level}"{meta} }}')


def each_level(code):
    """`code` as one node per filtered level, then one at L4 without a filter (node 0x9)."""
    nodes = [node_at(f"{i}", code, level, egress) for i, (level, egress) in enumerate(FILTERED)]
    return program_of(*nodes, node("9", "PYTHON", code, "l4"))


WORKLOAD = os.path.join(SOURCE_DIR, "tests", "e2e", "guest_workload.orn")

# What each node of the workload returns, at every level.
WORKLOAD_OUTPUTS = {
    "0x01": {"first": "hel", "found": 10, "gone": True, "rows": 1,
             "names": ["a", "copy.txt", "d.sqlite", "hard", "link", "tree"]},
    "0x02": {"cpus": True, "doubled": [1, 2, 3], "echoed": "PING", "random": 8, "ready": 1, "shell": "from-sh\n",
             "signal": ["usr1"], "squares": 328350, "status": 0},
    "0x03": {"cpus": True, "echoed": "from-sh", "listed": ["a", "g", "h"], "random": 4, "read": "hello", "spawned": 3,
             "squared": 49, "unzipped": "abc"},
    "0x04": {"exit_code": 0, "stderr": "",
             "stdout": "3\n1\n6\nb\n2\nd208a499\nthrough-fifo\n1+2+3\n1\nASCII text\ncurl-ran"},
}


class Workload(unittest.TestCase):
    def test_what_guests_commonly_do_works_at_every_level(self):
        folder = scratch_folder(self)
        with open(WORKLOAD, encoding="utf-8") as f:
            workload = f.read()
        for level, egress in FILTERED + [("l4", "")]:
            with self.subTest(level=level, egress=egress):
                meta = f'_safety: "{level}"' + (f', _egress: "{egress}"' if egress else "")
                source = re.sub(r'_safety: "l0"', meta, workload)
                path = write_file(folder, f"{level}.orn", source)
                out = os.path.join(folder, f"{level}.json")
                result = subprocess.run([program("orinth"), "run", "--safety", "l4", "--out", out, path],
                                        cwd=folder, env=fast_path_env(), capture_output=True, timeout=180)
                self.assertIn(result.returncode, (0, 1), result.stderr)
                with open(out, encoding="utf-8") as f:
                    outputs = {e["node"]: e["output"] for e in json.load(f)["trace"]}
                self.assertEqual(outputs, WORKLOAD_OUTPUTS)


@unittest.skipUnless(platform.machine() == "x86_64", "the probes use x86-64 call numbers")
class SystemCalls(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)

    def outputs(self, log):
        entries = by_node(log)
        for entry in entries.values():
            self.assertEqual(entry["status"], "COMPLETED", entry)
        return {level + (" behind its proxy" if egress else ""): entries[f"0x{i}"]["output"]
                for i, (level, egress) in enumerate(FILTERED)}, entries["0x9"]["output"]

    def test_calls_no_interpreter_needs_are_refused_at_every_filtered_level(self):
        log, err = run_json(self, each_level(PROBE_CODE), "--safety", "l4")
        self.assertIn("seccomp allow list", err)
        filtered, unfiltered = self.outputs(log)
        for level, answers in filtered.items():
            for name in PROBES:
                with self.subTest(level=level, call=name):
                    self.assertEqual(answers[name], "EPERM", answers)
        # Without a filter each probe gets the kernel's own answer.
        for name in PROBES:
            if name in PRIVILEGED and os.geteuid() != 0:
                continue
            with self.subTest(level="l4", call=name):
                self.assertNotEqual(unfiltered[name], "EPERM", unfiltered)

    def test_another_architectures_entry_ends_the_process(self):
        log, _ = run_json(self, each_level(ARCHITECTURE_CODE), "--safety", "l4")
        filtered, unfiltered = self.outputs(log)
        for level, ends in filtered.items():
            with self.subTest(level=level):
                self.assertEqual(ends, {"i386": -31, "x32": -31})  # SIGSYS
        # Unfiltered: the 32-bit getpid answers (or faults where the kernel has no 32-bit entry),
        # the x32 one is not implemented.
        self.assertIn(unfiltered["i386"], (0, -11), unfiltered)
        self.assertEqual(unfiltered["x32"], 0, unfiltered)

    def test_no_guest_types_into_the_engines_terminal(self):
        # The engine runs as from a shell: a session of its own whose controlling terminal is a pty.
        controller, terminal = pty.openpty()
        self.addCleanup(os.close, controller)
        path = write_file(self.folder, "p.orn", each_level(TERMINAL_CODE))
        out = os.path.join(self.folder, "log.json")
        result = subprocess.run([program("orinth"), "run", "--safety", "l4", "--out", out, path], cwd=self.folder,
                                env=fast_path_env(), stdin=terminal, capture_output=True, timeout=180,
                                start_new_session=True, preexec_fn=lambda: __import__("fcntl").ioctl(
                                    0, __import__("termios").TIOCSCTTY, 0))
        os.close(terminal)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        with open(out, encoding="utf-8") as f:
            filtered, unfiltered = self.outputs(json.load(f))
        for level, answers in filtered.items():
            with self.subTest(level=level):
                self.assertEqual(answers, {"TIOCSTI": "EPERM", "TIOCSTI with high bits": "EPERM", "TIOCGWINSZ": "ok"})
        if os.geteuid() == 0:
            self.assertEqual(unfiltered["TIOCSTI"], "ok", unfiltered)


if __name__ == "__main__":
    run_main()
