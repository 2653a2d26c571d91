// A real MCP client (the official TypeScript SDK) drives orinth_mcp over stdio: handshake, the
// tool list, validation, execution with progress, and inspection by id. Exits non-zero on failure.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ListRootsRequestSchema } from "@modelcontextprotocol/sdk/types.js";
import { check, summary } from "./checks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");
const server = path.join(buildDir, "orinth_mcp");

// Guests run `python`; a folder with a link to the real interpreter spares the slow pyenv shim.
function fastPath() {
  const real = execFileSync("python", ["-c", "import os, sys; print(os.path.realpath(sys.executable))"])
    .toString().trim();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "orinth-client-"));
  fs.symlinkSync(real, path.join(folder, "python"));
  return `${folder}${path.delimiter}${process.env.PATH}`;
}

const VALID = `§ROOT 0x1 {
  ::CTX { $x: 20 }
  §ACT 0xA { ::IN { $v: Ref($x) } ::EXEC<PYTHON> { return $v * 2 } ::OUT { $y: Type<Int> } }
  §ACT 0xB { ::IN { $v: Ref($y) } ::EXEC<PYTHON> { return $v + 2 } ::OUT { $z: Type<Int> } }
}`;
const INVALID = "§ROOT 0x1 { §ACT }";


const env = { ...process.env, PATH: fastPath() };
delete env.ANTHROPIC_API_KEY;
const transport = new StdioClientTransport({ command: server, args: [], env, stderr: "pipe" });
let stderrText = "";
transport.stderr?.on("data", (chunk) => { stderrText += chunk; });
const client = new Client({ name: "orinth-client-test", version: "1.0.0" },
  { capabilities: { roots: { listChanged: true } } });
client.setRequestHandler(ListRootsRequestSchema, async () => ({ roots: [] }));
const clientErrors = [];
client.onerror = (error) => clientErrors.push(error);

// The SDK may still be handing an earlier call's final progress line (written before its answer,
// read together with it) to a handler it already dropped; that complaint belongs to the call before.
async function forgetEarlierClientErrors() {
  await new Promise((resolve) => setTimeout(resolve, 200));
  clientErrors.length = 0;
}

const SLEEPER = (seconds, tag) => `§ROOT 0x1 { §ACT 0x4 { ::META { _safety: "l0" } ` +
  `::EXEC<SHELL> { sleep ${seconds}; echo ${tag} } ::OUT { $a: Type<Map> } } }`;

// Guest processes whose command line holds `tag`.
function guestsWith(tag) {
  return fs.readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`).toString().includes(tag);
    } catch {
      return false;
    }
  });
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  return result.content[0].text;
}

try {
  await check("handshake accepts the server's protocol version", async () => {
    await client.connect(transport);
    assert.deepEqual(client.getServerVersion(), { name: "orinth-kernel", version: "0.3.0" });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    await client.ping();
  });

  await check("lists the five tools", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((tool) => tool.name),
      ["orinth_validate", "orinth_execute", "orinth_audit", "orinth_inspect", "orinth_rerun"]);
    const execute = tools.find((tool) => tool.name === "orinth_execute");
    assert.deepEqual(execute.inputSchema.required, ["code"]);
    assert.equal(execute.inputSchema.properties.safety_level.default, "l2");
  });

  await check("validates a valid and an invalid program", async () => {
    const good = await client.callTool({ name: "orinth_validate", arguments: { code: VALID } });
    assert.ok(!good.isError);
    const answer = JSON.parse(textOf(good));
    assert.equal(answer.valid, true);
    assert.equal(answer.action_nodes, 2);
    assert.equal(answer.roots, 1);

    const bad = await client.callTool({ name: "orinth_validate", arguments: { code: INVALID } });
    assert.ok(!bad.isError);
    const verdict = JSON.parse(textOf(bad));
    assert.equal(verdict.valid, false);
    assert.match(verdict.error, /^Parse error: .*1:18/s);
  });

  await check("executes with progress, then inspects the log by id", async () => {
    const progress = [];
    const executed = await client.callTool(
      { name: "orinth_execute", arguments: { code: VALID } }, undefined,
      { onprogress: (update) => progress.push(update) });
    assert.ok(!executed.isError, textOf(executed));
    const log = JSON.parse(textOf(executed));
    assert.equal(log.sys.global_status, "SUCCESS");
    assert.deepEqual(log.ledger, { $x: 20, $y: 40, $z: 42 });
    // The SDK hands notifications to their handler a microtask after it settles a response, so a
    // last progress line that arrives in the same read as the response may be dropped by the
    // client. The wire order itself is checked over a raw pipe in the black-box tests.
    const seen = progress.map((p) => [p.progress, p.total]);
    assert.deepEqual(seen, [[1, 2], [2, 2]].slice(0, seen.length));
    assert.ok(seen.length >= 1, "no progress notification reached onprogress");
    assert.match(progress[0].message, /0xA.*COMPLETED/);

    const inspected = await client.callTool({
      name: "orinth_inspect", arguments: { execution_id: log.sys.execution_id } });
    assert.ok(!inspected.isError);
    assert.equal(textOf(inspected), textOf(executed));
  });

  await check("the catalogue of a current client has titles, hints and output schemas", async () => {
    const { tools } = await client.listTools();
    const byName = Object.fromEntries(tools.map((tool) => [tool.name, tool]));
    assert.equal(byName.orinth_validate.annotations.readOnlyHint, true);
    assert.equal(byName.orinth_inspect.annotations.idempotentHint, true);
    assert.equal(byName.orinth_execute.annotations.destructiveHint, true);
    assert.equal(byName.orinth_audit.annotations.openWorldHint, true);
    for (const tool of tools) {
      assert.ok(tool.title, tool.name);
      assert.equal(tool.outputSchema.type, "object", tool.name);
    }
    const validated = await client.callTool({ name: "orinth_validate", arguments: { code: VALID } });
    assert.deepEqual(validated.structuredContent, JSON.parse(textOf(validated)));
  });

  await check("ping is answered while an execution runs", async () => {
    const running = client.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(3, "pingwait") } });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const start = Date.now();
    await client.ping();
    assert.ok(Date.now() - start < 1000, `ping took ${Date.now() - start} ms`);
    const done = await running;
    assert.ok(!done.isError, textOf(done));
  });

  await check("an aborted call gets no late answer and the next call is prompt", async () => {
    await forgetEarlierClientErrors();
    const tag = `abort${process.pid}`;
    const controller = new AbortController();
    const running = client.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(4, tag) } },
      undefined, { signal: controller.signal });
    await new Promise((resolve) => setTimeout(resolve, 500));
    controller.abort("user stopped it");
    await assert.rejects(running);
    const start = Date.now();
    const { tools } = await client.listTools();
    assert.equal(tools.length, 5);
    assert.ok(Date.now() - start < 1000);
    // Past the guest's own end: an answer to the aborted call would have come by now.
    await new Promise((resolve) => setTimeout(resolve, 4500));
    assert.deepEqual(clientErrors.map(String), []);
  });

  await check("a node longer than the request timeout finishes on heartbeats", async () => {
    const result = await client.callTool(
      { name: "orinth_execute", arguments: { code: SLEEPER(13, "heartbeat") } }, undefined,
      { timeout: 11000, resetTimeoutOnProgress: true, onprogress: () => {} });
    assert.ok(!result.isError, textOf(result));
    assert.equal(JSON.parse(textOf(result)).sys.global_status, "SUCCESS");
  });

  await check("roots/list_changed gets no answer and causes no client error", async () => {
    await forgetEarlierClientErrors();
    await client.sendRootsListChanged();
    await client.ping();
    await new Promise((resolve) => setTimeout(resolve, 200));
    assert.deepEqual(clientErrors.map(String), []);
  });

  await check("tool failures come back as error results", async () => {
    const refused = await client.callTool({
      name: "orinth_execute", arguments: { code: VALID, safety_level: "root" } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), "Error: Unknown safety level: root");
    const audit = await client.callTool({ name: "orinth_audit", arguments: { execution_log: "{}" } });
    assert.equal(audit.isError, true);
    assert.equal(textOf(audit),
      "Error: Audit failed: ANTHROPIC_API_KEY not set — audit requires Claude API access");
  });
} finally {
  await client.close().catch(() => {});
}

await check("server wrote its banner and progress lines to stderr only", async () => {
  assert.ok(stderrText.startsWith("Orinth MCP Server v0.2 starting...\n"), stderrText);
  assert.match(stderrText, /\[EXEC\] 0xA/);
});

process.exit(summary() === 0 ? 0 : 1);
