"""/metrics scraped by a real Prometheus: after a known set of runs, PromQL answers the counts."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import support
from api_support import ApiServer, free_port, wait_for

TOKEN = "metrics-test-token"
AUTH = {"Authorization": "Bearer " + TOKEN}

TWO_PYTHON_ONE_SHELL = """§ROOT 0x1 {
  §ACT 0x2 { ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } }
  §ACT 0x3 { ::IN { $a: Ref($a) } ::EXEC<PYTHON> { return $a + 1 } ::OUT { $b: Type<Int> } }
  §ACT 0x4 { ::EXEC<SHELL> { echo 3 } ::OUT { $c: Type<Map> } }
}"""
ONE_FAILING = """§ROOT 0x1 {
  §ACT 0x2 { ::EXEC<PYTHON> { raise ValueError("no") } ::OUT { $a: Type<Int> } }
}"""
ONE_BLOCKED = """§ROOT 0x1 {
  §ACT 0x2 { ::META { _safety: "l4" } ::EXEC<SHELL> { echo 1 } ::OUT { $a: Type<Int> } }
}"""


class Prometheus:
    """A real Prometheus scraping `target` every second, on a free loopback port."""

    def __init__(self, target):
        self.folder = tempfile.mkdtemp(prefix="orinth-prometheus-")
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: orinth\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.port = free_port()
        self.log = open(os.path.join(self.folder, "log"), "wb")
        self.process = subprocess.Popen(
            ["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
             f"--web.listen-address=127.0.0.1:{self.port}", "--storage.tsdb.retention.time=1h"],
            stdout=self.log, stderr=self.log)

    def query(self, promql):
        """The vector a PromQL query gives now, as {frozenset of labels: value}."""
        url = f"http://127.0.0.1:{self.port}/api/v1/query?" + urllib.parse.urlencode({"query": promql})
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                data = json.load(answer)
        except OSError:
            return None
        result = {}
        for series in data["data"]["result"]:
            labels = frozenset((k, v) for k, v in series["metric"].items() if k not in ("job", "instance", "__name__"))
            result[labels] = float(series["value"][1])
        return result

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        shutil.rmtree(self.folder, ignore_errors=True)


@unittest.skipUnless(shutil.which("prometheus"), "Debian's prometheus is not installed (scripts/bootstrap --test)")
class ScrapedByPrometheus(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.metrics_port = free_port()
        cls.server = ApiServer({"ORINTH_API_TOKEN": TOKEN,
                                "ORINTH_METRICS_ADDRESS": f"127.0.0.1:{cls.metrics_port}"})
        cls.prometheus = Prometheus(f"127.0.0.1:{cls.metrics_port}")
        runs = [(TWO_PYTHON_ONE_SHELL, "l2")] * 3 + [(ONE_FAILING, "l2"), (ONE_BLOCKED, "l2")]
        for code, level in runs:
            status, _, _ = cls.server.post_json("/execute", {"code": code, "safety_level": level}, headers=AUTH)
            assert status == 200, status
        cls.server.post_json("/execute", {"code": "§ROOT"}, headers=AUTH)  # 400: no run
        cls.server.request("GET", "/no-such-route")
        cls.server.request("GET", "/executions/exe_missing", headers=AUTH)
        for method in ("tools/list", "tools/list", "no/such/method"):
            status, _, _ = cls.server.post_json("/mcp", {"jsonrpc": "2.0", "id": 1, "method": method},
                                                headers={**AUTH, "Accept": "application/json, text/event-stream"})
            assert status == 200, status
        # Everything above is in once a scrape taken after it is stored.
        cls.sent_at = time.time()

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.close()
        cls.server.close()

    def settled(self, promql):
        """The query's answer once Prometheus holds a scrape taken after the runs."""
        def fresh():
            stamp = self.prometheus.query("timestamp(orinth_runs_started_total)")
            return bool(stamp) and min(stamp.values()) > self.sent_at
        self.assertTrue(wait_for(fresh, timeout=60), "Prometheus took no scrape: " + repr(self.prometheus.query("up")))
        return self.prometheus.query(promql)

    def test_promql_counts_what_was_run(self):
        labels = lambda **kw: frozenset(kw.items())
        cases = [
            ("up", {labels(): 1}),
            ("orinth_runs_started_total", {labels(): 5}),
            ("orinth_runs_finished_total", {labels(status="SUCCESS"): 3, labels(status="PARTIAL_FAILURE"): 2}),
            ("sum by (language) (orinth_nodes_total)", {labels(language="Python"): 7, labels(language="Shell"): 4}),
            ('orinth_nodes_total{status!="COMPLETED"}',
             {labels(status="EXEC_ERROR", language="Python"): 1, labels(status="BLOCKED", language="Shell"): 1}),
            # Blocked nodes never ran: no duration for them.
            ("orinth_node_duration_seconds_count", {labels(language="Python"): 7, labels(language="Shell"): 3}),
            ('orinth_node_duration_seconds_bucket{language="Shell",le="+Inf"}', {labels(language="Shell", le="+Inf"): 3}),
            ("orinth_run_duration_seconds_count", {labels(): 5}),
            ('orinth_http_requests_total{route!="/metrics"}',
             {labels(route="/execute", code="200"): 5, labels(route="/execute", code="400"): 1,
              labels(route="other", code="404"): 1, labels(route="/executions/*", code="404"): 1,
              labels(route="/mcp", code="200"): 3}),
            # Methods outside the known set share one label.
            ("orinth_mcp_requests_total", {labels(method="tools/list"): 2, labels(method="other"): 1}),
            ("orinth_approvals_waiting", {labels(): 0}),
            ('orinth_store_call_duration_seconds_count{call="put"}', {labels(call="put"): 5}),
            ("sum(orinth_store_errors_total)", {labels(): 0}),
            ("orinth_guests_running + orinth_guests_waiting + orinth_runs_live", {labels(): 0}),
            ("process_resident_memory_bytes > 1e6", None),
        ]
        for promql, expected in cases:
            with self.subTest(promql=promql):
                answer = self.settled(promql)
                if expected is None:
                    self.assertEqual(len(answer), 1, answer)
                else:
                    self.assertEqual(answer, expected)

    def test_the_api_port_wants_the_token_and_the_metrics_port_serves_nothing_else(self):
        status, _, _ = self.server.request("GET", "/metrics")
        self.assertEqual(status, 401)
        status, headers, body = self.server.request("GET", "/metrics", headers=AUTH)
        self.assertEqual((status, headers["content-type"]), (200, "text/plain; version=0.0.4; charset=utf-8"))
        self.assertIn(b"\norinth_runs_started_total ", body)
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as answer:
            self.assertEqual(answer.status, 200)
        for path in ("/health", "/execute", "/executions"):
            with self.subTest(path=path):
                with self.assertRaises(urllib.error.HTTPError) as refused:
                    urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}{path}", timeout=5)
                self.assertEqual(refused.exception.code, 404)

    def test_every_metric_is_documented(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as answer:
            families = [line.split()[2] for line in answer.read().decode().splitlines() if line.startswith("# TYPE ")]
        with open(os.path.join(support.SOURCE_DIR, "docs", "deploying.md")) as f:
            guide = f.read()
        self.assertIn("orinth_runs_started_total", families)
        for name in families:
            self.assertIn(f"| `{name}` |", guide)

    def test_promtool_accepts_the_exposition(self):
        if not shutil.which("promtool"):
            self.skipTest("promtool is not installed")
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=5) as answer:
            text = answer.read()
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertEqual(checked.stdout + checked.stderr, b"")


if __name__ == "__main__":
    unittest.main()
