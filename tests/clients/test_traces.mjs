// Traces: real orinth_api and orinth_mcp export to a local OTLP/HTTP receiver, which reads every
// request with the official OpenTelemetry protobuf definitions (the generated root of
// @opentelemetry/otlp-transformer): the spans of a 4-node run with their parent links and
// attributes, the trace of an incoming traceparent, TRACEPARENT as guests see it, and a dead
// collector that costs the runs nothing but dropped spans.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const otlp = require('@opentelemetry/otlp-transformer/build/src/generated/root.js').opentelemetry.proto;
const ExportRequest = otlp.collector.trace.v1.ExportTraceServiceRequest;

const here = dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = process.env.ORINTH_BUILD_DIR || join(here, '..', '..', 'build');
const CALLER_TRACE = '4bf92f3577b34da6a3ce929d0e0e4736';
const CALLER_SPAN = '00f067aa0ba902b7';

// Four nodes: two guests report the TRACEPARENT they were given, one fails.
const FOUR_NODES = `§ROOT 0x1 {
  §ACT 0x1 { ::META { _intent: "see.trace", _safety: "l1" }
    ::EXEC<PYTHON> { import os
return os.environ.get("TRACEPARENT", "") } ::OUT { $py: Type<String> } }
  §ACT 0x2 { ::EXEC<SHELL> { printf %s "$TRACEPARENT" } ::OUT { $sh: Type<Map> } }
  §ACT 0x3 { ::IN { $p: Ref($py) } ::EXEC<JS> { return $p.length } ::OUT { $n: Type<Int> } }
  §ACT 0x4 { ::IN { $n: Ref($n) } ::EXEC<PYTHON> { raise ValueError("four") } ::OUT { $f: Type<Int> } }
}`;

let scratch;
let pathWithPython;
const received = [];   // {path, headers, spans (decoded objects), resource}
let receiver;
let receiverPort;
const running = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// OTLP's JSON form writes ids as hex; protobuf's canonical JSON as base64.
const ID_FIELDS = ['traceId', 'spanId', 'parentSpanId'];
function mapIds(value, convert) {
  if (Array.isArray(value)) return value.map((v) => mapIds(v, convert));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, ID_FIELDS.includes(k) ? convert(v) : mapIds(v, convert)]));
  }
  return value;
}

function decode(body) {
  const json = JSON.parse(body);
  const message = ExportRequest.fromObject(mapIds(json, (hex) => Buffer.from(hex, 'hex').toString('base64')));
  assert.equal(ExportRequest.verify(message), null);
  // Through the wire format and back, as a collector reads it. A member the definitions do not
  // know (or of another type) would not come back as it was sent.
  const decoded = ExportRequest.toObject(ExportRequest.decode(ExportRequest.encode(message).finish()),
                                         { longs: String, enums: Number, bytes: String, defaults: false });
  assert.deepEqual(mapIds(decoded, (b64) => Buffer.from(b64, 'base64').toString('hex')), json);
  const hexOf = (b64) => (b64 ? Buffer.from(b64, 'base64').toString('hex') : undefined);
  const out = [];
  for (const resourceSpans of decoded.resourceSpans) {
    const resource = Object.fromEntries(resourceSpans.resource.attributes.map((a) => [a.key, a.value.stringValue]));
    for (const scopeSpans of resourceSpans.scopeSpans) {
      for (const span of scopeSpans.spans) {
        const attributes = Object.fromEntries((span.attributes ?? []).map(({ key, value }) =>
          [key, value.stringValue ?? value.boolValue ?? (value.intValue !== undefined ? Number(value.intValue) : undefined)]));
        out.push({ ...span, traceId: hexOf(span.traceId), spanId: hexOf(span.spanId), parentSpanId: hexOf(span.parentSpanId),
                   attributes, resource, scope: scopeSpans.scope });
      }
    }
  }
  return out;
}

async function startApi(env) {
  const port = await freePort();
  const child = spawn(join(BUILD_DIR, 'orinth_api'), [], {
    env: { ...process.env, PATH: pathWithPython, ORINTH_PORT: String(port), ORINTH_HOST: '127.0.0.1', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  running.push(child);
  let errors = '';
  child.stderr.on('data', (c) => { errors += c; });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      if ((await fetch(base + '/health')).ok) return base;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error(`orinth_api did not start:\n${errors}`);
}

async function waitFor(condition, what, ms = 15000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (condition()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const spansOf = (traceId) => received.flatMap((r) => r.spans).filter((s) => s.traceId === traceId);

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'orinth-traces-'));
  const python = execFileSync('python', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
  symlinkSync(realpathSync(python), join(scratch, 'python'));
  pathWithPython = scratch + ':' + process.env.PATH;
  receiver = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      try {
        received.push({ path: request.url, headers: request.headers, spans: decode(Buffer.concat(chunks).toString()) });
        response.writeHead(200, { 'Content-Type': 'application/json' }).end('{}');
      } catch (error) {
        received.push({ path: request.url, headers: request.headers, spans: [], error });
        response.writeHead(400).end();
      }
    });
  });
  receiverPort = await new Promise((resolve) => receiver.listen(0, '127.0.0.1', () => resolve(receiver.address().port)));
});

after(() => {
  for (const child of running) child.kill('SIGTERM');
  receiver?.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('a run continues the caller\'s trace: one span per execution and node, linked and described', async () => {
  const base = await startApi({ OTEL_EXPORTER_OTLP_ENDPOINT: `http://127.0.0.1:${receiverPort}/`,
                                OTEL_EXPORTER_OTLP_HEADERS: 'x-tenant=acme%20co, x-other = 2',
                                OTEL_SERVICE_NAME: 'orinth-under-test' });
  const answer = await fetch(base + '/execute', {
    method: 'POST', body: JSON.stringify({ code: FOUR_NODES, safety_level: 'l2' }),
    headers: { 'Content-Type': 'application/json', traceparent: `00-${CALLER_TRACE}-${CALLER_SPAN}-01` },
  });
  const log = await answer.json();
  assert.equal(log.sys.global_status, 'PARTIAL_FAILURE');
  await waitFor(() => spansOf(CALLER_TRACE).length === 5, 'five spans of the caller\'s trace');
  assert.deepEqual(received.filter((r) => r.error).map((r) => r.error.message), []);

  const request = received.find((r) => r.spans.some((s) => s.traceId === CALLER_TRACE));
  assert.equal(request.path, '/v1/traces');
  assert.equal(request.headers['content-type'], 'application/json');
  assert.equal(request.headers['x-tenant'], 'acme co');
  assert.equal(request.headers['x-other'], '2');

  const spans = spansOf(CALLER_TRACE);
  const execution = spans.find((s) => s.name === 'orinth execution');
  assert.equal(execution.parentSpanId, CALLER_SPAN);
  assert.equal(execution.attributes['orinth.execution.id'], log.sys.execution_id);
  assert.equal(execution.attributes['orinth.execution.status'], 'PARTIAL_FAILURE');
  assert.equal(execution.resource['service.name'], 'orinth-under-test');
  assert.equal(execution.scope.name, 'orinth');

  const nodes = Object.fromEntries(spans.filter((s) => s !== execution).map((s) => [s.attributes['orinth.node.id'], s]));
  assert.deepEqual(Object.keys(nodes).sort(), ['0x1', '0x2', '0x3', '0x4']);
  assert.equal(new Set(spans.map((s) => s.spanId)).size, 5, 'every span has its own id');
  const expected = {
    '0x1': { language: 'Python', status: 'COMPLETED', intent: 'see.trace', level: 'L1 (Read-Only)' },
    '0x2': { language: 'Shell', status: 'COMPLETED', intent: '' },
    '0x3': { language: 'JS', status: 'COMPLETED', intent: '' },
    '0x4': { language: 'Python', status: 'EXEC_ERROR', intent: '' },
  };
  for (const [id, want] of Object.entries(expected)) {
    const span = nodes[id];
    assert.equal(span.parentSpanId, execution.spanId, `${id} is a child of the execution`);
    assert.equal(span.name, `node ${id}`);
    assert.equal(span.attributes['orinth.node.language'], want.language, id);
    assert.equal(span.attributes['orinth.node.status'], want.status, id);
    assert.equal(span.attributes['orinth.node.intent'], want.intent, id);
    if (want.level) assert.equal(span.attributes['orinth.node.level'], want.level, id);
    assert.equal(span.attributes['orinth.node.attempts'], 1, id);
    assert.equal(span.attributes['orinth.node.healed'], false, id);
    assert.ok(BigInt(span.startTimeUnixNano) >= BigInt(execution.startTimeUnixNano), `${id} starts inside the execution`);
    assert.ok(BigInt(span.endTimeUnixNano) <= BigInt(execution.endTimeUnixNano), `${id} ends inside the execution`);
    assert.ok(BigInt(span.endTimeUnixNano) >= BigInt(span.startTimeUnixNano), id);
  }
  // The failed node's span says so; the others carry no error.
  assert.equal(nodes['0x4'].status.code, 2);  // STATUS_CODE_ERROR
  assert.match(nodes['0x4'].status.message, /four/);
  assert.equal(nodes['0x1'].status, undefined);
  // Each guest sees its own node's span as its parent.
  assert.equal(log.ledger.$py, `00-${CALLER_TRACE}-${nodes['0x1'].spanId}-01`);
  assert.equal(log.ledger.$sh.stdout, `00-${CALLER_TRACE}-${nodes['0x2'].spanId}-01`);

  // Without a traceparent (or with a malformed one) a run starts a trace of its own.
  for (const traceparent of [undefined, '00-00000000000000000000000000000000-00f067aa0ba902b7-01', 'junk']) {
    const before = new Set(received.flatMap((r) => r.spans).map((s) => s.spanId));
    const headers = { 'Content-Type': 'application/json', ...(traceparent ? { traceparent } : {}) };
    const one = await (await fetch(base + '/execute', { method: 'POST', headers,
      body: JSON.stringify({ code: '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { true } ::OUT { $a: Type<Map> } } }' }) })).json();
    await waitFor(() => received.flatMap((r) => r.spans).some((s) => !before.has(s.spanId) && s.name === 'orinth execution'),
                  'the execution span of a run without a trace');
    const own = received.flatMap((r) => r.spans).find((s) => !before.has(s.spanId) && s.name === 'orinth execution');
    assert.equal(own.attributes['orinth.execution.id'], one.sys.execution_id);
    assert.notEqual(own.traceId, CALLER_TRACE);
    assert.match(own.traceId, /^[0-9a-f]{32}$/);
    assert.equal(own.parentSpanId, undefined);
  }
});

test('an MCP call\'s _meta.traceparent is continued by orinth_mcp', async () => {
  const trace = 'aaaabbbbccccddddeeeeffff00001111';
  const child = spawn(join(BUILD_DIR, 'orinth_mcp'), [], {
    env: { ...process.env, PATH: pathWithPython, OTEL_EXPORTER_OTLP_TRACES_ENDPOINT: `http://127.0.0.1:${receiverPort}/v1/traces` },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  running.push(child);
  let out = '';
  child.stdout.on('data', (c) => { out += c; });
  child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: {
    name: 'orinth_execute', _meta: { traceparent: `00-${trace}-1111222233334444-01` },
    arguments: { code: '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { printf %s "$TRACEPARENT" } ::OUT { $t: Type<Map> } } }' } } }) + '\n');
  await waitFor(() => out.includes('\n'), 'the answer of orinth_mcp');
  await waitFor(() => spansOf(trace).length === 2, 'the spans of the MCP call');
  const execution = spansOf(trace).find((s) => s.name === 'orinth execution');
  const node = spansOf(trace).find((s) => s.name === 'node 0x2');
  assert.equal(execution.parentSpanId, '1111222233334444');
  assert.equal(execution.resource['service.name'], 'orinth_mcp');
  assert.equal(node.parentSpanId, execution.spanId);
  assert.ok(out.includes(`00-${trace}-${node.spanId}-01`), out);
  child.stdin.end();
});

test('a dead collector slows no run: the spans are dropped and counted', async () => {
  const dead = await freePort();  // nothing listens there
  const base = await startApi({ OTEL_EXPORTER_OTLP_ENDPOINT: `http://127.0.0.1:${dead}` });
  for (let i = 0; i < 3; i++) {
    const log = await (await fetch(base + '/execute', { method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code: '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { true } ::OUT { $a: Type<Map> } } }' }) })).json();
    assert.equal(log.sys.global_status, 'SUCCESS');
  }
  const dropped = async () => Number((await (await fetch(base + '/metrics')).text()).match(/^orinth_spans_dropped_total (\d+)$/m)[1]);
  const deadline = Date.now() + 15000;
  while (await dropped() < 6 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.equal(await dropped(), 6);
  const exported = (await (await fetch(base + '/metrics')).text()).match(/^orinth_spans_exported_total (\d+)$/m)[1];
  assert.equal(exported, '0');
});
