"""Secrets through orinth_api: a node gets exactly the secrets it names, and no form of a secret
value reaches the log, the answers, the event stream, the prompt sent to the Messages API or the
Lens page's data, however the guest leaks it."""
import base64
import json
import os
import stat
import tempfile
import unittest
import urllib.parse

from api_support import ApiServer, run_to_exit, server_env
from cli_support import MessagesStandIn, text_reply
from mcp_support import Server
from support import run_main

TOKEN = "ghp_R3dact-me/Not+Ever"
HOOK = "https://hooks.example/services/T000/B111"

# One node per way a guest can leak; each names the secrets it uses.
LEAKS = {
    "0x01": ("print it plainly (the output is then not JSON)", "TOKEN", """
      import os
      print(os.environ["TOKEN"])
      return 1"""),
    "0x02": ("return it in JSON", "TOKEN, HOOK", """
      import os
      return {"token": os.environ["TOKEN"], "nested": [{"hook": os.environ["HOOK"]}], os.environ["TOKEN"]: "as a key"}"""),
    "0x03": ("base64, alone and as basic auth", "TOKEN", """
      import base64, os
      t = os.environ["TOKEN"].encode()
      return [base64.b64encode(t).decode(), "Basic " + base64.b64encode(b"user:" + t).decode(),
              base64.urlsafe_b64encode(b"x" + t).decode()]"""),
    "0x04": ("URL-encoded", "TOKEN", """
      import os, urllib.parse
      return {"query": urllib.parse.urlencode({"token": os.environ["TOKEN"]}),
              "quoted": urllib.parse.quote(os.environ["TOKEN"], safe="")}"""),
    "0x05": ("split across two writes on standard error", "TOKEN", """
      import os, sys
      t = os.environ["TOKEN"]
      sys.stderr.write(t[:6]); sys.stderr.flush()
      sys.stderr.write(t[6:] + "\\n"); sys.stderr.flush()
      return 5"""),
    "0x06": ("in an exception message", "HOOK", """
      import os
      raise RuntimeError("could not post to " + os.environ["HOOK"])"""),
    "0x07": ("in a shell node's output", "TOKEN", """
      echo "token=$TOKEN" """),
}


def leak_program():
    nodes = []
    for node, (intent, names, code) in LEAKS.items():
        language = "SHELL" if node == "0x07" else "PYTHON"
        nodes.append(f"""  §ACT {node} {{
    ::META {{ _intent: "{intent}", _safety: "l3", _secrets: "{names}" }}
    ::EXEC<{language}> {{{code}
    }}
  }}""")
    nodes.append("""  §ACT 0x08 {
    ::META { _intent: "names no secret", _safety: "l3" }
    ::EXEC<PYTHON> {
      import os
      return sorted(k for k, v in os.environ.items() if k in ("TOKEN", "HOOK") or "ghp_" in v or "SECRET" in k)
    }
  }""")
    return "§ROOT 0x10 {\n" + "\n".join(nodes) + "\n}\n"


# A node that returns its secret and fails a RETRY assertion: healing sends its output and code
# (which quotes the secret in a comment, as a careless author might) to the Messages API.
HEAL_PROGRAM = f"""§ROOT 0x20 {{
  §ACT 0x21 {{
    ::META {{ _intent: "heal me", _safety: "l3", _secrets: "TOKEN" }}
    ::EXEC<PYTHON> {{
      import os
      # the token was {TOKEN}
      return {{"token": os.environ["TOKEN"]}}
    }}
    ::OUT {{ $r: Type<Map> }}
    ::VALIDATE {{ ASSERT $r.token == "never" OR RETRY(1) }}
  }}
}}
"""


def forms(value):
    """Texts that would show the value: itself, its base64 cores and its URL encodings."""
    raw = value.encode()
    out = {value, urllib.parse.quote(value, safe=""), urllib.parse.quote_plus(value)}
    for prefix in (b"", b"x", b"us"):
        encoded = base64.b64encode(prefix + raw).decode()
        skip = {0: 0, 1: 2, 2: 3}[len(prefix)]
        out.add(encoded[skip:skip + 12])
        out.add(base64.urlsafe_b64encode(prefix + raw).decode()[skip:skip + 12])
    return out


def secrets_file(folder, mode):
    path = os.path.join(folder, "secrets")
    with open(path, "w") as f:
        f.write(f"# the server's secrets\nTOKEN={TOKEN}\nHOOK=\"{HOOK}\"\n")
    os.chmod(path, mode)
    return path


class Secrets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="orinth-secrets-")
        cls.messages = MessagesStandIn(lambda body: text_reply('return {"token": "still wrong"}'))
        env = cls.messages.env()
        env["ORINTH_SECRETS_FILE"] = secrets_file(cls.folder, 0o600)
        env["ORINTH_SECRET_UNUSED_ONE"] = "only-in-a-variable"
        cls.server = ApiServer(env=env)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.messages.close()

    def assert_clean(self, text, where):
        for value in (TOKEN, HOOK):
            for form in forms(value):
                self.assertNotIn(form, text, f"{where} shows {form!r}")

    def execute(self, code):
        status, _, body = self.server.post_json("/execute", {"code": code, "safety_level": "l3"})
        self.assertEqual(status, 200, body)
        return body.decode(), json.loads(body)

    def test_no_leak_reaches_the_answer_the_stream_or_the_log(self):
        text, log = self.execute(leak_program())
        self.assert_clean(text, "/execute's answer")
        trace = {entry["node"]: entry for entry in log["trace"]}
        # What each guest did is still visible, with the secret's name in place of its value.
        self.assertIn("[secret:TOKEN]", trace["0x01"]["output"]["error"])
        self.assertEqual(trace["0x02"]["output"]["token"], "[secret:TOKEN]")
        self.assertEqual(trace["0x02"]["output"]["nested"], [{"hook": "[secret:HOOK]"}])
        self.assertEqual(trace["0x02"]["output"]["[secret:TOKEN]"], "as a key")
        self.assertTrue(all("[secret:TOKEN]" in item for item in trace["0x03"]["output"]), trace["0x03"])
        self.assertIn("[secret:TOKEN]", trace["0x04"]["output"]["query"])
        self.assertEqual(trace["0x04"]["output"]["quoted"], "[secret:TOKEN]")
        self.assertEqual(trace["0x05"]["stderr"], "[secret:TOKEN]")
        self.assertIn("could not post to [secret:HOOK]", trace["0x06"]["output"]["error"])
        self.assertEqual(trace["0x07"]["output"]["stdout"], "token=[secret:TOKEN]")
        # A node without "_secrets" sees none of them, nor their variables.
        self.assertEqual(trace["0x08"]["status"], "COMPLETED")
        self.assertEqual(trace["0x08"]["output"], [])

        # The same run in the background: its event stream, its log as the Lens page reads it.
        status, _, body = self.server.post_json("/executions", {"code": leak_program(), "safety_level": "l3"})
        self.assertEqual(status, 202, body)
        execution_id = json.loads(body)["execution_id"]
        status, _, events = self.server.request("GET", f"/executions/{execution_id}/events")
        self.assertEqual(status, 200)
        self.assertIn(b"event: node", events)
        self.assert_clean(events.decode(), "the event stream")
        for path in (f"/executions/{execution_id}", "/executions"):
            status, _, body = self.server.request("GET", path)
            self.assertEqual(status, 200, path)
            self.assert_clean(body.decode(), path)
        status, _, body = self.server.post_json("/inspect", {"execution_id": execution_id})
        self.assertEqual(status, 200, body)
        self.assert_clean(body.decode(), "/inspect")
        self.assert_clean(self.server.stdout_text() + self.server.stderr_text(), "the server's own output")
        # Nor does the server's own environment still show a secret given as a variable.
        with open(f"/proc/{self.server.process.pid}/environ", "rb") as f:
            environment = f.read()
        self.assertIn(b"ORINTH_SECRET_UNUSED_ONE=", environment)
        self.assertNotIn(b"only-in-a-variable", environment)

    def test_healing_sends_no_secret(self):
        before = len(self.messages.bodies)
        text, log = self.execute(HEAL_PROGRAM)
        self.assert_clean(text, "the healed node's answer")
        sent = self.messages.bodies[before:]
        self.assertEqual(len(sent), 1)
        prompt = sent[0]["messages"][0]["content"]
        self.assertIn("[secret:TOKEN]", prompt)
        self.assert_clean(json.dumps(sent), "the repair request")
        self.assertEqual(log["trace"][0]["heal_log"][-1], "[attempt 1] LLM healing applied")

    def test_unknown_and_too_low_are_refused_before_the_guest_starts(self):
        marker = os.path.join(self.folder, "ran")
        program = f"""§ROOT 0x30 {{
  §ACT 0x31 {{
    ::META {{ _intent: "unknown", _safety: "l3", _secrets: "TOKEN, NOT_THERE" }}
    ::EXEC<SHELL> {{ touch {marker} }}
  }}
  §ACT 0x32 {{
    ::META {{ _intent: "too low", _safety: "l2", _secrets: "TOKEN" }}
    ::EXEC<SHELL> {{ touch {marker} }}
  }}
}}
"""
        _, log = self.execute(program)
        outputs = {entry["node"]: (entry["status"], entry["output"]["error"]) for entry in log["trace"]}
        self.assertEqual(outputs["0x31"], ("EXEC_ERROR", "node 0x31 names secret NOT_THERE, which this server does not have"))
        self.assertEqual(outputs["0x32"][0], "EXEC_ERROR")
        self.assertIn("ORINTH_SECRETS_MIN_LEVEL", outputs["0x32"][1])
        self.assertFalse(os.path.exists(marker))


class OverMcp(unittest.TestCase):
    def test_the_tool_result_and_the_progress_notifications_are_clean(self):
        folder = tempfile.mkdtemp(prefix="orinth-secrets-")
        env = server_env({"ORINTH_SECRETS_FILE": secrets_file(folder, 0o600)})
        with Server(env=env) as server:
            text, is_error, notes = server.call(1, "orinth_execute", {"code": leak_program(), "safety_level": "l3"},
                                                meta={"progressToken": "p"})
            self.assertFalse(is_error, text)
            self.assertIn("[secret:TOKEN]", text)
            self.assertTrue(notes)
            for line in server.lines:
                for value in (TOKEN, HOOK):
                    for form in forms(value):
                        self.assertNotIn(form, line)
            self.assertNotIn(TOKEN, server.stderr_text())


class Start(unittest.TestCase):
    def test_a_secrets_file_others_may_read_stops_the_server(self):
        folder = tempfile.mkdtemp(prefix="orinth-secrets-")
        for mode in (0o644, 0o604):
            env = server_env({"ORINTH_SECRETS_FILE": secrets_file(folder, mode), "ORINTH_PORT": "0"})
            _, err, status = run_to_exit(env)
            self.assertEqual(status, 2, err)
            self.assertIn("others may read it", err)
            self.assertNotIn(TOKEN, err)
        env = server_env({"ORINTH_SECRET_SHORT": "1234", "ORINTH_PORT": "0"})
        _, err, status = run_to_exit(env)
        self.assertEqual(status, 2, err)
        self.assertIn("secret SHORT is 4 bytes long", err)


if __name__ == "__main__":
    run_main()
