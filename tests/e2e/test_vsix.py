"""The editor extension packages: scripts/package-vsix (what `make vsix` runs) builds a .vsix with
npm @vscode/vsce that holds the manifest, the grammar, the language configuration and the
language client the extension starts `orinth lsp` with."""
import json
import os
import subprocess
import tempfile
import unittest
import zipfile

import support


class ExtensionPackage(unittest.TestCase):
    def test_the_vsix_holds_what_the_editor_loads(self):
        with tempfile.TemporaryDirectory(prefix="orinth-vsix-") as folder:
            out = os.path.join(folder, "orinth.vsix")
            done = subprocess.run([os.path.join(support.SOURCE_DIR, "scripts", "package-vsix"), out],
                                  capture_output=True, timeout=600)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            with zipfile.ZipFile(out) as package:
                names = set(package.namelist())
                manifest = json.loads(package.read("extension/package.json"))
                grammar = json.loads(package.read("extension/syntaxes/orinth.tmLanguage.json"))
        for name in ("extension/extension.js", "extension/language-configuration.json",
                     "extension/node_modules/vscode-languageclient/node.js", "extension.vsixmanifest"):
            self.assertIn(name, names)
        self.assertFalse(any("@vscode/vsce" in name for name in names), "the packager is not shipped")
        project = open(os.path.join(support.SOURCE_DIR, "CMakeLists.txt")).read()
        self.assertIn(f'project(orinth VERSION {manifest["version"]} ', project, "the project's own version")
        [language] = manifest["contributes"]["languages"]
        self.assertEqual((language["id"], language["extensions"]), ("orinth", [".orn"]))
        [contributed] = manifest["contributes"]["grammars"]
        self.assertEqual(contributed["scopeName"], grammar["scopeName"])
        self.assertEqual(set(contributed["embeddedLanguages"].values()), {"python", "javascript", "shellscript"})


if __name__ == "__main__":
    unittest.main()
