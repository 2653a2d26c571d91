"""Guest code as people write it, through `orinth run` on real interpreters: a Python node whose
code is one block, and JavaScript that returns a Promise, awaits at its top or fetches a local
server."""
import http.server
import json
import threading
import unittest

import support
from cli_support import read_log, run_orinth, scratch_folder, write_file

PYTHON_BLOCKS = """§ROOT 0x1 {
  ::CTX { $path: "%(data)s" }
  §ACT 0xA {
    ::META { _intent: "read", _safety: "l1" }
    ::IN { $p: Ref($path) }
    ::EXEC<PYTHON> {
      with open($p) as f:
          return json.load(f)
    }
    ::OUT { $data: Type<JSON_Object> }
  }
  §ACT 0xB {
    ::META { _safety: "l0" }
    ::IN { $d: Ref($data) }
    ::EXEC<PYTHON> {
        for x in $d["xs"]:
            if x > 4:
                return x
    }
    ::OUT { $first: Type<Int> }
  }
  §ACT 0xC {
    ::META { _safety: "l0" }
    ::EXEC<PYTHON> {
      n = 0
      while n < 3:
          n += 1
      return n
    }
    ::OUT { $n: Type<Int> }
  }
  §ACT 0xD { ::META { _safety: "l0" } ::EXEC<PYTHON> { return 7 } ::OUT { $seven: Type<Int> } }
}
"""

JS_ASYNC = """§ROOT 0x1 {
  ::CTX { $url: "%(url)s" }
  §ACT 0xA {
    ::META { _intent: "std.net.http_get", _safety: "l3" }
    ::IN { $u: Ref($url) }
    ::EXEC<JS> {
      const answer = await fetch($u + "/item");
      return { status: answer.status, body: await answer.json() };
    }
    ::OUT { $fetched: Type<JSON_Object> }
  }
  §ACT 0xB {
    ::META { _safety: "l0" }
    ::EXEC<JS> { return new Promise((ok) => setTimeout(() => ok([1, 2, 3]), 20)); }
    ::OUT { $later: Type<List> }
  }
  §ACT 0xC {
    ::META { _safety: "l0" }
    ::EXEC<JS> { return Promise.reject(new RangeError("out of range")); }
    ::OUT { $never: Type<JSON> }
  }
}
"""


class ItemServer:
    """A local HTTP server answering GET /item with a small JSON body."""

    def __init__(self):
        self.paths = []
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.paths.append(self.path)
                body = json.dumps({"item": "kept", "n": 5}).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class GuestShapes(unittest.TestCase):
    def run_program(self, text, *args):
        folder = scratch_folder(self)
        source = write_file(folder, "p.orn", text)
        out = folder + "/log.json"
        status, _, err = run_orinth("run", source, "--out", out, *args, cwd=folder)
        self.assertIn(status, (0, 1), err)
        log = read_log(out)
        return {entry["node"]: entry for entry in log["trace"]}, log

    def test_python_code_that_is_one_block_runs_as_written(self):
        folder = scratch_folder(self)
        data = write_file(folder, "data.json", json.dumps({"xs": [1, 5, 7, 9]}))
        trace, log = self.run_program(PYTHON_BLOCKS % {"data": data})
        for node in ("0xA", "0xB", "0xC", "0xD"):
            self.assertEqual(trace[node]["status"], "COMPLETED", trace[node]["output"])
        self.assertEqual(log["ledger"]["$data"], {"xs": [1, 5, 7, 9]})
        # The loop ends at its first match.
        self.assertEqual(log["ledger"]["$first"], 5)
        self.assertEqual(log["ledger"]["$n"], 3)
        self.assertEqual(log["ledger"]["$seven"], 7)

    def test_javascript_promises_and_fetch_are_awaited(self):
        server = ItemServer()
        self.addCleanup(server.close)
        trace, log = self.run_program(JS_ASYNC % {"url": server.url}, "--safety", "l3")
        self.assertEqual(trace["0xA"]["status"], "COMPLETED", trace["0xA"]["output"])
        self.assertEqual(log["ledger"]["$fetched"], {"status": 200, "body": {"item": "kept", "n": 5}})
        self.assertEqual(server.paths, ["/item"])
        self.assertEqual(log["ledger"]["$later"], [1, 2, 3])
        # A rejection is a failure with its message and stack, never a success with {}.
        self.assertEqual(trace["0xC"]["status"], "EXEC_ERROR")
        error = trace["0xC"]["output"]["error"]
        self.assertTrue(error.startswith("node execution failed:\n"), error)
        self.assertIn("RangeError: out of range", error)
        self.assertIn("    at ", error)
        self.assertNotIn("$never", log["ledger"])


if __name__ == "__main__":
    support.run_main()
