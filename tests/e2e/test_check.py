"""`orinth check`: the real program on real files — counts, the JSON tree, parse errors, bad files."""
import glob
import json
import os
import re
import subprocess
import tempfile
import unittest

import support

DEMO = os.path.join(support.SOURCE_DIR, "examples", "demo.orn")


def check(*args):
    return subprocess.run([support.program("orinth"), *args], capture_output=True, timeout=60)


class CheckCommand(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="orinth-check-")
        self.addCleanup(self.dir.cleanup)

    def write(self, name, data):
        path = os.path.join(self.dir.name, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())
        return path

    def test_counts_roots_and_top_level_action_nodes(self):
        # Two roots; the parallel block's nodes and the other block kinds are not counted.
        path = self.write("p.orn", """
            §ROOT 0x1 {
              ::CTX { $a: 1 }
              §ACT 0x2 { ::EXEC<JS> { return 1 } }
              §ACT 0x3 { ::EXEC<JS> { return 2 } }
              §PAR { §ACT 0x4 { ::EXEC<JS> { x } } §ACT 0x5 { ::EXEC<JS> { y } } §ACT 0x6 { ::EXEC<JS> { z } } }
              §FAIL 0x7 { reason: "none" }
            }
            §ROOT 0x8 { }
        """)
        result = check("check", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.decode(), "OK: 2 roots, 2 action nodes\n")
        one = check("check", self.write("one.orn", "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { hi } } }"))
        self.assertEqual(one.stdout.decode(), "OK: 1 root, 1 action node\n")

    def test_demo_program_parses(self):
        result = check("check", DEMO)
        self.assertEqual(result.returncode, 0, result.stderr.decode())
        self.assertEqual(result.stdout.decode(), "OK: 1 root, 5 action nodes\n")

    def test_json_prints_the_program_tree_indented(self):
        path = self.write("j.orn", "§ROOT 0xA { §ACT 0x1 { ::IN { $s [src]: Ref($x) } ::EXEC<PYTHON> {\n  return 1\n} } }")
        result = check("check", "--json", path)
        self.assertEqual(result.returncode, 0, result.stderr)
        text = result.stdout.decode()
        self.assertTrue(text.startswith('{\n  "roots": [\n'), text[:40])
        tree = json.loads(text)
        action = tree["roots"][0]["blocks"][0]["Action"]
        self.assertEqual(action["code"], "return 1")
        self.assertEqual(action["depends_on"], ["$x"])
        self.assertEqual(action["inputs"], [{"address": "$s", "alias": "src", "source": {"Ref": "$x"}}])
        self.assertEqual(list(action), sorted(action))
        demo = json.loads(check("check", "--json", DEMO).stdout)
        languages = set()
        for block in demo["roots"][0]["blocks"]:
            nodes = [block["Action"]] if "Action" in block else block.get("Parallel", {}).get("nodes", [])
            languages.update(n["language"] for n in nodes)
        self.assertEqual(languages, {"Python", "JS", "Shell", "Text"})

    def test_parse_error_is_positioned_with_exit_status_1(self):
        path = self.write("bad.orn", "§ROOT 0x1 {\r\n  §ACT\r\n}\r\n")
        result = check("check", path)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr.decode(),
                         f"{path}: Parse error:  --> 3:1\n  |\n3 | }}\n  | ^---\n  |\n  = expected hash\n"
                         "hint: node ids are hex numbers such as 0x1A (0x, then letters, digits or _)\n")
        # No hint line when there is nothing to add to the message.
        path = self.write("bad.orn", "§ROOT 0x1 { ::CTX { $a: } }")
        result = check("check", path)
        self.assertEqual(result.returncode, 1)
        self.assertTrue(result.stderr.decode().endswith("  = expected value\n"), result.stderr)

    def test_large_programs_read_whole_from_files_and_pipes(self):
        # Larger than any single read, from a file (sized up front) and from a pipe (read until
        # its end); the last node sits at the very end of the text.
        nodes = "".join(f"  §ACT 0x{i:x} {{ ::EXEC<TEXT> {{ {'t' * 40} }} ::OUT {{ $o{i}: Type<String> }} }}\n"
                        for i in range(4000))
        text = f"§ROOT 0x1 {{\n{nodes}}}\n"
        self.assertGreater(len(text), 200_000)
        path = self.write("large.orn", text)
        self.assertEqual(check("check", path).stdout.decode(), "OK: 1 root, 4000 action nodes\n")
        piped = subprocess.run([support.program("orinth"), "check", "/dev/stdin"], input=text.encode(),
                               capture_output=True, timeout=60)
        self.assertEqual((piped.returncode, piped.stdout.decode(), piped.stderr.decode()),
                         (0, "OK: 1 root, 4000 action nodes\n", ""))
        cut = subprocess.run([support.program("orinth"), "check", "/dev/stdin"], input=text.encode()[:-3],
                             capture_output=True, timeout=60)
        self.assertEqual(cut.returncode, 1)
        self.assertIn("Parse error", cut.stderr.decode())

    def test_unreadable_files_are_named(self):
        missing = os.path.join(self.dir.name, "missing.orn")
        result = check("check", missing)
        self.assertEqual(result.returncode, 1)
        self.assertIn(missing, result.stderr.decode())
        self.assertIn("cannot read", result.stderr.decode())
        directory = check("check", self.dir.name)
        self.assertEqual(directory.returncode, 1)
        self.assertIn(self.dir.name, directory.stderr.decode())

    def test_invalid_utf8_is_refused_naming_the_file(self):
        for name, data in [("latin1.orn", "§ROOT 0x1 { ::CTX { a: \"é\" } }".encode("latin-1")),
                           ("truncated.orn", b"\xc2"),
                           ("surrogate.orn", b"// \xed\xa0\x80\n")]:
            path = self.write(name, data)
            result = check("check", path)
            self.assertEqual(result.returncode, 1, name)
            self.assertIn(path, result.stderr.decode())
            self.assertIn("not valid UTF-8", result.stderr.decode())

    def test_warnings_name_file_line_and_column_and_strict_fails_on_them(self):
        path = self.write("typo.orn", "§ROOT 0x1 {\n"
                                      "  ::CTX { $price: 20 }\n"
                                      "  §ACT 0xA { ::IN { $p: Ref($prcie) } ::EXEC<PYTHON> { return $p * 2 } }\n"
                                      "}\n")
        for args, status in [((), 0), (("--strict",), 1), (("--json",), 0)]:
            with self.subTest(args=args):
                result = check("check", *args, path)
                self.assertEqual(result.returncode, status)
                self.assertEqual(result.stderr.decode(),
                                 f"{path}:3:29: warning: Ref($prcie): no context entry or node writes $prcie, "
                                 "so $p is null — did you mean $price?\n")
                if not args:
                    self.assertEqual(result.stdout.decode(), "OK: 1 root, 1 action node, 1 warning\n")
        # A program that parses but does not exist as a file still fails as before, strict or not.
        self.assertEqual(check("check", "--strict", os.path.join(self.dir.name, "none.orn")).returncode, 1)

    def test_every_example_and_every_program_of_the_guide_checks_clean(self):
        programs = sorted(glob.glob(os.path.join(support.SOURCE_DIR, "examples", "*.orn")))
        self.assertTrue(programs)
        with open(os.path.join(support.SOURCE_DIR, "docs", "language.md"), encoding="utf-8") as f:
            for number, block in enumerate(re.findall(r"```orn\n(.*?)```", f.read(), re.S), 1):
                programs.append(self.write(f"guide-{number}.orn", block))
        for path in programs:
            with self.subTest(program=os.path.basename(path)):
                # Under the highest ceiling: the programs that show blocking declare levels above l2.
                result = check("check", "--strict", "--safety", "l4", path)
                self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))

    def test_help_and_version(self):
        help_text = check("--help")
        self.assertEqual(help_text.returncode, 0)
        self.assertIn("check", help_text.stdout.decode())
        check_help = check("check", "--help")
        self.assertIn("--json", check_help.stdout.decode())
        version = check("--version")
        self.assertEqual(version.returncode, 0)
        # The version the servers announce (serverInfo, /health).
        self.assertEqual(version.stdout.decode(), "orinth 0.3.0\n")


if __name__ == "__main__":
    support.run_main()
