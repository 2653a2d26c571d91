"""orinth_api executions in the background: start, poll, follow the event stream (curl and a late
subscriber), cancel, and the rest of the server answering meanwhile."""
import concurrent.futures
import http.client
import json
import os
import shutil
import socket
import subprocess
import tempfile
import threading
import unittest

from api_support import ApiServer, held_program, split_response, wait_for
from proc_support import processes_with
from support import run_main

HEALTH = b'{"service":"orinth-kernel","status":"ok","version":"0.3.0"}'


def setUpModule():
    global server
    server = ApiServer()


def tearDownModule():
    server.close()


def chain_program(folder):
    """0x1, then 0x2 (which waits for the test's release), then 0x3: one node after the other."""
    return f"""§ROOT 0x1 {{
  §ACT 0x1 {{ ::EXEC<PYTHON> {{ return 1 }} ::OUT {{ $a: Type<Int> }} }}
  §ACT 0x2 {{
    ::IN {{ $x: Ref($a) }}
    ::EXEC<PYTHON> {{
      import os, time
      open(os.path.join({folder!r}, "started"), "w").close()
      deadline = time.time() + 120
      while not os.path.exists(os.path.join({folder!r}, "release")) and time.time() < deadline:
          time.sleep(0.02)
      return $x + 1
    }}
    ::OUT {{ $b: Type<Int> }}
  }}
  §ACT 0x3 {{ ::IN {{ $y: Ref($b) }} ::EXEC<PYTHON> {{ return $y + 1 }} ::OUT {{ $c: Type<Int> }} }}
}}
"""


def held(test):
    """A folder for one held program, released (and removed) when the test ends."""
    folder = tempfile.mkdtemp(prefix="orinth-api-live-")
    test.addCleanup(shutil.rmtree, folder, True)
    test.addCleanup(lambda: open(os.path.join(folder, "release"), "w").close())
    return folder


def start(code, **extra):
    status, headers, body = server.post_json("/executions", dict(code=code, **extra), timeout=10)
    assert status == 202, (status, body)
    assert headers["content-type"] == "application/json", headers
    answer = json.loads(body)
    assert set(answer) == {"execution_id", "status"} and answer["status"] == "RUNNING", answer
    return answer["execution_id"]


def parse_events(text):
    """[(event name, data as JSON)] and the number of comment lines of an event-stream text."""
    events, comments = [], 0
    for block in text.split("\n\n"):
        if not block:
            continue
        name, data = "message", []
        for line in block.split("\n"):
            if line.startswith(":"):
                comments += 1
            elif line.startswith("event: "):
                name = line[len("event: "):]
            elif line.startswith("data: "):
                data.append(line[len("data: "):])
        if data:
            events.append((name, json.loads("\n".join(data))))
    return events, comments


def steps(events):
    """The events as (name, node, status) for comparing runs."""
    return [(name, data.get("node"), data.get("status", data.get("global_status"))) for name, data in events]


class Follower(threading.Thread):
    """Reads an event stream on its own connection; `events` grows as they arrive."""

    def __init__(self, execution_id, timeout=60):
        super().__init__(daemon=True)
        self.path = f"/executions/{execution_id}/events"
        self.timeout = timeout
        self.events, self.comments, self.status, self.error = [], 0, None, None

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=self.timeout)
        try:
            conn.request("GET", self.path, headers={"Accept": "text/event-stream"})
            response = conn.getresponse()
            self.status = response.status
            self.content_type = response.getheader("Content-Type")
            block = ""
            while True:
                line = response.readline().decode()
                if not line:
                    break
                block += line
                if line == "\n":
                    events, comments = parse_events(block)
                    self.events.extend(events)
                    self.comments += comments
                    block = ""
        except Exception as error:  # reported by the test that reads it
            self.error = error
        finally:
            conn.close()


class StartAndPoll(unittest.TestCase):
    def test_start_poll_until_the_log_which_is_the_inspected_one(self):
        folder = held(self)
        execution_id = start(chain_program(folder))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "started")), 30))
        status, _, body = server.request("GET", f"/executions/{execution_id}", timeout=10)
        running = json.loads(body)
        # The whole plan from the start, the finished node's entry, the node under way.
        plan = running.pop("plan")
        self.assertEqual([(p["node"], p["depends_on"]) for p in plan], [("0x1", []), ("0x2", ["0x1"]), ("0x3", ["0x2"])])
        self.assertEqual([e["node"] for e in running.pop("trace")], ["0x1"])
        self.assertEqual((status, running),
                         (200, {"execution_id": execution_id, "nodes_finished": 1, "nodes_total": 3,
                                "running": ["0x2"], "status": "RUNNING", "waiting_for_approval": []}))
        # Not kept yet: the store does not know it while it runs.
        self.assertEqual(server.request("GET", f"/inspect/{execution_id}", timeout=10)[0], 404)
        open(os.path.join(folder, "release"), "w").close()

        def finished():
            return json.loads(server.request("GET", f"/executions/{execution_id}", timeout=10)[2]).get("sys")
        self.assertTrue(wait_for(finished, 60))
        status, headers, log = server.request("GET", f"/executions/{execution_id}")
        self.assertEqual((status, headers["content-type"]), (200, "application/json"))
        self.assertEqual(log, server.request("GET", f"/inspect/{execution_id}")[2])
        log = json.loads(log)
        self.assertEqual(log["sys"]["execution_id"], execution_id)
        self.assertEqual(log["sys"]["global_status"], "SUCCESS")
        self.assertEqual(log["ledger"], {"$a": 1, "$b": 2, "$c": 3})
        runs = json.loads(server.request("GET", "/executions")[2])["runs"]
        self.assertIn(execution_id, [run["execution_id"] for run in runs])

    def test_refusals_answer_as_execute_does_and_every_error_is_json(self):
        for name, body in [("parse error", {"code": "§ROOT 0x1 {"}),
                           ("unknown level", {"code": "", "safety_level": "l9"}),
                           ("level of the wrong type", {"code": "", "safety_level": 3}),
                           ("no code", {"safety_level": "l1"})]:
            with self.subTest(name):
                status, headers, answer = server.post_json("/executions", body, timeout=10)
                execute_status, _, execute_answer = server.post_json("/execute", body, timeout=10)
                self.assertEqual(status, execute_status)
                self.assertIn(status, (400, 422))
                self.assertEqual(headers["content-type"], "application/json")
                # /execute answers a body of the wrong shape in plain text; here the same text is JSON.
                want = (json.loads(execute_answer)["error"] if execute_answer.startswith(b"{")
                        else execute_answer.decode())
                self.assertEqual(json.loads(answer), {"error": want})
        for name, headers, body, want in [
                ("not JSON", {"Content-Type": "text/plain"}, b'{"code":""}', 415),
                ("malformed JSON", {"Content-Type": "application/json"}, b'{"code":', 400)]:
            with self.subTest(name):
                status, answer_headers, answer = server.request("POST", "/executions", body=body, headers=headers)
                self.assertEqual((status, answer_headers["content-type"]), (want, "application/json"))
                self.assertTrue(json.loads(answer)["error"])
        for method, path, want in [("GET", "/executions/exe_none", "Execution log not found"),
                                   ("GET", "/executions/exe_none/events", "Execution not found"),
                                   ("DELETE", "/executions/exe_none", "Execution not found")]:
            with self.subTest(method=method, path=path):
                status, headers, answer = server.request(method, path, timeout=10)
                self.assertEqual((status, headers["content-type"]), (404, "application/json"))
                self.assertEqual(json.loads(answer), {"error": want, "execution_id": "exe_none"})


class EventStream(unittest.TestCase):
    def test_curl_and_a_late_subscriber_see_every_event_in_order(self):
        folder = held(self)
        execution_id = start(chain_program(folder))
        headers_file = os.path.join(folder, "headers")
        curl = subprocess.Popen(["curl", "-sSN", "--max-time", "90", "-D", headers_file,
                                 f"http://127.0.0.1:{server.port}/executions/{execution_id}/events"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: curl.poll() is None and curl.kill())
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "started")), 30))
        # Connected while 0x2 runs: first the events so far, then it waits with the others.
        late = Follower(execution_id)
        late.start()
        self.assertTrue(wait_for(lambda: len(late.events) >= 3, 10), late.events)
        self.assertEqual(steps(late.events), [("node_started", "0x1", None), ("node_finished", "0x1", "COMPLETED"),
                                              ("node_started", "0x2", None)])
        open(os.path.join(folder, "release"), "w").close()
        out, err = curl.communicate(timeout=90)
        self.assertEqual(curl.returncode, 0, err)
        late.join(60)
        self.assertIsNone(late.error)

        expected = [("node_started", "0x1", None), ("node_finished", "0x1", "COMPLETED"),
                    ("node_started", "0x2", None), ("node_finished", "0x2", "COMPLETED"),
                    ("node_started", "0x3", None), ("node_finished", "0x3", "COMPLETED"),
                    ("execution_finished", None, "SUCCESS")]
        events, _ = parse_events(out.decode())
        self.assertEqual(steps(events), expected)
        self.assertEqual(steps(late.events), expected)
        self.assertEqual((late.status, late.content_type), (200, "text/event-stream"))
        with open(headers_file) as head:
            head_lines = head.read().lower()
        self.assertIn("content-type: text/event-stream", head_lines)
        self.assertIn("transfer-encoding: chunked", head_lines)
        self.assertIn("cache-control: no-cache", head_lines)

        log = json.loads(server.request("GET", f"/inspect/{execution_id}")[2])
        durations = {entry["node"]: entry["duration_ms"] for entry in log["trace"]}
        finished = [data for name, data in events if name == "node_finished"]
        self.assertEqual([data["nodes_finished"] for data in finished], [1, 2, 3])
        self.assertTrue(all(data["nodes_total"] == 3 for data in finished))
        self.assertEqual({data["node"]: data["duration_ms"] for data in finished}, durations)
        self.assertEqual(events[-1][1], {"execution_id": execution_id, "global_status": "SUCCESS",
                                         "nodes_executed": 3, "nodes_failed": 0,
                                         "total_duration_ms": log["telemetry"]["total_duration_ms"]})

        # After the end the stream is rebuilt from the kept log: the same events, then the end.
        after = Follower(execution_id)
        after.run()
        self.assertEqual(after.events, events)

    def test_http_1_0_and_head(self):
        execution_id = start("§ROOT 0x1 { §ACT 0x5 { ::EXEC<PYTHON> { return 5 } ::OUT { $f: Type<Int> } } }")
        self.assertTrue(wait_for(lambda: server.request("GET", f"/inspect/{execution_id}")[0] == 200, 30))
        raw = server.raw(f"GET /executions/{execution_id}/events HTTP/1.0\r\n\r\n".encode())
        status, headers, body = split_response(raw)
        self.assertEqual(status, "HTTP/1.0 200 OK")
        self.assertEqual(headers["content-type"], "text/event-stream")
        self.assertNotIn("transfer-encoding", headers)
        self.assertEqual(steps(parse_events(body.decode())[0]),
                         [("node_started", "0x5", None), ("node_finished", "0x5", "COMPLETED"),
                          ("execution_finished", None, "SUCCESS")])
        raw = server.raw(f"HEAD /executions/{execution_id}/events HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"
                         .encode())
        status, headers, body = split_response(raw)
        self.assertEqual((status, headers["content-type"], body), ("HTTP/1.1 200 OK", "text/event-stream", b""))


class StreamCap(unittest.TestCase):
    """Streams have a cap of their own below the connection cap: over it a stream is refused (503
    for the server's cap, 429 for one client's share, both with Retry-After) and every other
    request is still served. Clients are told apart by their loopback addresses."""

    def test_streams_over_the_cap_are_refused_and_the_rest_is_served(self):
        capped = ApiServer(env={"ORINTH_MAX_CONNECTIONS": "16", "ORINTH_MAX_EVENT_STREAMS": "4",
                                "ORINTH_MAX_EVENT_STREAMS_PER_CLIENT": "2"})
        self.addCleanup(capped.close)
        folder = held(self)
        status, _, body = capped.post_json("/executions", {"code": held_program(folder, "1")}, timeout=10)
        self.assertEqual(status, 202, body)
        execution_id = json.loads(body)["execution_id"]
        path = f"/executions/{execution_id}/events"
        streams = []

        def open_stream(client):
            conn = http.client.HTTPConnection("127.0.0.1", capped.port, timeout=30, source_address=(client, 0))
            conn.request("GET", path, headers={"Accept": "text/event-stream"})
            response = conn.getresponse()
            if response.status == 200:
                streams.append((conn, response))  # held open: the run waits for its release
                return response.status, None, None
            answer = (response.status, response.getheader("Retry-After"), json.loads(response.read()))
            # The connection a refused stream would have held goes back at once.
            self.assertEqual(response.getheader("Connection"), "close")
            conn.close()
            return answer

        def closed_all():
            for conn, _ in streams:
                conn.close()
        self.addCleanup(closed_all)

        self.assertEqual([open_stream("127.0.0.1") for _ in range(2)], [(200, None, None)] * 2)
        self.assertEqual(open_stream("127.0.0.1"), (429, "5", {
            "error": "Too many event streams: this client has 2 open (ORINTH_MAX_EVENT_STREAMS_PER_CLIENT)"}))
        self.assertEqual([open_stream("127.0.0.2") for _ in range(2)], [(200, None, None)] * 2)
        self.assertEqual(open_stream("127.0.0.3"), (503, "5", {
            "error": "Too many event streams: 4 are open (ORINTH_MAX_EVENT_STREAMS)"}))

        # Refused streams whose client never closes hold no connection: the server closes them.
        lingering = []
        for _ in range(12):
            sock = socket.create_connection(("127.0.0.1", capped.port), timeout=10, source_address=("127.0.0.4", 0))
            sock.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n".encode())
            lingering.append(sock)
        self.addCleanup(lambda: [sock.close() for sock in lingering])
        for sock in lingering:
            received = b""
            while chunk := sock.recv(4096):
                received += chunk
            self.assertTrue(received.startswith(b"HTTP/1.1 503 "), received[:80])

        # Plain requests go on: more of them at once than the streams leave room for would be refused.
        def plain(_):
            return capped.request("GET", f"/executions/{execution_id}", timeout=30)[0]
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            self.assertEqual(list(pool.map(plain, range(24))), [200] * 24)
        quick = "§ROOT 0x1 { §ACT 0x9 { ::EXEC<PYTHON> { return 9 } ::OUT { $n: Type<Int> } } }"
        status, _, body = capped.post_json("/execute", {"code": quick}, timeout=60)
        self.assertEqual((status, json.loads(body)["ledger"]), (200, {"$n": 9}))
        self.assertEqual(capped.request("GET", "/health", timeout=10)[0], 200)

        # The run ends for every stream, and streams that end give their slots back.
        open(os.path.join(folder, "release"), "w").close()
        for _, response in streams:
            self.assertIn(b"event: execution_finished", response.read())
        closed_all()
        streams.clear()
        # A finished run's stream is sent whole and ends: it holds no slot after it.
        def read_whole():
            if open_stream("127.0.0.3")[0] != 200:
                return False
            conn, response = streams.pop()
            finished = b"event: execution_finished" in response.read()
            conn.close()
            return finished
        for _ in range(4):
            self.assertTrue(wait_for(read_whole, 10))


class Cancel(unittest.TestCase):
    def test_cancel_kills_the_guest_and_keeps_the_log(self):
        tag = "3%05d.25" % (os.getpid() % 100000)
        code = ("§ROOT 0x1 { §ACT 0x1 { ::EXEC<SHELL> { sleep %s } ::OUT { $s: Type<Map> } } "
                "§ACT 0x2 { ::IN { $x: Ref($s) } ::EXEC<TEXT> { after } } }" % tag)
        execution_id = start(code)
        self.addCleanup(lambda: [os.kill(pid, 9) for pid in processes_with(tag)])
        follower = Follower(execution_id)
        follower.start()
        self.assertTrue(wait_for(lambda: processes_with(tag), 30))
        # Quiet for longer than the heartbeat interval: a comment line keeps the stream alive.
        self.assertTrue(wait_for(lambda: follower.comments >= 1, 15), "no heartbeat")
        self.assertEqual(steps(follower.events), [("node_started", "0x1", None)])

        status, headers, body = server.request("DELETE", f"/executions/{execution_id}", timeout=10)
        self.assertEqual((status, headers["content-type"], json.loads(body)),
                         (202, "application/json", {"execution_id": execution_id, "status": "CANCELLING"}))
        self.assertTrue(wait_for(lambda: not processes_with(tag), 10), "the guest outlived its cancellation")
        follower.join(30)
        self.assertFalse(follower.is_alive())
        self.assertEqual(steps(follower.events)[-1], ("execution_finished", None, "PARTIAL_FAILURE"))

        self.assertTrue(wait_for(lambda: server.request("GET", f"/inspect/{execution_id}")[0] == 200, 10))
        log = json.loads(server.request("GET", f"/executions/{execution_id}")[2])
        self.assertEqual(log["sys"]["global_status"], "PARTIAL_FAILURE")
        for entry in log["trace"]:
            self.assertEqual((entry["node"], entry["status"], entry["output"]),
                             (entry["node"], "ERROR", {"reason": "Cancelled"}))
        self.assertEqual(sorted(entry["node"] for entry in log["trace"]), ["0x1", "0x2"])
        status, _, body = server.request("DELETE", f"/executions/{execution_id}", timeout=10)
        self.assertEqual((status, json.loads(body)),
                         (409, {"error": "Execution already finished", "execution_id": execution_id}))


class Responsive(unittest.TestCase):
    def test_other_routes_answer_while_an_execution_runs(self):
        folder = held(self)
        execution_id = start(chain_program(folder))
        self.assertTrue(wait_for(lambda: os.path.exists(os.path.join(folder, "started")), 30))
        # The held node waits up to 120 s for its release: every answer below comes while it runs.
        self.assertEqual(server.request("GET", "/health", timeout=10)[::2], (200, HEALTH))
        self.assertEqual(server.post_json("/validate", {"code": ""}, timeout=10)[0], 200)
        self.assertEqual(server.request("GET", "/executions", timeout=10)[0], 200)
        quick = "§ROOT 0x1 { §ACT 0x9 { ::EXEC<PYTHON> { return 9 } ::OUT { $n: Type<Int> } } }"
        status, _, body = server.post_json("/execute", {"code": quick}, timeout=10)
        self.assertEqual((status, json.loads(body)["ledger"]), (200, {"$n": 9}))
        other = start(quick)
        self.assertTrue(wait_for(lambda: server.request("GET", f"/inspect/{other}")[0] == 200, 30))
        self.assertEqual(json.loads(server.request("GET", f"/executions/{execution_id}", timeout=10)[2])["status"],
                         "RUNNING")


if __name__ == "__main__":
    run_main()
