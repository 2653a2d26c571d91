"""orinth_api's background runs on the memory store: a bounded number at once, the others waiting
their turn client by client, and the bounds on runs open at all (429 with Retry-After). Clients are
told apart by their loopback addresses."""
import http.client
import json
import os
import shutil
import tempfile
import unittest

from api_support import ApiServer, wait_for
from support import run_main

QUICK = "§ROOT 0x1 { §ACT 0x9 { ::EXEC<PYTHON> { return 9 } ::OUT { $n: Type<Int> } } }"


def held(folder, tag):
    """A run that waits until the test writes release-TAG."""
    return f"""§ROOT 0x1 {{
  §ACT 0x1 {{
    ::EXEC<PYTHON> {{
      import os, time
      deadline = time.time() + 120
      while not os.path.exists(os.path.join({folder!r}, "release-{tag}")) and time.time() < deadline:
          time.sleep(0.02)
      return "{tag}"
    }}
    ::OUT {{ $done: Type<String> }}
  }}
}}
"""


class RunQueue(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="orinth-run-queue-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.server = ApiServer(env={"ORINTH_WORKER_RUNS": "2", "ORINTH_MAX_QUEUED_RUNS": "14",
                                     "ORINTH_MAX_QUEUED_RUNS_PER_CLIENT": "12"})
        self.addCleanup(self.server.close)
        self.addCleanup(self.release, "all")

    def release(self, tag):
        tags = [str(i) for i in range(16)] if tag == "all" else [tag]
        for name in tags:
            open(os.path.join(self.folder, f"release-{name}"), "w").close()

    def call(self, client, method, path, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=60, source_address=(client, 0))
        try:
            body = None if value is None else json.dumps(value)
            conn.request(method, path, body=body, headers={"Content-Type": "application/json"} if body else {})
            response = conn.getresponse()
            return response.status, response.getheader("Retry-After"), json.loads(response.read())
        finally:
            conn.close()

    def state(self, execution_id):
        return self.call("127.0.0.1", "GET", f"/executions/{execution_id}")[2]

    def finished(self, execution_id):
        return "sys" in self.state(execution_id)

    def test_bounds_and_turns(self):
        a = "127.0.0.2"
        answers = [self.call(a, "POST", "/executions", {"code": held(self.folder, i)}) for i in range(14)]
        accepted = [answer[2]["execution_id"] for answer in answers[:12]]
        # Within the bounds the answer is as it always was.
        self.assertEqual([(status, sorted(body)) for status, _, body in answers[:12]],
                         [(202, ["execution_id", "status"])] * 12)
        self.assertEqual(answers[12:], [(429, "1", {
            "error": "Too many runs: this client has 12 queued or running (ORINTH_MAX_QUEUED_RUNS_PER_CLIENT)"})] * 2)
        # Two run at once: the first two, and the others say they wait.
        self.assertTrue(wait_for(lambda: self.state(accepted[1])["running"] == ["0x1"], 60))
        self.assertNotIn("queued", self.state(accepted[0]))
        self.assertEqual([self.state(i).get("queued") for i in accepted[2:]], [True] * 10)

        b, c = "127.0.0.3", "127.0.0.4"
        status, _, body = self.call(b, "POST", "/executions", {"code": QUICK})
        self.assertEqual(status, 202, body)
        quick_b = body["execution_id"]
        status, _, body = self.call(c, "POST", "/executions", {"code": QUICK})
        self.assertEqual(status, 202, body)
        quick_c = body["execution_id"]
        self.assertEqual(self.call(c, "POST", "/executions", {"code": QUICK}), (429, "1", {
            "error": "Too many runs: 14 are queued or running (ORINTH_MAX_QUEUED_RUNS)"}))

        # The synchronous route does not wait behind the queue.
        status, _, body = self.call(b, "POST", "/execute", {"code": QUICK})
        self.assertEqual((status, body["ledger"]), (200, {"$n": 9}))

        # Two places come free: the clients take turns, so the quick runs of b and c go before the
        # ten that a still has waiting.
        self.release("0")
        self.release("1")
        self.assertTrue(wait_for(lambda: self.finished(quick_b) and self.finished(quick_c), 60))
        self.assertEqual(self.state(quick_b)["ledger"], {"$n": 9})
        self.assertEqual([self.state(i).get("queued") for i in accepted[5:]], [True] * 7)

        # Places given back: the per-client bound lets a in again, and every run ends.
        status, _, body = self.call(a, "POST", "/executions", {"code": QUICK})
        self.assertEqual(status, 202, body)
        self.release("all")
        self.assertTrue(wait_for(lambda: all(self.finished(i) for i in accepted + [body["execution_id"]]), 90))
        self.assertEqual([self.state(i)["ledger"]["$done"] for i in accepted], [str(i) for i in range(12)])


if __name__ == "__main__":
    run_main()
