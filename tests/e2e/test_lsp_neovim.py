"""`orinth lsp` from Neovim's built-in language client (headless Neovim from Debian): diagnostics
with ranges, hover, definition, completion, a code action applied, formatting."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import support

PROGRAM = """§ROOT 0x1 {
  ::CTX { $price: 20, $quantity: 3 }
  §ACT 0xA {
    ::META { _intent: "std.math.arithmetic", _safety: "l0" }
    ::IN { $p: Ref($price), $q: Ref($quantity) }
    ::EXEC<PYTHON> {
      return $p * $q
    }
    ::OUT { $total: Type<Int> }
  }
  §ACT 0xB { ::IN { $t: $total } ::EXEC<PYTHON> { return $t } ::OUT { $copy: Type<Int> } }
}
"""


@unittest.skipUnless(shutil.which("nvim"), "needs Neovim (scripts/bootstrap --test installs it)")
class NeovimClient(unittest.TestCase):
    def test_the_editor_sees_what_the_server_finds_and_applies_its_fixes(self):
        with tempfile.TemporaryDirectory(prefix="orinth-nvim-") as folder:
            source = os.path.join(folder, "prices.orn")
            with open(source, "w", encoding="utf-8") as f:
                f.write(PROGRAM)
            results = os.path.join(folder, "results.json")
            env = dict(os.environ, ORINTH_PROGRAM=support.program("orinth"), ORINTH_NVIM_RESULTS=results,
                       XDG_CONFIG_HOME=folder, XDG_DATA_HOME=folder, XDG_STATE_HOME=folder, XDG_CACHE_HOME=folder)
            script = os.path.join(support.SOURCE_DIR, "tests", "e2e", "lsp_neovim.lua")
            done = subprocess.run(["nvim", "--headless", "--clean", "-n", source, "-c", "luafile " + script],
                                  env=env, cwd=folder, capture_output=True, timeout=120)
            self.assertTrue(os.path.exists(results), done.stderr.decode(errors="replace"))
            with open(results, encoding="utf-8") as f:
                seen = json.load(f)

        self.assertTrue(seen["diagnostics_in_time"])
        [warning] = seen["diagnostics"]
        # Neovim counts columns in bytes: "§" is two.
        self.assertEqual((warning["lnum"], warning["col"], warning["end_col"], warning["severity"]), (10, 21, 23, 2))
        self.assertIn("did you mean Ref($total)?", warning["message"])
        self.assertIn("**$p**, an input of node `0xA`: `Ref($price)`", seen["hover"])
        self.assertEqual(seen["definition"], {"line": 4, "character": 11})
        self.assertEqual(seen["completion"], ["PYTHON", "JS", "SHELL", "TEXT", "TEXT_GEN"])
        self.assertEqual(seen["actions"], ["Bind it with Ref($total)"])
        self.assertEqual(seen["after_fix"],
                         "  §ACT 0xB { ::IN { $t: Ref($total) } ::EXEC<PYTHON> { return $t } ::OUT { $copy: Type<Int> } }")
        self.assertTrue(seen["fewer_diagnostics_in_time"])
        self.assertEqual(seen["formatted"][10:15], ["  §ACT 0xB {", "    ::IN { $t: Ref($total) }",
                                                    "    ::EXEC<PYTHON> { return $t }", "    ::OUT { $copy: Type<Int> }",
                                                    "  }"])


if __name__ == "__main__":
    unittest.main()
