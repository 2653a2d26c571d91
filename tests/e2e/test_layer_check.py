"""scripts/check_layers: the real script on small trees — an include that climbs, a header that
exposes a private layer, a cycle, a folder in no layer, an allowed exception and a stale one — and
on a copy of the project's own tree with an upward include planted in it."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

CHECK = os.path.join(support.SOURCE_DIR, "scripts", "check_layers")

TABLE = """\
# a small tree's layers
base     lib_base     kernel/util
lang     lib_lang     kernel/ast kernel/parser  uses base
sandbox  lib_sandbox  kernel/sandbox  uses base
engine   lib_engine   kernel/executor  uses lang base  private sandbox
programs -            cli  uses engine lang base
"""

# The clean tree: every include points down, or stays in its own directory.
FILES = {
    "kernel/util/text.hpp": "#pragma once\n#include <string>\n",
    "kernel/util/text.cpp": '#include "kernel/util/text.hpp"\n',
    "kernel/ast/program.hpp": '#pragma once\n#include "kernel/util/text.hpp"\n',
    "kernel/parser/parse.hpp": '#pragma once\n#include "kernel/ast/program.hpp"\n',
    "kernel/parser/parse.cpp": '#include "kernel/parser/parse.hpp"\n#include "local.hpp"\n',
    "kernel/parser/local.hpp": "#pragma once\n",
    "kernel/executor/driver.hpp": '#pragma once\n#include "kernel/parser/parse.hpp"\n',
    "kernel/executor/driver.cpp": '#include "kernel/executor/driver.hpp"\n',
    "kernel/sandbox/levels.hpp": "#pragma once\n",
    "cli/main.cpp": '#include "kernel/executor/driver.hpp"\n#include <vector>\n',
}


def run_check(root):
    result = subprocess.run([sys.executable, CHECK, "--root", root], capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout + result.stderr


def make_tree(test, table, files):
    root = tempfile.mkdtemp(prefix="orinth-layers-")
    test.addCleanup(shutil.rmtree, root)
    os.makedirs(os.path.join(root, "cmake"))
    with open(os.path.join(root, "cmake", "layers.txt"), "w") as f:
        f.write(table)
    for path, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as f:
            f.write(text)
    return root


class LayerCheck(unittest.TestCase):
    def test_small_trees(self):
        # (what is changed, files changed or added, table lines added, expected status, texts the
        # output must hold)
        cases = [
            ("the clean tree", {}, "", 0, ["no include climbs"]),
            ("an upward include from a header",
             {"kernel/util/text.hpp": '#pragma once\n#include "kernel/executor/driver.hpp"\n'}, "", 1,
             ['kernel/util/text.hpp:2: includes "kernel/executor/driver.hpp"', "layer base may not include layer engine"]),
            ("an include of a layer not used, though below",
             {"kernel/sandbox/levels.hpp": '#pragma once\n#include "kernel/ast/program.hpp"\n'}, "", 1,
             ['kernel/sandbox/levels.hpp:2: includes "kernel/ast/program.hpp"', "layer sandbox may not include layer lang",
              "(sandbox uses base)"]),
            ("a relative include that climbs",
             {"kernel/ast/program.cpp": '#include "../executor/driver.hpp"\n'}, "", 1,
             ['kernel/ast/program.cpp:1: includes "../executor/driver.hpp"', "layer lang may not include layer engine"]),
            ("a private layer in a .cpp", {"kernel/executor/driver.cpp": '#include "kernel/sandbox/levels.hpp"\n'}, "",
             0, ["no include climbs"]),
            ("a private layer in a header",
             {"kernel/executor/driver.hpp": '#pragma once\n#include "kernel/sandbox/levels.hpp"\n'}, "", 1,
             ["a header of layer engine may not include layer sandbox, which engine uses privately"]),
            ("a cycle inside one layer",
             {"kernel/ast/program.hpp": '#pragma once\n#include "kernel/parser/local.hpp"\n'}, "", 1,
             ["cycle between directories: kernel/parser -> kernel/ast -> kernel/parser",
              "kernel/ast/program.hpp includes kernel/parser/local.hpp",
              "kernel/parser/parse.hpp includes kernel/ast/program.hpp"]),
            ("a folder in no layer", {"kernel/extra/thing.cpp": '#include "kernel/util/text.hpp"\n'}, "", 1,
             ["kernel/extra: holds sources but is in no layer"]),
            ("a commented-out include", {"kernel/util/text.cpp": '/*\n#include "kernel/executor/driver.hpp"\n*/\n'}, "",
             0, ["no include climbs"]),
            ("an allowed exception",
             {"kernel/util/text.hpp": '#pragma once\n#include "kernel/executor/driver.hpp"\n'},
             "allow kernel/util/text.hpp kernel/executor/driver.hpp until the constant moves\n", 0,
             ["no include climbs"]),
            ("an exception whose include is gone", {},
             "allow kernel/util/text.hpp kernel/executor/driver.hpp until the constant moves\n", 1,
             ["allow kernel/util/text.hpp kernel/executor/driver.hpp: no such include is left"]),
        ]
        for name, changed, extra, status, texts in cases:
            with self.subTest(name):
                root = make_tree(self, TABLE + extra, {**FILES, **changed})
                got_status, output = run_check(root)
                self.assertEqual(got_status, status, output)
                for text in texts:
                    self.assertIn(text, output)

    def test_tables_that_do_not_read(self):
        cases = [
            ("a use of a layer below it", TABLE.replace("kernel/parser  uses base", "kernel/parser  uses engine"),
             "layer lang uses engine, which is not below it"),
            ("a directory in two layers", TABLE + "more lib_more kernel/util\n", "kernel/util is in layers base and more"),
            ("an unknown layer", TABLE.replace("uses engine lang base", "uses engine gui"), "uses gui, which is no layer"),
        ]
        for name, table, text in cases:
            with self.subTest(name):
                status, output = run_check(make_tree(self, table, FILES))
                self.assertEqual(status, 2, output)
                self.assertIn(text, output)

    def test_the_project_tree_with_an_include_planted_in_it(self):
        # The real table and sources, copied; the kernel's JSON reader made to include the service.
        root = tempfile.mkdtemp(prefix="orinth-layers-")
        self.addCleanup(shutil.rmtree, root)
        shutil.copytree(os.path.join(support.SOURCE_DIR, "cmake"), os.path.join(root, "cmake"))
        for top in ("kernel", "launcher", "mcp_server", "api_server", "cli", "packaging"):
            shutil.copytree(os.path.join(support.SOURCE_DIR, top), os.path.join(root, top),
                            ignore=shutil.ignore_patterns("*.json", "*.txt", "*.py", "*.js", "*.html", "*.md"))
        status, output = run_check(root)
        self.assertEqual(status, 0, output)
        with open(os.path.join(root, "kernel", "json", "json.cpp"), "a") as f:
            f.write('#include "kernel/service/service.hpp"\n')
        status, output = run_check(root)
        self.assertEqual(status, 1, output)
        self.assertRegex(output, r'kernel/json/json\.cpp:\d+: includes "kernel/service/service\.hpp": '
                                 r"layer base may not include layer service")


if __name__ == "__main__":
    unittest.main()
