// A real language client (vscode-languageserver-protocol and its vscode-jsonrpc, the libraries
// VS Code's own client is built on) drives `orinth lsp` over stdio: open, edit, diagnostics with
// ranges, hover, definition, references, symbols, completion, formatting and a quick fix applied.
// Exits non-zero on failure.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  createProtocolConnection, StreamMessageReader, StreamMessageWriter, CodeActionRequest, CompletionRequest, DefinitionRequest, DidChangeTextDocumentNotification,
  DidOpenTextDocumentNotification, DocumentFormattingRequest, DocumentSymbolRequest, ExitNotification,
  HoverRequest, InitializeRequest, InitializedNotification, PublishDiagnosticsNotification,
  ReferencesRequest, ShutdownRequest,
} from "vscode-languageserver-protocol/node.js";
import { check, failures } from "./checks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");


const server = spawn(path.join(buildDir, "orinth"), ["lsp", "--stdio"], { stdio: ["pipe", "pipe", "pipe"] });
let stderrText = "";
server.stderr.on("data", (chunk) => { stderrText += chunk; });
const connection = createProtocolConnection(new StreamMessageReader(server.stdout),
                                            new StreamMessageWriter(server.stdin));
// Diagnostics as they arrive, by document; a waiter per document for the next ones.
const diagnostics = new Map();
const waiting = new Map();
connection.onNotification(PublishDiagnosticsNotification.type, (params) => {
  diagnostics.set(params.uri, params);
  waiting.get(params.uri)?.(params);
});
function nextDiagnostics(uri, accept = () => true) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no diagnostics for ${uri}`)), 20000);
    waiting.set(uri, (params) => {
      if (!accept(params)) return;
      clearTimeout(timer);
      waiting.delete(uri);
      resolve(params);
    });
  });
}
connection.listen();

const uri = "file:///work/prices.orn";
const PROGRAM = `§ROOT 0x1 {
  ::CTX { $price: 20, quantity: 3 }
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
`;
// The document as the client keeps it, edited the way the server is told.
let text = PROGRAM;
let version = 1;
function offsetOf({ line, character }) {
  const lines = text.split("\n");
  return lines.slice(0, line).reduce((sum, l) => sum + l.length + 1, 0) + character;
}
function positionOf(offset) {
  const before = text.slice(0, offset).split("\n");
  return { line: before.length - 1, character: before[before.length - 1].length };
}
function find(needle, nth = 1, shift = 0) {
  let at = -1;
  for (let i = 0; i < nth; i++) at = text.indexOf(needle, at + 1);
  assert.notEqual(at, -1, `${needle} is in the document`);
  return positionOf(at + shift);
}
function applyEdits(edits) {
  const sorted = [...edits].sort((a, b) => offsetOf(b.range.start) - offsetOf(a.range.start));
  for (const edit of sorted) text = text.slice(0, offsetOf(edit.range.start)) + edit.newText + text.slice(offsetOf(edit.range.end));
}
async function change(edits) {
  const applied = edits.map((edit) => ({ range: edit.range, text: edit.newText }));
  applyEdits(edits);
  version += 1;
  const next = nextDiagnostics(uri, (params) => params.version === version);
  await connection.sendNotification(DidChangeTextDocumentNotification.type,
                                    { textDocument: { uri, version }, contentChanges: applied });
  return next;
}

await check("initialize names the server and what it offers", async () => {
  const answer = await connection.sendRequest(InitializeRequest.type,
                                              { processId: process.pid, rootUri: null, capabilities: {} });
  assert.equal(answer.serverInfo.name, "orinth");
  assert.equal(answer.capabilities.textDocumentSync.change, 2);
  for (const provider of ["hoverProvider", "definitionProvider", "referencesProvider", "documentSymbolProvider",
                          "documentFormattingProvider"])
    assert.equal(answer.capabilities[provider], true, provider);
  assert.ok(answer.capabilities.completionProvider);
  assert.deepEqual(answer.capabilities.codeActionProvider.codeActionKinds, ["quickfix"]);
  await connection.sendNotification(InitializedNotification.type, {});
});

await check("opening a document gives the linter's warnings with their ranges", async () => {
  const next = nextDiagnostics(uri);
  await connection.sendNotification(DidOpenTextDocumentNotification.type,
                                    { textDocument: { uri, languageId: "orinth", version, text } });
  const { diagnostics: found } = await next;
  const byStart = found.map((d) => [d.range.start.line, d.range.start.character, d.severity]);
  assert.deepEqual(byStart, [[1, 22, 2], [4, 36, 2], [10, 20, 2]], JSON.stringify(found, null, 1));
  assert.match(found[0].message, /context key quantity has no "\$"/);
  assert.deepEqual(found[2].range, { start: { line: 10, character: 20 }, end: { line: 10, character: 22 } });
  assert.match(found[2].message, /did you mean Ref\(\$total\)\?/);
  assert.ok(found.every((d) => d.source === "orinth"));
});

await check("the quick fix of a bare address binds it with Ref(...), and its warning goes", async () => {
  const at = find("$t: $total");
  const actions = await connection.sendRequest(CodeActionRequest.type, {
    textDocument: { uri }, range: { start: at, end: at }, context: { diagnostics: [] },
  });
  const fix = actions.find((action) => action.title === "Bind it with Ref($total)");
  assert.ok(fix, JSON.stringify(actions));
  assert.equal(fix.kind, "quickfix");
  const after = await change(fix.edit.changes[uri]);
  assert.ok(text.includes("::IN { $t: Ref($total) }"), text);
  assert.equal(after.diagnostics.length, 2, JSON.stringify(after.diagnostics));
});

await check("a typing mistake gives the parse error with its hint, and the fix gives it back", async () => {
  const at = find("::IN { $p");
  let after = await change([{ range: { start: { ...at, character: at.character + 4 }, end: { ...at, character: at.character + 4 } },
                              newText: "PUT" }]);
  assert.equal(after.diagnostics.length, 1);
  const [error] = after.diagnostics;
  assert.equal(error.severity, 1);
  assert.deepEqual(error.range.start, at);
  assert.equal(error.message.split("\n")[0], "expected in_block, condition_block, or exec_block");
  assert.match(error.message, /hint: there is no section ::INPUT — did you mean ::IN\?/);
  const actions = await connection.sendRequest(CodeActionRequest.type, {
    textDocument: { uri }, range: error.range, context: { diagnostics: [error] },
  });
  assert.equal(actions[0].title, "Change to ::IN");
  after = await change(actions[0].edit.changes[uri]);
  assert.ok(after.diagnostics.every((d) => d.severity === 2), JSON.stringify(after.diagnostics));
});

await check("hover: an intent's catalogue entry, a level's meaning, an address's writers and readers", async () => {
  let hover = await connection.sendRequest(HoverRequest.type, { textDocument: { uri }, position: find("std.math.arithmetic", 1, 3) });
  assert.match(hover.contents.value, /\*\*std\.math\.arithmetic\*\*: .*Recommended level: `l0`/s);
  hover = await connection.sendRequest(HoverRequest.type, { textDocument: { uri }, position: find("\"l0\"", 1, 1) });
  assert.match(hover.contents.value, /L0 \(Pure\)\*\*: no I\/O/);
  hover = await connection.sendRequest(HoverRequest.type, { textDocument: { uri }, position: find("$total", 1, 2) });
  assert.match(hover.contents.value, /Written by:\n- node `0xA` as `Type<Int>` \(line 9\)/);
  assert.match(hover.contents.value, /Read by:\n- node `0xB` as `\$t: Ref\(\$total\)`/);
  hover = await connection.sendRequest(HoverRequest.type, { textDocument: { uri }, position: find("return $p", 1, 8) });
  assert.match(hover.contents.value, /\*\*\$p\*\*, an input of node `0xA`: `Ref\(\$price\)`/);
});

await check("definition: a Ref to its ::CTX entry or writer, an input in the code to its binding", async () => {
  let places = await connection.sendRequest(DefinitionRequest.type, { textDocument: { uri }, position: find("Ref($price)", 1, 5) });
  assert.deepEqual(places.map((p) => p.range.start), [find("$price: 20")]);
  places = await connection.sendRequest(DefinitionRequest.type, { textDocument: { uri }, position: find("Ref($total)", 1, 6) });
  assert.deepEqual(places.map((p) => p.range.start), [find("$total: Type")]);
  places = await connection.sendRequest(DefinitionRequest.type, { textDocument: { uri }, position: find("* $q", 1, 3) });
  assert.deepEqual(places.map((p) => p.range.start), [find("$q: Ref")]);
});

await check("references of an address, with and without where it is written", async () => {
  const position = find("$total", 1);
  let places = await connection.sendRequest(ReferencesRequest.type, { textDocument: { uri }, position, context: { includeDeclaration: true } });
  assert.equal(places.length, 2);
  places = await connection.sendRequest(ReferencesRequest.type, { textDocument: { uri }, position, context: { includeDeclaration: false } });
  assert.deepEqual(places.map((p) => p.range.start), [find("Ref($total)", 1, 4)]);
});

await check("document symbols: the root with its nodes and their intents", async () => {
  const symbols = await connection.sendRequest(DocumentSymbolRequest.type, { textDocument: { uri } });
  assert.equal(symbols.length, 1);
  assert.equal(symbols[0].name, "§ROOT 0x1");
  assert.deepEqual(symbols[0].children.map((s) => [s.name, s.detail]),
                   [["§ACT 0xA", "std.math.arithmetic"], ["§ACT 0xB", undefined]]);
  assert.equal(symbols[0].range.end.line, text.split("\n").length - 2);
});

await check("completion: languages, types, intents, levels, addresses, sections", async () => {
  const labels = async (position) => (await connection.sendRequest(CompletionRequest.type, { textDocument: { uri }, position }))
    .items.map((item) => item.label);
  assert.deepEqual(await labels(find("PYTHON>", 1)), ["PYTHON", "JS", "SHELL", "TEXT", "TEXT_GEN"]);
  assert.ok((await labels(find("Int> }", 1))).includes("JSON_Object"));
  assert.ok((await labels(find("std.math", 1))).includes("std.text.summarize"));
  assert.deepEqual(await labels(find("l0\"", 1)), ["l0", "l1", "l2", "l3", "l4"]);
  const addresses = await labels(find("$price)", 1, 1));
  assert.ok(addresses.includes("$total") && addresses.includes("$quantity"), addresses.join(" "));
  assert.ok((await labels(find("::OUT", 1, 2))).includes("::VALIDATE"));
});

await check("formatting through the formatter: one edit, none for a formatted document or one that does not parse", async () => {
  const edits = await connection.sendRequest(DocumentFormattingRequest.type,
                                              { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
  assert.equal(edits.length, 1);
  applyEdits(edits);
  assert.ok(text.includes("  §ACT 0xB {\n    ::IN { $t: Ref($total) }\n    ::EXEC<PYTHON> { return $t }\n"), text);
  version += 1;
  await connection.sendNotification(DidChangeTextDocumentNotification.type,
                                    { textDocument: { uri, version }, contentChanges: [{ text }] });
  const again = await connection.sendRequest(DocumentFormattingRequest.type,
                                              { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
  assert.deepEqual(again, []);
  // A document that does not parse gets no edit; then the formatted text comes back.
  const formatted = text;
  await change([{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 0 } }, newText: "{" }]);
  const none = await connection.sendRequest(DocumentFormattingRequest.type,
                                             { textDocument: { uri }, options: { tabSize: 2, insertSpaces: true } });
  assert.deepEqual(none, []);
  await change([{ range: { start: { line: 0, character: 0 }, end: { line: 0, character: 1 } }, newText: "" }]);
  assert.equal(text, formatted);
});

await check("a burst of keystrokes ends in the diagnostics of the last version", async () => {
  const base = offsetOf(find("$q\n", 1, 2));
  const word = " + 0";
  for (let i = 0; i < word.length; i++) {
    const at = positionOf(base + i);
    applyEdits([{ range: { start: at, end: at }, newText: word[i] }]);
    version += 1;
    await connection.sendNotification(DidChangeTextDocumentNotification.type,
                                      { textDocument: { uri, version }, contentChanges: [{ range: { start: at, end: at }, text: word[i] }] });
  }
  const final = await nextDiagnostics(uri, (params) => params.version === version);
  assert.ok(text.includes("return $p * $q + 0"), text);
  assert.equal(final.diagnostics.length, 2, JSON.stringify(final.diagnostics));
});

await check("shutdown, then exit ends the server with status 0", async () => {
  await connection.sendRequest(ShutdownRequest.type);
  const ended = new Promise((resolve) => server.on("exit", (code) => resolve(code)));
  await connection.sendNotification(ExitNotification.type);
  assert.equal(await ended, 0);
});

connection.dispose();
if (failures()) {
  console.log(`server standard error:\n${stderrText}`);
  process.exit(1);
}
