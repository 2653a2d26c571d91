// Orinth Lens as an MCP App: a host page built on ext-apps' AppBridge in headless Chromium renders
// ui://orinth/lens from a real orinth_mcp, hands it a tool result, and relays the App's tool calls.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, symlinkSync, realpathSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'esbuild';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';
import { TasksClientExtension } from '@modelcontextprotocol/client/ext/tasks';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const BUILD_DIR = process.env.ORINTH_BUILD_DIR || join(HERE, '..', '..', 'build');
const APPS = 'io.modelcontextprotocol/ui';
const STATELESS = '2026-07-28';

let scratch;
let hostBundle;    // the AppBridge and its transport, bundled for the browser
let browser;
const clients = [];

function serverEnv() {
  const env = { ...process.env, ORINTH_WORKSPACE: scratch };
  delete env.ANTHROPIC_API_KEY;
  try {
    const exe = execFileSync('python', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
    symlinkSync(realpathSync(exe), join(scratch, 'python'));
    env.PATH = scratch + ':' + env.PATH;
  } catch {
    // no python on PATH: the server gets the PATH unchanged
  }
  return env;
}

// A v2 client on the stateless revision; `apps` declares the Apps extension beside tasks.
async function connect(env, { apps }) {
  const tasks = new TasksClientExtension();
  const extensions = [tasks];
  if (apps) extensions.push({ id: APPS, setup() {} });
  const client = new Client({ name: 'orinth-app-host', version: '1.0.0' }, { versionNegotiation: { mode: { pin: STATELESS } }, extensions });
  await client.connect(new StdioClientTransport({ command: join(BUILD_DIR, 'orinth_mcp'), args: [], env, stderr: 'pipe' }));
  clients.push(client);
  return { client, tasks };
}

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'orinth-lens-app-'));
  const bundled = await build({
    stdin: {
      contents: "import { AppBridge, PostMessageTransport } from '@modelcontextprotocol/ext-apps/app-bridge';\n" +
        'window.AppBridge = AppBridge; window.PostMessageTransport = PostMessageTransport;',
      resolveDir: HERE, loader: 'js',
    },
    bundle: true, format: 'iife', platform: 'browser', write: false, logLevel: 'silent',
  });
  hostBundle = bundled.outputFiles[0].text;
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--no-first-run'] });
});

after(async () => {
  for (const client of clients) await client.close().catch(() => {});
  if (browser) await browser.close().catch(() => {});
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// The host: an iframe (scripts only, an origin of its own) holding the App's page, joined to it by
// the AppBridge. The App's tool calls go to `callTool` in this process, which asks the server.
async function hostPage(html, callTool, errors) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on('console', (msg) => { if (msg.type() === 'error') errors.push(msg.text()); });
  page.on('pageerror', (err) => errors.push(err.message));
  await page.exposeFunction('hostCallTool', callTool);
  await page.setContent('<!DOCTYPE html><html><body style="margin:0;background:#222">' +
    '<iframe id="app" sandbox="allow-scripts" style="width:1280px;height:760px;border:0"></iframe></body></html>');
  await page.addScriptTag({ content: hostBundle });
  await page.evaluate(async (text) => {
    const frame = document.getElementById('app');
    // The bridge listens before the page loads: the App greets its host as soon as it starts.
    const bridge = new window.AppBridge(null, { name: 'Orinth test host', version: '1.0.0' }, { serverTools: {} });
    bridge.oncalltool = (params) => window.hostCallTool(params);
    window.appReady = new Promise((resolve) => { bridge.oninitialized = resolve; });
    await bridge.connect(new window.PostMessageTransport(frame.contentWindow, frame.contentWindow));
    window.bridge = bridge;
    frame.srcdoc = text;
  }, html);
  await page.evaluate(() => Promise.race([window.appReady,
    new Promise((resolve, reject) => setTimeout(() => reject(new Error('the App never initialized')), 15000))]));
  return page;
}

const app = (page) => page.frameLocator('#app');

test('the catalogue names the App for a host that declares it, and for no one else', async () => {
  const env = serverEnv();
  const { client } = await connect(env, { apps: true });
  const tools = (await client.listTools()).tools;
  const meta = Object.fromEntries(tools.map((t) => [t.name, t._meta && t._meta.ui]));
  assert.deepEqual(meta.orinth_execute, { resourceUri: 'ui://orinth/lens' });
  assert.deepEqual(meta.orinth_inspect, { resourceUri: 'ui://orinth/lens' });
  assert.deepEqual(meta.orinth_rerun, { resourceUri: 'ui://orinth/lens' });
  assert.deepEqual(meta.orinth_live, { resourceUri: 'ui://orinth/lens', visibility: ['app'] });
  assert.deepEqual(meta.orinth_approve, { resourceUri: 'ui://orinth/lens', visibility: ['app'] });
  assert.equal(meta.orinth_validate, undefined);
  const listed = (await client.listResources()).resources;
  assert.deepEqual(listed.map((r) => [r.uri, r.mimeType]), [['orinth://reference/language', 'text/markdown'],
                                                            ['ui://orinth/lens', 'text/html;profile=mcp-app']]);
  const read = await client.readResource({ uri: 'ui://orinth/lens' });
  const [page] = read.contents;
  assert.equal(page.mimeType, 'text/html;profile=mcp-app');
  assert.deepEqual(page._meta.ui.csp, { connectDomains: [], resourceDomains: [] });
  assert.match(page.text, /<html lang="en" data-mode="mcp-app">/);

  const { client: plain } = await connect(env, { apps: false });
  const plainTools = (await plain.listTools()).tools;
  assert.deepEqual(plainTools.map((t) => t.name), ['orinth_validate', 'orinth_execute', 'orinth_audit', 'orinth_inspect', 'orinth_rerun']);
  assert.ok(plainTools.every((t) => !t._meta || !t._meta.ui));
  // Without the Apps extension only the language reference is listed.
  assert.deepEqual((await plain.listResources()).resources.map((r) => r.uri), ['orinth://reference/language']);
});

test('the App follows a run handed over by the host, its Allow reaches the run, and the graph is drawn', async () => {
  const env = serverEnv();
  const { client, tasks } = await connect(env, { apps: true });
  const marker = join(scratch, 'ran-0x2');
  const code = `§ROOT 0x0A {
  §ACT 0x1 { ::META { _intent: "std.text.<i>first</i>" } ::EXEC<SHELL> { echo '<img src=x onerror="parent.__pwned=1">' } ::OUT { $one: Type<Map> } }
  §ACT 0x2 {
    ::META { _intent: "std.io.net_get", _safety: "l3" }
    ::IN { $o: Ref($one) }
    ::EXEC<PYTHON> {
      open(${JSON.stringify(marker)}, "w").close()
      return "<script>parent.__pwned=2</script>"
    }
    ::OUT { $two: Type<String> }
  }
  §ACT 0x3 { ::IN { $t: Ref($two) } ::EXEC<PYTHON> { return len($t) } ::OUT { $three: Type<Int> } }
}
`;
  const started = await tasks.callTool({ name: 'orinth_execute', arguments: { code, approval: 'ask' } });
  assert.equal(started.kind, 'task');
  const id = started.task.taskId;
  const html = (await client.readResource({ uri: 'ui://orinth/lens' })).contents[0].text;
  const calls = [];
  const errors = [];
  const page = await hostPage(html, async (params) => {
    calls.push(params.name);
    return client.callTool(params);
  }, errors);
  try {
    const live = await client.callTool({ name: 'orinth_live', arguments: { execution_id: id } });
    await page.evaluate(async ([args, result]) => {
      await window.bridge.sendToolInput({ arguments: args });
      await window.bridge.sendToolResult(result);
    }, [{ code, approval: 'ask' }, live]);
    const frame = app(page);
    await frame.locator('.node-card[data-node="0x3"]').waitFor();
    await frame.locator('.node-card.waiting[data-node="0x2"] .allow-btn').waitFor({ timeout: 20000 });
    assert.equal(existsSync(marker), false);
    if (process.env.ORINTH_SCREENSHOTS) writeFileSync(join(process.env.ORINTH_SCREENSHOTS, 'lens-app.png'), await page.screenshot());
    await frame.locator('.node-card[data-node="0x2"] .allow-btn').click();
    await frame.locator('#status-badge', { hasText: 'SUCCESS' }).waitFor({ timeout: 20000 }).catch(async (e) => {
      throw new Error(`${e.message}\nnote: ${await frame.locator('#live-note').textContent()}\ncalls: ${calls.join(' ')}\nerrors: ${errors.join(' | ')}`);
    });
    assert.equal(existsSync(marker), true);

    // The whole log drawn: three cards in three rows, two edges, every node completed.
    assert.deepEqual(await frame.locator('.node-card').evaluateAll((els) => els.map((e) => [e.dataset.node,
      e.classList.contains('status-COMPLETED')])), [['0x1', true], ['0x2', true], ['0x3', true]]);
    assert.equal(await frame.locator('#dag-svg path.edge-line').count(), 2);
    assert.equal(await frame.locator('.dag-level').count(), 3);
    await frame.locator('.node-card[data-node="0x2"]').click();
    assert.match(await frame.locator('#detail-content').textContent(), /<script>parent.__pwned=2<\/script>/);
    assert.equal(await frame.locator('#dag-levels img, #detail-content img, #detail-content script').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.ok(calls.includes('orinth_live') && calls.includes('orinth_approve'), calls.join(' '));

    const finished = await tasks.waitFor(id, { pollIntervalMs: 100 });
    const node = finished.result.structuredContent.trace.find((e) => e.node === '0x2');
    assert.deepEqual([node.status, node.approval.decision], ['COMPLETED', 'allow']);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('Re-run from here in the App: orinth_rerun runs the node again and the new run is drawn', async () => {
  const env = serverEnv();
  const { client, tasks } = await connect(env, { apps: true });
  const code = `§ROOT 0x0B {
  §ACT 0x1 { ::EXEC<TEXT> { first } ::OUT { $first: Type<String> } }
  §ACT 0x2 { ::IN { $f: Ref($first) } ::EXEC<PYTHON> { return $f + " then second" } ::OUT { $second: Type<String> } }
}
`;
  const started = await tasks.callTool({ name: 'orinth_execute', arguments: { code } });
  const result = (await tasks.waitFor(started.task.taskId, { pollIntervalMs: 100 })).result;
  const first = result.structuredContent.sys.execution_id;
  const html = (await client.readResource({ uri: 'ui://orinth/lens' })).contents[0].text;
  const calls = [];
  const errors = [];
  const page = await hostPage(html, async (params) => {
    calls.push(params.name);
    return client.callTool(params);
  }, errors);
  try {
    await page.evaluate(async ([args, done]) => {
      await window.bridge.sendToolInput({ arguments: args });
      await window.bridge.sendToolResult(done);
    }, [{ code }, result]);
    const frame = app(page);
    await frame.locator('#exec-id', { hasText: first }).waitFor();
    await frame.locator('.node-card[data-node="0x2"]').click();
    await frame.locator('#rerun-btn', { hasText: 'Re-run from here' }).click();
    await frame.locator('#live-note', { hasText: `Re-run of ${first} from 0x2` }).waitFor({ timeout: 20000 });
    const shown = (await frame.locator('#exec-id').textContent()).split('  ')[0];
    assert.notEqual(shown, first);
    assert.deepEqual(await frame.locator('.node-card').evaluateAll((els) => els.map((e) => [e.dataset.node,
      e.classList.contains('status-COMPLETED')])), [['0x1', true], ['0x2', true]]);
    assert.equal(await frame.locator('#dag-svg path.edge-line').count(), 1);
    const rerun = (await client.callTool({ name: 'orinth_inspect', arguments: { execution_id: shown } })).structuredContent;
    assert.deepEqual(rerun.sys.rerun_of, { execution_id: first, from: '0x2' });
    assert.deepEqual(rerun.trace.map((e) => [e.node, e.reused_from || null]), [['0x1', first], ['0x2', null]]);
    assert.deepEqual(calls, ['orinth_rerun']);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});
