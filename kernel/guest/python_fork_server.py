# A warm Python interpreter: started once by the engine, it keeps processes forked ahead of need
# ("spares") and hands each node to one of them, which builds the node's cell (see liborinth_cell)
# and runs the node's script there the way "python -c SCRIPT" would run it. This process itself
# never runs a guest's code.
#
# Started as: python -c <this text> <path of liborinth_cell.so> <spares to keep> <its home folder>
# with the engine's requests on descriptor 3 (a SOCK_SEQPACKET socket). What passes between the
# engine, the cell and this process is the cell protocol (the engine's cell_protocol.hpp; the
# functions below under "The cell protocol" are its mirror, and a test holds the two the same): a
# request is a byte saying how the node's cell is built and the name of the node's level, with four
# descriptors (the node's report socket, its standard output and error, and a pipe that brings a
# header and then the script); the report socket carries the node's pid when its process starts
# and its wait status when it ends. When the engine closes its end, the process is ended if it
# still runs and reaped.
import atexit
import builtins
import ctypes
import json  # noqa: F401 - imported once here for every script, which all import it
import os
import selectors
import signal
import socket
import sys
import time
import types

LIBC = ctypes.CDLL(None)
PR_SET_PDEATHSIG = 1
# A cell's arguments, null-ended: made once, as making an array type of each length costs more
# than the rest of a node's start.
ARGUMENTS = ctypes.c_char_p * 256
PR_SET_NAME = 15
SPARE_NAME = b"orinth-spare"
# The levels whose guests get namespaces of their own (asked of the cell library at start).
ISOLATING = set()
# Whether this process is a spare inside namespaces of its own (its parent is their init).
INSIDE = False


def read_exactly(fd, count):
    parts = []
    while count > 0:
        chunk = os.read(fd, count)
        if not chunk:
            raise EOFError("the request ended early")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


# The cell protocol. Reports, one message per packet on a node's report socket.
STARTED = b"P"  # the node's process runs: its pid
ENDED = b"S"    # the node's process ended: its wait status
DIED = b"D"     # this process ended first
REFUSED = b"E"  # no process could be had for the node: why
# How a node's cell is built: its process confines itself and is the guest (its cgroup takes its
# tree down), or the guest is forked beside a reaper that stays in the cell.
CONTAINED = b"G"
REAPED = b"C"
REQUEST_DESCRIPTORS = 4
REQUEST_CAPACITY = 16
HEADER_LENGTH_SIZE = 16


def started_report(pid):
    return STARTED + b"%d" % pid


def ended_report(status):
    return ENDED + b"%d" % status


def died_report():
    return DIED


def refused_report(why):
    return REFUSED + why


def read_request(message):
    # (how the cell is built, the level's name: empty when the node runs unconfined)
    return message[:1], message[1:]


def read_header(fd):
    # (the cell's options, the guest's environment entries)
    length = int(read_exactly(fd, HEADER_LENGTH_SIZE))
    fields = read_exactly(fd, length).split(b"\0")
    count = int(fields[0])
    return fields[1:1 + count], [entry for entry in fields[1 + count:] if entry]


def read_to_end(fd):
    parts = []
    while True:
        chunk = os.read(fd, 1 << 20)
        if not chunk:
            return b"".join(parts)
        parts.append(chunk)


def exit_status(error):
    # What the interpreter's own handling of SystemExit would end with.
    code = error.code
    if code is None:
        return 0
    if isinstance(code, int):
        return code & 0xFF if -(1 << 31) <= code < (1 << 31) else 255
    try:
        sys.stderr.write(str(code) + "\n")
    except Exception:
        pass
    return 1


def finish(status):
    # The interpreter's own end: non-daemon threads, exit functions, then the streams.
    threading = sys.modules.get("threading")
    if threading is not None:
        try:
            threading._shutdown()
        except BaseException:
            pass
    atexit._run_exitfuncs()
    try:
        sys.stdout.flush()
    except Exception:
        status = 120
    try:
        sys.stderr.flush()
    except Exception:
        pass
    return status


def run_guest(source, environment):
    # Mostly this interpreter's own already: only what differs is set or removed.
    wanted = dict(entry.partition(b"=")[::2] for entry in environment)
    for name in [name for name in os.environb if name not in wanted]:
        del os.environb[name]
    for name, value in wanted.items():
        if os.environb.get(name) != value:
            os.environb[name] = value
    signal.signal(signal.SIGINT, signal.default_int_handler)
    atexit._clear()
    sys.argv = ["-c"]
    main = types.ModuleType("__main__")
    main.__dict__.update(__builtins__=builtins, __loader__=sys.modules["__main__"].__loader__,
                         __spec__=None, __package__=None, __annotations__={})
    sys.modules["__main__"] = main
    status = 0
    interrupted = False
    try:
        exec(compile(source, "<string>", "exec", dont_inherit=True), main.__dict__)
    except SystemExit as error:
        status = exit_status(error)
    except BaseException as error:
        # The frames above the script's are this file's: the traceback starts at the script.
        trace = error.__traceback__.tb_next if error.__traceback__ is not None else None
        error.__traceback__ = trace
        sys.excepthook(type(error), error, trace)
        status = 1
        interrupted = isinstance(error, KeyboardInterrupt)
    status = finish(status)
    if interrupted:
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    os._exit(status)


def node(library, server, kind, report, out, err, script):
    def ended_early(*_):
        # This interpreter died before the cell was built (or the engine stopped the node then).
        try:
            os.write(report, died_report())
        finally:
            os._exit(126)

    entered = False
    try:
        signal.signal(signal.SIGTERM, ended_early)
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != server and not INSIDE:
            ended_early()
        if kind != CONTAINED and not INSIDE:
            # A cell's guest could outlive the moment this process would say so: the cell says it.
            # (Inside namespaces of its own, this process does not know its pid outside them: the
            # server says it, as for a contained node.)
            os.write(report, started_report(os.getpid()))
        options, environment = read_header(script)
        null = os.open("/dev/null", os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(err, 2)
        for fd in (null, out, err):
            os.close(fd)
        argv = [b"orinth_cell", b"--engine", b"%d" % server] + options
        pointers = ARGUMENTS()
        pointers[:len(argv)] = argv
        entered = True
        if kind == CONTAINED:
            # The guest must not be able to speak for this process: its end is reported from here.
            os.close(report)
            library.orinth_cell_contain(len(argv), pointers)
        else:
            library.orinth_cell_enter(len(argv), pointers, report)
        # From here on this is the guest, confined.
        source = read_to_end(script)
        os.closerange(3, 1 << 20)
        run_guest(source, environment)
    except BaseException:
        if not entered:
            try:
                os.write(report, ended_report(126 << 8))
            except OSError:
                pass
    os._exit(126)


def spare(library, server, requests, name, level):
    # Forked ahead of need: waits for one node, then becomes it. Made ready for a level, it takes
    # only a node of that level, and the namespaces of that level are made already: this process
    # forks the one that will run the node, the first of its own PID namespace, and stays its
    # parent until it ends.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    if os.getppid() != server:
        os._exit(0)
    os.setpgid(0, 0)
    LIBC.prctl(PR_SET_NAME, SPARE_NAME)
    if level in ISOLATING:
        # This process stays outside, ending as the node ends; the first process inside is the
        # namespaces' init; the second waits for the node.
        if library.orinth_cell_isolate(level) != 0:
            os._exit(0)
        status_read, status_write = os.pipe()
        init = os.fork()
        if init != 0:
            os.close(requests.detach())
            os.close(status_write)
            library.orinth_cell_relay(init, status_read)
        os.close(status_read)
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if library.orinth_cell_settle() != 0:
            os._exit(0)
        inner = os.fork()
        if inner != 0:
            library.orinth_cell_init(inner, status_write)
        os.close(status_write)
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        global INSIDE
        INSIDE = True
    try:
        kind, fds, _, _ = socket.recv_fds(requests, 1, REQUEST_DESCRIPTORS)
    except OSError:
        os._exit(0)
    if len(fds) != REQUEST_DESCRIPTORS:
        os._exit(0)
    os.close(requests.detach())
    LIBC.prctl(PR_SET_NAME, name)
    node(library, server, kind, *fds)


def wait_status(pid):
    # The status of a node's process that has ended, left unreaped so its pid stays the engine's.
    try:
        info = os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT | os.WNOHANG)
    except ChildProcessError:
        return None
    if info is None:
        return None
    if info.si_code == os.CLD_EXITED:
        return info.si_status << 8
    return info.si_status | (0x80 if info.si_code == os.CLD_DUMPED else 0)


def end_node(pid, ending):
    # A node the engine is done with: reaped now when it has ended, otherwise told to end (a cell
    # takes its guest's tree down) and killed if it has not ended two seconds later.
    if os.waitpid(pid, os.WNOHANG) != (0, 0):
        return
    for number in (signal.SIGCONT, signal.SIGTERM):
        try:
            os.kill(pid, number)
        except ProcessLookupError:
            pass
    ending[pid] = time.monotonic() + 2


def reap_ending(ending):
    now = time.monotonic()
    for pid, deadline in list(ending.items()):
        if os.waitpid(pid, os.WNOHANG) != (0, 0):
            del ending[pid]
        elif now > deadline:
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


class Running:
    # A node handed to a spare: its process, the report socket, and (when this process reports
    # the node's end) a pidfd that becomes readable when it ends.
    def __init__(self, pid, report):
        self.pid = pid
        self.report = report
        self.watch = None


class Spare:
    # A process forked ahead of need: the socket that brings it a node, and the level whose
    # seccomp filter it has loaded already (empty: none, it can take a node of any level).
    def __init__(self, sock, pid, level):
        self.sock = sock
        self.pid = pid
        self.level = level


class Server:
    def __init__(self, library, keep):
        self.library = library
        self.keep = keep
        self.pid = os.getpid()
        self.name = open("/proc/self/comm", "rb").read().strip()
        self.control = socket.socket(fileno=3)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.control, selectors.EVENT_READ, self.request)
        self.spares = []  # oldest first
        self.level = b""  # the level of the latest node: the spares forked next are made ready for it
        self.for_levels = True
        self.ending = {}

    def run(self):
        # When the engine ends, by any means, its end of the request socket closes and this ends.
        while True:
            reap_ending(self.ending)
            short = sum(1 for spare in self.spares if spare.level == self.level) < self.keep
            events = self.selector.select(0 if short else 0.5 if self.ending else None)
            for key, _ in events:
                if key.data(key.fileobj) is False:
                    return
            # Spares are forked when no request waits, so that a node never waits for a spare's fork.
            if short and not events:
                self.fork_spare(self.level)

    def fork_spare(self, level):
        ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            pid = os.fork()
        except OSError:
            ours.close()
            theirs.close()
            return None
        if pid == 0:
            # Nothing of this process's may stay open in a node: a report socket held here would
            # hide this process's end from the engine.
            keep = theirs.fileno()
            os.closerange(3, keep)
            os.closerange(keep + 1, 1 << 20)
            spare(self.library, self.pid, theirs, self.name, level)
            os._exit(126)
        theirs.close()
        made = Spare(ours, pid, level)
        self.spares.append(made)
        self.selector.register(ours, selectors.EVENT_READ, lambda _: self.spare_ended(made))
        return made

    def spare_ended(self, ended):
        # A spare never writes: its socket is readable only once it is gone. One that could not
        # make its level's namespaces ends at once: spares are then no longer made ready for a level.
        self.selector.unregister(ended.sock)
        ended.sock.close()
        self.spares.remove(ended)
        os.waitpid(ended.pid, 0)
        if ended.level:
            self.for_levels = False
            self.level = b""

    def request(self, control):
        try:
            message, fds, _, _ = socket.recv_fds(control, REQUEST_CAPACITY, REQUEST_DESCRIPTORS)
        except OSError:
            return False
        if not message:
            return False
        if len(fds) != REQUEST_DESCRIPTORS:
            for fd in fds:
                os.close(fd)
            return None
        kind, level = read_request(message)
        if self.for_levels:
            self.level = level
        report = fds[0]
        pid = self.hand_over(kind, level, fds)
        for fd in fds[1:]:
            os.close(fd)
        if pid is None:
            os.close(report)
            return None
        running = Running(pid, report)
        if kind == CONTAINED:
            running.watch = os.pidfd_open(pid)
            self.selector.register(running.watch, selectors.EVENT_READ, lambda _: self.node_ended(running))
        self.selector.register(report, selectors.EVENT_READ, lambda _: self.released(running))
        return None

    def take_spare(self, level):
        # The oldest spare ready for the node's level, else the oldest ready for any, else a new one.
        for wanted in (level, b""):
            for candidate in self.spares:
                if candidate.level == wanted:
                    self.spares.remove(candidate)
                    return candidate
        made = self.fork_spare(b"")
        if made is not None:
            self.spares.remove(made)
        return made

    def hand_over(self, kind, level, fds):
        # A spare that has died meanwhile is passed over.
        for _ in range(len(self.spares) + 2):
            taken = self.take_spare(level)
            if taken is None:
                break
            self.selector.unregister(taken.sock)
            try:
                socket.send_fds(taken.sock, [kind], fds)
            except OSError:
                os.waitpid(taken.pid, 0)
                continue
            finally:
                taken.sock.close()
            if kind == CONTAINED or taken.level in ISOLATING:
                try:
                    os.write(fds[0], started_report(taken.pid))
                except OSError:
                    pass
            return taken.pid
        os.write(fds[0], refused_report(b"cannot fork"))
        return None

    def node_ended(self, running):
        self.stop_watching(running)
        status = wait_status(running.pid)
        try:
            os.write(running.report, ended_report(status if status is not None else signal.SIGKILL))
        except OSError:
            pass

    def released(self, running):
        self.stop_watching(running)
        self.selector.unregister(running.report)
        os.close(running.report)
        end_node(running.pid, self.ending)

    def stop_watching(self, running):
        if running.watch is not None:
            self.selector.unregister(running.watch)
            os.close(running.watch)
            running.watch = None


def main():
    library = ctypes.CDLL(sys.argv[1])
    library.orinth_cell_enter.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
    library.orinth_cell_contain.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    library.orinth_cell_isolate.argtypes = [ctypes.c_char_p]
    library.orinth_cell_isolates.argtypes = [ctypes.c_char_p]
    library.orinth_cell_init.argtypes = [ctypes.c_int, ctypes.c_int]
    library.orinth_cell_relay.argtypes = [ctypes.c_int, ctypes.c_int]
    ISOLATING.update(level for level in (b"l0", b"l1", b"l2", b"l3", b"l4") if library.orinth_cell_isolates(level))
    Server(library, int(sys.argv[2])).run()
    # Its own HOME and TMPDIR, which the engine made for it, go with it however the engine ended
    # (the engine's own removal cannot run once it is gone).
    import shutil
    shutil.rmtree(sys.argv[3], ignore_errors=True)


# Run as a program (python -c); a test reads the functions above without running it.
if __name__ == "__main__":
    main()
