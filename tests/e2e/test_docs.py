"""The documents made from the programs' own tables match what the build generates now."""
import os
import subprocess
import sys
import unittest

import support


class GeneratedDocs(unittest.TestCase):
    def test_generated_parts_are_current(self):
        script = os.path.join(support.SOURCE_DIR, "scripts", "update-docs")
        done = subprocess.run([sys.executable, script, "--check", support.BUILD_DIR],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_the_api_table_holds_only_what_the_server_reads(self):
        docgen = support.program("orinth_docgen")
        every = subprocess.run([docgen, "settings"], capture_output=True, text=True, check=True).stdout
        api = subprocess.run([docgen, "settings", "orinth_api"], capture_output=True, text=True,
                             check=True).stdout
        names = lambda table: {line.split("`")[1] for line in table.splitlines() if line.startswith("| `")}
        self.assertIn("ORINTH_HEADER_TIMEOUT", names(api))
        self.assertIn("ORINTH_SANDBOX", names(api))
        self.assertNotIn("ORINTH_MCP_MAX_LINE_BYTES", names(api))
        self.assertLess(names(api), names(every))


if __name__ == "__main__":
    unittest.main()
