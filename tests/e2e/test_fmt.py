"""`orinth fmt`: the real program on real files and pipes — rewriting in place, --check, standard
input, files that do not parse left alone."""
import os
import stat
import subprocess
import unittest

import support
from cli_support import run_orinth, scratch_folder, write_file

MESSY = "§ROOT 0x1{::CTX{$a:1}\n§ACT 0xA{::IN{$p:Ref($a)}::EXEC<PYTHON>{\n    return $p * 2\n}::OUT{$r:Type<Int>}}}"
TIDY = ("§ROOT 0x1 {\n  ::CTX { $a: 1 }\n  §ACT 0xA {\n    ::IN { $p: Ref($a) }\n    ::EXEC<PYTHON> {\n"
        "    return $p * 2\n    }\n    ::OUT { $r: Type<Int> }\n  }\n}\n")
BROKEN = "§ROOT 0x1 { §ACT 0x1 { ::INPUT { } } }\n"


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class FormatCommand(unittest.TestCase):
    def setUp(self):
        self.dir = scratch_folder(self)

    def test_rewrites_files_in_place_keeping_their_mode(self):
        messy = write_file(self.dir, "messy.orn", MESSY)
        os.chmod(messy, 0o600)
        tidy = write_file(self.dir, "tidy.orn", TIDY)
        before = os.stat(tidy).st_mtime_ns
        status, out, err = run_orinth("fmt", messy, tidy)
        self.assertEqual((status, out, err), (0, "", ""))
        self.assertEqual(read(messy), TIDY)
        self.assertEqual(stat.S_IMODE(os.stat(messy).st_mode), 0o600)
        self.assertEqual(os.stat(tidy).st_mtime_ns, before, "a formatted file is not written again")
        self.assertEqual(sorted(os.listdir(self.dir)), ["messy.orn", "tidy.orn"])

    def test_check_names_the_files_to_format_and_changes_nothing(self):
        messy = write_file(self.dir, "messy.orn", MESSY)
        tidy = write_file(self.dir, "tidy.orn", TIDY)
        self.assertEqual(run_orinth("fmt", "--check", messy, tidy), (1, messy + "\n", ""))
        self.assertEqual(read(messy), MESSY)
        self.assertEqual(run_orinth("fmt", "--check", tidy)[0], 0)

    def test_a_file_that_does_not_parse_is_left_alone_and_the_others_formatted(self):
        broken = write_file(self.dir, "broken.orn", BROKEN)
        messy = write_file(self.dir, "messy.orn", MESSY)
        status, _, err = run_orinth("fmt", broken, messy)
        self.assertEqual(status, 2)
        self.assertIn(broken + ": Parse error:", err)
        self.assertIn("= expected act_content", err)
        self.assertEqual(read(broken), BROKEN)
        self.assertEqual(read(messy), TIDY)
        status, _, err = run_orinth("fmt", os.path.join(self.dir, "missing.orn"))
        self.assertEqual(status, 2)
        self.assertIn("cannot read", err)

    def test_standard_input_to_standard_output(self):
        for args in (["fmt"], ["fmt", "-"]):
            result = subprocess.run([support.program("orinth"), *args], input=MESSY.encode(),
                                    capture_output=True, timeout=60)
            self.assertEqual((result.returncode, result.stdout.decode()), (0, TIDY))
        # A source that does not parse comes back as it was, with the error on standard error.
        result = subprocess.run([support.program("orinth"), "fmt"], input=BROKEN.encode(),
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout.decode()), (2, BROKEN))
        self.assertIn(b"<stdin>: Parse error:", result.stderr)
        result = subprocess.run([support.program("orinth"), "fmt", "--check"], input=MESSY.encode(),
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stdout), (1, b""))


if __name__ == "__main__":
    unittest.main()
