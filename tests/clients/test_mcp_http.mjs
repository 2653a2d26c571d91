// Real MCP clients over Streamable HTTP at /mcp: two orinth_api behind nginx (round robin, one
// SQLite store), the TypeScript SDK v2 pinned to the stateless revision and in legacy mode, the v1
// SDK, and raw requests for the transport's refusals. Exits non-zero on failure.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Client, StreamableHTTPClientTransport } from "@modelcontextprotocol/client";
import { TasksClientExtension } from "@modelcontextprotocol/client/ext/tasks";
import { Client as V1Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport as V1Transport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import { check, failures, summary } from "./checks.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");
const STATELESS = "2026-07-28";
const TOKEN = "mcp-http-test-token";
const AUTH = { Authorization: `Bearer ${TOKEN}` };

// Not in /tmp, where the server refuses a log store (guests' scratch folders are made there).
const folder = fs.mkdtempSync(path.join("/var/tmp", "orinth-mcp-http-"));
const real = execFileSync("python", ["-c", "import os, sys; print(os.path.realpath(sys.executable))"])
  .toString().trim();
fs.mkdirSync(path.join(folder, "bin"));
fs.symlinkSync(real, path.join(folder, "bin", "python"));

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitFor(url, child) {
  for (let i = 0; i < 300; i++) {
    if (child.exitCode !== null) throw new Error(`${url}: the server exited with ${child.exitCode}`);
    try {
      if ((await fetch(url)).ok) return;
    } catch {}
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`${url} never answered`);
}

const children = [];
async function startApi() {
  const port = await freePort();
  const child = spawn(path.join(buildDir, "orinth_api"), [], {
    env: { ...process.env, PATH: `${path.join(folder, "bin")}${path.delimiter}${process.env.PATH}`,
           ORINTH_HOST: "127.0.0.1", ORINTH_PORT: String(port), ORINTH_API_TOKEN: TOKEN,
           ORINTH_STORE: `sqlite:${path.join(folder, "logs.db")}`, ORINTH_MCP_RESULT_BYTES: "20000" },
    stdio: ["ignore", "ignore", "ignore"] });
  children.push(child);
  await waitFor(`http://127.0.0.1:${port}/health`, child);
  return port;
}

async function startNginx(ports) {
  const port = await freePort();
  const upstream = ports.map((p) => `    server 127.0.0.1:${p} max_fails=0;\n`).join("");
  const config = path.join(folder, "nginx.conf");
  fs.writeFileSync(config, `user root;
worker_processes 1;
daemon off;
pid ${folder}/nginx.pid;
error_log ${folder}/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${folder}/body;
  proxy_temp_path ${folder}/proxy;
  fastcgi_temp_path ${folder}/fastcgi;
  uwsgi_temp_path ${folder}/uwsgi;
  scgi_temp_path ${folder}/scgi;
  upstream orinth {
${upstream}  }
  server {
    listen 127.0.0.1:${port};
    location / {
      proxy_pass http://orinth;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_read_timeout 120s;
    }
  }
}
`);
  const child = spawn("nginx", ["-c", config, "-p", folder], { stdio: "ignore" });
  children.push(child);
  for (let i = 0; i < 300 && !fs.existsSync(path.join(folder, "nginx.pid")); i++) {
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return port;
}


function guestsWith(tag) {
  return fs.readdirSync("/proc").filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`).toString().includes(tag);
    } catch {
      return false;
    }
  });
}

const DOUBLER = `§ROOT 0x1 {
  ::CTX { $x: 20 }
  §ACT 0xA { ::IN { $v: Ref($x) } ::EXEC<PYTHON> { return $v * 2 } ::OUT { $y: Type<Int> } }
  §ACT 0xB { ::IN { $v: Ref($y) } ::EXEC<PYTHON> { return $v + 2 } ::OUT { $z: Type<Int> } }
}`;
const SLEEPER = (seconds, tag) => `§ROOT 0x1 { §ACT 0x4 { ::META { _safety: "l0" } ` +
  `::EXEC<SHELL> { sleep ${seconds}; echo ${tag} } ::OUT { $a: Type<Map> } } }`;

async function v2(url, mode, extensions = []) {
  const client = new Client({ name: "orinth-http-test", version: "1.0.0" },
    { versionNegotiation: { mode }, extensions });
  await client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers: AUTH } }));
  return client;
}

let exitCode = 1;
try {
  const apis = [await startApi(), await startApi()];
  const balanced = `http://127.0.0.1:${await startNginx(apis)}/mcp`;
  const direct = `http://127.0.0.1:${apis[0]}/mcp`;

  // Longer than a client's default request timeout (60 s): it runs as a task through the balancer
  // while the checks below run, and is polled to completion at the end, each poll landing on
  // either instance.
  const longTasks = new TasksClientExtension();
  const longClient = await v2(balanced, { pin: STATELESS }, [longTasks]);
  const long = await longTasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(90, "ninety") } });

  await check("v2 pinned to the stateless revision through the balancer: list, call, inspect", async () => {
    const client = await v2(balanced, { pin: STATELESS });
    try {
      const tools = await client.listTools();
      assert.equal(tools.tools.length, 5);
      const progress = [];
      const run = await client.callTool({ name: "orinth_execute", arguments: { code: DOUBLER } },
        { onprogress: (note) => progress.push(note.progress) });
      assert.equal(run.structuredContent.ledger["$z"], 42);
      assert.deepEqual(progress, [1, 2]);
      // The log is in the shared store: whichever instance answers finds it, many times over.
      for (let i = 0; i < 4; i++) {
        const again = await client.callTool({ name: "orinth_inspect",
          arguments: { execution_id: run.structuredContent.sys.execution_id } });
        assert.equal(again.content[0].text, run.content[0].text);
      }
      const read = await client.readResource({ uri: `orinth://executions/${run.structuredContent.sys.execution_id}` });
      assert.equal(JSON.parse(read.contents[0].text).ledger["$z"], 42);
    } finally {
      await client.close();
    }
  });

  await check("a streamed call whose client goes away stops its guest", async () => {
    const client = await v2(balanced, { pin: STATELESS });
    try {
      const tag = `http-cancel-${process.pid}`;
      const abort = new AbortController();
      const call = client.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(30, tag) } },
        { signal: abort.signal, onprogress: () => {} });
      for (let i = 0; i < 100 && guestsWith(tag).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      assert.ok(guestsWith(tag).length > 0, "the guest never started");
      abort.abort();
      await assert.rejects(call);
      // The server notices at its next write (a heartbeat at the latest).
      for (let i = 0; i < 300 && guestsWith(tag).length > 0; i++) await new Promise((r) => setTimeout(r, 100));
      assert.deepEqual(guestsWith(tag), []);
    } finally {
      await client.close();
    }
  });

  await check("an execution as a task over HTTP: polled to completion (and read on the other instance), another cancelled", async () => {
    const tasks = new TasksClientExtension();
    const client = await v2(direct, { pin: STATELESS }, [tasks]);
    try {
      const outcome = await tasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(1, "http") } });
      assert.equal(outcome.kind, "task");
      const done = await tasks.waitFor(outcome.task.taskId);
      assert.equal(done.status, "completed");
      assert.equal(done.result.structuredContent.ledger["$a"].stdout, "http");
      // A finished task is in the shared store: the other instance answers for it too.
      const elsewhere = new TasksClientExtension();
      const other = await v2(`http://127.0.0.1:${apis[1]}/mcp`, { pin: STATELESS }, [elsewhere]);
      try {
        const seen = await elsewhere.get(outcome.task.taskId);
        assert.equal(seen.status, "completed");
        assert.deepEqual(seen.result.structuredContent, done.result.structuredContent);
      } finally {
        await other.close();
      }
      const tag = `http-task-${process.pid}`;
      const long = await tasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(30, tag) } });
      for (let i = 0; i < 100 && guestsWith(tag).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
      await tasks.cancel(long.task.taskId);
      assert.equal((await tasks.waitFor(long.task.taskId, { pollIntervalMs: 100 })).status, "cancelled");
      assert.deepEqual(guestsWith(tag), []);
    } finally {
      await client.close();
    }
  });

  await check("a task cancelled through the balancer, whichever instance runs it", async () => {
    const tag = `balanced-cancel-${process.pid}`;
    const started = await longTasks.callTool({ name: "orinth_execute", arguments: { code: SLEEPER(30, tag) } });
    assert.equal(started.kind, "task");
    for (let i = 0; i < 200 && guestsWith(tag).length === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal((await longTasks.get(started.task.taskId)).status, "working");
    await longTasks.cancel(started.task.taskId);
    const stopped = await longTasks.waitFor(started.task.taskId, { pollIntervalMs: 200 });
    assert.equal(stopped.status, "cancelled");
    for (let i = 0; i < 100 && guestsWith(tag).length > 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(guestsWith(tag), []);
  });

  await check("legacy clients through the balancer: v2 in legacy mode and the v1 SDK, no session", async () => {
    const legacy = await v2(balanced, "legacy");
    try {
      const tools = await legacy.listTools();
      assert.ok(tools.tools.every((tool) => tool.outputSchema && tool.title));
      const run = await legacy.callTool({ name: "orinth_execute", arguments: { code: DOUBLER } });
      assert.equal(run.structuredContent.ledger["$z"], 42);
    } finally {
      await legacy.close();
    }
    const v1 = new V1Client({ name: "orinth-http-v1", version: "1.0.0" });
    const transport = new V1Transport(new URL(balanced), { requestInit: { headers: AUTH } });
    await v1.connect(transport);
    try {
      assert.equal(transport.sessionId, undefined);
      assert.equal(v1.getServerVersion().name, "orinth-kernel");
      const tools = await v1.listTools();
      assert.equal(tools.tools.length, 5);
      const progress = [];
      const run = await v1.callTool({ name: "orinth_execute", arguments: { code: DOUBLER } }, undefined,
        { onprogress: (note) => progress.push(note.progress) });
      assert.equal(run.structuredContent.ledger["$z"], 42);
      assert.deepEqual(progress, [1, 2]);
    } finally {
      await v1.close();
    }
  });

  await check("the transport's refusals", async () => {
    const meta = { "io.modelcontextprotocol/protocolVersion": STATELESS,
                   "io.modelcontextprotocol/clientCapabilities": {} };
    const list = JSON.stringify({ jsonrpc: "2.0", id: 1, method: "tools/list", params: { _meta: meta } });
    const headers = { ...AUTH, "Content-Type": "application/json", Accept: "application/json, text/event-stream",
                      "MCP-Protocol-Version": STATELESS, "Mcp-Method": "tools/list" };
    const post = (body, extra = {}) => fetch(direct, { method: "POST", headers: { ...headers, ...extra }, body });
    const ok = await post(list);
    assert.equal(ok.status, 200);
    assert.equal((await ok.json()).result.resultType, "complete");
    for (const method of ["GET", "DELETE"]) {
      const refused = await fetch(direct, { method, headers: AUTH });
      assert.equal(refused.status, 405, method);
      assert.equal(refused.headers.get("allow"), "POST");
    }
    assert.equal((await fetch(direct, { method: "POST", headers: { ...headers, Authorization: "Bearer nope" },
                                        body: list })).status, 401);
    const notification = await post(JSON.stringify({ jsonrpc: "2.0", method: "notifications/cancelled",
                                                     params: { requestId: 1 } }));
    assert.equal(notification.status, 202);
    assert.equal(await notification.text(), "");
    assert.equal((await post(list, { Origin: "http://evil.example" })).status, 403);
    assert.equal((await post(list, { Origin: `http://127.0.0.1:${apis[0]}` })).status, 200);
    const cases = [
      [{ "Mcp-Method": "tools/call" }, /Mcp-Method header names tools\/call/],
      [{ "MCP-Protocol-Version": "2025-11-25" }, /MCP-Protocol-Version header names 2025-11-25/],
    ];
    for (const [extra, message] of cases) {
      const mismatch = await post(list, extra);
      assert.equal(mismatch.status, 400);
      const body = await mismatch.json();
      assert.equal(body.error.code, -32020);
      assert.match(body.error.message, message);
    }
    const call = JSON.stringify({ jsonrpc: "2.0", id: 2, method: "tools/call",
      params: { _meta: meta, name: "orinth_validate", arguments: { code: "" } } });
    const callHeaders = { "Mcp-Method": "tools/call" };
    assert.equal((await post(call, callHeaders)).status, 400);
    assert.equal((await post(call, { ...callHeaders, "Mcp-Name": "orinth_validate" })).status, 200);
    const encoded = `=?base64?${Buffer.from("orinth_validate").toString("base64")}?=`;
    assert.equal((await post(call, { ...callHeaders, "Mcp-Name": encoded })).status, 200);
    assert.equal((await post(call, { ...callHeaders, "Mcp-Name": "orinth_execute" })).status, 400);
    const unknown = await post(list.replace(STATELESS, "2099-01-01"), { "MCP-Protocol-Version": "2099-01-01" });
    assert.equal(unknown.status, 400);
    assert.equal((await unknown.json()).error.code, -32022);
    // A method the stateless era does not have: 404 with -32601, as for the removed ones.
    for (const method of ["ping", "initialize", "orinth/nope"]) {
      const missing = await post(list.replace('"tools/list"', `"${method}"`), { "Mcp-Method": method });
      assert.equal(missing.status, 404, method);
      assert.equal((await missing.json()).error.code, -32601);
    }
    // A page whose name was rebound to this address still sends its own origin.
    assert.equal((await post(list, { Origin: "http://evil.example", Host: "evil.example" })).status, 403);
    const broken = await post("{");
    assert.equal(broken.status, 400);
    assert.equal((await broken.json()).error.code, -32700);
    assert.equal((await post(list, { "Content-Type": "text/plain" })).status, 415);
    const huge = await post(JSON.stringify({ jsonrpc: "2.0", id: 3, method: "tools/list", params: { pad: "x".repeat(3_000_000) } }));
    assert.equal(huge.status, 413);
    // The server goes on after every refusal.
    assert.equal((await post(list)).status, 200);
  });
  await check("approval as a task through the balancer: the form comes from the store, the answer reaches the worker", async () => {
    // Guests may run as users of their own: a folder they can all write in.
    const marks = fs.mkdtempSync(path.join("/var/tmp", "orinth-mcp-http-approval-"));
    fs.chmodSync(marks, 0o777);
    const gated = `§ROOT 0x1 { §ACT 0x5 { ::META { _intent: "std.io.fs_write", _safety: "l4" } ` +
      `::EXEC<PYTHON> { open(${JSON.stringify(path.join(marks, "ran"))}, "w").close()\nreturn 5 } ::OUT { $five: Type<Int> } } }`;
    const tasks = new TasksClientExtension();
    const client = await v2(balanced, { pin: STATELESS }, [tasks]);
    try {
      for (const [answer, status, decision, ran] of [
        [{ action: "accept", content: { decision: "allow", note: "fine" } }, "COMPLETED", "allow", true],
        [{ action: "decline" }, "BLOCKED", "deny", false],
      ]) {
        fs.rmSync(path.join(marks, "ran"), { force: true });
        const outcome = await tasks.callTool({ name: "orinth_execute", arguments: { code: gated, approval: "ask" } });
        assert.equal(outcome.kind, "task");
        const asked = [];
        const finished = await tasks.waitFor(outcome.task.taskId, {
          pollIntervalMs: 100,
          onUpdate: async (task) => {
            if (task.status !== "input_required") return;
            asked.push(task.inputRequests);
            assert.equal(fs.existsSync(path.join(marks, "ran")), false);
            await tasks.update(task.taskId, { "approval-0x5": answer });
          },
        });
        assert.ok(asked.length >= 1);
        assert.match(asked[0]["approval-0x5"].params.message, /Node 0x5 \(std\.io\.fs_write, L4 \(System-Root\)\)/);
        assert.equal(finished.status, "completed");
        const node = finished.result.structuredContent.trace[0];
        assert.deepEqual([node.status, node.approval.decision], [status, decision]);
        assert.equal(fs.existsSync(path.join(marks, "ran")), ran);
      }
    } finally {
      await client.close();
      fs.rmSync(marks, { recursive: true, force: true });
    }
  });
  await check("a 90 s execution as a task through the balancer, polled to completion", async () => {
    assert.equal(long.kind, "task");
    const polled = [];
    const done = await longTasks.waitFor(long.task.taskId, { onUpdate: (task) => polled.push(task.status) });
    assert.equal(done.status, "completed");
    assert.equal(done.result.structuredContent.ledger["$a"].stdout, "ninety");
    assert.ok(polled.filter((status) => status === "working").length >= 2, polled.join());
  });
  await longClient.close();
  exitCode = failures() === 0 ? 0 : 1;
} finally {
  for (const child of children.reverse()) child.kill("SIGTERM");
  await new Promise((resolve) => setTimeout(resolve, 200));
  fs.rmSync(folder, { recursive: true, force: true });
}
summary();
process.exit(exitCode);
