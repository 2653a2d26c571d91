// The HTTP API's OpenAPI document, as a real orinth_api serves it: valid by a parser no one here
// wrote, turned into a typed client (openapi-typescript, type-checked by tsc) that calls every
// route through openapi-fetch, each answer's status, content type and body matching what the
// document declares for it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, realpathSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import SwaggerParser from '@apidevtools/swagger-parser';
import Ajv2020 from 'ajv/dist/2020.js';
import createClient from 'openapi-fetch';
import openapiTS, { astToString } from 'openapi-typescript';

const here = dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = process.env.ORINTH_BUILD_DIR || join(here, '..', '..', 'build');
const TOKEN = 'openapi-test-token';
const ONE_NODE = '§ROOT 0x1 { §ACT 0x2 { ::EXEC<PYTHON> { return 42 } ::OUT { $answer: Type<Int> } } }';
const HELD = '§ROOT 0x1 { §ACT 0x2 { ::EXEC<SHELL> { sleep 30 } ::OUT { $s: Type<Map> } } }';
const GATED = '§ROOT 0x1 { §ACT 0x3 { ::META { _safety: "l3" } ::EXEC<TEXT> { let through } } }';

let server;
let serverOutput = '';
let baseUrl;
let scratch;
let document;   // as served
let validate;   // (method, path, status, contentType, body) -> checks it against the document
const called = new Set();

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

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'orinth-openapi-'));
  const python = execFileSync('python', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
  symlinkSync(realpathSync(python), join(scratch, 'python'));
  const port = await freePort();
  const env = { ...process.env, ORINTH_PORT: String(port), ORINTH_HOST: '127.0.0.1', ORINTH_API_TOKEN: TOKEN,
                PATH: scratch + ':' + process.env.PATH };
  delete env.ANTHROPIC_API_KEY;
  server = spawn(join(BUILD_DIR, 'orinth_api'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  for (const pipe of [server.stdout, server.stderr]) pipe.on('data', (c) => { serverOutput = (serverOutput + c).slice(-20000); });
  baseUrl = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100 && !document; i++) {
    try {
      document = await (await fetch(baseUrl + '/openapi.json')).json();
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  assert.ok(document, `orinth_api did not answer:\n${serverOutput}`);

  const ajv = new Ajv2020({ strict: false, allErrors: true });
  ajv.addSchema(document, 'openapi.json');
  const pointer = (...parts) => parts.map((p) => String(p).replaceAll('~', '~0').replaceAll('/', '~1')).join('/');
  validate = (method, path, status, contentType, body) => {
    called.add(`${method} ${path}`);
    const operation = document.paths[path]?.[method];
    assert.ok(operation, `${method} ${path} is not described`);
    let response = operation.responses[String(status)];
    assert.ok(response, `${method} ${path} answered ${status}, which is not described: ${JSON.stringify(body)}`);
    let at = ['paths', path, method, 'responses', String(status)];
    if (response.$ref) {
      at = response.$ref.slice(2).split('/');
      response = at.reduce((node, key) => node[key], document);
    }
    assert.ok(response.content?.[contentType],
              `${method} ${path} ${status} came as ${contentType}, described: ${Object.keys(response.content ?? {})}`);
    const check = ajv.getSchema('openapi.json#/' + pointer(...at, 'content', contentType, 'schema'));
    assert.ok(check(body), `${method} ${path} ${status}: ${ajv.errorsText(check.errors)}\n${JSON.stringify(body).slice(0, 500)}`);
  };
});

after(() => {
  server?.kill('SIGTERM');
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('the served document is valid OpenAPI 3.1', async () => {
  // The parser dereferences in place: give it a copy.
  const api = await SwaggerParser.validate(structuredClone(document));
  assert.equal(api.openapi, '3.1.0');
  const health = await (await fetch(baseUrl + '/health')).json();
  assert.equal(document.info.version, health.version);
});

test('the client generated from it type-checks against calls of every route', async () => {
  const types = astToString(await openapiTS(structuredClone(document)));
  writeFileSync(join(scratch, 'schema.d.ts'), types);
  writeFileSync(join(scratch, 'client.ts'), `
import createClient from "openapi-fetch";
import type { paths } from "./schema";
const client = createClient<paths>({ baseUrl: "http://127.0.0.1" });
export async function all(id: string) {
  const run = await client.POST("/execute", { body: { code: "x", safety_level: "l0" } });
  const id2: string | undefined = run.data?.sys.execution_id;
  await client.POST("/validate", { body: { code: "x" } });
  await client.POST("/inspect", { body: { execution_id: id } });
  await client.GET("/inspect/{id}", { params: { path: { id } } });
  await client.GET("/executions", { params: { query: { limit: 2, status: "SUCCESS" } } });
  const started = await client.POST("/executions", { body: { code: "x" } });
  const status: "RUNNING" | undefined = started.data?.status;
  await client.GET("/executions/{id}", { params: { path: { id } } });
  await client.DELETE("/executions/{id}", { params: { path: { id } } });
  await client.GET("/executions/{id}/events", { params: { path: { id } }, parseAs: "text" });
  await client.GET("/health");
  await client.GET("/grammar");
  await client.GET("/ui", { parseAs: "text" });
  await client.GET("/openapi.json");
  await client.GET("/metrics", { parseAs: "text" });
  return [id2, status];
}
`);
  writeFileSync(join(scratch, 'tsconfig.json'), JSON.stringify({
    compilerOptions: { strict: true, noEmit: true, module: 'nodenext', moduleResolution: 'nodenext', target: 'es2022',
                       skipLibCheck: true, typeRoots: [], baseUrl: scratch, paths: { 'openapi-fetch': [join(here, '..', 'node_modules', 'openapi-fetch')] } },
    files: ['client.ts', 'schema.d.ts'],
  }));
  const tsc = join(here, '..', 'node_modules', 'typescript', 'bin', 'tsc');
  try {
    execFileSync(process.execPath, [tsc, '-p', join(scratch, 'tsconfig.json')], { encoding: 'utf8' });
  } catch (error) {
    assert.fail(`the generated client does not type-check:\n${error.stdout}${error.stderr}`);
  }
});

test('every route answers as described, its errors and refusals too', async () => {
  const authed = createClient({ baseUrl, headers: { Authorization: `Bearer ${TOKEN}` } });
  const anonymous = createClient({ baseUrl });
  // Calls one route and checks the answer against the document; gives the parsed body back.
  async function call(client, method, path, options = {}) {
    const text = options.parseAs === 'text' || ['/ui', '/reference', '/metrics', '/executions/{id}/events'].includes(path);
    const { data, error, response } = await client[method.toUpperCase()](path, { parseAs: text ? 'text' : 'json', ...options });
    const contentType = response.headers.get('content-type');
    let body = data ?? error;
    if (typeof body === 'string' && contentType === 'application/json') body = JSON.parse(body);
    validate(method, path, response.status, contentType, body);
    return { status: response.status, body };
  }
  const id = (execution) => ({ params: { path: { id: execution } } });

  assert.equal((await call(anonymous, 'get', '/health')).status, 200);
  assert.equal((await call(anonymous, 'get', '/grammar')).status, 200);
  assert.equal((await call(anonymous, 'get', '/ui')).status, 200);
  assert.match((await call(anonymous, 'get', '/reference')).body, /^# The Orinth language\n/);
  assert.equal((await call(anonymous, 'get', '/openapi.json')).status, 200);
  assert.equal((await call(anonymous, 'get', '/metrics')).status, 401);
  assert.match((await call(authed, 'get', '/metrics')).body, /^# HELP orinth_runs_started_total /m);

  assert.equal((await call(authed, 'post', '/validate', { body: { code: ONE_NODE } })).status, 200);
  assert.equal((await call(authed, 'post', '/validate', { body: { code: '§ROOT 0x1 { §ACT }' } })).status, 400);
  assert.equal((await call(authed, 'post', '/validate', { body: {} })).status, 422);
  const raw = (text, type) => ({ body: text, bodySerializer: (b) => b, headers: { 'Content-Type': type }, parseAs: 'text' });
  assert.equal((await call(authed, 'post', '/validate', raw('{', 'application/json'))).status, 400);
  assert.equal((await call(authed, 'post', '/validate', raw('{}', 'text/plain'))).status, 415);
  assert.equal((await call(authed, 'post', '/validate', raw('"' + 'x'.repeat(3 << 20) + '"', 'application/json'))).status, 413);
  assert.equal((await call(anonymous, 'post', '/validate', { body: { code: ONE_NODE } })).status, 401);

  const ran = await call(authed, 'post', '/execute', { body: { code: ONE_NODE, safety_level: 'l0' } });
  assert.equal(ran.status, 200);
  const executionId = ran.body.sys.execution_id;
  assert.equal((await call(authed, 'post', '/execute', { body: { code: ONE_NODE, safety_level: 'l9' } })).status, 400);
  assert.equal((await call(authed, 'post', '/execute', { body: { code: 'nope' } })).status, 400);

  assert.deepEqual((await call(authed, 'post', '/inspect', { body: { execution_id: executionId } })).body, ran.body);
  assert.equal((await call(authed, 'post', '/inspect', { body: { execution_id: 'exe_none' } })).status, 404);
  assert.deepEqual((await call(authed, 'get', '/inspect/{id}', id(executionId))).body, ran.body);
  assert.equal((await call(authed, 'get', '/inspect/{id}', id('exe_none'))).status, 404);

  const page = await call(authed, 'get', '/executions', { params: { query: { limit: 1 } } });
  assert.equal(page.body.runs[0].execution_id, executionId);
  assert.equal((await call(authed, 'get', '/executions', { params: { query: { limit: 'many' } } })).status, 400);
  const rerun = await call(authed, 'post', '/executions/{id}/rerun', { ...id(executionId), body: { from: '0x2' } });
  assert.equal(rerun.status, 200);
  assert.deepEqual(rerun.body.sys.rerun_of, { execution_id: executionId, from: '0x2' });
  assert.equal((await call(authed, 'post', '/executions/{id}/rerun', { ...id(executionId), body: { from: '0x9' } })).status, 400);
  assert.equal((await call(authed, 'post', '/executions/{id}/rerun', { ...id('exe_none'), body: { from: 'failed' } })).status, 404);

  const held = await call(authed, 'post', '/executions', { body: { code: HELD } });
  assert.equal(held.status, 202);
  const progress = await call(authed, 'get', '/executions/{id}', id(held.body.execution_id));
  assert.equal(progress.body.status, 'RUNNING');
  assert.equal((await call(authed, 'delete', '/executions/{id}', id(held.body.execution_id))).status, 202);
  assert.equal((await call(authed, 'post', '/executions', raw('{}', 'text/plain'))).status, 415);
  assert.equal((await call(authed, 'post', '/executions', { body: { code: '§ROOT' } })).status, 400);

  const started = await call(authed, 'post', '/executions', { body: { code: ONE_NODE } });
  const events = await call(authed, 'get', '/executions/{id}/events', id(started.body.execution_id));
  assert.match(events.body, /^event: execution_finished$/m);
  const finished = await call(authed, 'get', '/executions/{id}', id(started.body.execution_id));
  assert.equal(finished.body.sys.global_status, 'SUCCESS');
  assert.equal((await call(authed, 'delete', '/executions/{id}', id(started.body.execution_id))).status, 409);
  assert.equal((await call(authed, 'get', '/executions/{id}', id('exe_none'))).status, 404);
  assert.equal((await call(authed, 'delete', '/executions/{id}', id('exe_none'))).status, 404);
  assert.equal((await call(authed, 'get', '/executions/{id}/events', id('exe_none'))).status, 404);

  const list = { jsonrpc: '2.0', id: 1, method: 'tools/list' };
  const tools = await call(authed, 'post', '/mcp', { body: list });
  assert.equal(tools.body.result.tools.length, 4);
  assert.equal((await call(authed, 'post', '/mcp', raw('{', 'application/json'))).status, 400);
  assert.equal((await call(authed, 'post', '/mcp', raw('{}', 'text/plain'))).status, 415);
  assert.equal((await call(anonymous, 'post', '/mcp', { body: list })).status, 401);

  const gated = await call(authed, 'post', '/executions', { body: { code: GATED, approval: 'ask' } });
  for (let i = 0; i < 200; i++) {
    const state = await call(authed, 'get', '/executions/{id}', id(gated.body.execution_id));
    if (state.body.waiting_for_approval && state.body.waiting_for_approval.length) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const decide = (execution, body) => call(authed, 'post', '/executions/{id}/approvals', { ...id(execution), body });
  assert.equal((await decide(gated.body.execution_id, { node: '0x3', decision: 'maybe' })).status, 422);
  assert.equal((await decide(gated.body.execution_id, { node: '0x3', decision: 'allow', note: 'ok' })).status, 200);
  assert.equal((await decide(gated.body.execution_id, { node: '0x3', decision: 'deny' })).status, 409);
  assert.equal((await decide('exe_none', { node: '0x3', decision: 'deny' })).status, 404);

  // No authorization server is set here: the resource metadata is not served.
  assert.equal((await call(anonymous, 'get', '/.well-known/oauth-protected-resource')).status, 404);
  assert.equal((await call(anonymous, 'get', '/.well-known/oauth-protected-resource/{id}', id('mcp'))).status, 404);

  const described = Object.entries(document.paths).flatMap(([path, item]) => Object.keys(item).map((m) => `${m} ${path}`));
  assert.deepEqual([...called].sort(), described.sort(), 'every described route was called');
});
