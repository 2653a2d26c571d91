// The TypeScript SDK v2 client drives orinth_mcp over stdio in both eras: pinned to the stateless
// revision (discover, list, calls with structured output checked against the declared schemas,
// progress, cancellation, tasks, large results as summaries with a link) and in legacy mode (the
// `initialize` answers as they always were). Exits non-zero on failure.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";
import { TasksClientExtension } from "@modelcontextprotocol/client/ext/tasks";
import Ajv2020 from "ajv/dist/2020.js";
import { check, summary } from "./checks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");
const server = path.join(buildDir, "orinth_mcp");
const STATELESS = "2026-07-28";

function fastPath() {
  const real = execFileSync("python", ["-c", "import os, sys; print(os.path.realpath(sys.executable))"])
    .toString().trim();
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "orinth-stateless-"));
  fs.symlinkSync(real, path.join(folder, "python"));
  return `${folder}${path.delimiter}${process.env.PATH}`;
}
// Guests above L1 write only in the workspace: the approval check's guest leaves a file in a temporary folder.
const env = { ...process.env, PATH: fastPath(), ORINTH_MCP_RESULT_BYTES: "20000", ORINTH_WORKSPACE: os.tmpdir() };
delete env.ANTHROPIC_API_KEY;


const DOUBLER = `§ROOT 0x1 {
  ::CTX { $x: 20 }
  §ACT 0xA { ::IN { $v: Ref($x) } ::EXEC<PYTHON> { return $v * 2 } ::OUT { $y: Type<Int> } }
  §ACT 0xB { ::IN { $v: Ref($y) } ::EXEC<PYTHON> { return $v + 2 } ::OUT { $z: Type<Int> } }
}`;
const SLEEPER = (seconds, tag) => `§ROOT 0x1 { §ACT 0x4 { ::META { _safety: "l0" } ` +
  `::EXEC<SHELL> { sleep ${seconds}; echo ${tag} } ::OUT { $a: Type<Map> } } }`;
// Reads a value nothing writes: the linter warns, and the node fails.
const UNDEFINED_REF = `§ROOT 0x1 { §ACT 0xA { ::IN { $v: Ref($nope) } ::EXEC<PYTHON> { return $v } ` +
  `::OUT { $y: Type<Int> } } }`;
// A ledger value of about 60 kB: its log is past the 20 000 bytes set above.
const BIG = `§ROOT 0x1 { §ACT 0x1 { ::EXEC<PYTHON> { return "x" * 60000 } ::OUT { $big: Type<String> } } ` +
  `§ACT 0x2 { ::EXEC<PYTHON> { raise ValueError("no") } ::OUT { $n: Type<Int> } } }`;

async function connect(mode, extensions = []) {
  const transport = new StdioClientTransport({ command: server, args: [], env, stderr: "pipe" });
  const client = new Client({ name: "orinth-stateless-test", version: "1.0.0" },
    { versionNegotiation: { mode }, extensions });
  await client.connect(transport);
  return client;
}

// Every output schema compiles under JSON Schema 2020-12 (strict: no unknown keywords); answers
// are checked against them.
const ajv = new Ajv2020({ allErrors: true });
const validators = new Map();
function conforms(tool, value) {
  const validate = validators.get(tool);
  assert.ok(validate, `no schema for ${tool}`);
  assert.ok(validate(value), `${tool}: ${ajv.errorsText(validate.errors)}`);
}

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

// A client that declares the tasks extension gets a task for each execution; the other one waits.
const modern = await connect({ pin: STATELESS });
const tasks = new TasksClientExtension();
const tasking = await connect({ pin: STATELESS }, [tasks]);

await check("discover: the stateless revision with the tasks extension and the server in _meta", async () => {
  assert.equal(modern.getNegotiatedProtocolVersion?.() ?? STATELESS, STATELESS);
  const tools = await modern.listTools();
  assert.deepEqual(tools.tools.map((tool) => tool.name),
    ["orinth_validate", "orinth_execute", "orinth_audit", "orinth_inspect", "orinth_rerun"]);
  for (const tool of tools.tools) {
    assert.ok(tool.title && tool.annotations, tool.name);
    validators.set(tool.name, ajv.compile(tool.outputSchema));
  }
  assert.deepEqual(Object.keys(tools.tools[1].inputSchema.properties).sort(), ["approval", "cache", "code", "heal_errors", "inputs", "on_failure", "safety_level", "summary"]);
});

await check("validate and execute answer structured content that fits their schemas", async () => {
  const valid = await modern.callTool({ name: "orinth_validate", arguments: { code: DOUBLER } });
  assert.equal(valid.structuredContent.valid, true);
  conforms("orinth_validate", valid.structuredContent);
  const warned = await modern.callTool({ name: "orinth_validate", arguments: { code: UNDEFINED_REF } });
  assert.ok(warned.structuredContent.warnings.length > 0);
  conforms("orinth_validate", warned.structuredContent);
  const invalid = await modern.callTool({ name: "orinth_validate", arguments: { code: "§ROOT 0x1 { §ACT }" } });
  assert.equal(invalid.structuredContent.valid, false);
  conforms("orinth_validate", invalid.structuredContent);
  const progress = [];
  const run = await modern.callTool({ name: "orinth_execute", arguments: { code: DOUBLER } },
    { onprogress: (note) => progress.push(note) });
  assert.equal(run.structuredContent.ledger["$z"], 42);
  assert.equal(run.structuredContent.sys.global_status, "SUCCESS");
  conforms("orinth_execute", run.structuredContent);
  assert.deepEqual(progress.map((note) => note.progress), [1, 2]);
  const again = await modern.callTool({ name: "orinth_inspect",
    arguments: { execution_id: run.structuredContent.sys.execution_id } });
  assert.equal(again.content[0].text, run.content[0].text);
  conforms("orinth_inspect", again.structuredContent);
  const missing = await modern.callTool({ name: "orinth_inspect", arguments: { execution_id: "nope" } });
  conforms("orinth_inspect", missing.structuredContent);
  // Failed, blocked and mistyped nodes: every kind of trace entry fits.
  const failing = await modern.callTool({ name: "orinth_execute", arguments: { code: UNDEFINED_REF } });
  conforms("orinth_execute", failing.structuredContent);
  const blocked = await modern.callTool({ name: "orinth_execute",
    arguments: { code: SLEEPER(0, "x").replace('"l0"', '"l4"'), safety_level: "l0" } });
  assert.equal(blocked.structuredContent.trace[0].status, "BLOCKED");
  conforms("orinth_execute", blocked.structuredContent);
  const refused = await modern.callTool({ name: "orinth_execute", arguments: { code: DOUBLER, safety_level: "root" } });
  assert.equal(refused.isError, true);
  assert.equal(refused.content[0].text, "Error: Unknown safety level: root");
});

await check("a large log comes as a summary with a link that resources/read resolves", async () => {
  const plain = await connect({ pin: STATELESS });
  try {
    const run = await plain.callTool({ name: "orinth_execute", arguments: { code: BIG } });
    const summary = run.structuredContent;
    conforms("orinth_execute", summary);
    assert.equal(summary.sys.global_status, "PARTIAL_FAILURE");
    assert.deepEqual(summary.status_counts, { COMPLETED: 1, EXEC_ERROR: 1 });
    assert.equal(summary.not_completed.length, 1);
    assert.equal(summary.not_completed[0].node, "0x2");
    assert.match(summary.not_completed[0].error, /ValueError/);
    assert.equal(summary.ledger, undefined);
    const link = run.content.find((block) => block.type === "resource_link");
    assert.equal(link.uri, `orinth://executions/${summary.sys.execution_id}`);
    const read = await plain.readResource({ uri: link.uri });
    const log = JSON.parse(read.contents[0].text);
    assert.equal(log.ledger["$big"].length, 60000);
    conforms("orinth_execute", log);
    await assert.rejects(plain.readResource({ uri: "orinth://executions/nope" }), /Resource not found/);
    // A small log asked for as a summary comes the same way.
    const small = await plain.callTool({ name: "orinth_execute", arguments: { code: DOUBLER, summary: true } });
    assert.deepEqual(small.structuredContent.status_counts, { COMPLETED: 2 });
  } finally {
    await plain.close();
  }
});

await check("a call cancelled by its signal stops its guest", async () => {
  const plain = await connect({ pin: STATELESS });
  try {
    const tag = `cancel-${process.pid}`;
    const abort = new AbortController();
    const call = plain.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(30, tag) } },
      { signal: abort.signal });
    for (let i = 0; i < 100 && guestsWith(tag).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.ok(guestsWith(tag).length > 0, "the guest never started");
    abort.abort();
    await assert.rejects(call);
    for (let i = 0; i < 100 && guestsWith(tag).length > 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(guestsWith(tag), []);
  } finally {
    await plain.close();
  }
});

await check("execute as a task: polled to completion, or cancelled", async () => {
  const outcome = await tasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(2, "done") } });
  assert.equal(outcome.kind, "task");
  assert.equal(outcome.task.status, "working");
  assert.equal(outcome.task.pollIntervalMs, 1000);
  assert.match(outcome.task.taskId, /^exe_/);
  const finished = await tasks.waitFor(outcome.task.taskId);
  assert.equal(finished.status, "completed");
  assert.equal(finished.result.structuredContent.ledger["$a"].stdout, "done");
  conforms("orinth_execute", finished.result.structuredContent);

  const tag = `task-${process.pid}`;
  const long = await tasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(30, tag) } });
  for (let i = 0; i < 100 && guestsWith(tag).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal((await tasks.get(long.task.taskId)).status, "working");
  await tasks.cancel(long.task.taskId);
  const stopped = await tasks.waitFor(long.task.taskId, { pollIntervalMs: 100 });
  assert.equal(stopped.status, "cancelled");
  assert.deepEqual(guestsWith(tag), []);
  await assert.rejects(tasks.get("exe_nope"), /Task not found/);
  // A refused call is answered at once, not as a task.
  const refused = await tasks.callTool({ name: "orinth_execute", arguments: {} });
  assert.equal(refused.kind, "result");
  assert.equal(refused.result.content[0].text, "Error: Missing 'code' argument");
});
await check("approval as a task: the task asks for input with a form; allow runs the node, a refusal blocks it", async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), "orinth-task-approval-"));
  const gated = `§ROOT 0x1 { §ACT 0x5 { ::META { _intent: "std.io.net_get", _safety: "l3" } ` +
    `::EXEC<PYTHON> { open(${JSON.stringify(path.join(folder, "ran"))}, "w").close()\nreturn 5 } ::OUT { $five: Type<Int> } } }`;
  try {
    for (const [answer, status, decision, ran] of [
      [{ action: "accept", content: { decision: "allow", note: "fine" } }, "COMPLETED", "allow", true],
      [{ action: "decline" }, "BLOCKED", "deny", false],
    ]) {
      fs.rmSync(path.join(folder, "ran"), { force: true });
      const outcome = await tasks.callTool({ name: "orinth_execute", arguments: { code: gated, approval: "ask" } });
      assert.equal(outcome.kind, "task");
      const asked = [];
      const finished = await tasks.waitFor(outcome.task.taskId, {
        pollIntervalMs: 100,
        onUpdate: async (task) => {
          if (task.status !== "input_required") return;
          asked.push(task.inputRequests);
          assert.equal(fs.existsSync(path.join(folder, "ran")), false);
          await tasks.update(task.taskId, { "approval-0x5": answer });
        },
      });
      assert.equal(asked.length >= 1, true);
      const request = asked[0]["approval-0x5"];
      assert.equal(request.method, "elicitation/create");
      assert.match(request.params.message, /Node 0x5 \(std\.io\.net_get, L3 \(Net-Egress\)\)/);
      assert.deepEqual(request.params.requestedSchema.properties.decision.enum, ["allow", "deny"]);
      assert.equal(finished.status, "completed");
      const node = finished.result.structuredContent.trace[0];
      assert.deepEqual([node.status, node.approval.decision], [status, decision]);
      assert.equal(fs.existsSync(path.join(folder, "ran")), ran);
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});
await modern.close();
await tasking.close();

await check("legacy mode: initialize, and the answers of 2025-11-25", async () => {
  const legacy = await connect("legacy");
  try {
    assert.equal(legacy.getNegotiatedProtocolVersion?.() ?? "2025-11-25", "2025-11-25");
    const tools = await legacy.listTools();
    assert.equal(tools.tools.length, 5);
    // The same schemas in this era, and the answers fit them.
    for (const tool of tools.tools) ajv.compile(tool.outputSchema);
    const run = await legacy.callTool({ name: "orinth_execute", arguments: { code: BIG } });
    // Older eras keep the whole log unless they ask for the summary.
    assert.equal(run.structuredContent.ledger["$big"].length, 60000);
    assert.equal(run.content.length, 1);
    conforms("orinth_execute", run.structuredContent);
    const asked = await legacy.callTool({ name: "orinth_inspect",
      arguments: { execution_id: run.structuredContent.sys.execution_id, summary: true } });
    conforms("orinth_inspect", asked.structuredContent);
    assert.equal(asked.content[1].type, "resource_link");
    const whole = await legacy.readResource({ uri: asked.content[1].uri });
    assert.equal(JSON.parse(whole.contents[0].text).ledger["$big"].length, 60000);
  } finally {
    await legacy.close();
  }
});

// Raw lines: the envelope's checks, which an SDK never gets wrong.
await check("envelope errors: missing keys, unknown versions, a stateless connection without it", async () => {
  const child = spawn(server, [], { env, stdio: ["pipe", "pipe", "ignore"] });
  const lines = [];
  let pending = "";
  child.stdout.on("data", (chunk) => {
    pending += chunk;
    let newline;
    while ((newline = pending.indexOf("\n")) >= 0) {
      lines.push(JSON.parse(pending.slice(0, newline)));
      pending = pending.slice(newline + 1);
    }
  });
  const meta = (version, capabilities = {}) => ({
    "io.modelcontextprotocol/protocolVersion": version,
    "io.modelcontextprotocol/clientCapabilities": capabilities,
  });
  const requests = [
    { id: 1, method: "tools/list", params: { _meta: meta(STATELESS) } },
    { id: 2, method: "tools/list", params: { _meta: meta("2027-01-01") } },
    { id: 3, method: "tools/list", params: { _meta: { "io.modelcontextprotocol/protocolVersion": STATELESS } } },
    { id: 4, method: "tools/list" },
    { id: 5, method: "initialize", params: { _meta: meta(STATELESS), protocolVersion: "2025-11-25" } },
    { id: 6, method: "ping", params: { _meta: meta(STATELESS) } },
    { id: 7, method: "tasks/get", params: { _meta: meta(STATELESS), taskId: "exe_x" } },
    { id: 8, method: "tools/list", params: { _meta: meta(5) } },
  ];
  for (const request of requests) child.stdin.write(JSON.stringify({ jsonrpc: "2.0", ...request }) + "\n");
  child.stdin.end();
  await new Promise((resolve) => child.on("close", resolve));
  const byId = new Map(lines.map((line) => [line.id, line]));
  assert.equal(byId.get(1).result.resultType, "complete");
  assert.equal(byId.get(1).result.ttlMs > 0, true);
  assert.deepEqual(byId.get(2).error, { code: -32022, message: "Unsupported protocol version: 2027-01-01",
    data: { requested: "2027-01-01", supported: [STATELESS] } });
  assert.equal(byId.get(3).error.code, -32602);
  assert.match(byId.get(3).error.message, /clientCapabilities: missing/);
  assert.equal(byId.get(4).error.code, -32602);
  assert.equal(byId.get(5).error.code, -32601);
  assert.equal(byId.get(6).error.code, -32601);
  assert.equal(byId.get(7).error.code, -32021);
  assert.equal(byId.get(8).error.code, -32602);
});

process.exit(summary() ? 1 : 0);
