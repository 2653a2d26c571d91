"""orinth_api over real sockets: routing, HEAD, 405/404, the cross-origin layer, body refusals,
keep-alive and the transport's own refusals."""
import random
import socket
import unittest

from api_support import ApiServer, split_response
from support import run_main

CORS = {
    "access-control-allow-origin": "*",
    "access-control-allow-methods": "*",
    "access-control-allow-headers": "*",
    "access-control-expose-headers": "*",
}
GET_PATHS = ("/health", "/grammar", "/ui")
POST_PATHS = ("/validate", "/execute", "/inspect")
LIMIT = 2_097_152

UNSUPPORTED = b"Expected request with `Content-Type: application/json`"
TOO_LARGE = b"Failed to buffer the request body: length limit exceeded"
NOT_JSON = b"Failed to parse the request body as JSON"
WRONG_SHAPE = b"Failed to deserialize the JSON body into the target type"


def setUpModule():
    global server
    server = ApiServer()


def tearDownModule():
    server.close()


class Routing(unittest.TestCase):
    def assert_cors(self, headers):
        for name, value in CORS.items():
            self.assertEqual(headers.get(name), value, name)
        self.assertNotIn("access-control-allow-credentials", headers)

    def test_unknown_paths_are_404_with_an_empty_body(self):
        for method, path in [("GET", "/health/"), ("GET", "/"), ("GET", "/Health"),
                             ("POST", "/validate/"), ("GET", "/health/x"), ("DELETE", "/nope"),
                             ("GET", "/output.orn.json"), ("GET", "//health")]:
            with self.subTest(method=method, path=path):
                status, headers, body = server.request(method, path)
                self.assertEqual((status, body), (404, b""))
                self.assertEqual(headers.get("content-length"), "0")
                self.assert_cors(headers)

    def test_wrong_method_is_405_with_allow(self):
        cases = [("POST", path, "GET,HEAD") for path in GET_PATHS]
        cases += [(method, path, "POST") for path in POST_PATHS for method in ("GET", "HEAD", "PUT")]
        cases += [("DELETE", "/health", "GET,HEAD"), ("OPTIONS", "/execute", "POST"),
                  ("PATCH", "/ui", "GET,HEAD")]
        for method, path, allow in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = server.request(method, path)
                self.assertEqual((status, body), (405, b""))
                self.assertEqual(headers.get("allow"), allow)
                self.assert_cors(headers)

    def test_query_string_is_not_part_of_the_path(self):
        status, _, body = server.request("GET", "/health?verbose=1")
        self.assertEqual(status, 200)
        self.assertIn(b'"status":"ok"', body)

    def test_every_answer_carries_the_cross_origin_headers(self):
        for method, path, kwargs in [("GET", "/health", {}), ("GET", "/ui", {}),
                                     ("POST", "/validate", {"json_body": {"code": ""}}),
                                     ("POST", "/inspect", {"json_body": {"execution_id": "nope"}}),
                                     ("POST", "/validate", {"body": b"x"})]:
            with self.subTest(method=method, path=path):
                _, headers, _ = server.request(method, path, **kwargs)
                self.assert_cors(headers)

    def test_preflight_is_answered_by_the_cross_origin_layer_for_any_path(self):
        for path in ("/execute", "/health", "/nope"):
            with self.subTest(path=path):
                status, headers, body = server.request("OPTIONS", path, headers={
                    "Origin": "https://example.org",
                    "Access-Control-Request-Method": "POST",
                    "Access-Control-Request-Headers": "content-type, x-custom"})
                self.assertEqual((status, body), (200, b""))
                self.assert_cors(headers)
                self.assertNotIn("allow", headers)

    def test_head_gives_the_get_headers_and_no_body(self):
        for path in GET_PATHS:
            with self.subTest(path=path):
                _, get_headers, get_body = server.request("GET", path)
                # HEAD and then GET on one connection: if HEAD sent any body bytes, the second
                # answer would not start right after the first one's header.
                raw = server.raw(f"HEAD {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                 f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n".encode())
                status_line, head_headers, rest = split_response(raw)
                self.assertEqual(status_line, "HTTP/1.1 200 OK")
                self.assertEqual(head_headers["content-length"], str(len(get_body)))
                self.assertEqual(head_headers["content-type"], get_headers["content-type"])
                self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:60])
                self.assertTrue(rest.endswith(get_body))


class BodyRules(unittest.TestCase):
    def refusal(self, path, body, content_type="application/json", extra=None):
        headers = dict(extra or {})
        if content_type is not None:
            headers["Content-Type"] = content_type
        status, headers, answer = server.request("POST", path, body=body, headers=headers)
        if status not in (200, 400, 404) or not answer.startswith(b"{"):
            self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        return status, answer

    def test_media_type_must_be_json(self):
        for content_type in (None, "text/plain", "application/x-www-form-urlencoded", "json",
                             "application/jsonx", "text/json", "application/+json", "multipart/form-data"):
            for path in POST_PATHS:
                with self.subTest(content_type=content_type, path=path):
                    self.assertEqual(self.refusal(path, b'{"code":""}', content_type), (415, UNSUPPORTED))

    def test_json_media_types_are_accepted(self):
        for content_type in ("application/json", "application/json; charset=utf-8",
                             "Application/JSON", "application/vnd.api+json",
                             "application/problem+json;q=1"):
            with self.subTest(content_type=content_type):
                status, answer = self.refusal("/validate", b'{"code":""}', content_type)
                self.assertEqual((status, answer), (200, b'{"action_nodes":0,"roots":0,"valid":true}'))

    def test_body_size_limit(self):
        padding = b" " * (LIMIT - len(b'{"code":""}'))
        at_limit = b'{"code":""}' + padding
        self.assertEqual(len(at_limit), LIMIT)
        self.assertEqual(self.refusal("/validate", at_limit)[0], 200)
        for path in POST_PATHS:
            with self.subTest(path=path):
                self.assertEqual(self.refusal(path, at_limit + b" "), (413, TOO_LARGE))
        three_mb = b'{"code":"' + b"x" * 3_000_000 + b'"}'
        self.assertEqual(self.refusal("/validate", three_mb), (413, TOO_LARGE))
        # The media type is judged before the size.
        self.assertEqual(self.refusal("/validate", three_mb, "text/plain"), (415, UNSUPPORTED))

    def test_chunked_body_over_the_limit(self):
        chunk = b"x" * 65536
        request = (b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\n")
        request += (b"10000\r\n" + chunk + b"\r\n") * 40 + b"0\r\n\r\n"
        status_line, headers, rest = split_response(server.raw(request))
        self.assertEqual(status_line, "HTTP/1.1 413 Payload Too Large")
        self.assertEqual(rest, TOO_LARGE)

    def test_malformed_chunk_is_a_buffering_failure(self):
        request = (b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   b"Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n")
        status_line, _, rest = split_response(server.raw(request))
        self.assertEqual(status_line, "HTTP/1.1 400 Bad Request")
        self.assertTrue(rest.startswith(b"Failed to buffer the request body: "), rest)

    def test_malformed_json(self):
        for body in (b"{", b"", b"   ", b'{"code":""} x', b'{"code":""}{}', b"{'code':''}",
                     b'{"code":"\xff"}', b"[" * 200 + b"]" * 200):
            for path in ("/validate", "/execute"):
                with self.subTest(body=body[:20], path=path):
                    status, answer = self.refusal(path, body)
                    self.assertEqual(status, 400)
                    self.assertTrue(answer.startswith(NOT_JSON + b": "), answer)

    def test_wrong_shape(self):
        cases = [("/validate", b"{}"), ("/validate", b'{"code":5}'), ("/validate", b'{"code":null}'),
                 ("/validate", b'["code"]'), ("/validate", b'"code"'), ("/execute", b"{}"),
                 ("/execute", b'{"code":"","safety_level":3}'),
                 ("/execute", b'{"code":"","safety_level":["l2"]}'),
                 ("/execute", b'{"safety_level":"l2"}'), ("/inspect", b'{"id":"x"}'),
                 ("/inspect", b'{"execution_id":1}')]
        for path, body in cases:
            with self.subTest(path=path, body=body):
                status, answer = self.refusal(path, body)
                self.assertEqual(status, 422)
                self.assertTrue(answer.startswith(WRONG_SHAPE + b": "), answer)

    def test_unknown_members_are_ignored(self):
        status, answer = self.refusal("/validate", b'{"code":"","extra":[1,{"a":null}],"x":1}')
        self.assertEqual((status, answer), (200, b'{"action_nodes":0,"roots":0,"valid":true}'))
        status, answer = self.refusal("/inspect", b'{"execution_id":"nope","code":7}')
        self.assertEqual(status, 404)


class Transport(unittest.TestCase):
    def test_keep_alive_serves_several_requests_on_one_connection(self):
        conn = server.connection()
        try:
            for path in ("/health", "/grammar", "/nope", "/health"):
                conn.request("GET", path)
                response = conn.getresponse()
                response.read()
                self.assertIn(response.status, (200, 404))
            conn.request("POST", "/validate", body=b'{"code":""}',
                         headers={"Content-Type": "application/json"})
            response = conn.getresponse()
            self.assertEqual(response.read(), b'{"action_nodes":0,"roots":0,"valid":true}')
            # One socket carried all of them.
            self.assertIsNotNone(conn.sock)
        finally:
            conn.close()

    def test_pipelined_requests_are_answered_in_order(self):
        raw = server.raw(b"GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                         b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                         b"GET /health/ HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        self.assertEqual(raw.count(b"HTTP/1.1 "), 3)
        first, second, third = [part.split(b"\r\n", 1)[0] for part in raw.split(b"HTTP/1.1 ")[1:]]
        self.assertEqual((first, second, third), (b"404 Not Found", b"200 OK", b"404 Not Found"))

    def test_http_1_0_without_keep_alive_is_closed_after_the_answer(self):
        raw = server.raw(b"GET /health HTTP/1.0\r\n\r\n", timeout=10)
        status_line, _, body = split_response(raw)
        self.assertEqual(status_line, "HTTP/1.0 200 OK")
        self.assertEqual(body, b'{"service":"orinth-kernel","status":"ok","version":"0.3.0"}')

    def test_expect_continue_gets_an_interim_answer(self):
        with socket.create_connection(("127.0.0.1", server.port), timeout=10) as sock:
            body = b'{"code":""}'
            sock.sendall(b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                         b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
            self.assertEqual(sock.recv(1024), b"HTTP/1.1 100 Continue\r\n\r\n")
            sock.sendall(body)
            answer = b""
            while not answer.endswith(b'"valid":true}'):
                chunk = sock.recv(4096)
                self.assertTrue(chunk)
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK"))

    def test_oversized_header_is_refused(self):
        raw = server.raw(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 431 "), raw[:60])

    def test_hostile_inputs_never_stop_the_server(self):
        rng = random.Random(7)
        cases = [
            b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n",
            b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n{}",
            b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n{}",
            b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffff\r\n",
            b"POST /validate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 99999999999999999999999\r\n\r\n",
            b"GET /health HTTP/9.9\r\n\r\n",
            b"GET /health\r\n\r\n",
            b"\r\n\r\n\r\n",
            b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n" + b"X: y\r\n" * 5000 + b"\r\n",
        ]
        cases += [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))) for _ in range(40)]
        for data in cases:
            try:
                answer = server.raw(data, timeout=5)
            except OSError:
                continue  # a reset is an acceptable way to refuse
            if answer:
                self.assertTrue(answer.startswith(b"HTTP/1."), answer[:60])
        # Connections that vanish half-way through a request or its body.
        for partial in (b"POST /execute HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        b"Content-Length: 1000\r\n\r\n{\"code\":", b"GET /heal"):
            with socket.create_connection(("127.0.0.1", server.port)) as sock:
                sock.sendall(partial)
        self.assertEqual(server.request("GET", "/health")[0], 200)
        self.assertIsNone(server.process.poll())

    def test_garbage_request_line_is_refused(self):
        raw = server.raw(b"\x16\x03\x01 hello there\r\n\r\n")
        self.assertTrue(raw.startswith(b"HTTP/1.1 400 "), raw[:60])
        # The server is still there afterwards.
        self.assertEqual(server.request("GET", "/health")[0], 200)


if __name__ == "__main__":
    run_main()
