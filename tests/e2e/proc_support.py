"""Process accounting from /proc for the load and fault tests: children, zombies, descriptors."""
import os
import time


def _stat_fields(pid):
    """(state, parent pid) of one process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as stat:
            text = stat.read().decode(errors="replace")
    except OSError:
        return None
    # The command name is in parentheses and may itself hold spaces or parentheses.
    rest = text[text.rindex(")") + 2:].split()
    return rest[0], int(rest[1])


def children(pid):
    """{child pid: state letter} of every process whose parent is `pid` ("Z" marks a zombie)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = _stat_fields(int(entry))
        if fields and fields[1] == pid:
            found[int(entry)] = fields[0]
    return found


def processes_with(marker):
    """Pids of the processes whose command line holds `marker` (a test's own tag)."""
    needle = marker.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as cmdline:
                if needle in cmdline.read():
                    found.append(int(entry))
        except OSError:
            pass
    return found


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))



def warm_interpreter(pid):
    """Whether `pid` is a warm Python interpreter (its command line names the cell library)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            return b"liborinth_cell.so" in cmdline.read()
    except OSError:
        return False


def warm_spare(pid):
    """Whether `pid` is a process a warm interpreter forked ahead of need, waiting for a node."""
    try:
        with open(f"/proc/{pid}/comm", "rb") as comm:
            return comm.read().strip() == b"orinth-spare"
    except OSError:
        return False


def started_ahead(pid):
    """Whether `pid` is the launcher of a JavaScript interpreter started ahead, waiting for its
    script on standard input (runs under ORINTH_WARM=off check that no JavaScript guest is left)."""
    for child in children(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as cmdline:
                args = cmdline.read().split(b"\0")[:-1]
        except OSError:
            continue
        if len(args) == 2 and args[1] == b"-" and args[0].endswith(b"/node"):
            return True
    return False


def leftovers(pid, settle=2.0):
    """{pid: state} of what `pid` has left: its children other than its warm interpreters and the
    guests it started ahead, and the children of its warm interpreters other than their spares. A
    warm interpreter reaps the processes of ended nodes shortly after the engine lets go of them,
    so this waits up to `settle` seconds for them to go."""
    deadline = time.monotonic() + settle
    while True:
        found = {}
        for child, state in children(pid).items():
            if state != "Z" and warm_interpreter(child):
                found.update({pid: state for pid, state in children(child).items() if not warm_spare(pid)})
            elif state == "Z" or not started_ahead(child):
                found[child] = state
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def descendants(pid):
    """Pids of every process below `pid`."""
    found = []
    for child in children(pid):
        found.append(child)
        found.extend(descendants(child))
    return found


def running_node(pid):
    """Whether the warm interpreter's child `pid` runs a node: a spare made ready for a level waits
    in its namespaces as the child of their first process, and renames itself as it takes a node."""
    return any(not warm_spare(inner) for inner in [pid, *descendants(pid)])
