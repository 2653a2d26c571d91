"""Shared helpers for the black-box tests: locating the programs and a fast PATH for guests."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR = os.environ.get("ORINTH_BUILD_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "build")
SOURCE_DIR = os.environ.get("ORINTH_SOURCE_DIR") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..")


def program(name):
    """Absolute path of one of the built programs (orinth, orinth_mcp, orinth_api)."""
    path = os.path.join(BUILD_DIR, name)
    if not os.path.exists(path):
        raise FileNotFoundError(f"{name} is not built in {BUILD_DIR}")
    return path


_fast_dir = None


def runnable_by_others(path):
    """Whether a user other than the owner may run `path`: guests run as users of their own."""
    path = os.path.realpath(path)
    folders = [path]
    while folders[-1] != "/":
        folders.append(os.path.dirname(folders[-1]))
    return all(os.stat(folder).st_mode & 0o001 for folder in folders)


def real_python():
    """The real interpreter behind `python`, found once (the pyenv shim is slow to start); Debian's
    own when that one lives where other users cannot run it (pyenv in root's home folder)."""
    out = subprocess.run(["python", "-c", "import sys; print(sys.executable)"],
                         capture_output=True, text=True, check=True)
    found = os.path.realpath(out.stdout.strip())
    if not runnable_by_others(found) and os.path.exists("/usr/bin/python3"):
        return os.path.realpath("/usr/bin/python3")
    return found


def fast_path_env(extra=None):
    """An environment whose PATH starts with a folder holding `python` -> the real interpreter."""
    global _fast_dir
    if _fast_dir is None:
        # Not in /tmp, which guests see empty, their own.
        _fast_dir = tempfile.mkdtemp(prefix="orinth-fastpath-", dir="/var/tmp")
        os.chmod(_fast_dir, 0o755)
        os.symlink(real_python(), os.path.join(_fast_dir, "python"))
    env = dict(os.environ)
    env["PATH"] = _fast_dir + os.pathsep + env.get("PATH", "")
    env.pop("ANTHROPIC_API_KEY", None)
    # Guests confined to L2 (the default ceiling) write only under the workspace: the tests' guests
    # leave their marker files in temporary folders, so the workspace is the temporary folder.
    env.setdefault("ORINTH_WORKSPACE", tempfile.gettempdir())
    if extra:
        env.update(extra)
    return env


def run_main():
    """Run the unittest cases of the calling module, exiting non-zero on failure."""
    unittest.main(module="__main__", verbosity=2)
