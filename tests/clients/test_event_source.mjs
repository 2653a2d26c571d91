// A standard EventSource client (npm eventsource) following a run of a shared store through a
// connection that breaks mid-run: it reconnects by itself with Last-Event-ID and gets every event
// once, in order. Exits non-zero on failure.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { EventSource } from "eventsource";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.ORINTH_BUILD_DIR ?? path.join(here, "..", "..", "build");
// Not in /tmp, where the server refuses a log store.
const folder = fs.mkdtempSync(path.join("/var/tmp", "orinth-event-source-"));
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

const port = await freePort();
const server = spawn(path.join(buildDir, "orinth_api"), [], {
  env: { ...process.env, PATH: `${path.join(folder, "bin")}${path.delimiter}${process.env.PATH}`,
         ORINTH_HOST: "127.0.0.1", ORINTH_PORT: String(port), ORINTH_STORE: `sqlite:${path.join(folder, "runs.db")}` },
  stdio: ["ignore", "ignore", "ignore"] });
const api = `http://127.0.0.1:${port}`;

// Between the client and the server: the first stream is cut once its second event has passed,
// the way a balancer or a flaky network drops a long answer.
const requests = [];
const proxy = net.createServer((client) => {
  const upstream = net.connect(port, "127.0.0.1");
  const first = requests.length === 0;
  let head = "";
  let passed = "";
  client.on("data", (chunk) => {
    head += chunk.toString();
    if (head.includes("\r\n\r\n") && !requests.includes(head)) requests.push(head);
    upstream.write(chunk);
  });
  upstream.on("data", (chunk) => {
    client.write(chunk);
    passed += chunk.toString();
    if (first && passed.includes("id: 2\n") && passed.slice(passed.indexOf("id: 2\n")).includes("\n\n")) {
      client.destroy();
      upstream.destroy();
    }
  });
  client.on("error", () => upstream.destroy());
  upstream.on("error", () => client.destroy());
  client.on("close", () => upstream.destroy());
});
await new Promise((resolve) => proxy.listen(0, "127.0.0.1", resolve));

let failed = false;
try {
  for (let i = 0; ; i++) {
    try {
      if ((await fetch(`${api}/health`)).ok) break;
    } catch {}
    if (i > 300) throw new Error("the server never answered");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  const chain = [1, 2, 3].map((k) => `§ACT 0x${k} { ${k > 1 ? `::IN { $p: Ref($n${k - 1}) } ` : ""}` +
    `::EXEC<PYTHON> {\n  import time\n  time.sleep(0.4)\n  return ${k}\n} ::OUT { $n${k}: Type<Int> } }`).join("\n");
  const started = await fetch(`${api}/executions`, {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code: `§ROOT 0x1 {\n${chain}\n}` }) });
  assert.equal(started.status, 202);
  const { execution_id: id } = await started.json();

  const seen = [];
  let errors = 0;
  let lastBeforeCut = null;
  await new Promise((resolve, reject) => {
    const source = new EventSource(`http://127.0.0.1:${proxy.address().port}/executions/${id}/events`);
    const timer = setTimeout(() => { source.close(); reject(new Error(`no end; saw ${JSON.stringify(seen)}`)); }, 60000);
    source.onerror = () => {
      if (errors++ === 0) lastBeforeCut = seen.length ? seen[seen.length - 1][0] : 0;
    };
    for (const name of ["node_started", "node_finished", "execution_finished"]) {
      source.addEventListener(name, (event) => {
        seen.push([Number(event.lastEventId), name, JSON.parse(event.data)]);
        if (name === "execution_finished") {
          clearTimeout(timer);
          source.close();
          resolve();
        }
      });
    }
  });

  assert.ok(errors >= 1, "the stream was never cut");
  assert.equal(requests.length, 2, `requests: ${requests.length}`);
  assert.ok(!/last-event-id/i.test(requests[0]));
  // Cut after the second event at the earliest: the client names the last one it had.
  assert.ok(lastBeforeCut >= 2 && lastBeforeCut < 7, `cut after ${lastBeforeCut}`);
  assert.match(requests[1], new RegExp(`^last-event-id: ${lastBeforeCut}\r$`, "im"), requests[1]);
  assert.deepEqual(seen.map(([n]) => n), [1, 2, 3, 4, 5, 6, 7], JSON.stringify(seen));
  assert.deepEqual(seen.map(([, name]) => name),
                   ["node_started", "node_finished", "node_started", "node_finished", "node_started", "node_finished",
                    "execution_finished"]);
  assert.equal(seen[6][2].global_status, "SUCCESS");
  console.log("ok - an EventSource that lost its stream mid-run resumes after the last event it had, no duplicates");
} catch (error) {
  failed = true;
  console.log("not ok - EventSource reconnect");
  console.log(error);
} finally {
  proxy.close();
  server.kill("SIGTERM");
  await new Promise((resolve) => server.exitCode !== null ? resolve() : server.once("exit", resolve));
  fs.rmSync(folder, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
