"""orinth_api under concurrency: long executions run side by side without holding up other
requests, stalled clients hold up no one, and many clients at once all get their answers."""
import json
import os
import shutil
import socket
import tempfile
import threading
import unittest
from datetime import datetime

from api_support import ApiServer, held_program, split_response, wait_for
from support import run_main

HEALTH = b'{"service":"orinth-kernel","status":"ok","version":"0.3.0"}'


def parse_time(text):
    return datetime.fromisoformat(text)


def setUpModule():
    global server
    server = ApiServer()


def tearDownModule():
    server.close()


class LongExecutions(unittest.TestCase):
    def test_two_executions_overlap_while_other_requests_are_answered(self):
        folder = tempfile.mkdtemp(prefix="orinth-api-held-")
        self.addCleanup(shutil.rmtree, folder, True)
        results = {}

        def run(tag):
            results[tag] = server.post_json("/execute", {"code": held_program(folder, tag)})

        threads = [threading.Thread(target=run, args=(tag,)) for tag in ("A1", "B2")]
        try:
            for thread in threads:
                thread.start()
            # Both guests run at the same time: each waits for a release that comes only once
            # both have started, so executions run one after another would never get here.
            started = wait_for(lambda: all(os.path.exists(os.path.join(folder, f"started-{tag}"))
                                           for tag in ("A1", "B2")))
            self.assertTrue(started, "the two executions did not run side by side")

            # Meanwhile every other kind of request is answered, a quick execution included.
            self.assertEqual(server.request("GET", "/health")[::2], (200, HEALTH))
            self.assertEqual(server.post_json("/validate", {"code": ""})[0], 200)
            quick = "§ROOT 0x2 { §ACT 0x2 { ::EXEC<PYTHON> { return 2 } ::OUT { $q: Type<Int> } } }"
            status, _, body = server.post_json("/execute", {"code": quick})
            self.assertEqual((status, json.loads(body)["ledger"]), (200, {"$q": 2}))
            self.assertTrue(all(thread.is_alive() for thread in threads))
        finally:
            open(os.path.join(folder, "release"), "w").close()
            for thread in threads:
                thread.join(timeout=120)

        logs = {}
        for tag, (status, _, body) in results.items():
            self.assertEqual(status, 200, body)
            logs[tag] = json.loads(body)["sys"]
            self.assertEqual(json.loads(body)["ledger"], {f"$done_{tag}": tag})
        first, second = logs["A1"], logs["B2"]
        self.assertLess(parse_time(first["timestamp_start"]), parse_time(second["timestamp_end"]))
        self.assertLess(parse_time(second["timestamp_start"]), parse_time(first["timestamp_end"]))
        # Both logs were stored, each under its own id.
        for tag, (_, _, body) in results.items():
            inspected = server.post_json("/inspect", {"execution_id": logs[tag]["execution_id"]})
            self.assertEqual(inspected[2], body)


class StalledClients(unittest.TestCase):
    def test_half_sent_requests_do_not_block_others(self):
        silent = socket.create_connection(("127.0.0.1", server.port))
        half_header = socket.create_connection(("127.0.0.1", server.port))
        half_header.sendall(b"GET /health HTTP/1.1\r\nHo")
        half_body = socket.create_connection(("127.0.0.1", server.port))
        body = b'{"code":""}'.ljust(100)
        half_body.sendall(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: 100\r\n\r\n" + body[:10])
        stalled = (silent, half_header, half_body)
        try:
            for _ in range(20):
                self.assertEqual(server.request("GET", "/health")[::2], (200, HEALTH))
            self.assertEqual(server.post_json("/validate", {"code": ""})[0], 200)
            # None of the stalled requests has been answered, nor its connection dropped.
            for sock in stalled:
                sock.setblocking(False)
                with self.assertRaises(BlockingIOError):
                    sock.recv(1)
                sock.setblocking(True)
            # The half-sent body, once complete, is answered normally.
            half_body.settimeout(30)
            half_body.sendall(body[10:])
            answer = b""
            while not answer.endswith(b"true}"):
                chunk = half_body.recv(4096)
                self.assertTrue(chunk, answer)
                answer += chunk
            status_line, _, rest = split_response(answer)
            self.assertEqual((status_line, rest), ("HTTP/1.1 200 OK",
                                                   b'{"action_nodes":0,"roots":0,"valid":true}'))
        finally:
            for sock in stalled:
                sock.close()


class ManyClients(unittest.TestCase):
    def test_concurrent_keep_alive_clients_all_get_right_answers(self):
        failures = []

        def client(index):
            conn = server.connection(timeout=60)
            try:
                for round_ in range(25):
                    if round_ % 5 == 4:
                        code = "§ROOT 0x%d { }" % index
                        conn.request("POST", "/validate", body=json.dumps({"code": code}).encode(),
                                     headers={"Content-Type": "application/json"})
                        expected = b'{"action_nodes":0,"roots":1,"valid":true}'
                    else:
                        conn.request("GET", "/health")
                        expected = HEALTH
                    response = conn.getresponse()
                    data = response.read()
                    if (response.status, data) != (200, expected):
                        failures.append((index, round_, response.status, data))
            except Exception as error:  # noqa: BLE001 — collected and reported below
                failures.append((index, repr(error)))
            finally:
                conn.close()

        threads = [threading.Thread(target=client, args=(i,)) for i in range(32)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=120)
        self.assertEqual(failures, [])


if __name__ == "__main__":
    run_main()
