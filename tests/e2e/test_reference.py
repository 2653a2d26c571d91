"""The language reference both servers give: GET /reference and the MCP resource
orinth://reference/language are the guide docs/language.md byte for byte, and the prompt
write_orinth_program carries the guide, the catalogue of intents, a worked example and the task.
(That every program of the guide parses and runs as it says is test_examples' part.)"""
import json
import os
import unittest

import support
from api_support import ApiServer
from mcp_support import check_protocol_line, request, run_session

with open(os.path.join(support.SOURCE_DIR, "docs", "language.md"), encoding="utf-8") as f:
    GUIDE = f.read()
with open(os.path.join(support.SOURCE_DIR, "examples", "demo.orn"), encoding="utf-8") as f:
    DEMO = f.read()
with open(os.path.join(support.SOURCE_DIR, "kernel", "registry", "osl_registry.json"), encoding="utf-8") as f:
    INTENTS = [entry["id"] for entry in json.load(f)["entries"]]

INITIALIZE = request("initialize", 1, {"protocolVersion": "2025-11-25", "capabilities": {},
                                       "clientInfo": {"name": "test", "version": "1"}})


def answers(lines):
    out, err, status = run_session([INITIALIZE] + lines)
    assert status == 0, err
    return {message["id"]: message for message in map(check_protocol_line, out)}


class HttpReference(unittest.TestCase):
    def test_get_reference_is_the_guide(self):
        with ApiServer() as server:
            status, headers, body = server.request("GET", "/reference")
        self.assertEqual((status, headers["content-type"]), (200, "text/markdown; charset=utf-8"))
        self.assertEqual(body.decode(), GUIDE)


class McpReference(unittest.TestCase):
    def test_the_resource_is_listed_and_reads_as_the_guide(self):
        got = answers([request("resources/list", 2),
                       request("resources/read", 3, {"uri": "orinth://reference/language"})])
        [listed] = got[2]["result"]["resources"]
        self.assertEqual((listed["uri"], listed["mimeType"], listed["size"]),
                         ("orinth://reference/language", "text/markdown", len(GUIDE.encode())))
        [content] = got[3]["result"]["contents"]
        self.assertEqual(content, {"mimeType": "text/markdown", "text": GUIDE, "uri": "orinth://reference/language"})

    def test_the_prompt_carries_guide_catalogue_example_and_task(self):
        task = "Add up the prices in $prices and flag totals above 100."
        got = answers([request("prompts/list", 2),
                       request("prompts/get", 3, {"name": "write_orinth_program", "arguments": {"task": task}}),
                       request("prompts/get", 4, {"name": "write_python"}),
                       request("prompts/get", 5, {"name": "write_orinth_program", "arguments": {"task": 3}})])
        [prompt] = got[2]["result"]["prompts"]
        self.assertEqual((prompt["name"], [a["name"] for a in prompt["arguments"]]), ("write_orinth_program", ["task"]))
        [message] = got[3]["result"]["messages"]
        self.assertEqual((message["role"], message["content"]["type"]), ("user", "text"))
        text = message["content"]["text"]
        self.assertIn("The task:\n\n" + task + "\n", text)
        self.assertIn(GUIDE, text)
        self.assertIn("```orn\n" + DEMO, text)
        for intent in INTENTS:
            self.assertIn("| `" + intent + "` |", text)
        self.assertEqual((got[4]["error"]["code"], got[4]["error"]["message"]), (-32602, "Unknown prompt: write_python"))
        self.assertEqual(got[5]["error"]["code"], -32602)

    def test_older_sessions_see_no_new_methods(self):
        out, _, _ = run_session([request("prompts/list", 2)])
        self.assertEqual(json.loads(out[0])["error"]["code"], -32601)


if __name__ == "__main__":
    unittest.main()
