# A warm Python interpreter: started once by the engine, it forks one child per node, which builds
# the node's cell around a second fork (see liborinth_cell) and runs the node's script there the
# way "python -c SCRIPT" would run it. This process itself never runs a guest's code.
#
# Started as: python -c <this text> <path of liborinth_cell.so>
# with the engine's requests on descriptor 3 (a SOCK_SEQPACKET socket). One request is one byte
# and four descriptors: the node's report socket, its standard output and standard error, and a
# pipe that brings a header and then the script. The header is 16 bytes of length ("%015d\n"),
# then NUL-separated fields: the count of cell options, the options, then the guest's
# environment entries. The report socket carries "P<pid of the cell>" when the cell starts and
# "S<wait status>" when it ends (or "D" when this process ended first); when the engine closes
# its end, the cell is ended if it still runs and reaped.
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


def read_exactly(fd, count):
    parts = []
    while count > 0:
        chunk = os.read(fd, count)
        if not chunk:
            raise EOFError("the request ended early")
        parts.append(chunk)
        count -= len(chunk)
    return b"".join(parts)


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


def cell(library, server, report, out, err, script):
    def ended_early(*_):
        # This interpreter died before the cell was built (or the engine stopped the node then).
        try:
            os.write(report, b"D")
        finally:
            os._exit(126)

    entered = False
    try:
        signal.signal(signal.SIGTERM, ended_early)
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
        if os.getppid() != server:
            ended_early()
        os.setpgid(0, 0)
        os.write(report, b"P%d" % os.getpid())
        length = int(read_exactly(script, 16))
        fields = read_exactly(script, length).split(b"\0")
        count = int(fields[0])
        options = fields[1:1 + count]
        environment = [entry for entry in fields[1 + count:] if entry]
        null = os.open("/dev/null", os.O_RDWR)
        os.dup2(null, 0)
        os.dup2(out, 1)
        os.dup2(err, 2)
        for fd in (null, out, err):
            os.close(fd)
        argv = [b"orinth_cell", b"--engine", b"%d" % server] + options
        entered = True
        library.orinth_cell_enter(len(argv), (ctypes.c_char_p * (len(argv) + 1))(*argv, None), report)
        # From here on this is the guest, confined.
        source = read_to_end(script)
        os.closerange(3, 1 << 20)
        run_guest(source, environment)
    except BaseException:
        if not entered:
            try:
                os.write(report, b"S%d" % (126 << 8))
            except OSError:
                pass
    os._exit(126)


def end_cell(pid, ending):
    # A cell the engine is done with: reaped now when it has ended, otherwise told to end (it takes
    # its guest's tree down) and killed if it has not ended two seconds later.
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


def main():
    library = ctypes.CDLL(sys.argv[1])
    library.orinth_cell_enter.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p), ctypes.c_int]
    # When the engine ends, by any means, its end of the request socket closes and this loop ends.
    server = os.getpid()
    control = socket.socket(fileno=3)
    cells = {}
    ending = {}
    selector = selectors.DefaultSelector()
    selector.register(control, selectors.EVENT_READ)
    while True:
        reap_ending(ending)
        for key, _ in selector.select(0.5 if ending else None):
            if key.fileobj is control:
                try:
                    message, fds, _, _ = socket.recv_fds(control, 1, 4)
                except OSError:
                    return
                if not message:
                    return
                if len(fds) != 4:
                    for fd in fds:
                        os.close(fd)
                    continue
                report, out, err, script = fds
                try:
                    pid = os.fork()
                except OSError as error:
                    os.write(report, b"E" + str(error).encode())
                    for fd in fds:
                        os.close(fd)
                    continue
                if pid == 0:
                    selector.close()
                    control.close()
                    for fd in cells:
                        os.close(fd)
                    cell(library, server, report, out, err, script)
                for fd in (out, err, script):
                    os.close(fd)
                cells[report] = pid
                selector.register(report, selectors.EVENT_READ)
            else:
                report = key.fileobj
                selector.unregister(report)
                os.close(report)
                end_cell(cells.pop(report), ending)


main()
