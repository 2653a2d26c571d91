"""orinth_api with ORINTH_API_TOKEN set: the POST endpoints want the bearer token, the rest stay open."""
import json
import unittest
from unittest import mock

from api_support import ApiServer, run_to_exit, server_env
from support import run_main

TOKEN = "s3cret-Tok3n"
UNAUTHORIZED = b'{"error":"unauthorized"}'
PROGRAM = "§ROOT 0x1 { §ACT 0x1 { ::EXEC<PYTHON> { return 41 + 1 } ::OUT { $n: Type<Int> } } }"


def setUpModule():
    global server
    server = ApiServer(env={"ORINTH_API_TOKEN": TOKEN})


def tearDownModule():
    server.close()


class Token(unittest.TestCase):
    def test_post_endpoints_refuse_missing_or_wrong_tokens(self):
        wrong = [None, "", "Bearer", "Bearer ", f"Basic {TOKEN}", f"Bearer {TOKEN}x",
                 f"Bearer {TOKEN[:-1]}", f"Bearer {TOKEN.lower()}", TOKEN, f"Token {TOKEN}",
                 f"Bearer{TOKEN}"]
        for path, body in (("/validate", {"code": ""}), ("/execute", {"code": PROGRAM}),
                           ("/inspect", {"execution_id": "nope"})):
            for authorization in wrong:
                with self.subTest(path=path, authorization=authorization):
                    headers = {} if authorization is None else {"Authorization": authorization}
                    status, answer_headers, answer = server.post_json(path, body, headers=headers)
                    self.assertEqual((status, answer_headers["content-type"], answer),
                                     (401, "application/json", UNAUTHORIZED))
                    self.assertEqual(answer_headers.get("www-authenticate"), "Bearer")
                    self.assertEqual(answer_headers.get("access-control-allow-origin"), "*")

    def test_refused_on_the_header_without_waiting_for_the_body(self):
        # The body is announced but never sent: the answer cannot wait for it.
        import socket
        import time
        for path in ("/validate", "/execute", "/inspect"):
            with self.subTest(path=path), socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
                started = time.monotonic()
                sock.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             f"Content-Length: 2000000\r\n\r\n".encode() + b"{" * 1000)
                answer = sock.recv(65536)
                self.assertTrue(answer.startswith(b"HTTP/1.1 401 Unauthorized\r\n"), answer[:100])
                self.assertTrue(answer.endswith(UNAUTHORIZED), answer)
                self.assertLess(time.monotonic() - started, 5)

    def test_the_token_is_checked_before_the_body(self):
        # Without the token nothing about the body is revealed, not even that it is malformed.
        for headers, body in (({"Content-Type": "text/plain"}, b"x"),
                              ({"Content-Type": "application/json"}, b"{"),
                              ({"Content-Type": "application/json"}, b"{}")):
            status, _, answer = server.request("POST", "/validate", body=body, headers=headers)
            self.assertEqual((status, answer), (401, UNAUTHORIZED))

    def test_right_token_works_end_to_end(self):
        for scheme in ("Bearer", "bearer", "BEARER"):
            with self.subTest(scheme=scheme):
                auth = {"Authorization": f"{scheme} {TOKEN}"}
                status, _, body = server.post_json("/execute", {"code": PROGRAM}, headers=auth)
                self.assertEqual(status, 200)
                execution_id = json.loads(body)["sys"]["execution_id"]
                self.assertEqual(server.post_json("/inspect", {"execution_id": execution_id},
                                                  headers=auth), (200, mock.ANY, body))
                self.assertEqual(server.post_json("/validate", {"code": PROGRAM}, headers=auth)[2],
                                 b'{"action_nodes":1,"roots":1,"valid":true}')
                # Body rules still apply once the token is right.
                status, _, answer = server.request("POST", "/validate", body=b"{}",
                                                   headers=dict(auth, **{"Content-Type": "application/json"}))
                self.assertEqual(status, 422)

    def test_background_execution_routes_want_the_token(self):
        auth = {"Authorization": f"Bearer {TOKEN}"}
        slow = "§ROOT 0x1 { §ACT 0x1 { ::EXEC<SHELL> { sleep 20 } } §ACT 0x2 { ::EXEC<TEXT> { x } } }"
        status, _, body = server.post_json("/executions", {"code": slow}, headers=auth, timeout=10)
        self.assertEqual(status, 202, body)
        execution_id = json.loads(body)["execution_id"]
        routes = [("POST", "/executions", {"code": PROGRAM}), ("GET", f"/executions/{execution_id}", None),
                  ("GET", f"/executions/{execution_id}/events", None), ("DELETE", f"/executions/{execution_id}", None)]
        for method, path, body in routes:
            for authorization in (None, f"Bearer {TOKEN}x", "Bearer "):
                with self.subTest(method=method, path=path, authorization=authorization):
                    headers = {} if authorization is None else {"Authorization": authorization}
                    status, answer_headers, answer = server.request(method, path, json_body=body, headers=headers,
                                                                    timeout=10)
                    self.assertEqual((status, answer_headers["content-type"], answer),
                                     (401, "application/json", UNAUTHORIZED))
        # Still running: none of the refused requests touched it. With the token, each route works.
        status, _, answer = server.request("GET", f"/executions/{execution_id}", headers=auth, timeout=10)
        self.assertEqual((status, json.loads(answer)["status"]), (200, "RUNNING"))
        status, _, answer = server.request("DELETE", f"/executions/{execution_id}", headers=auth, timeout=10)
        self.assertEqual((status, json.loads(answer)["status"]), (202, "CANCELLING"))
        status, headers, answer = server.request("GET", f"/executions/{execution_id}/events", headers=auth, timeout=30)
        self.assertEqual((status, headers["content-type"]), (200, "text/event-stream"))
        self.assertIn(b'"global_status":"PARTIAL_FAILURE"', answer)

    def test_open_routes_stay_open(self):
        self.assertEqual(server.request("GET", "/health")[::2],
                         (200, b'{"service":"orinth-kernel","status":"ok","version":"0.3.0"}'))
        self.assertEqual(server.request("GET", "/grammar")[0], 200)
        self.assertEqual(server.request("GET", "/ui")[0], 200)
        self.assertEqual(server.request("HEAD", "/ui")[0], 200)
        status, headers, body = server.request("OPTIONS", "/execute", headers={
            "Origin": "https://example.org", "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization, content-type"})
        self.assertEqual((status, body, headers.get("access-control-allow-headers")), (200, b"", "*"))
        # Wrong methods and unknown paths answer as without a token.
        self.assertEqual(server.request("GET", "/execute")[0], 405)
        self.assertEqual(server.request("POST", "/nope")[0], 404)


class EmptyToken(unittest.TestCase):
    def test_empty_token_is_refused_at_start(self):
        # An empty token would silently mean "no authentication": the server does not start.
        out, err, status = run_to_exit(server_env({"ORINTH_API_TOKEN": ""}))
        self.assertEqual((out, status), ("", 2))
        self.assertIn("orinth_api: invalid setting ORINTH_API_TOKEN: is empty", err)


if __name__ == "__main__":
    run_main()
