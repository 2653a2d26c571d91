"""Where finished logs live: kept across restarts (SQLite), shared by several servers behind a load
balancer (PostgreSQL + nginx), listed newest first, bounded in memory, read by id, and guarded by
the token like the routes that run programs."""
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import unittest
import urllib.parse

from api_support import ApiServer
from cli_support import run_orinth
from mcp_support import run_session, tool_call
from pg_support import Nginx, Postgres
from support import fast_path_env, run_main


# The log table as the stores made it before they kept titles, and one log kept then.
OLD_LOGS_TABLE = """CREATE TABLE orinth_logs (seq BIGSERIAL PRIMARY KEY, execution_id TEXT NOT NULL UNIQUE,
  timestamp_start TEXT NOT NULL, timestamp_end TEXT NOT NULL, global_status TEXT NOT NULL,
  nodes_executed BIGINT NOT NULL, nodes_failed BIGINT NOT NULL, log TEXT NOT NULL)"""
OLD_LOG_ROW = """INSERT INTO orinth_logs (execution_id, timestamp_start, timestamp_end, global_status, nodes_executed,
  nodes_failed, log) VALUES ('exe_old', '2026-12-01T10:00:00+00:00', '2026-12-01T10:00:01+00:00', 'SUCCESS', 1, 0,
  '{"sys":{"execution_id":"exe_old"},"trace":[]}')"""


def text_program(word, size=0):
    """A one-node program whose log holds `word` (and a context value of `size` bytes)."""
    context = f'::CTX {{ $pad: "{"x" * size}" }} ' if size else ""
    return f'§ROOT 0x1 {{ {context}§ACT 0x2 {{ ::EXEC<TEXT> {{ {word} }} ::OUT {{ $w: Type<String> }} }} }}'


def failing_program():
    return '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { exit 3 } } }'


def execute(server, code, headers=None):
    status, _, body = server.post_json("/execute", {"code": code}, headers=headers)
    assert status == 200, body
    return json.loads(body)["sys"]["execution_id"], body


def get(server, path, headers=None):
    status, _, body = server.request("GET", path, headers=headers)
    return status, body


def all_runs(server, query=""):
    """Every listed run, following the cursors."""
    runs, cursor = [], None
    while True:
        path = "/executions?limit=1000" + query + ("&before=" + urllib.parse.quote(cursor) if cursor else "")
        status, body = get(server, path)
        assert status == 200, body
        page = json.loads(body)
        runs += page["runs"]
        cursor = page.get("next_cursor")
        if not cursor:
            return runs


class KeptLogs(unittest.TestCase):
    def setUp(self):
        # Not in /tmp, where guests' scratch folders are made: the servers refuse a store there.
        self.folder = tempfile.mkdtemp(prefix="orinth-store-", dir="/var/tmp")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.db = os.path.join(self.folder, "logs.db")

    def server(self, settings):
        server = ApiServer(settings)
        self.addCleanup(server.close)
        return server

    def test_sqlite_logs_survive_a_restart_and_list_newest_first(self):
        settings = {"ORINTH_STORE": "sqlite:" + self.db}
        first = self.server(settings)
        self.assertIn("Log store: sqlite:" + self.db, first.stderr_text())
        kept = [execute(first, text_program(f"word{i}")) for i in range(3)]
        failed_id, _ = execute(first, failing_program())
        first.close()

        second = self.server(settings)
        for execution_id, body in kept:
            self.assertEqual(get(second, "/inspect/" + execution_id), (200, body))
            status, _, by_body = second.post_json("/inspect", {"execution_id": execution_id})
            self.assertEqual((status, by_body), (200, body))
        runs = all_runs(second)
        self.assertEqual([run["execution_id"] for run in runs], [failed_id] + [i for i, _ in reversed(kept)])
        newest = json.loads(kept[-1][1])
        self.assertEqual(runs[1], {"execution_id": kept[-1][0], "global_status": "SUCCESS",
                                   "nodes_executed": 1, "nodes_failed": 0,
                                   "timestamp_end": newest["sys"]["timestamp_end"],
                                   "timestamp_start": newest["sys"]["timestamp_start"], "title": "0x2"})
        # Pages and the status filter.
        status, body = get(second, "/executions?limit=2")
        page = json.loads(body)
        self.assertEqual([r["execution_id"] for r in page["runs"]], [failed_id, kept[2][0]])
        status, body = get(second, "/executions?limit=2&before=" + page["next_cursor"])
        self.assertEqual([r["execution_id"] for r in json.loads(body)["runs"]], [kept[1][0], kept[0][0]])
        self.assertEqual([r["execution_id"] for r in all_runs(second, "&status=PARTIAL_FAILURE")], [failed_id])
        # The command line reads the same file, and what it runs shows up for the server.
        status, out, err = run_orinth("runs", "--store", "sqlite:" + self.db, "--json", "--limit", "1", cwd=self.folder, env=fast_path_env())
        self.assertEqual(status, 0, err)
        self.assertEqual(json.loads(out)["runs"][0]["execution_id"], failed_id)
        source = os.path.join(self.folder, "p.orn")
        with open(source, "w") as f:
            f.write(text_program("from-the-cli"))
        status, out, err = run_orinth("run", source, "--json", "--store", "sqlite:" + self.db, cwd=self.folder, env=fast_path_env())
        self.assertEqual(status, 0, err)
        cli_id = json.loads(out)["sys"]["execution_id"]
        self.assertEqual(get(second, "/inspect/" + cli_id), (200, out.strip().encode()))

    def test_each_listed_run_has_its_title_and_a_file_kept_before_titles_still_lists(self):
        # A file as the store made it before titles were kept, with one log in it.
        db = os.path.join(self.folder, "old.db")
        with sqlite3.connect(db) as old:
            old.executescript(OLD_LOGS_TABLE.replace("BIGSERIAL PRIMARY KEY", "INTEGER PRIMARY KEY AUTOINCREMENT") + ";" +
                              OLD_LOG_ROW)
        named = ('§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { a } ::OUT { $a: Type<String> } } '
                 '§ACT 0x3 { ::META { _intent: "std.text.format" } ::EXEC<TEXT> { b } ::OUT { $b: Type<String> } } }')
        programs = [(named, "std.text.format"), (text_program("plain"), "0x2"), ("§ROOT 0x1 { }", "")]
        for store in ("memory", "sqlite:" + db):
            with self.subTest(store=store):
                server = self.server({"ORINTH_STORE": store})
                ids = {execute(server, code)[0]: title for code, title in programs}
                titles = {run["execution_id"]: run.get("title") for run in all_runs(server)}
                self.assertEqual({i: titles[i] for i in ids}, ids)
                if store != "memory":
                    self.assertIsNone(titles["exe_old"])
                    self.assertEqual(get(server, "/inspect/exe_old")[0], 200)
                server.close()

    def test_unknown_ids_and_bad_queries(self):
        server = self.server({"ORINTH_STORE": "sqlite:" + self.db})
        for path, status in [("/inspect/nope", 404), ("/inspect/a%2Fb", 404), ("/inspect/%zz", 404),
                             ("/executions?limit=0", 400), ("/executions?status=DONE", 400),
                             ("/executions?before=x", 400), ("/executions?limit=3", 200)]:
            with self.subTest(path):
                code, body = get(server, path)
                self.assertEqual(code, status, body)
                if code != 404 or path == "/inspect/nope":
                    self.assertIn(b'"', body)
        self.assertEqual(get(server, "/inspect/nope")[1],
                         b'{"error":"Execution log not found","execution_id":"nope"}')
        # Wrong methods name the right ones.
        for method, path, allowed in [("PUT", "/executions", "GET,HEAD,POST"),
                                      ("POST", "/inspect/nope", "GET,HEAD"),
                                      ("POST", "/executions/nope", "GET,HEAD,DELETE"),
                                      ("DELETE", "/executions/nope/events", "GET,HEAD")]:
            with self.subTest(method=method, path=path):
                status, headers, _ = server.request(method, path, body=b"{}",
                                                    headers={"Content-Type": "application/json"})
                self.assertEqual((status, headers.get("allow")), (405, allowed))

    def test_memory_store_evicts_the_oldest_and_says_so(self):
        server = self.server({"ORINTH_STORE_MEMORY_BYTES": str(1024 * 1024)})
        old_id, _ = execute(server, text_program("old", size=400_000))
        middle_id, _ = execute(server, text_program("middle", size=400_000))
        new_id, new_body = execute(server, text_program("new", size=400_000))
        status, body = get(server, "/inspect/" + old_id)
        self.assertEqual(status, 410)
        self.assertEqual(json.loads(body), {
            "error": "Execution log evicted: the log store keeps only the newest logs (ORINTH_STORE_MEMORY_BYTES)",
            "execution_id": old_id})
        self.assertEqual(get(server, "/inspect/" + new_id), (200, new_body))
        self.assertEqual([r["execution_id"] for r in all_runs(server)], [new_id, middle_id])

    def test_mcp_server_keeps_logs_in_the_store_too(self):
        env = fast_path_env({"ORINTH_STORE": "sqlite:" + self.db})
        out, err, status = run_session([tool_call(1, "orinth_execute", {"code": text_program("mcp")})], env=env)
        self.assertEqual(status, 0, err)
        execution_id = json.loads(json.loads(out[0])["result"]["content"][0]["text"])["sys"]["execution_id"]
        # A later server process, or an HTTP server on the same file, reads it.
        out, err, status = run_session([tool_call(2, "orinth_inspect", {"execution_id": execution_id})], env=env)
        log = json.loads(json.loads(out[0])["result"]["content"][0]["text"])
        self.assertEqual(log["ledger"]["$w"], "mcp")
        server = self.server({"ORINTH_STORE": "sqlite:" + self.db})
        self.assertEqual(get(server, "/inspect/" + execution_id)[0], 200)

    def test_token_guards_the_log_routes(self):
        server = self.server({"ORINTH_API_TOKEN": "sesame"})
        execution_id, body = execute(server, text_program("guarded"), headers={"Authorization": "Bearer sesame"})
        for path in ["/executions", "/inspect/" + execution_id]:
            with self.subTest(path):
                self.assertEqual(get(server, path)[0], 401)
                self.assertEqual(get(server, path, {"Authorization": "Bearer wrong"})[0], 401)
                self.assertEqual(get(server, path, {"Authorization": "Bearer sesame"})[0], 200)
        self.assertEqual(get(server, "/inspect/" + execution_id, {"Authorization": "Bearer sesame"}), (200, body))

    def test_bad_store_settings_stop_the_servers(self):
        # A database where guests write (the workspace, here the temporary folder; a relative path
        # lands in the working directory) is refused before anything is opened.
        workspace = fast_path_env()["ORINTH_WORKSPACE"]
        for value, status in [("mysql://x", 2), ("sqlite:", 2), ("sqlite:/nonexistent-dir/x/logs.db", 1),
                              ("sqlite:" + os.path.join(workspace, "orinth-kept", "logs.db"), 2),
                              ("sqlite:logs.db", 2)]:
            with self.subTest(value):
                out, err, code = run_session([], env=fast_path_env({"ORINTH_STORE": value}))
                self.assertEqual(code, status, err)
                self.assertIn("ORINTH_STORE", err)


class ScaleOut(unittest.TestCase):
    """Two servers on one PostgreSQL database behind nginx."""

    def test_two_instances_share_every_log(self):
        database = Postgres()
        self.addCleanup(database.close)
        # The database as a server that kept no titles left it: the servers add the column.
        subprocess.run(["psql", database.url, "-q", "-c", OLD_LOGS_TABLE + "; " + OLD_LOG_ROW], check=True,
                       capture_output=True, timeout=30)
        settings = {"ORINTH_STORE": database.url}
        servers = [ApiServer(settings), ApiServer(settings)]
        for server in servers:
            self.addCleanup(server.close)
        balancer = Nginx([server.port for server in servers])
        self.addCleanup(balancer.close)
        front = ApiServer.__new__(ApiServer)
        front.host, front.port = "127.0.0.1", balancer.port

        ids, lock = [], threading.Lock()

        def client(count):
            for n in range(count):
                execution_id, body = execute(front, text_program(f"n{n}"))
                with lock:
                    ids.append((execution_id, body))

        threads = [threading.Thread(target=client, args=(25,)) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(len(ids), 200)
        # Both instances ran some of them.
        self.assertTrue(all("[EXEC]" in server.stdout_text() for server in servers))
        for execution_id, body in ids:
            for reader in [front] + servers:
                self.assertEqual(get(reader, "/inspect/" + execution_id), (200, body))
        listed = {run["execution_id"]: run.get("title") for run in all_runs(front)}
        self.assertEqual(listed, dict({i: "0x2" for i, _ in ids}, exe_old=None))

        # One instance dies mid-run: the other still serves every finished log.
        slow_status = []
        slow = threading.Thread(target=lambda: slow_status.append(front.post_json(
            "/execute", {"code": '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { sleep 5 } } }'}, timeout=30)[0]))
        slow.start()
        servers[0].process.kill()
        servers[0].process.wait()
        slow.join()
        for execution_id, body in ids:
            self.assertEqual(get(front, "/inspect/" + execution_id), (200, body))
            self.assertEqual(get(servers[1], "/inspect/" + execution_id), (200, body))

        # The database goes away: clear refusals (the logs a server read lately it still has at
        # hand), the server stays up; back again, all is there.
        database.stop()
        for path in ["/executions", "/inspect/never-stored"]:
            status, body = get(servers[1], path)
            self.assertEqual(status, 503, path)
            self.assertTrue(json.loads(body)["error"].startswith("Log store unavailable: "), body)
        self.assertEqual(get(servers[1], "/inspect/" + ids[0][0]), (200, ids[0][1]))
        self.assertEqual(get(servers[1], "/health")[0], 200)
        database.start()
        # The slow run finished (and was kept) unless it was on the instance that died.
        self.assertEqual(len(all_runs(servers[1])), 201 + (slow_status == [200]))  # the old log too


if __name__ == "__main__":
    run_main()
