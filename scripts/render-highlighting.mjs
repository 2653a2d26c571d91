// Renders a program highlighted by the extension's TextMate grammar (vscode-textmate) in headless
// Chromium (playwright-core) and saves the picture docs/editors.md shows:
//   node scripts/render-highlighting.mjs [examples/validation.orn] [docs/editor-highlighting.png]
// Uses the packages of tests/node_modules (npm install in tests/ first). Colours follow VS Code's
// Dark+ theme; guest code is shown in one colour, as the guest languages' grammars come with VS Code.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const require = createRequire(path.join(root, "tests", "package.json"));
const vsctm = require("vscode-textmate");
const oniguruma = require("vscode-oniguruma");
const { chromium } = require("playwright-core");

const input = path.resolve(process.argv[2] ?? path.join(root, "examples", "validation.orn"));
const output = path.resolve(process.argv[3] ?? path.join(root, "docs", "editor-highlighting.png"));

await oniguruma.loadWASM(fs.readFileSync(require.resolve("vscode-oniguruma/release/onig.wasm")).buffer);
const registry = new vsctm.Registry({
  onigLib: Promise.resolve({
    createOnigScanner: (patterns) => new oniguruma.OnigScanner(patterns),
    createOnigString: (text) => new oniguruma.OnigString(text),
  }),
  loadGrammar: async (scope) => scope === "source.orinth"
    ? vsctm.parseRawGrammar(fs.readFileSync(path.join(root, "editors/vscode/syntaxes/orinth.tmLanguage.json"), "utf8"), "g.json")
    : null,
});
const grammar = await registry.loadGrammar("source.orinth");

// The first matching prefix wins, most specific first.
const colours = [
  ["comment", "#6a9955"], ["constant.character.escape", "#d7ba7d"], ["constant.language.level", "#4fc1ff"],
  ["meta.embedded", "#ce9178a0"], ["string.unquoted.text", "#ce9178"], ["string", "#ce9178"],
  ["keyword.control", "#c586c0"], ["keyword.other.section", "#569cd6"], ["keyword.operator", "#d4d4d4"],
  ["entity.name.type.language", "#4ec9b0"], ["storage.type", "#4ec9b0"], ["support.type", "#4ec9b0"],
  ["support.function", "#dcdcaa"], ["variable.other.address", "#9cdcfe"], ["variable.other.key", "#9cdcfe"],
  ["constant.numeric.hash", "#b5cea8"], ["constant.numeric", "#b5cea8"], ["constant.language", "#569cd6"],
  ["entity.name.alias", "#4ec9b0"], ["invalid", "#f44747"],
];
function colourOf(scopes) {
  for (let i = scopes.length - 1; i >= 0; i--)
    for (const [prefix, colour] of colours) if (scopes[i].startsWith(prefix)) return colour === "#ce9178a0" ? "#d4d4d4" : colour;
  return "#d4d4d4";
}
const escape = (text) => text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
let state = vsctm.INITIAL;
const lines = [];
for (const line of fs.readFileSync(input, "utf8").replace(/\n$/, "").split("\n")) {
  const result = grammar.tokenizeLine(line, state);
  lines.push(result.tokens.map((t) => {
    const piece = escape(line.slice(t.startIndex, t.endIndex));
    const embedded = t.scopes.some((s) => s.startsWith("meta.embedded"));
    return `<span style="color:${colourOf(t.scopes)}${embedded ? ";font-style:italic" : ""}">${piece}</span>`;
  }).join(""));
  state = result.ruleStack;
}
const numbered = lines.map((l, i) => `<div><span class="n">${i + 1}</span>${l || " "}</div>`).join("");
const page = `<!doctype html><meta charset="utf-8"><style>
  body { margin: 0; background: #1e1e1e; }
  pre { margin: 0; padding: 14px 18px; font: 13px/19px "DejaVu Sans Mono", monospace; color: #d4d4d4; }
  .n { display: inline-block; width: 2.5em; margin-right: 1.2em; text-align: right; color: #858585; }
</style><pre>${numbered}</pre>`;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
const tab = await browser.newPage({ viewport: { width: 980, height: 400 }, deviceScaleFactor: 1 });
await tab.setContent(page);
await tab.locator("pre").screenshot({ path: output });
await browser.close();
console.log(`wrote ${output}`);
