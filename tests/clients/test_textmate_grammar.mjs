// The editor extension's TextMate grammar, run by vscode-textmate with the Oniguruma engine VS
// Code itself uses: a fixture's tokens and their scopes, and every example tokenized with its
// guest code inside the embedded block and the sections after it seen as sections again.
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

import vsctm from "vscode-textmate";
import oniguruma from "vscode-oniguruma";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = path.join(here, "..", "..");
const require = createRequire(import.meta.url);
const wasm = fs.readFileSync(path.join(path.dirname(require.resolve("vscode-oniguruma")), "onig.wasm")).buffer;
await oniguruma.loadWASM(wasm);
const registry = new vsctm.Registry({
  onigLib: Promise.resolve({
    createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
    createOnigString: (text) => new oniguruma.OnigString(text),
  }),
  // Only the Orinth grammar: the guest languages' own grammars come with VS Code.
  loadGrammar: async (scope) => scope === "source.orinth"
    ? vsctm.parseRawGrammar(fs.readFileSync(path.join(source, "editors/vscode/syntaxes/orinth.tmLanguage.json"), "utf8"),
                            "orinth.tmLanguage.json")
    : null,
});
const grammar = await registry.loadGrammar("source.orinth");

// [text, scopes below the grammar's own, line number from 0] of every token that is not space.
function tokens(text) {
  let state = vsctm.INITIAL;
  const out = [];
  text.split("\n").forEach((line, number) => {
    const result = grammar.tokenizeLine(line, state);
    for (const token of result.tokens) {
      const piece = line.slice(token.startIndex, token.endIndex);
      if (piece.trim()) out.push([piece, token.scopes.slice(1).join(" "), number]);
    }
    state = result.ruleStack;
  });
  return out;
}

const results = [];
function check(name, body) {
  try {
    body();
    results.push(true);
    console.log(`ok - ${name}`);
  } catch (error) {
    results.push(false);
    console.log(`not ok - ${name}\n${error.stack}`);
  }
}

check("a fixture's tokens get their scopes", () => {
  const fixture = `// totals
§ROOT 0x1 {
  ::CTX { $price: 20, note: "a \\"b\\"" }
  §ACT 0xA {
    ::META { _intent: "std.math.arithmetic", _safety: "l0" }
    ::IN { $p [price]: Ref($price) }
    ::EXEC<PYTHON> {
      d = {"k": {1: 2}}
      return $p * 2
    }
    ::OUT { $total: Type<Int> }
    ::VALIDATE { ASSERT len($total) >= -1.5 && true OR RETRY(2) }
  }
}`;
  const seen = tokens(fixture);
  const scopeOf = (text, nth = 1) => {
    const found = seen.filter(([piece]) => piece.trim() === text);
    assert.ok(found.length >= nth, `${text} is a token (tokens: ${JSON.stringify(seen)})`);
    return found[nth - 1][1];
  };
  const table = [
    ["// totals", "comment.line.double-slash.orinth"],
    ["ROOT", "keyword.control.block.orinth"],
    ["0x1", "constant.numeric.hash.orinth"],
    ["::CTX", "keyword.other.section.orinth"],
    ["$price", "variable.other.address.orinth"],
    ["20", "constant.numeric.orinth"],
    ["note", "variable.other.key.orinth"],
    ["\\\"", "string.quoted.double.orinth constant.character.escape.orinth"],
    ["_intent", "variable.other.key.meta.orinth"],
    ["l0", "string.quoted.double.orinth constant.language.level.orinth"],
    ["price", "entity.name.alias.orinth"],
    ["Ref", "support.function.ref.orinth"],
    ["::EXEC", "meta.exec.python.orinth keyword.other.section.orinth"],
    ["PYTHON", "meta.exec.python.orinth entity.name.type.language.orinth"],
    ["return $p * 2", "meta.exec.python.orinth meta.embedded.block.python"],
    ["::OUT", "keyword.other.section.orinth"],
    ["Type", "support.type.orinth"],
    ["Int", "storage.type.orinth"],
    ["ASSERT", "keyword.control.assert.orinth"],
    ["len", "support.function.builtin.orinth"],
    [">=", "keyword.operator.orinth"],
    ["-1.5", "constant.numeric.orinth"],
    ["true", "constant.language.orinth"],
    ["RETRY", "keyword.control.action.orinth"],
  ];
  for (const [text, scope] of table) assert.equal(scopeOf(text), scope, text);
  // The braces of the dict are the code's own: the section ends at the brace that balances them.
  const dict = seen.filter(([, , line]) => line === 7);
  assert.ok(dict.length > 0 && dict.every(([, scope]) => scope.includes("meta.embedded.block.python")), JSON.stringify(dict));
  assert.deepEqual(seen.filter(([, , line]) => line === 9).map(([piece, scope]) => [piece, scope]),
                   [["}", "meta.exec.python.orinth punctuation.section.code.end.orinth"]]);
});

check("every example: guest code in its block, and every section after it a section again", () => {
  const folder = path.join(source, "examples");
  for (const name of fs.readdirSync(folder).filter((file) => file.endsWith(".orn"))) {
    const text = fs.readFileSync(path.join(folder, name), "utf8");
    const seen = tokens(text);
    for (const [piece, scope] of seen) {
      if (/^(::OUT|::VALIDATE|::IN|::META|::CONDITION)$/.test(piece))
        assert.equal(scope, "keyword.other.section.orinth", `${name}: ${piece} is a section`);
      if (piece === "ACT") assert.equal(scope, "keyword.control.block.orinth", `${name}: §ACT is a block`);
    }
    const code = seen.filter(([, scope]) => scope.includes("meta.embedded.block"));
    assert.ok(code.length > 0, `${name} has guest code`);
  }
});

if (results.includes(false)) process.exit(1);
