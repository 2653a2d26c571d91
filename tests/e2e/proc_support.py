"""Process accounting from /proc for the load and fault tests: children, zombies, descriptors."""
import os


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

