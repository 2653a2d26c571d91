"""The node cache through the real programs: a node with `_cache` reused by a second `orinth run`
process on the same SQLite store, and missed when its inputs, code or level change or its time is
up; `"cache": true` over HTTP covers L0/L1 nodes and never an L2 node without `_cache`. Each guest
that runs leaves a mark, so a hit is a guest that did not run."""
import json
import os
import shutil
import tempfile
import time
import unittest

import support
from api_support import ApiServer
from cli_support import read_log, run_orinth, scratch_folder, write_file


def cached_program(folder, ttl="10m", level="l2", factor=2):
    return """§ROOT 0x1 {
  ::CTX { $n: 1 }
  §ACT 0xC {
    ::META { _safety: "%s", _cache: "%s" }
    ::IN { $v: Ref($n) }
    ::EXEC<PYTHON> {
      with open(%r, "a") as f:
          f.write("x")
      return $v * %d
    }
    ::OUT { $r: Type<Int> }
  }
}""" % (level, ttl, os.path.join(folder, "marks"), factor)


def marks(folder):
    path = os.path.join(folder, "marks")
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        count = len(f.read())
    os.remove(path)
    return count


class AcrossProcesses(unittest.TestCase):
    def setUp(self):
        self.folder = scratch_folder(self)
        # Not in /tmp, where guests' scratch folders are made: the programs refuse a store there.
        kept = tempfile.mkdtemp(prefix="orinth-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, kept, True)
        self.store = "sqlite:" + os.path.join(kept, "runs.db")
        # Unconfined, so that a guest at L1 can leave its mark too.
        self.env = support.fast_path_env({"ORINTH_WORKSPACE": self.folder, "ORINTH_SANDBOX": "off"})

    def run_once(self, text, *args):
        source = write_file(self.folder, "p.orn", text)
        out = os.path.join(self.folder, "log.json")
        status, _, err = run_orinth("run", source, "--store", self.store, "--out", out, *args, cwd=self.folder,
                                    env=self.env)
        self.assertEqual(status, 0, err)
        log = read_log(out)
        return log["trace"][0], log["sys"]["execution_id"], marks(self.folder)

    def test_hit_and_what_misses(self):
        program = cached_program(self.folder)
        first, first_id, ran = self.run_once(program)
        self.assertEqual((first["cache"], ran, first["output"]), ("miss", 1, 2))
        self.assertNotIn("cached_from", first)

        entry, _, ran = self.run_once(program)
        self.assertEqual((entry["cache"], entry["cached_from"], ran), ("hit", first_id, 0))
        self.assertEqual(entry["output"], 2)
        self.assertEqual(entry["status"], "COMPLETED")

        cases = [
            ("an input changes", program, ["--set", "$n=5"], 10),
            ("the code changes", cached_program(self.folder, factor=3), [], 3),
            ("the level changes", cached_program(self.folder, level="l1"), [], 2),
        ]
        for name, text, args, output in cases:
            with self.subTest(name):
                entry, _, ran = self.run_once(text, *args)
                self.assertEqual((entry["cache"], ran, entry["output"]), ("miss", 1, output))
                # Kept in turn: the same run again is a hit.
                entry, _, ran = self.run_once(text, *args)
                self.assertEqual((entry["cache"], ran), ("hit", 0))

    def test_time_is_up(self):
        program = cached_program(self.folder, ttl="1s")
        self.assertEqual(self.run_once(program)[2], 1)
        time.sleep(1.2)
        entry, _, ran = self.run_once(program)
        self.assertEqual((entry["cache"], ran), ("miss", 1))


LEVELS = """§ROOT 0x1 {
  §ACT 0xA1 { ::META { _safety: "l1" } ::EXEC<PYTHON> {
      with open(%(marks)r, "a") as f:
          f.write("1")
      return 1
    } ::OUT { $one: Type<Int> } }
  §ACT 0xA2 { ::META { _safety: "l2" } ::EXEC<PYTHON> {
      with open(%(marks)r, "a") as f:
          f.write("2")
      return 2
    } ::OUT { $two: Type<Int> } }
}"""


class RequestedOverHttp(unittest.TestCase):
    def test_cache_true_covers_l0_l1_only(self):
        folder = scratch_folder(self)
        path = os.path.join(folder, "marks")
        program = LEVELS % {"marks": path}
        with ApiServer({"ORINTH_WORKSPACE": folder, "ORINTH_SANDBOX": "off"}) as api:
            def run(body):
                status, _, answer = api.post_json("/execute", dict(body, code=program))
                self.assertEqual(status, 200, answer)
                with open(path) as f:
                    written = "".join(sorted(f.read()))
                os.remove(path)
                return {e["node"]: e.get("cache") for e in json.loads(answer)["trace"]}, written

            self.assertEqual(run({}), ({"0xA1": None, "0xA2": None}, "12"))
            self.assertEqual(run({"cache": True}), ({"0xA1": "miss", "0xA2": None}, "12"))
            self.assertEqual(run({"cache": True}), ({"0xA1": "hit", "0xA2": None}, "2"))
            # Without the request's consent nothing is taken from the cache.
            self.assertEqual(run({}), ({"0xA1": None, "0xA2": None}, "12"))
            status, _, answer = api.post_json("/execute", {"code": program, "cache": "yes"})
            self.assertEqual((status, answer.decode()),
                             (422, "Failed to deserialize the JSON body into the target type: cache must be true or false"))


if __name__ == "__main__":
    support.run_main()
