"""Every program in examples/ and in the language guide runs through `orinth run` and ends as its
comments say."""
import concurrent.futures
import glob
import os
import re
import unittest

import support
from cli_support import (MessagesStandIn, read_log, run_orinth, scratch_folder, statuses,
                         text_reply)

EXAMPLES_DIR = os.path.join(support.SOURCE_DIR, "examples")
LANGUAGE_GUIDE = os.path.join(support.SOURCE_DIR, "docs", "language.md")
EXIT_STATUS = {"SUCCESS": 0, "PARTIAL_FAILURE": 1}

# (example, extra arguments, global status, status of each node)
EXPECTED = [
    ("demo.orn", [], "SUCCESS",
     {"0x01": "COMPLETED", "0x02": "COMPLETED", "0x03": "COMPLETED", "0x04": "COMPLETED",
      "0x05": "COMPLETED", "0x06": "COMPLETED", "0x07": "COMPLETED"}),
    ("conditions.orn", [], "SUCCESS",
     {"0x01": "COMPLETED", "0x02": "COMPLETED", "0x03": "SKIPPED", "0x04": "COMPLETED"}),
    ("types.orn", [], "PARTIAL_FAILURE",
     {"0x01": "COMPLETED", "0x02": "COMPLETED", "0x03": "COMPLETED", "0x04": "TYPE_ERROR",
      "0x05": "TYPE_ERROR", "0x06": "COMPLETED"}),
    ("validation.orn", [], "PARTIAL_FAILURE",
     {"0x01": "COMPLETED", "0x02": "VALIDATION_FAILED", "0x03": "VALIDATION_FAILED"}),
    ("safety.orn", [], "PARTIAL_FAILURE",
     {"0x10": "COMPLETED", "0x11": "COMPLETED", "0x12": "COMPLETED", "0x13": "BLOCKED",
      "0x14": "BLOCKED"}),
    ("safety.orn", ["--safety", "l4"], "SUCCESS",
     {"0x10": "COMPLETED", "0x11": "COMPLETED", "0x12": "COMPLETED", "0x13": "COMPLETED",
      "0x14": "COMPLETED"}),
    ("shell.orn", [], "SUCCESS", {"0x01": "COMPLETED", "0x02": "COMPLETED"}),
    ("registry.orn", [], "SUCCESS",
     {"0x01": "COMPLETED", "0x02": "COMPLETED", "0x03": "COMPLETED", "0x04": "COMPLETED",
      "0x05": "COMPLETED"}),
]


def run_example(test, name, *args, env=None):
    folder = scratch_folder(test)
    out = os.path.join(folder, "log.json")
    status, stdout, stderr = run_orinth("run", os.path.join(EXAMPLES_DIR, name), "--out", out,
                                        *args, cwd=folder, env=env)
    test.assertIn(status, (0, 1), f"{name}: {stderr}")
    return status, stdout, stderr, read_log(out)


class Examples(unittest.TestCase):
    def test_every_example_has_an_expectation(self):
        present = {os.path.basename(path) for path in glob.glob(os.path.join(EXAMPLES_DIR, "*.orn"))}
        self.assertEqual(present, {name for name, *_ in EXPECTED})

    def test_each_example_ends_with_its_expected_statuses(self):
        for name, args, global_status, nodes in EXPECTED:
            with self.subTest(example=name, args=args):
                status, stdout, stderr, log = run_example(self, name, *args)
                self.assertEqual(log["sys"]["global_status"], global_status, stderr)
                self.assertEqual(status, EXIT_STATUS[global_status])
                self.assertEqual(statuses(log), nodes, stderr)
                self.assertIn("Global status: " + global_status, stdout)

    def test_each_example_ends_the_same_with_every_node_at_each_level(self):
        # What an example's guests need from the sandbox, at every level: all its nodes moved to
        # one level and run under the widest ceiling end as the example does there.
        at_widest = {name: nodes for name, args, _, nodes in EXPECTED if args in ([], ["--safety", "l4"])}
        folder = scratch_folder(self)

        def run_moved(name, level):
            with open(os.path.join(EXAMPLES_DIR, name), encoding="utf-8") as f:
                moved = re.sub(r'_safety: "l[0-4]"', f'_safety: "{level}"', f.read())
            path = os.path.join(folder, f"{level}-{name}")
            with open(path, "w", encoding="utf-8") as f:
                f.write(moved)
            out = path + ".json"
            _, _, stderr = run_orinth("run", path, "--safety", "l4", "--out", out, cwd=folder)
            return read_log(out), stderr

        cases = [(name, level) for name in at_widest for level in ("l0", "l1", "l2", "l3", "l4")]
        support.fast_path_env()  # its folder made once, before the threads ask for it
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda case: run_moved(*case), cases))
        for (name, level), (log, stderr) in zip(cases, results):
            with self.subTest(example=name, level=level):
                expected = dict(at_widest[name])
                # `id -un` names the user: a guest with a uid of its own below L4 has none.
                if name == "safety.orn" and level != "l4" and "a uid of its own per guest" in stderr:
                    expected["0x14"] = "EXEC_ERROR"
                    entry = next(e for e in log["trace"] if e["node"] == "0x14")
                    self.assertIn("id: cannot find name for user ID", entry["output"]["error"])
                self.assertEqual(statuses(log), expected, stderr)

    def test_registry_example_shows_matches_and_each_kind_of_warning(self):
        _, _, stderr, log = run_example(self, "registry.orn")
        trace = {entry["node"]: entry for entry in log["trace"]}
        self.assertEqual({node: entry.get("osl_match") for node, entry in trace.items()},
                         {"0x01": "std.text.parse.json", "0x02": "std.sys.env.read", "0x03": None,
                          "0x04": None, "0x05": "std.sys.shell"})
        warnings = {node: entry.get("osl_warnings") for node, entry in trace.items()}
        self.assertEqual(warnings, {
            "0x01": None,
            "0x02": ["OSL safety mismatch: intent 'std.sys.env.read' recommends 'L0', declared 'L1'"],
            "0x03": ["OSL: intent 'std.text.reverse' looks like a std namespace entry but is not registered"],
            "0x04": None,
            "0x05": ["OSL safety mismatch: intent 'std.sys.shell' recommends 'L4', declared 'L0'"],
        })
        for lines in warnings.values():
            for line in lines or []:
                self.assertIn("  [OSL] " + line + "\n", stderr)

    def test_validation_example_warns_halts_and_withdraws(self):
        _, _, stderr, log = run_example(self, "validation.orn")
        self.assertIn("  [WARN] Validation warning in node 0x01\n", stderr)
        self.assertNotIn("$balance", log["ledger"])  # taken back by the failed HALT
        retry = log["trace"][2]
        self.assertEqual(retry["heal_log"][1],
                         "[attempt 1] healing unavailable: ANTHROPIC_API_KEY not set — self-healing disabled")

    def test_validation_example_heals_its_retry_node_when_repair_is_available(self):
        repaired = 'return f"{$summary[\'total\']:.2f} {$money}"'
        api = MessagesStandIn(lambda body: text_reply(repaired))
        self.addCleanup(api.close)
        _, _, stderr, log = run_example(self, "validation.orn", env=api.env())
        self.assertEqual(statuses(log)["0x03"], "COMPLETED", stderr)
        self.assertEqual(log["ledger"]["$label"], "27.50 EUR")
        self.assertEqual(log["trace"][2]["heal_log"][1], "[attempt 1] LLM healing applied")
        self.assertEqual(len(api.bodies), 1)
        self.assertIn("Failed validation assertion: FuncCall", api.bodies[0]["messages"][0]["content"])

    def test_demo_pipeline_produces_its_summary(self):
        _, _, _, log = run_example(self, "demo.orn")
        summary = log["ledger"]["$summary"]
        self.assertEqual(summary["headline"], "5 orders, 191.05 EUR revenue")
        self.assertEqual(summary["top_customers"][0], {"customer": "carol", "total": 99.9})
        self.assertEqual(log["trace"][-1]["depends_on"], ["0x06", "0x04", "0x02", "0x03"])


class LanguageGuide(unittest.TestCase):
    def test_each_program_of_the_guide_ends_with_the_status_it_names(self):
        with open(LANGUAGE_GUIDE, encoding="utf-8") as f:
            blocks = re.findall(r"```orn\n(.*?)```", f.read(), re.S)
        self.assertTrue(blocks)
        for number, block in enumerate(blocks, 1):
            with self.subTest(block=number, first_line=block.splitlines()[0]):
                named = re.match(r"// global status: (SUCCESS|PARTIAL_FAILURE)\n", block)
                self.assertTrue(named, "each program names its global status on its first line")
                folder = scratch_folder(self)
                program = os.path.join(folder, "guide.orn")
                with open(program, "w", encoding="utf-8") as f:
                    f.write(block)
                status, stdout, stderr = run_orinth("run", program, cwd=folder)
                log = read_log(os.path.join(folder, "output.orn.json"))
                self.assertEqual(log["sys"]["global_status"], named.group(1), stdout + stderr)
                self.assertEqual(status, EXIT_STATUS[named.group(1)])


if __name__ == "__main__":
    support.run_main()
