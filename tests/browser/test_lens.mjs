// Orinth Lens in headless Chromium: the page served by orinth_api at /ui draws hand-made and real execution logs.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, renameSync, symlinkSync, realpathSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import net from 'node:net';
import { chromium } from 'playwright-core';

const HERE = dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = process.env.ORINTH_SOURCE_DIR || join(HERE, '..', '..');
const BUILD_DIR = process.env.ORINTH_BUILD_DIR || join(SOURCE_DIR, 'build');
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run'];
// The header shows the start time as local time of day; a fixed zone and locale make it checkable.
const TIMEZONE = 'Asia/Kolkata';
const LOCALE = 'en-US';

const COLOURS = {
  '--bg': '#0f0f16', '--surface': '#161622', '--border': '#2a2a3d', '--text': '#e2e8f0',
  '--muted': '#64748b', '--gray': '#475569', '--accent': '#6366f1', '--green': '#22c55e',
  '--red': '#ef4444', '--orange': '#f97316', '--amber': '#f59e0b',
};
const rgb = (hex) => `rgb(${parseInt(hex.slice(1, 3), 16)}, ${parseInt(hex.slice(3, 5), 16)}, ${parseInt(hex.slice(5, 7), 16)})`;
const C = Object.fromEntries(Object.entries(COLOURS).map(([k, v]) => [k.slice(2), rgb(v)]));
// Edges: a colour that stands out from the background, brighter still when highlighted.
const EDGE = rgb('#8592ab');
const EDGE_HL = rgb('#a5b4fc');

let server;          // the orinth_api child process
let serverOutput = '';
let baseUrl;
let context;         // persistent browser context on a fresh profile
let profileDir;
let fastPathDir;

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

// Guests run `python`; the pyenv shim costs ~0.6 s a start, so the server sees the real interpreter first.
function fastPath() {
  fastPathDir = mkdtempSync(join(tmpdir(), 'orinth-lens-path-'));
  try {
    const exe = execFileSync('python', ['-c', 'import sys; print(sys.executable)'], { encoding: 'utf8' }).trim();
    symlinkSync(realpathSync(exe), join(fastPathDir, 'python'));
  } catch {
    // No python on PATH: the server gets the PATH unchanged.
  }
  return fastPathDir + ':' + (process.env.PATH || '');
}

async function startServer() {
  const binary = join(BUILD_DIR, 'orinth_api');
  if (!existsSync(binary)) throw new Error(`orinth_api is not built in ${BUILD_DIR}`);
  const port = await freePort();
  // L2 to L4 guests write only in the workspace: the tests' guests leave marker files in temporary folders.
  const env = { ...process.env, ORINTH_PORT: String(port), PATH: fastPath(), ORINTH_WORKSPACE: tmpdir() };
  // No hosted model, no access token, the default bind: the test talks to a plain local server.
  for (const name of ['ANTHROPIC_API_KEY', 'ORINTH_API_TOKEN', 'ORINTH_HOST']) delete env[name];
  server = spawn(binary, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  // Keep draining both pipes: the server writes progress lines for every node it runs.
  const banner = new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => {
      serverOutput = (serverOutput + chunk).slice(-20000);
      resolve();
    });
    server.once('exit', (code, signal) => reject(new Error(`orinth_api exited early (${code ?? signal}):\n${serverOutput}`)));
    server.once('error', reject);
  });
  server.stderr.on('data', (chunk) => { serverOutput = (serverOutput + chunk).slice(-20000); });
  await banner;
  baseUrl = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i++) {
    try {
      const res = await fetch(baseUrl + '/ui');
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`orinth_api did not answer GET /ui:\n${serverOutput}`);
}

before(async () => {
  await startServer();
  routes.runList = (await fetch(baseUrl + '/executions')).status !== 404;
  profileDir = mkdtempSync(join(tmpdir(), 'orinth-lens-profile-'));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    timezoneId: TIMEZONE,
    locale: LOCALE,
    viewport: { width: 1400, height: 860 },
  });
  context.setDefaultTimeout(10000);
});

after(async () => {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) {
    const gone = new Promise((r) => server.once('exit', r));
    server.kill('SIGTERM');
    await gone;
  }
  for (const dir of [profileDir, fastPathDir]) if (dir) rmSync(dir, { recursive: true, force: true });
});

// ---------------------------------------------------------------------------------------------
// Helpers

let logCounter = 0;

function makeLog({ trace = [], ledger = {}, status = 'SUCCESS', id, start = '2024-05-01T10:15:30.123+00:00',
  duration = 42 } = {}) {
  return {
    ledger,
    sys: {
      execution_id: id ?? `exe_test-${++logCounter}`,
      global_status: status,
      host_agent: 'Orinth_Kernel_v0.3',
      timestamp_end: start,
      timestamp_start: start,
    },
    telemetry: { nodes_executed: trace.length, nodes_failed: 0, nodes_skipped: 0, total_duration_ms: duration },
    trace,
  };
}

function node(id, fields = {}) {
  return { duration_ms: 7, intent: 'demo.step', node: id, output: null, safety: 'L0 (Pure)',
    status: 'COMPLETED', validation_results: [], ...fields };
}

// Every page of every test must load and run without a console error (a failed request, such as
// a 404 for a favicon, counts: the browser reports it there).
let consoleErrors = [];
const routes = { runList: false };  // what this server offers beside the log routes, probed in before()
const allowedMissing = new Set();    // paths a test expects the page to find missing (404)
function watchConsole(page) {
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    // The one request the page may see fail: the run list, on a server that has no run list yet.
    const source = msg.location() && msg.location().url;
    const missing = source && /404/.test(msg.text()) ? new URL(source).pathname : null;
    if (missing === '/executions' && !routes.runList) return;
    if (missing && allowedMissing.has(missing)) return;
    consoleErrors.push(`${page.url()}: ${msg.text()}`);
  });
  page.on('pageerror', (err) => consoleErrors.push(`${page.url()}: ${err.message}`));
  return page;
}
afterEach(() => {
  allowedMissing.clear();
  const seen = consoleErrors;
  consoleErrors = [];
  assert.deepEqual(seen, [], 'console errors');
});

async function openLens(path = '/ui', firstFetch = '/executions') {
  const page = watchConsole(await context.newPage());
  const requests = [];
  page.on('request', (req) => requests.push(req.url()));
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  const autoFetch = page.waitForResponse((r) => new URL(r.url()).pathname === firstFetch);
  autoFetch.catch(() => {}); // only some tests await it; others may close the page first
  await page.goto(baseUrl + path);
  return { page, requests, errors, autoFetch };
}

async function frames(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Loads through the hidden file input and waits until the header shows the new log and the edges are drawn.
async function loadLog(page, log, name = 'output.orn.json') {
  await page.setInputFiles('#file-input', {
    name, mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(log)),
  });
  const id = log.sys.execution_id ? String(log.sys.execution_id) : 'unknown';
  await page.waitForFunction((want) => document.getElementById('exec-id').textContent.startsWith(want + '  \u00b7  '), id);
  await frames(page);
}

// The drawn graph: rows with their cards, edges and arrowheads, card boxes relative to dag-container.
async function graph(page) {
  return page.evaluate(() => {
    const base = document.getElementById('dag-container').getBoundingClientRect();
    const box = (el) => {
      const r = el.getBoundingClientRect();
      return { x: r.left - base.left, y: r.top - base.top, w: r.width, h: r.height };
    };
    const rows = [...document.querySelectorAll('#dag-levels > .dag-level')].map((row) => ({
      level: row.dataset.level,
      cards: [...row.querySelectorAll('.node-card')].map((c) => c.dataset.node),
    }));
    const boxes = {};
    for (const c of document.querySelectorAll('.node-card')) boxes[c.dataset.node] = box(c);
    const svg = document.getElementById('dag-svg');
    return {
      rows,
      boxes,
      edges: [...svg.querySelectorAll('path.edge-line')].map((p) => p.getAttribute('d')),
      arrows: [...svg.querySelectorAll('polygon')].map((p) => p.getAttribute('points')),
      svgSize: [Number(svg.getAttribute('width')), Number(svg.getAttribute('height'))],
      containerSize: [document.getElementById('dag-container').scrollWidth, document.getElementById('dag-container').scrollHeight],
    };
  });
}

const numbers = (text) => text.match(/-?\d+(\.\d+)?(e-?\d+)?/g).map(Number);

function assertClose(actual, expected, what) {
  assert.equal(actual.length, expected.length, `${what}: ${actual} vs ${expected}`);
  actual.forEach((v, i) => assert.ok(Math.abs(v - expected[i]) < 0.5, `${what}: got ${actual}, want ${expected}`));
}

// Checks that an edge parent -> child is a downward cubic from the parent's bottom centre to the
// child's top centre, with its arrowhead at the child's top.
function assertEdge(g, index, parent, child) {
  const p = g.boxes[parent];
  const c = g.boxes[child];
  const x1 = p.x + p.w / 2, y1 = p.y + p.h, x2 = c.x + c.w / 2, y2 = c.y, cy = (y1 + y2) / 2;
  assert.match(g.edges[index], /^M\s*\S+\s+\S+\s*C\s*\S+\s+\S+\s*,\s*\S+\s+\S+\s*,\s*\S+\s+\S+$/);
  assertClose(numbers(g.edges[index]), [x1, y1, x1, cy, x2, cy, x2, y2], `edge ${parent}->${child}`);
  assertClose(numbers(g.arrows[index]), [x2, y2, x2 - 4, y2 - 8, x2 + 4, y2 - 8], `arrow ${parent}->${child}`);
}

// The node detail view as label -> {text, html of the value}.
async function detail(page) {
  return page.evaluate(() => {
    const out = {};
    for (const s of document.querySelectorAll('#detail-content .detail-section')) {
      const label = s.querySelector('.detail-label').textContent;
      const value = s.querySelector('.detail-value');
      out[label] = { text: value.textContent };
    }
    return out;
  });
}

async function detailLabels(page) {
  return page.$$eval('#detail-content .detail-label', (els) => els.map((e) => e.textContent));
}

const style = (page, selector, prop) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], prop);

const levelsOf = (g) => g.rows.map((r) => [r.level, r.cards]);

// ---------------------------------------------------------------------------------------------
// The page as served

test('GET /ui serves the self-contained page, which starts empty and asks only for the run list', async () => {
  const res = await fetch(baseUrl + '/ui');
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
  const html = await res.text();
  assert.equal(html, readFileSync(join(SOURCE_DIR, 'api_server', 'lens.html'), 'utf8'), 'served unchanged');

  const { page, requests, errors, autoFetch } = await openLens();
  try {
    // Served by orinth_api, the page asks the server for its recent runs (not for a file beside it).
    assert.equal((await autoFetch).status(), routes.runList ? 200 : 404);
    await frames(page);
    assert.equal(await page.title(), 'Orinth Lens');
    // No external resources and no favicon request: the page and the run list are the only requests.
    assert.deepEqual(requests.map((u) => new URL(u).pathname), ['/ui', '/executions']);
    assert.ok(requests.every((u) => u.startsWith(baseUrl)), requests.join(' '));
    assert.deepEqual(errors, []);

    const vars = await page.evaluate((names) => {
      const s = getComputedStyle(document.documentElement);
      return names.map((n) => s.getPropertyValue(n).trim().toLowerCase());
    }, Object.keys(COLOURS));
    assert.deepEqual(vars, Object.values(COLOURS));
    assert.equal(await style(page, 'body', 'backgroundColor'), C.bg);
    assert.equal(await style(page, 'body', 'color'), C.text);
    assert.match(await style(page, 'body', 'fontFamily'), /^"Courier New", Courier, monospace$/);
    assert.equal(await style(page, 'body', 'fontSize'), '13px');

    assert.equal(await page.textContent('.logo'), '\u25c6 ORINTH LENS');
    assert.equal(await style(page, '.logo', 'color'), C.accent);
    assert.equal(await page.textContent('#exec-id'), 'No log loaded');
    assert.equal(await page.isHidden('#status-badge'), true);
    assert.equal(await page.getAttribute('#status-badge', 'class'), 'badge-unknown');
    assert.equal((await page.textContent('#load-btn')).trim(), 'Load JSON');
    assert.equal(await page.getAttribute('#file-input', 'accept'), '.json');
    assert.equal(await page.isHidden('#file-input'), true);
    assert.equal(await page.isVisible('#empty-state'), true);
    assert.equal((await page.textContent('#empty-state')).replace(/\s+/g, ' ').trim(),
      '\u25c6 Load an output.orn.json to visualize the execution graph Run: orinth examples/demo.orn');
    assert.equal(await page.textContent('#empty-state b'), 'output.orn.json');
    assert.equal(await style(page, '#empty-state code', 'color'), C.accent);
    assert.equal(await page.textContent('#detail-content'), 'Click a node to inspect it.');
    assert.equal((await page.textContent('#detail-panel .detail-heading')).trim(), 'Node Detail');
    assert.equal(await style(page, '#detail-panel .detail-heading', 'textTransform'), 'uppercase');
    assert.equal(await page.textContent('#ledger-panel'), 'Ledger');
    assert.equal(await page.$$eval('.node-card', (els) => els.length), 0);
    // The page itself never scrolls; the graph panel does.
    const scroll = await page.evaluate(() => [document.documentElement.scrollHeight, window.innerHeight]);
    assert.ok(scroll[0] <= scroll[1], `page scrolls: ${scroll}`);
  } finally {
    await page.close();
  }
});

test('automatic load draws output.orn.json found next to the page', async () => {
  // orinth_api does not route that file, so the page is served here from a folder that holds one.
  const html = await (await fetch(baseUrl + '/ui')).text();
  const log = makeLog({ id: 'exe_auto', trace: [node('fetched')] });
  const folder = http.createServer((req, res) => {
    if (req.url === '/lens/') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    } else if (req.url === '/lens/output.orn.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(log));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => folder.listen(0, '127.0.0.1', r));
  const page = watchConsole(await context.newPage());
  try {
    await page.goto(`http://127.0.0.1:${folder.address().port}/lens/`);
    await page.waitForFunction(() => document.getElementById('exec-id').textContent.startsWith('exe_auto'));
    assert.deepEqual(await page.$$eval('.node-card', (els) => els.map((e) => e.dataset.node)), ['fetched']);
    assert.equal(await page.isHidden('#empty-state'), true);
  } finally {
    await page.close();
    folder.closeAllConnections();
    await new Promise((r) => folder.close(r));
  }
});

// ---------------------------------------------------------------------------------------------
// Loading paths and failures

test('the Load JSON button opens a chooser for .json files and draws the chosen log', async () => {
  const { page } = await openLens();
  try {
    const log = makeLog({ id: 'exe_button', trace: [node('picked')] });
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('#load-btn')]);
    await chooser.setFiles({ name: 'run.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(log)) });
    await page.waitForFunction(() => document.getElementById('exec-id').textContent.startsWith('exe_button'));
    assert.deepEqual(await page.$$eval('.node-card', (els) => els.map((e) => e.dataset.node)), ['picked']);
  } finally {
    await page.close();
  }
});

test('a file dropped anywhere on the page is drawn', async () => {
  const { page } = await openLens();
  try {
    const log = makeLog({ id: 'exe_dropped', trace: [node('d1'), node('d2', { depends_on: ['d1'] })] });
    const allowed = await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.items.add(new File([text], 'dropped.json', { type: 'application/json' }));
      const target = document.getElementById('ledger-panel');
      const over = new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: dt });
      target.dispatchEvent(over);
      target.dispatchEvent(new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: dt }));
      return over.defaultPrevented;
    }, JSON.stringify(log));
    assert.equal(allowed, true, 'dragover must be allowed so the browser permits the drop');
    await page.waitForFunction(() => document.getElementById('exec-id').textContent.startsWith('exe_dropped'));
    await frames(page);
    const g = await graph(page);
    assert.deepEqual(levelsOf(g), [['0', ['d1']], ['1', ['d2']]]);
    assert.equal(g.edges.length, 1);
  } finally {
    await page.close();
  }
});

test('an unreadable file raises the "Invalid JSON: " alert', async (t) => {
  const cases = [
    ['not JSON at all', '{"sys": {', /^Invalid JSON: .*JSON/],
    ['JSON without sys', '{"trace": [], "ledger": {}}', /^Invalid JSON: .*execution_id/],
    ['JSON null', 'null', /^Invalid JSON: /],
  ];
  const { page } = await openLens();
  try {
    for (const [name, text, want] of cases) {
      await t.test(name, async () => {
        const [dialog] = await Promise.all([
          page.waitForEvent('dialog'),
          page.setInputFiles('#file-input', { name: 'bad.json', mimeType: 'application/json', buffer: Buffer.from(text) }),
        ]);
        assert.equal(dialog.type(), 'alert');
        assert.match(dialog.message(), want);
        await dialog.dismiss();
        assert.equal(await page.textContent('#exec-id'), 'No log loaded');
        assert.equal(await page.$$eval('.node-card', (els) => els.length), 0);
      });
    }
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------------------------
// Graph layout

test('levels and edges follow depends_on', async (t) => {
  const { page, errors } = await openLens();
  try {
    await t.test('chain A <- B <- C(A, B): three rows and three measured edges', async () => {
      await loadLog(page, makeLog({ trace: [
        node('A'), node('B', { depends_on: ['A'] }), node('C', { depends_on: ['A', 'B'] }),
      ] }));
      const g = await graph(page);
      assert.deepEqual(levelsOf(g), [['0', ['A']], ['1', ['B']], ['2', ['C']]]);
      assert.equal(g.edges.length, 3);
      assert.equal(g.arrows.length, 3);
      // Edges in trace order, then depends_on order: A->B, A->C, B->C.
      assertEdge(g, 0, 'A', 'B');
      assertEdge(g, 1, 'A', 'C');
      assertEdge(g, 2, 'B', 'C');
      assert.ok(g.boxes.B.y > g.boxes.A.y + g.boxes.A.h, 'rows stack downwards');
      assert.deepEqual(g.svgSize, g.containerSize);
      assert.equal(await style(page, 'path.edge-line', 'stroke'), EDGE);
      assert.equal(await style(page, 'path.edge-line', 'strokeWidth'), '1.5px');
      assert.equal(await style(page, 'path.edge-line', 'fill'), 'none');
      assert.equal(await style(page, '#dag-svg polygon', 'fill'), EDGE);
      assert.equal(await style(page, '#dag-svg', 'pointerEvents'), 'none');
    });

    await t.test('a trace listed child-first still levels correctly', async () => {
      await loadLog(page, makeLog({ trace: [
        node('last', { depends_on: ['mid'] }), node('mid', { depends_on: ['first'] }), node('first'),
      ] }));
      const g = await graph(page);
      assert.deepEqual(levelsOf(g), [['0', ['first']], ['1', ['mid']], ['2', ['last']]]);
      assertEdge(g, 0, 'mid', 'last');
      assertEdge(g, 1, 'first', 'mid');
    });

    await t.test('independent nodes share one row in trace order, without edges', async () => {
      await loadLog(page, makeLog({ trace: [node('zeta'), node('alpha')] }));
      const g = await graph(page);
      assert.deepEqual(levelsOf(g), [['0', ['zeta', 'alpha']]]);
      assert.equal(g.edges.length, 0);
      assert.equal(g.arrows.length, 0);
      assert.ok(g.boxes.zeta.x < g.boxes.alpha.x, 'left to right in trace order');
      assert.equal(Math.round(g.boxes.zeta.w), 200);
    });

    await t.test('a dependency missing from the trace lifts the node to level 1 without an edge', async () => {
      await loadLog(page, makeLog({ trace: [
        node('root'), node('orphan', { depends_on: ['ghost'] }), node('half', { depends_on: ['ghost', 'root'] }),
      ] }));
      const g = await graph(page);
      assert.deepEqual(levelsOf(g), [['0', ['root']], ['1', ['orphan', 'half']]]);
      assert.equal(g.edges.length, 1);
      assertEdge(g, 0, 'root', 'half');
    });

    await t.test('a cyclic depends_on terminates and leaves a usable page', async () => {
      const ring = Array.from({ length: 300 }, (_, i) => node(`r${i}`, { depends_on: [`r${(i + 1) % 300}`] }));
      const log = makeLog({ trace: [
        node('a', { depends_on: ['b'] }), node('b', { depends_on: ['a'] }), node('self', { depends_on: ['self'] }),
        node('free'), ...ring,
      ] });
      await loadLog(page, log);
      const g = await graph(page);
      const drawn = g.rows.flatMap((r) => r.cards);
      assert.equal(drawn.length, log.trace.length, 'every node is drawn once');
      assert.deepEqual(new Set(drawn), new Set(log.trace.map((e) => e.node)));
      const levels = g.rows.map((r) => Number(r.level));
      assert.deepEqual(levels, [...levels].sort((x, y) => x - y), 'rows in ascending level order');
      assert.ok(levels.every(Number.isFinite));
      assert.equal(g.rows[0].level, '0');
      assert.ok(g.rows[0].cards.includes('free'), 'a node outside the cycle stays at level 0');
      // Still responsive: selecting a node works.
      await page.click('.node-card[data-node="a"]');
      assert.equal((await detail(page)).Node.text, 'a');
    });

    await t.test('an empty trace clears the previous graph and its edges', async () => {
      await loadLog(page, makeLog({ trace: [node('p'), node('q', { depends_on: ['p'] })] }));
      assert.equal((await graph(page)).edges.length, 1);
      await loadLog(page, makeLog({ trace: [] }));
      const g = await graph(page);
      assert.deepEqual(g.rows, []);
      assert.equal(g.edges.length, 0);
    });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------------------------
// Cards, header, detail views

test('status styling of cards and of the detail view', async (t) => {
  const { page } = await openLens();
  // status, left stripe colour (null: no stripe), status text colour, detail colour, opacity
  const table = [
    ['COMPLETED', C.green, C.green, C.green, '1'],
    ['VALIDATION_FAILED', C.red, C.red, C.red, '1'],
    ['BLOCKED', C.orange, C.orange, C.orange, '1'],
    ['ERROR', C.red, C.red, C.red, '1'],
    ['EXEC_ERROR', C.red, C.red, C.red, '1'],
    ['TYPE_ERROR', C.red, C.red, C.red, '1'],
    ['SKIPPED', C.gray, C.gray, C.gray, '0.65'],
    ['RUNNING', null, C.gray, C.gray, '1'],
  ];
  try {
    await loadLog(page, makeLog({ status: 'PARTIAL_FAILURE', trace: [
      ...table.map(([s]) => node(`n_${s}`, { status: s })),
      node('healed', { status: 'COMPLETED', heal_log: ['Attempt 1 failed: boom', 'Healed after 1 attempt'] }),
    ] }));
    for (const [status, stripe, text, detailColour, opacity] of table) {
      await t.test(status, async () => {
        const card = `.node-card[data-node="n_${status}"]`;
        const classes = (await page.getAttribute(card, 'class')).split(/\s+/);
        assert.deepEqual(classes.sort(), ['node-card', `status-${status}`].sort());
        if (stripe) {
          assert.equal(await style(page, card, 'borderLeftWidth'), '3px');
          assert.equal(await style(page, card, 'borderLeftColor'), stripe);
        } else {
          assert.equal(await style(page, card, 'borderLeftWidth'), '1px');
          assert.equal(await style(page, card, 'borderLeftColor'), C.border);
        }
        assert.equal(await style(page, card, 'opacity'), opacity);
        assert.equal(await page.textContent(`${card} .node-status`), status);
        assert.equal(await style(page, `${card} .node-status`, 'color'), text);
        assert.equal(await page.$(`${card} .heal-badge`), null);
        await page.click(card);
        assert.equal(await style(page, '#detail-content .detail-status', 'color'), detailColour);
        assert.equal((await detail(page))['Heal Log'].text, 'none');
      });
    }

    await t.test('COMPLETED with a heal log is marked healed', async () => {
      const card = '.node-card[data-node="healed"]';
      const classes = (await page.getAttribute(card, 'class')).split(/\s+/);
      assert.deepEqual(classes.sort(), ['healed', 'node-card', 'status-COMPLETED']);
      assert.equal(await style(page, card, 'borderLeftColor'), C.amber);
      assert.equal(await style(page, card, 'borderLeftWidth'), '3px');
      assert.equal(await page.textContent(`${card} .heal-badge`), 'HEALED');
      assert.equal(await style(page, `${card} .heal-badge`, 'backgroundColor'), C.amber);
      assert.equal(await style(page, `${card} .heal-badge`, 'color'), 'rgb(0, 0, 0)');
      // Badge sits in the top right corner of the card.
      const [badge, box] = await page.$eval(card, (c) => [c.querySelector('.heal-badge').getBoundingClientRect().toJSON(),
        c.getBoundingClientRect().toJSON()]);
      assert.ok(Math.abs(badge.top - box.top - 8) <= 1.5 && Math.abs(box.right - badge.right - 8) <= 1.5,
        `badge at ${JSON.stringify(badge)} in ${JSON.stringify(box)}`);
      await page.click(card);
      assert.equal(await style(page, '#detail-content .detail-status', 'color'), C.amber);
      const items = await page.$$eval('#detail-content .heal-item', (els) => els.map((e) => [e.textContent,
        getComputedStyle(e).backgroundColor, getComputedStyle(e).borderLeftColor, getComputedStyle(e).borderLeftWidth]));
      assert.deepEqual(items, [
        ['Attempt 1 failed: boom', 'rgb(28, 20, 0)', C.amber, '2px'],
        ['Healed after 1 attempt', 'rgb(28, 20, 0)', C.amber, '2px'],
      ]);
    });

    await t.test('an empty heal log does not count as healed', async () => {
      await loadLog(page, makeLog({ trace: [node('plain', { heal_log: [] })] }));
      assert.equal(await page.getAttribute('.node-card', 'class'), 'node-card status-COMPLETED');
      assert.equal(await page.$('.heal-badge'), null);
    });
  } finally {
    await page.close();
  }
});

test('header: execution id, local start time, badge and totals', async (t) => {
  const { page } = await openLens();
  const cases = [
    // execution_id, global_status, expected id text, badge class, badge background, badge text colour
    ['exe_0f8e', 'SUCCESS', 'exe_0f8e', 'badge-success', 'rgb(20, 83, 45)', C.green],
    ['exe_77aa', 'PARTIAL_FAILURE', 'exe_77aa', 'badge-partial', 'rgb(67, 20, 7)', C.amber],
    ['', 'SUCCESS', 'unknown', 'badge-success', 'rgb(20, 83, 45)', C.green],
  ];
  try {
    for (const [id, status, shown, cls, bg, fg] of cases) {
      await t.test(`${status} ${id || '(no id)'}`, async () => {
        const log = makeLog({ id, status, trace: [node('x'), node('y')], duration: 1234 });
        await loadLog(page, log);
        // 10:15:30 UTC is 15:45:30 in Kolkata (+05:30).
        assert.equal(await page.textContent('#exec-id'), `${shown}  \u00b7  3:45:30 PM`);
        assert.equal(await page.isVisible('#status-badge'), true);
        assert.equal(await page.textContent('#status-badge'), status);
        assert.equal(await page.getAttribute('#status-badge', 'class'), cls);
        assert.equal(await style(page, '#status-badge', 'backgroundColor'), bg);
        assert.equal(await style(page, '#status-badge', 'color'), fg);
        assert.equal(await page.textContent('#duration'), '2 nodes  \u00b7  1.2s');
        assert.equal(await page.isHidden('#empty-state'), true);
      });
    }
    await t.test('execution id missing altogether', async () => {
      const log = makeLog({ trace: [] });
      delete log.sys.execution_id;
      await loadLog(page, log);
      assert.equal(await page.textContent('#exec-id'), 'unknown  \u00b7  3:45:30 PM');
    });
  } finally {
    await page.close();
  }
});

test('node card and node detail view', async (t) => {
  const { page } = await openLens();
  const full = node('fetch_page', {
    intent: 'std.io.net_get', safety: 'L1 (Read)', status: 'COMPLETED', duration_ms: 12,
    osl_match: 'std.io.net_get', depends_on: ['seed', 'config'],
    output: { body: 'ok', code: 200, tags: ['a', 'b'] },
    validation_results: [
      { action: 'HALT', assertion: 'fetch_page.code == 200', passed: true },
      { action: 'WARN', assertion: 'len(fetch_page.body) > 10', passed: false },
    ],
  });
  const bare = { duration_ms: 0, intent: '', node: 'bare', output: null, safety: '', status: 'SKIPPED', validation_results: [] };
  try {
    await loadLog(page, makeLog({ trace: [node('seed'), node('config'), full, bare] }));

    await t.test('card content', async () => {
      const card = '.node-card[data-node="fetch_page"]';
      assert.equal(await page.textContent(`${card} .node-id`), 'fetch_page');
      assert.equal(await page.textContent(`${card} .node-intent`), 'io.net_get');
      assert.equal(await page.getAttribute(`${card} .node-intent`, 'title'), 'std.io.net_get');
      assert.equal(await page.textContent(`${card} .node-status`), 'COMPLETED');
      assert.equal(await page.textContent(`${card} .node-duration`), '12ms');
      assert.equal(await page.textContent(`${card} .node-osl`), '\u2713 std.io.net_get');
      assert.equal(await style(page, `${card} .osl-ok`, 'color'), C.green);
      assert.equal(await page.$('.node-card[data-node="bare"] .node-osl'), null);
      assert.equal(await style(page, `${card} .node-id`, 'color'), C.accent);
    });

    await t.test('all sections of a full node', async () => {
      await page.click('.node-card[data-node="fetch_page"]');
      assert.deepEqual(await detailLabels(page), ['Node', 'Intent', 'Safety', 'Status', 'Duration', 'OSL Match',
        'Depends On', 'Output', 'Validations', 'Heal Log']);
      const d = await detail(page);
      assert.equal(d.Node.text, 'fetch_page');
      assert.equal(d.Intent.text, 'std.io.net_get');
      assert.equal(d.Safety.text, 'L1 (Read)');
      assert.equal(d.Status.text, 'COMPLETED');
      assert.equal(d.Duration.text, '12ms');
      assert.equal(d['OSL Match'].text, '\u2713 std.io.net_get');
      assert.deepEqual(await page.$$eval('#detail-content .dep-tag', (els) => els.map((e) => e.textContent)), ['seed', 'config']);
      assert.equal(await page.textContent('#detail-content .json-view'), JSON.stringify(full.output, null, 2));
      assert.equal(await style(page, '#detail-content .json-view', 'color'), 'rgb(147, 197, 253)');
      const lines = await page.$$eval('#detail-content .val-line', (els) => els.map((e) => e.textContent));
      // A failed WARN is a warning, in amber: the node still completed.
      assert.deepEqual(lines, ['\u2713 fetch_page.code == 200 [HALT]', '\u26a0 len(fetch_page.body) > 10 [WARN]']);
      const colours = await page.$$eval('#detail-content .val-line', (els) => els.map((e) => [
        getComputedStyle(e.firstElementChild).color, getComputedStyle(e.lastElementChild).color]));
      assert.deepEqual(colours, [[C.green, C.muted], [C.amber, C.muted]]);
      assert.equal(d['Heal Log'].text, 'none');
    });

    await t.test('selection follows the click', async () => {
      await page.click('.node-card[data-node="seed"]');
      assert.deepEqual(await page.$$eval('.node-card.selected', (els) => els.map((e) => e.dataset.node)), ['seed']);
      assert.equal(await page.evaluate(() => selectedNode), 'seed');
      await page.click('.node-card[data-node="config"]');
      assert.deepEqual(await page.$$eval('.node-card.selected', (els) => els.map((e) => e.dataset.node)), ['config']);
      assert.equal(await page.evaluate(() => selectedNode), 'config');
      assert.equal(await style(page, '.node-card.selected', 'boxShadow'), `${C.accent} 0px 0px 0px 2px`);
    });

    await t.test('a node without optional fields', async () => {
      await page.click('.node-card[data-node="bare"]');
      assert.deepEqual(await detailLabels(page), ['Node', 'Intent', 'Safety', 'Status', 'Duration',
        'Depends On', 'Output', 'Validations', 'Heal Log']);
      const d = await detail(page);
      assert.equal(d.Intent.text, '\u2014');
      assert.equal(d.Safety.text, '\u2014');
      assert.equal(d.Duration.text, '0ms');
      assert.equal(d['Depends On'].text, 'none (root node)');
      assert.equal(d.Output.text, 'null');
      assert.equal(d.Validations.text, 'none');
      assert.equal(d['Heal Log'].text, 'none');
    });
  } finally {
    await page.close();
  }
});

test('output longer than 500 characters is cut', async (t) => {
  const { page } = await openLens();
  // A string of n characters pretty-prints as n + 2 characters (its quotes).
  const cases = [
    ['500 characters shown whole', 'x'.repeat(498), null],
    ['501 characters cut to 500', 'y'.repeat(499), `"${'y'.repeat(499)}`],
    ['a large object', Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`k${i}`, i])), null],
  ];
  try {
    for (const [name, output, cut] of cases) {
      await t.test(name, async () => {
        await loadLog(page, makeLog({ trace: [node('big', { output })] }));
        await page.click('.node-card');
        const shown = await page.textContent('#detail-content .json-view');
        const pretty = JSON.stringify(output, null, 2);
        if (pretty.length <= 500) {
          assert.equal(shown, pretty);
        } else {
          assert.equal(shown, pretty.slice(0, 500) + '\n\u2026');
          if (cut) assert.equal(shown, cut + '\n\u2026');
        }
      });
    }
  } finally {
    await page.close();
  }
});

test('markup in log text is shown literally, never interpreted', async () => {
  const { page, errors } = await openLens();
  const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'"> "q" &amp; <b>bold</b>`;
  const log = makeLog({
    id: evil('id'),
    status: evil('status'),
    ledger: { [evil('key')]: evil('value') },
    trace: [node(evil('node'), {
      intent: evil('intent'), safety: evil('safety'), status: evil('card'), duration_ms: 3,
      osl_match: evil('osl'), depends_on: [evil('dep')], output: { text: evil('output') },
      validation_results: [{ action: evil('action'), assertion: evil('assertion'), passed: false }],
      heal_log: [evil('heal')],
    })],
  });
  try {
    await loadLog(page, log);
    await page.click('.node-card');
    const texts = await page.evaluate(() => ({
      execId: document.getElementById('exec-id').textContent,
      badge: document.getElementById('status-badge').textContent,
      nodeId: document.querySelector('.node-card .node-id').textContent,
      dataNode: document.querySelector('.node-card').dataset.node,
      intent: document.querySelector('.node-card .node-intent').textContent,
      intentTitle: document.querySelector('.node-card .node-intent').title,
      status: document.querySelector('.node-card .node-status').textContent,
      osl: document.querySelector('.node-card .node-osl').textContent,
      ledgerKey: document.querySelector('.ledger-key').textContent,
      ledgerVal: document.querySelector('.ledger-val').textContent,
      ledgerTitle: document.querySelector('.ledger-val').title,
      dep: document.querySelector('.dep-tag').textContent,
      output: document.querySelector('#detail-content .json-view').textContent,
      validation: document.querySelector('.val-line').textContent,
      heal: document.querySelector('.heal-item').textContent,
      injected: document.querySelectorAll('img, b:not(#empty-state b)').length,
    }));
    assert.equal(texts.execId, `${evil('id')}  \u00b7  3:45:30 PM`);
    assert.equal(texts.badge, evil('status'));
    assert.equal(texts.nodeId, evil('node'));
    assert.equal(texts.dataNode, evil('node'));
    assert.equal(texts.intent, evil('intent'));
    assert.equal(texts.intentTitle, evil('intent'));
    assert.equal(texts.status, evil('card'));
    assert.equal(texts.osl, `\u2713 ${evil('osl')}`);
    assert.equal(texts.ledgerKey, evil('key'));
    assert.equal(texts.ledgerVal, JSON.stringify(evil('value')));
    assert.equal(texts.ledgerTitle, JSON.stringify(evil('value')));
    assert.equal(texts.dep, evil('dep'));
    assert.equal(texts.output, JSON.stringify({ text: evil('output') }, null, 2));
    assert.equal(texts.validation, `\u2717 ${evil('assertion')} [${evil('action')}]`);
    assert.equal(texts.heal, evil('heal'));
    assert.equal(texts.injected, 0, 'log text became elements');
    const d = await detail(page);
    assert.equal(d.Intent.text, evil('intent'));
    assert.equal(d.Safety.text, evil('safety'));
    await page.click('.ledger-item');
    assert.equal((await detail(page))['Ledger Key'].text, evil('key'));
    await frames(page);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

test('ledger strip and ledger detail view', async () => {
  const { page } = await openLens();
  const long = 'v'.repeat(400);
  const ledger = { 'seed.count': 3, 'fetch.page': { code: 200, tags: ['a', 'b'] }, 'note.text': long, 'flag.on': false };
  try {
    await loadLog(page, makeLog({ ledger, trace: [node('n')] }));
    const strip = await page.$$eval('#ledger-panel > *', (els) => els.map((e) => [e.className,
      e.querySelector('.ledger-key')?.textContent ?? e.textContent, e.querySelector('.ledger-val')?.textContent ?? null,
      e.querySelector('.ledger-val')?.title ?? null]));
    assert.deepEqual(strip, [
      ['ledger-label', 'Ledger', null, null],
      ...Object.entries(ledger).map(([k, v]) => ['ledger-item', k, JSON.stringify(v), JSON.stringify(v)]),
    ]);
    const valBox = await page.$eval('.ledger-item:nth-of-type(3) .ledger-val', (e) => e.getBoundingClientRect().width);
    assert.ok(valBox <= 160, `ledger value is ${valBox}px wide`);
    assert.equal(await style(page, '#ledger-panel', 'flexWrap'), 'nowrap');

    await page.click('.ledger-item:has-text("fetch.page")');
    assert.deepEqual(await detailLabels(page), ['Ledger Key', 'Value']);
    const d = await detail(page);
    assert.equal(d['Ledger Key'].text, 'fetch.page');
    assert.equal(await page.textContent('#detail-content .json-view'), JSON.stringify(ledger['fetch.page'], null, 2));
    assert.equal(await style(page, '#detail-content .accent', 'color'), C.accent);
  } finally {
    await page.close();
  }
});

test('a second log replaces the view and clears the selection', async () => {
  const { page } = await openLens();
  try {
    await loadLog(page, makeLog({ id: 'exe_first', status: 'PARTIAL_FAILURE', ledger: { 'old.key': 1 },
      trace: [node('old1'), node('old2', { depends_on: ['old1'] })] }));
    await page.click('.node-card[data-node="old2"]');
    const before = await page.textContent('#detail-content');
    await loadLog(page, makeLog({ id: 'exe_second', ledger: { 'new.key': 2 }, trace: [node('new1'), node('new2')] }));
    assert.match(await page.textContent('#exec-id'), /^exe_second {2}\u00b7 {2}/);
    assert.equal(await page.textContent('#status-badge'), 'SUCCESS');
    assert.equal(await page.getAttribute('#status-badge', 'class'), 'badge-success');
    assert.deepEqual(await page.$$eval('.ledger-key', (els) => els.map((e) => e.textContent)), ['new.key']);
    const g = await graph(page);
    assert.deepEqual(levelsOf(g), [['0', ['new1', 'new2']]]);
    assert.equal(g.edges.length, 0, 'edges of the first log are gone');
    assert.equal(await page.$$eval('.node-card.selected', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => selectedNode), null);
    // The detail panel keeps its last content until something is clicked again.
    assert.equal(await page.textContent('#detail-content'), before);
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------------------------
// A real execution

// Longest-path levels of an acyclic log, the way the graph should stack it.
function expectedLevels(trace) {
  const byId = new Map(trace.map((e) => [e.node, e]));
  const memo = new Map();
  const level = (id) => {
    if (!byId.has(id)) return 0;
    if (!memo.has(id)) {
      memo.set(id, Math.max(0, ...(byId.get(id).depends_on ?? []).map((d) => level(d) + 1)));
    }
    return memo.get(id);
  };
  const rows = new Map();
  for (const e of trace) {
    const l = level(e.node);
    if (!rows.has(l)) rows.set(l, []);
    rows.get(l).push(e.node);
  }
  return [...rows.keys()].sort((a, b) => a - b).map((l) => [String(l), rows.get(l)]);
}

test('a log produced by executing examples/demo.orn', async () => {
  const code = readFileSync(join(SOURCE_DIR, 'examples', 'demo.orn'), 'utf8');
  const res = await fetch(baseUrl + '/execute', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  });
  const body = await res.text();
  assert.equal(res.status, 200, `POST /execute answered ${res.status}: ${body}`);
  const log = JSON.parse(body);
  assert.ok(Array.isArray(log.trace) && log.trace.length > 1, 'the demo runs several nodes');

  const { page, errors } = await openLens();
  try {
    await loadLog(page, log);
    const g = await graph(page);
    assert.deepEqual(levelsOf(g), expectedLevels(log.trace));
    const ids = new Set(log.trace.map((e) => e.node));
    const edges = log.trace.flatMap((e) => (e.depends_on ?? []).filter((d) => ids.has(d)).map((d) => [d, e.node]));
    assert.ok(edges.length > 0, 'the demo has data dependencies');
    assert.equal(g.edges.length, edges.length);
    edges.forEach(([parent, child], i) => assertEdge(g, i, parent, child));

    const time = await page.evaluate((s) => new Date(s).toLocaleTimeString(), log.sys.timestamp_start);
    assert.equal(await page.textContent('#exec-id'), `${log.sys.execution_id}  \u00b7  ${time}`);
    assert.equal(await page.textContent('#status-badge'), log.sys.global_status);
    assert.equal(await page.getAttribute('#status-badge', 'class'),
      log.sys.global_status === 'SUCCESS' ? 'badge-success' : 'badge-partial');
    assert.equal(await page.textContent('#duration'),
      `${log.telemetry.nodes_executed} nodes  \u00b7  ${log.telemetry.total_duration_ms}ms`);
    for (const e of log.trace) {
      const card = `.node-card[data-node="${e.node}"]`;
      assert.ok((await page.getAttribute(card, 'class')).split(/\s+/).includes(`status-${e.status}`), e.node);
      assert.equal(await page.textContent(`${card} .node-duration`), `${e.duration_ms}ms`);
    }
    assert.deepEqual(await page.$$eval('.ledger-key', (els) => els.map((e) => e.textContent)), Object.keys(log.ledger));

    // Select a node that depends on others so the picture shows a full detail view.
    const shown = log.trace.find((e) => (e.depends_on ?? []).length > 0) ?? log.trace[0];
    await page.click(`.node-card[data-node="${shown.node}"]`);
    assert.equal((await detail(page)).Node.text, shown.node);
    assert.deepEqual(await page.$$eval('#detail-content .dep-tag', (els) => els.map((e) => e.textContent)),
      shown.depends_on ?? []);
    if (process.env.ORINTH_LENS_SCREENSHOT) {
      await page.setViewportSize({ width: 1280, height: 800 });
      await frames(page);
      await page.screenshot({ path: join(SOURCE_DIR, 'docs', 'lens.png') });
      await page.click('#view-timeline');
      await frames(page);
      await page.screenshot({ path: join(SOURCE_DIR, 'docs', 'lens-timeline.png') });
    }
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------------------------
// Viewing real work: fit and zoom, edges, inputs and code, timeline, badges

// Runs a program through POST /execute and gives its log.
async function executeProgram(code) {
  const res = await fetch(baseUrl + '/execute', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  });
  const body = await res.text();
  assert.equal(res.status, 200, `POST /execute answered ${res.status}: ${body}`);
  return JSON.parse(body);
}

// Relative luminance and contrast ratio as WCAG defines them, from an "rgb(r, g, b)" text.
function luminance(colour) {
  const [r, g, b] = colour.match(/\d+/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
const contrast = (a, b) => {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
};

// Card boxes in page coordinates, and the visible box of the graph panel.
async function visibleCards(page) {
  return page.evaluate(() => {
    const panel = document.getElementById('dag-panel').getBoundingClientRect();
    const p = document.getElementById('dag-panel');
    const view = { left: panel.left + p.clientLeft, top: panel.top + p.clientTop,
      right: panel.left + p.clientLeft + p.clientWidth, bottom: panel.top + p.clientTop + p.clientHeight };
    const cards = [...document.querySelectorAll('.node-card')].map((c) => {
      const r = c.getBoundingClientRect();
      return { id: c.dataset.node, left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width };
    });
    return { view, cards };
  });
}

const inside = (c, v) => c.left >= v.left - 0.5 && c.right <= v.right + 0.5 && c.top >= v.top - 0.5 && c.bottom <= v.bottom + 0.5;

test('fit and zoom of a wide graph at 1280x800', async (t) => {
  const { page } = await openLens();
  await page.setViewportSize({ width: 1280, height: 800 });
  const wide = Array.from({ length: 10 }, (_, i) => node(`wide_${i}`, { depends_on: ['source'] }));
  try {
    await loadLog(page, makeLog({ trace: [node('source'), ...wide, node('sink', { depends_on: ['wide_0', 'wide_9'] })] }));

    await t.test('a wide level scrolls sideways inside the graph panel, never under the detail panel', async () => {
      const { view, cards } = await visibleCards(page);
      assert.ok(cards.some((c) => !inside(c, view)), 'ten cards do not fit at 100%');
      const detailLeft = await page.$eval('#detail-panel', (e) => e.getBoundingClientRect().left);
      assert.ok(view.right <= detailLeft + 0.5, 'graph area ends where the detail panel starts');
      const [scrollW, clientW] = await page.$eval('#dag-panel', (e) => [e.scrollWidth, e.clientWidth]);
      assert.ok(scrollW > clientW, 'the graph panel scrolls sideways');
      const pageScroll = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
      assert.ok(pageScroll[0] <= pageScroll[1], `the page itself scrolls: ${pageScroll}`);
    });

    await t.test('"fit" shows every card inside the graph panel, edges still meeting the cards', async () => {
      await page.click('#zoom-fit');
      await frames(page);
      const { view, cards } = await visibleCards(page);
      assert.equal(cards.length, 12);
      for (const c of cards) assert.ok(inside(c, view), `${c.id} at ${JSON.stringify(c)} outside ${JSON.stringify(view)}`);
      const zoom = await page.evaluate(() => zoom);
      assert.ok(zoom < 1 && zoom > 0.2, `zoom ${zoom}`);
      assert.equal(await page.textContent('#zoom-level'), `${Math.round(zoom * 100)}%`);
      // Cards shrink with the zoom; the edge layer is drawn in unzoomed coordinates beneath the same scale.
      assert.ok(Math.abs(cards[0].width - 200 * zoom) < 1, `card width ${cards[0].width} at zoom ${zoom}`);
      const g = await graph(page);
      const scaled = Object.fromEntries(Object.entries(g.boxes).map(([k, b]) => [k, { x: b.x / zoom, y: b.y / zoom, w: b.w / zoom, h: b.h / zoom }]));
      assertEdge({ ...g, boxes: scaled }, 0, 'source', 'wide_0');
      // The stage is as big as the zoomed graph: no scrolling is left over.
      const [scrollW, clientW, scrollH, clientH] = await page.$eval('#dag-panel', (e) => [e.scrollWidth, e.clientWidth, e.scrollHeight, e.clientHeight]);
      assert.ok(scrollW <= clientW && scrollH <= clientH, `panel still scrolls: ${[scrollW, clientW, scrollH, clientH]}`);
    });

    await t.test('buttons step the zoom, Ctrl + wheel zooms the graph and not the page', async () => {
      const read = () => page.evaluate(() => zoom);
      const before = await read();
      await page.click('#zoom-in');
      assert.ok(Math.abs(await read() - before * 1.25) < 1e-9);
      await page.click('#zoom-out');
      await page.click('#zoom-out');
      assert.ok(Math.abs(await read() - before / 1.25) < 1e-9);
      const box = await page.$eval('#dag-panel', (e) => e.getBoundingClientRect().toJSON());
      await page.mouse.move(box.x + 200, box.y + 150);
      const z0 = await read();
      await page.keyboard.down('Control');
      await page.mouse.wheel(0, -300);
      await page.keyboard.up('Control');
      await page.waitForFunction((z) => zoom > z, z0);
      assert.equal(await page.evaluate(() => window.visualViewport.scale), 1, 'the page was zoomed');
      const width = await page.$eval('.node-card', (e) => e.getBoundingClientRect().width);
      assert.ok(Math.abs(width - 200 * (await read())) < 1);
    });
  } finally {
    await page.close();
  }
});

test('edges are readable, never hidden by cards, and highlighted for the selected node', async () => {
  const { page } = await openLens();
  try {
    // A -> C passes straight through B: every card is the first of its row, so all centres align.
    await loadLog(page, makeLog({ trace: [node('A'), node('B', { depends_on: ['A'] }), node('C', { depends_on: ['A', 'B'] })] }));
    for (const sel of ['path.edge-line', '#dag-svg polygon']) {
      const colour = await style(page, sel, sel.startsWith('path') ? 'stroke' : 'fill');
      assert.ok(contrast(colour, C.bg) >= 3, `${sel} ${colour}: contrast ${contrast(colour, C.bg).toFixed(2)}`);
    }
    assert.ok(contrast(EDGE_HL, C.bg) >= 3);
    // Hit-test the edge's stroke where it crosses card B: whatever is painted on top answers.
    const hits = await page.evaluate(() => {
      const svg = document.getElementById('dag-svg');
      svg.style.pointerEvents = 'auto';
      const path = [...svg.querySelectorAll('path')].find((p) => p.dataset.from === 'A' && p.dataset.to === 'C');
      for (const p of svg.querySelectorAll('path')) p.style.pointerEvents = 'stroke';
      for (const p of svg.querySelectorAll('polygon')) p.style.pointerEvents = 'none';
      const b = document.querySelector('.node-card[data-node="B"]').getBoundingClientRect();
      const base = svg.getBoundingClientRect();
      const out = [];
      const length = path.getTotalLength();
      for (let i = 0; i <= 200; i++) {
        const pt = path.getPointAtLength(length * i / 200);
        const x = base.left + pt.x, y = base.top + pt.y;
        if (y > b.top + 2 && y < b.bottom - 2) {
          const hit = document.elementFromPoint(x, y);
          out.push(hit === path ? 'edge' : hit.className);
        }
      }
      svg.style.pointerEvents = '';
      for (const p of svg.querySelectorAll('path, polygon')) p.style.pointerEvents = '';
      return out;
    });
    assert.ok(hits.length > 5, 'the edge A -> C crosses card B');
    assert.deepEqual([...new Set(hits)], ['edge']);

    const highlighted = () => page.$$eval('#dag-svg path.edge-hl', (els) => els.map((e) => `${e.dataset.from}>${e.dataset.to}`).sort());
    assert.deepEqual(await highlighted(), []);
    await page.click('.node-card[data-node="B"]');
    assert.deepEqual(await highlighted(), ['A>B', 'B>C'], 'producer and consumer edges of B');
    assert.equal(await style(page, 'path.edge-hl', 'stroke'), EDGE_HL);
    assert.equal(await page.$$eval('#dag-svg polygon.edge-hl', (els) => els.length), 2);
    await page.click('.node-card[data-node="A"]');
    assert.deepEqual(await highlighted(), ['A>B', 'A>C']);
  } finally {
    await page.close();
  }
});

test('the detail view of a failed Python node shows its inputs, code and a multi-line error', async () => {
  const log = await executeProgram(`§ROOT 0x01 {
  ::CTX 0xC0 { $name: "orders.csv", $rows: 3 }
  §ACT 0x01 {
    ::META { _intent: "std.text.parse.csv", _safety: "l0" }
    ::IN { $file: Ref($name), $data: Ref($rows), $limit: 2 }
    ::EXEC<PYTHON> {
      total = $data + $limit
      raise ValueError("cannot read " + $file + "\\nsecond line")
    }
    ::OUT { $parsed: Type<List> }
  }
}
`);
  const entry = log.trace[0];
  assert.equal(entry.status, 'EXEC_ERROR', JSON.stringify(entry));
  assert.deepEqual(entry.inputs, { $data: 3, $file: 'orders.csv', $limit: 2 });
  const { page } = await openLens();
  try {
    await loadLog(page, log);
    await page.click('.node-card');
    const labels = await detailLabels(page);
    for (const want of ['Inputs', 'Code', 'Error']) assert.ok(labels.includes(want), `${want} in ${labels}`);
    assert.ok(labels.indexOf('Depends On') < labels.indexOf('Inputs') && labels.indexOf('Error') < labels.indexOf('Output'), labels.join());
    const inputs = await page.$$eval('#detail-content .input-item', (els) => els.map((e) => [
      e.querySelector('.input-key').textContent, e.querySelector('.json-view').textContent]));
    assert.deepEqual(inputs, [['$data', '3'], ['$file', '"orders.csv"'], ['$limit', '2']]);
    const code = await page.textContent('#detail-content .code-view');
    // Shown as written, without the indentation of the block it was written in.
    assert.deepEqual(code.split('\n').map((l) => l.trim()), entry.code.split('\n').map((l) => l.trim()));
    assert.match(code, /^total = \$data \+ \$limit\nraise ValueError/);
    // The error shows with real line breaks: several rendered lines, no "\n" escapes.
    const error = await page.$eval('#detail-content .error-view', (e) => ({
      text: e.textContent, height: e.clientHeight, line: parseFloat(getComputedStyle(e).lineHeight) || 13 }));
    assert.equal(error.text, entry.output.error);
    assert.ok(error.text.includes('\n') && !error.text.includes('\\n'), error.text);
    assert.match(error.text, /ValueError: cannot read orders\.csv/);
    assert.ok(error.height >= 2 * error.line, `one rendered line: ${JSON.stringify(error)}`);
  } finally {
    await page.close();
  }
});

test('stderr, healed code and a cut input in the detail view', async () => {
  const { page } = await openLens();
  const cut = { _orn_cut: 5000, preview: '"' + 'z'.repeat(255) };
  try {
    await loadLog(page, makeLog({ trace: [node('healer', {
      status: 'COMPLETED', code: 'return 1', healed_code: 'return 2\n# fixed', stderr: 'warning: one\nwarning: two',
      inputs: { $big: cut, $small: { a: 1 } }, heal_log: ['[attempt 1] LLM healing applied'],
    })] }));
    await page.click('.node-card');
    assert.deepEqual(await detailLabels(page), ['Node', 'Intent', 'Safety', 'Status', 'Duration', 'Depends On',
      'Inputs', 'Code', 'Healed Code', 'Output', 'Stderr', 'Validations', 'Heal Log']);
    const d = await detail(page);
    assert.equal(d.Code.text, 'return 1');
    assert.equal(d['Healed Code'].text, 'return 2\n# fixed');
    assert.equal(d.Stderr.text, 'warning: one\nwarning: two');
    const items = await page.$$eval('#detail-content .input-item', (els) => els.map((e) => e.textContent));
    assert.deepEqual(items, [`$big${cut.preview}\u2026cut: 5000 bytes in all`, `$small${JSON.stringify({ a: 1 }, null, 2)}`]);
  } finally {
    await page.close();
  }
});

test('timeline: concurrent nodes overlap, a chain does not', async () => {
  // 0x1 and 0x2 share the first level; 0x3 reads 0x1, 0x4 reads 0x3.
  const run = await executeProgram(`§ROOT 0x02 {
  §ACT 0x1 { ::EXEC<SHELL> { sleep 0.4; echo 1 } ::OUT { $one: Type<Map> } }
  §ACT 0x2 { ::EXEC<SHELL> { sleep 0.4; echo 2 } ::OUT { $two: Type<Map> } }
  §ACT 0x3 { ::IN { $x: Ref($one) } ::EXEC<SHELL> { sleep 0.2; echo 3 } ::OUT { $three: Type<Map> } }
  §ACT 0x4 { ::IN { $y: Ref($three) } ::EXEC<SHELL> { sleep 0.2; echo 4 } ::OUT { $four: Type<Map> } }
}
`);
  // Named for reading: one, two (together), then three, then four.
  const names = { '0x1': 'one', '0x2': 'two', '0x3': 'three', '0x4': 'four' };
  const log = { ...run, trace: run.trace.map((e) => ({ ...e, node: names[e.node] ?? e.node,
    depends_on: e.depends_on?.map((d) => names[d] ?? d) })) };
  assert.deepEqual(log.trace.map((e) => e.status), ['COMPLETED', 'COMPLETED', 'COMPLETED', 'COMPLETED'], JSON.stringify(log.trace));
  const { page } = await openLens();
  await page.setViewportSize({ width: 1280, height: 800 });
  try {
    await loadLog(page, log);
    await page.click('#view-timeline');
    assert.equal(await page.isVisible('#timeline'), true);
    assert.equal(await page.isHidden('#dag-stage'), true);
    const bars = await page.$$eval('.tl-row', (rows) => Object.fromEntries(rows.map((r) => {
      const b = r.querySelector('.tl-bar').getBoundingClientRect();
      return [r.dataset.node, { left: b.left, right: b.right, colour: getComputedStyle(r.querySelector('.tl-bar')).backgroundColor }];
    })));
    const levels = await page.$$eval('.tl-level', (els) => els.map((e) => [...e.querySelectorAll('.tl-row')].map((r) => r.dataset.node)));
    assert.deepEqual(levels.map((l) => l.sort()), [['one', 'two'], ['three'], ['four']]);
    const overlap = (a, b) => Math.min(bars[a].right, bars[b].right) - Math.max(bars[a].left, bars[b].left);
    assert.ok(overlap('one', 'two') > 0.5 * (bars.one.right - bars.one.left), `one/two: ${JSON.stringify(bars)}`);
    assert.ok(overlap('one', 'three') <= 1, `one/three: ${JSON.stringify(bars)}`);
    assert.ok(overlap('three', 'four') <= 1, `three/four: ${JSON.stringify(bars)}`);
    assert.ok(bars.four.left >= bars.three.right - 1);
    for (const id of ['one', 'two', 'three', 'four']) assert.equal(bars[id].colour, C.green, id);
    // A click on a bar selects the node; the graph comes back with its edges.
    await page.click('.tl-row[data-node="three"]');
    assert.equal((await detail(page)).Node.text, 'three');
    await page.click('#view-graph');
    await frames(page);
    assert.equal(await page.isHidden('#timeline'), true);
    assert.equal((await graph(page)).edges.length, 2);
  } finally {
    await page.close();
  }
});

test('timeline of hand-made logs: statuses, and logs without start times', async () => {
  const { page } = await openLens();
  try {
    await loadLog(page, makeLog({ duration: 100, trace: [
      node('ok', { start_offset_ms: 0, duration_ms: 40 }),
      node('bad', { status: 'EXEC_ERROR', start_offset_ms: 0, duration_ms: 60 }),
      node('late', { status: 'BLOCKED', start_offset_ms: 60, duration_ms: 40, depends_on: ['bad'] }),
    ] }));
    await page.click('#view-timeline');
    const colours = await page.$$eval('.tl-bar', (els) => els.map((e) => getComputedStyle(e).backgroundColor));
    assert.deepEqual(colours, [C.green, C.red, C.orange]);
    const spans = await page.$$eval('.tl-bar', (els) => els.map((e) => [e.style.left, e.style.width]));
    assert.deepEqual(spans, [['0%', '40%'], ['0%', '60%'], ['60%', '40%']]);
    assert.equal(await page.$('.tl-note'), null);

    // Without offsets each level starts when the longest node of the level before has ended.
    await loadLog(page, makeLog({ duration: 0, trace: [node('a', { duration_ms: 10 }), node('b', { duration_ms: 30 }),
      node('c', { duration_ms: 20, depends_on: ['a'] })] }));
    const estimated = await page.$$eval('.tl-bar', (els) => els.map((e) => [Number(e.dataset.start), e.classList.contains('estimated')]));
    assert.deepEqual(estimated, [[0, true], [0, true], [30, true]]);
    assert.match(await page.textContent('.tl-note'), /no recorded start/);
    await page.click('#view-graph');
  } finally {
    await page.close();
  }
});

test('HEALED only when healing was applied; HEAL FAILED in the error colour otherwise', async (t) => {
  const { page } = await openLens();
  try {
    await loadLog(page, makeLog({ status: 'PARTIAL_FAILURE', trace: [
      node('healed', { status: 'COMPLETED', heal_log: ['[attempt 1] validation failed on: x', '[attempt 1] LLM healing applied'] }),
      node('unavailable', { status: 'VALIDATION_FAILED', heal_log: ['[attempt 1] validation failed on: x',
        '[attempt 1] healing unavailable: ANTHROPIC_API_KEY not set'] }),
      node('still_failing', { status: 'VALIDATION_FAILED', heal_log: ['[attempt 1] validation failed on: x',
        '[attempt 1] LLM healing applied', '[attempt 2] validation failed on: x'] }),
    ] }));
    const badges = await page.$$eval('.node-card', (els) => els.map((e) => [e.dataset.node,
      e.querySelector('.heal-badge')?.textContent ?? null, e.classList.contains('healed'),
      e.querySelector('.heal-badge') ? getComputedStyle(e.querySelector('.heal-badge')).backgroundColor : null]));
    assert.deepEqual(badges, [
      ['healed', 'HEALED', true, C.amber],
      ['unavailable', 'HEAL FAILED', false, C.red],
      ['still_failing', 'HEAL FAILED', false, C.red],
    ]);
    for (const id of ['unavailable', 'still_failing']) {
      await t.test(id, async () => {
        const card = `.node-card[data-node="${id}"]`;
        assert.equal(await style(page, card, 'borderLeftColor'), C.red);
        // The badge never covers the id.
        const [badge, name] = await page.$eval(card, (c) => [c.querySelector('.heal-badge').getBoundingClientRect().toJSON(),
          c.querySelector('.node-id').getBoundingClientRect().toJSON()]);
        assert.ok(badge.left >= name.left + name.width - 80 - 1, JSON.stringify({ badge, name }));
        await page.click(card);
        assert.equal(await style(page, '#detail-content .detail-status', 'color'), C.red);
      });
    }
  } finally {
    await page.close();
  }
});

test('node ids render whole at every device pixel ratio', async (t) => {
  const { page } = await openLens();
  const cdp = await context.newCDPSession(page);
  try {
    for (const ratio of [1, 1.5, 2]) {
      await t.test(`ratio ${ratio}`, async () => {
        await cdp.send('Emulation.setDeviceMetricsOverride', { width: 1280, height: 800, deviceScaleFactor: ratio, mobile: false });
        assert.equal(await page.evaluate(() => window.devicePixelRatio), ratio);
        await loadLog(page, makeLog({ trace: [node('load_raw_data'), node('a_very_long_node_identifier_with_underscores_everywhere')] }));
        const ids = await page.$$eval('.node-card .node-id', (els) => els.map((e) => {
          // Nothing between the id and its card clips it, and the whole text is laid out inside the card.
          const clipped = [];
          for (let el = e; !el.classList.contains('node-card'); el = el.parentElement) {
            const s = getComputedStyle(el);
            if (s.overflowX !== 'visible' || s.overflowY !== 'visible' || s.textOverflow !== 'clip') clipped.push(el.className);
          }
          const range = document.createRange();
          range.selectNodeContents(e);
          const card = e.closest('.node-card').getBoundingClientRect();
          const box = e.getBoundingClientRect();
          const fits = [...range.getClientRects()].every((r) => r.left >= card.left && r.right <= card.right &&
            r.bottom <= box.bottom + 0.5 && r.top >= box.top - 0.5);
          return { id: e.textContent, clipped, fits };
        }));
        assert.deepEqual(ids.map((i) => i.id), ['load_raw_data', 'a_very_long_node_identifier_with_underscores_everywhere']);
        for (const id of ids) {
          assert.deepEqual(id.clipped, [], id.id);
          assert.ok(id.fits, id.id);
        }
      });
    }
  } finally {
    await cdp.detach().catch(() => {});
    await page.close();
  }
});

test('orinth lens shows its log file and follows it when it changes', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'orinth-lens-file-'));
  const file = join(folder, 'output.orn.json');
  const write = (log) => {
    writeFileSync(file + '.tmp', JSON.stringify(log));
    renameSync(file + '.tmp', file);
  };
  write(makeLog({ id: 'exe_file_one', trace: [node('first')] }));
  const lens = spawn(join(BUILD_DIR, 'orinth'), ['lens', '--port', '0', file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  try {
    const url = await new Promise((resolve, reject) => {
      lens.stdout.on('data', (chunk) => {
        out += chunk;
        const m = out.match(/http:\/\/127\.0\.0\.1:\d+\//);
        if (m) resolve(m[0]);
      });
      lens.stderr.on('data', (chunk) => { out += chunk; });
      lens.once('exit', (code) => reject(new Error(`orinth lens exited (${code}): ${out}`)));
    });
    const page = watchConsole(await context.newPage());
    try {
      await page.goto(url);
      await page.waitForFunction(() => document.getElementById('exec-id').textContent.startsWith('exe_file_one'));
      write(makeLog({ id: 'exe_file_two', trace: [node('second'), node('third', { depends_on: ['second'] })] }));
      await page.waitForFunction(() => document.getElementById('exec-id').textContent.startsWith('exe_file_two'));
      await frames(page);
      assert.deepEqual(levelsOf(await graph(page)), [['0', ['second']], ['1', ['third']]]);
      // A log the user opened stays on screen when the file changes again.
      await loadLog(page, makeLog({ id: 'exe_chosen', trace: [node('mine')] }));
      write(makeLog({ id: 'exe_file_three', trace: [node('fourth')] }));
      await new Promise((r) => setTimeout(r, 2500));
      assert.match(await page.textContent('#exec-id'), /^exe_chosen/);
    } finally {
      await page.close();
    }
  } finally {
    const gone = new Promise((r) => (lens.exitCode === null ? lens.once('exit', r) : r()));
    lens.kill('SIGTERM');
    await gone;
    rmSync(folder, { recursive: true, force: true });
  }
});

// ---------------------------------------------------------------------------------------------
// Runs kept by orinth_api: the run list, one run by id, a run followed live

const CHAIN = `§ROOT 0x03 {
  §ACT 0x1 { ::EXEC<TEXT> { first } ::OUT { $first: Type<String> } }
  §ACT 0x2 { ::IN { $f: Ref($first) } ::EXEC<PYTHON> { return $f + " then second" } ::OUT { $second: Type<String> } }
}
`;

test('/ui lists the recent runs, newest first, and opens the one picked', async (t) => {
  if (!routes.runList) {
    t.skip('this server keeps no run list (GET /executions) yet');
    return;
  }
  const older = await executeProgram(CHAIN);
  const newer = await executeProgram(CHAIN);
  const { page } = await openLens();
  try {
    await page.waitForSelector(`.run-row[data-execution="${newer.sys.execution_id}"]`);
    const rows = await page.$$eval('.run-row', (els) => els.map((e) => [e.dataset.execution, e.cells[4].textContent, e.cells[5].textContent]));
    const ids = rows.map((r) => r[0]);
    assert.ok(ids.indexOf(newer.sys.execution_id) < ids.indexOf(older.sys.execution_id), ids.join(' '));
    assert.deepEqual(rows.find((r) => r[0] === older.sys.execution_id).slice(1), ['SUCCESS', '2']);
    await Promise.all([page.waitForNavigation(), page.click(`.run-row[data-execution="${older.sys.execution_id}"] a`)]);
    await page.waitForFunction((id) => document.getElementById('exec-id').textContent.startsWith(id + '  \u00b7  '), older.sys.execution_id);
    await frames(page);
    assert.equal(new URL(page.url()).searchParams.get('execution'), older.sys.execution_id);
    const g = await graph(page);
    assert.deepEqual(levelsOf(g), [['0', ['0x1']], ['1', ['0x2']]]);
    assert.equal(g.edges.length, 1);
    assert.equal(await page.isHidden('#run-list'), true);
  } finally {
    await page.close();
  }
});

test('/ui?execution=ID shows a finished run of the server', async (t) => {
  const log = await executeProgram(CHAIN);
  const id = log.sys.execution_id;
  const byId = (await fetch(`${baseUrl}/executions/${id}`)).status === 200 || (await fetch(`${baseUrl}/inspect/${id}`)).status === 200;
  if (!byId) {
    t.skip('this server cannot give a stored log by id (GET /executions/ID or /inspect/ID) yet');
    return;
  }
  const { page } = await openLens(`/ui?execution=${id}`);
  try {
    await page.waitForFunction((want) => document.getElementById('exec-id').textContent.startsWith(want + '  \u00b7  '), id);
    await frames(page);
    assert.deepEqual(levelsOf(await graph(page)), [['0', ['0x1']], ['1', ['0x2']]]);
    assert.equal(await page.textContent('#status-badge'), 'SUCCESS');
    await page.click('.node-card[data-node="0x2"]');
    assert.equal((await detail(page)).Inputs.text, '$f"first"');
  } finally {
    await page.close();
  }
});

test('Re-run from here: the node runs again with what depends on it, and the new run is opened', async () => {
  const first = await executeProgram(CHAIN);
  const id = first.sys.execution_id;
  const { page } = await openLens(`/ui?execution=${id}`);
  try {
    await page.waitForFunction((want) => document.getElementById('exec-id').textContent.startsWith(want + '  \u00b7  '), id);
    await page.click('.node-card[data-node="0x2"]');
    await Promise.all([page.waitForNavigation(), page.click('#rerun-btn')]);
    const rerunId = new URL(page.url()).searchParams.get('execution');
    assert.ok(rerunId && rerunId !== id, page.url());
    await page.waitForFunction((want) => document.getElementById('exec-id').textContent.startsWith(want + '  \u00b7  '), rerunId);
    await frames(page);
    assert.deepEqual(levelsOf(await graph(page)), [['0', ['0x1']], ['1', ['0x2']]]);
    assert.equal(await page.textContent('#status-badge'), 'SUCCESS');
    const rerun = await (await fetch(`${baseUrl}/executions/${rerunId}`)).json();
    assert.deepEqual(rerun.sys.rerun_of, { execution_id: id, from: '0x2' });
    assert.deepEqual(rerun.trace.map((e) => [e.node, e.reused_from || null]), [['0x1', id], ['0x2', null]]);
    // A log opened from a file is no run the server keeps: it offers no re-run.
    await loadLog(page, makeLog({ trace: [node('a')] }));
    await page.click('.node-card[data-node="a"]');
    assert.equal(await page.locator('#rerun-btn').count(), 0);
  } finally {
    await page.close();
  }
});

test('a run followed live: cards change from running to done without a reload', async (t) => {
  const code = `§ROOT 0x04 {
  §ACT 0x1 { ::EXEC<SHELL> { sleep 1.5; echo one } ::OUT { $one: Type<Map> } }
  §ACT 0x2 { ::IN { $o: Ref($one) } ::EXEC<SHELL> { sleep 1.5; echo two } ::OUT { $two: Type<Map> } }
}
`;
  const started = await fetch(baseUrl + '/executions', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code }),
  });
  if (started.status === 404 || started.status === 405) {
    t.skip('this server has no asynchronous executions (POST /executions) yet');
    return;
  }
  const body = await started.json();
  assert.equal(started.status, 202, JSON.stringify(body));
  const id = body.execution_id;
  // The page asks the log store first; a run still going is not stored yet.
  allowedMissing.add(`/inspect/${id}`);
  const { page } = await openLens(`/ui?execution=${id}`);
  try {
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.waitForSelector('.node-card.running[data-node="0x1"]');
    assert.equal(await page.textContent('.node-card[data-node="0x1"] .node-status'), 'RUNNING');
    await page.waitForFunction(() => {
      const card = document.querySelector('.node-card[data-node="0x1"]');
      return card && card.classList.contains('status-COMPLETED') && !card.classList.contains('running');
    }, null, { timeout: 15000 });
    // At the end the whole log replaces the live cards, still without a reload.
    await page.waitForFunction(() => document.getElementById('status-badge').textContent === 'SUCCESS', null, { timeout: 15000 });
    const time = await page.evaluate(() => new Date(log.sys.timestamp_start).toLocaleTimeString());
    assert.equal(await page.textContent('#exec-id'), `${id}  \u00b7  ${time}`);
    await frames(page);
    assert.equal(await page.evaluate(() => window.__sameDocument), true);
    assert.deepEqual(levelsOf(await graph(page)), [['0', ['0x1']], ['1', ['0x2']]]);
    assert.equal(await page.$$eval('.node-card.status-COMPLETED', (els) => els.length), 2);
  } finally {
    await page.close();
  }
});

// ---------------------------------------------------------------------------------------------
// Live runs with approvals, narrow screens, the run list's tools, comparison, keyboard

async function startRun(code, extra = {}) {
  const res = await fetch(baseUrl + '/executions', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code, ...extra }),
  });
  const body = await res.json();
  assert.equal(res.status, 202, JSON.stringify(body));
  return body.execution_id;
}

// A first node that takes a moment, an L3 node after it that must be approved (it leaves a file
// when its guest runs), and a last node that reads it. Intents and code carry markup.
function gatedProgram(folder) {
  return `§ROOT 0x07 {
  §ACT 0x1 {
    ::META { _intent: "std.text.<b>first</b>" }
    ::EXEC<SHELL> { sleep 1; echo '<img src=x onerror="window.__pwned=1">' }
    ::OUT { $one: Type<Map> }
  }
  §ACT 0x2 {
    ::META { _intent: "<script>window.__pwned=2</script>", _safety: "l3" }
    ::IN { $o: Ref($one) }
    ::EXEC<PYTHON> {
      import os
      open(os.path.join(${JSON.stringify(folder)}, "ran-0x2"), "w").close()
      return "<img src=y onerror=\\"window.__pwned=3\\">"
    }
    ::OUT { $two: Type<String> }
    ::VALIDATE { ASSERT len($two) > 100 OR WARN }
  }
  §ACT 0x3 { ::IN { $t: Ref($two) } ::EXEC<PYTHON> { return str($t) } ::OUT { $three: Type<String> } }
}
`;
}

async function livePage(id, viewport) {
  const page = watchConsole(await context.newPage());
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(`${baseUrl}/ui?execution=${id}`);
  return page;
}

// Every card inside the viewport's width, the header's buttons on screen and not covered.
async function layoutProblems(page) {
  return page.evaluate(() => {
    const problems = [];
    const width = document.documentElement.clientWidth;
    const panel = document.getElementById('dag-panel').getBoundingClientRect();
    for (const card of document.querySelectorAll('.node-card')) {
      const r = card.getBoundingClientRect();
      if (r.left < panel.left - 0.5 || r.right > Math.min(width, panel.right) + 0.5) problems.push(`card ${card.dataset.node} clipped: ${r.left}..${r.right} of ${width}`);
      for (const part of card.querySelectorAll('.node-id, .node-status, .decide-btn')) {
        const p = part.getBoundingClientRect();
        if (p.right > r.right + 0.5 || p.left < r.left - 0.5) problems.push(`card ${card.dataset.node}: ${part.className} sticks out`);
      }
    }
    for (const button of document.querySelectorAll('header button')) {
      if (getComputedStyle(button).display === 'none' || getComputedStyle(button.parentElement).visibility === 'hidden') continue;
      const r = button.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (r.right > width + 0.5 || r.left < 0 || r.top < 0 || !(hit === button || button.contains(hit))) problems.push(`header button ${button.id} not reachable`);
    }
    return problems;
  });
}

// Screenshots land in ORINTH_SCREENSHOTS when it is set (the README's pictures come from there).
async function screenshot(page, name) {
  const png = await page.screenshot();
  assert.ok(png.length > 1000 && png.subarray(1, 4).toString() === 'PNG', `${name}: no picture`);
  if (process.env.ORINTH_SCREENSHOTS) writeFileSync(join(process.env.ORINTH_SCREENSHOTS, name + '.png'), png);
}

for (const [name, viewport] of [['desktop', { width: 1280, height: 800 }], ['phone', { width: 390, height: 844 }]]) {
  test(`live run with an approval at ${viewport.width}x${viewport.height}: the whole plan from the start, allowed from the page`, async () => {
    const folder = mkdtempSync(join(tmpdir(), 'orinth-lens-approval-'));
    try {
      const id = await startRun(gatedProgram(folder), { approval: 'ask' });
      const page = await livePage(id, viewport);
      try {
        // Before the first node has finished, every node of the plan is drawn with its edges.
        await page.waitForSelector('.node-card[data-node="0x3"]');
        assert.deepEqual(await page.$$eval('.node-card', (els) => els.map((e) => [e.dataset.node, e.querySelector('.node-status').textContent])),
          [['0x1', 'RUNNING'], ['0x2', 'PENDING'], ['0x3', 'PENDING']]);
        await frames(page);
        assert.equal((await graph(page)).edges.length, 2);
        assert.equal(await page.getAttribute('.node-card[data-node="0x2"] .node-intent', 'title'), '<script>window.__pwned=2</script>');

        await page.waitForSelector('.node-card.waiting[data-node="0x2"] .allow-btn', { timeout: 20000 });
        assert.equal(await page.textContent('.node-card[data-node="0x2"] .node-status'), 'AWAITING APPROVAL');
        assert.equal(existsSync(join(folder, 'ran-0x2')), false);
        // A finished node opens at once, its output drawn as text.
        await page.click('.node-card[data-node="0x1"]');
        assert.match((await detail(page)).Output.text, /<img src=x onerror=/);
        assert.equal(await page.isVisible('#detail-content'), true);
        // On a phone the detail slides up as a sheet over the lower part of the screen.
        await page.waitForFunction((h) => document.getElementById('detail-panel').getBoundingClientRect().top < h - 100, viewport.height);
        await page.click('.node-card[data-node="0x2"]');
        assert.match((await detail(page)).Code.text, /ran-0x2/);
        assert.deepEqual(await layoutProblems(page), []);
        await screenshot(page, `lens-approval-${name}`);
        if (name === 'phone') await page.click('#sheet-close');
        await page.click('.node-card[data-node="0x2"] .allow-btn');

        await page.waitForFunction(() => document.getElementById('status-badge').textContent === 'PARTIAL_FAILURE' ||
          document.getElementById('status-badge').textContent === 'SUCCESS', null, { timeout: 20000 });
        assert.equal(existsSync(join(folder, 'ran-0x2')), true);
        await frames(page);
        // The WARN assertion failed: the node completed and carries the marker.
        assert.equal(await page.textContent('.node-card[data-node="0x2"] .node-status'), 'COMPLETED');
        assert.equal(await page.textContent('.node-card[data-node="0x2"] .flag-warn'), '\u26a0 WARN');
        await page.click('.node-card[data-node="0x2"]');
        const d = await detail(page);
        assert.match(d.Approval.text, /^allow/);
        // The value read, as text and cut to its first 40 characters.
        assert.equal(d.Validations.text, '\u26a0 len($two) > 100 [WARN] \u2014 $two = "<img src=y onerror=\\"window.__pwned=3\\\u2026');
        assert.equal(await page.evaluate(() => window.__pwned), undefined);
        assert.equal(await page.$$eval('#dag-levels img, #detail-content img, #dag-levels script', (els) => els.length), 0);
        assert.deepEqual(await layoutProblems(page), []);
        await screenshot(page, `lens-finished-${name}`);
      } finally {
        await page.close();
      }
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
}

test('a node denied from the detail view is blocked with the note, and its guest never starts', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'orinth-lens-deny-'));
  try {
    const id = await startRun(gatedProgram(folder), { approval: 'ask' });
    const page = await livePage(id);
    try {
      await page.waitForSelector('.node-card.waiting[data-node="0x2"]', { timeout: 20000 });
      await page.click('.node-card[data-node="0x2"]');
      await page.fill('#decision-note', 'no <b>network</b>');
      await page.click('#detail-content .deny-btn');
      await page.waitForFunction(() => document.getElementById('status-badge').textContent === 'PARTIAL_FAILURE', null, { timeout: 20000 });
      await frames(page);
      assert.equal(await page.textContent('.node-card[data-node="0x2"] .node-status'), 'BLOCKED');
      await page.click('.node-card[data-node="0x2"]');
      const d = await detail(page);
      assert.match(d.Approval.text, /^deny.*no <b>network<\/b>$/);
      assert.match(d.Error.text, /Approval denied: no <b>network<\/b>\.$/);
      assert.equal(existsSync(join(folder, 'ran-0x2')), false);
    } finally {
      await page.close();
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('run list: program names, search, status filter, and two runs compared', async () => {
  const program = (value, limit) => `§ROOT 0x0C {
  ::CTX 0xC0 { $value: ${value} }
  §ACT 0x1 { ::META { _intent: "std.math.compare_${value}" } ::IN { $v: Ref($value) } ::EXEC<PYTHON> { return $v * 2 } ::OUT { $double: Type<Int> } ::VALIDATE { ASSERT $double < ${limit} OR HALT } }
  §ACT 0x2 { ::IN { $d: Ref($double) } ::EXEC<TEXT> { same } }
}
`;
  const a = await executeProgram(program(1, 100));
  const b = await executeProgram(program(7, 10));
  const { page, requests } = await openLens();
  try {
    const rowOf = (log) => `.run-row[data-execution="${log.sys.execution_id}"]`;
    await page.waitForFunction((sel) => {
      const cell = document.querySelector(sel + ' .run-title');
      return cell && cell.textContent !== '';
    }, rowOf(b));
    assert.equal(await page.textContent(`${rowOf(a)} .run-title`), 'std.math.compare_1');
    // The titles come with the list: no run's log is fetched for them.
    assert.deepEqual(requests.filter((url) => new URL(url).pathname.startsWith('/executions/')), []);
    const visible = () => page.$$eval('.run-row', (els) => els.filter((e) => e.style.display !== 'none').map((e) => e.dataset.execution));
    await page.fill('#run-search', 'compare_7');
    assert.deepEqual(await visible(), [b.sys.execution_id]);
    await page.fill('#run-search', '');
    await page.selectOption('#run-status', 'PARTIAL_FAILURE');
    const failed = await visible();
    assert.ok(failed.includes(b.sys.execution_id) && !failed.includes(a.sys.execution_id), failed.join(' '));
    await page.selectOption('#run-status', '');
    await page.fill('#run-search', 'no run is called this');
    assert.equal(await page.isVisible('#runs-none'), true);
    await page.fill('#run-search', '');

    assert.equal(await page.isDisabled('#compare-btn'), true);
    await page.check(`${rowOf(a)} .run-pick`);
    await page.check(`${rowOf(b)} .run-pick`);
    await Promise.all([page.waitForNavigation(), page.click('#compare-btn')]);
    await page.waitForSelector('.cmp-row');
    const rows = await page.$$eval('.cmp-row', (els) => els.map((e) => [e.dataset.node, e.classList.contains('changed'),
      e.querySelector('.cmp-status').classList.contains('diff'), e.querySelector('.cmp-output').textContent]));
    // 0x1 failed its assertion in the second run; 0x2 ran the same in both.
    assert.deepEqual(rows, [['0x1', true, true, 'changed'], ['0x2', false, false, 'same']]);
    assert.match(await page.textContent('.cmp-summary'), /^1 changed status  \u00b7  1 changed output/);
    assert.equal(await page.textContent('#exec-id'), `${a.sys.execution_id}  \u21c4  ${b.sys.execution_id}`);
  } finally {
    await page.close();
  }
});

test('keyboard: arrows move between cards and rows, Enter opens the focused card', async () => {
  const { page } = await openLens();
  try {
    await loadLog(page, makeLog({ trace: [node('a'), node('b'), node('c', { depends_on: ['a'] }), node('d', { depends_on: ['c'] })] }));
    const selected = () => page.evaluate(() => selectedNode);
    await page.keyboard.press('ArrowDown');
    assert.equal(await selected(), 'a');
    await page.keyboard.press('ArrowRight');
    assert.equal(await selected(), 'b');
    await page.keyboard.press('ArrowRight');  // the row ends here
    assert.equal(await selected(), 'b');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selected(), 'c');
    await page.keyboard.press('ArrowDown');
    assert.equal(await selected(), 'd');
    await page.keyboard.press('ArrowUp');
    assert.equal(await selected(), 'c');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.node), 'c');
    assert.equal((await detail(page)).Node.text, 'c');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('Enter');
    assert.equal((await detail(page)).Node.text, 'c');
  } finally {
    await page.close();
  }
});

test('assertions in source form with the values read; durations for people', async () => {
  const { page } = await openLens();
  try {
    const tree = 'BinOp { left: FuncCall { name: "len", args: [Address("$rows")] }, op: Gt, right: BinOp { left: Int(2), op: Add, right: Int(3) } }';
    const nested = 'UnaryOp { op: Not, expr: BinOp { left: Index { object: Address("$m"), key: Str("k\\"q") }, op: Or, right: Bool(false) } }';
    await loadLog(page, makeLog({ duration: 80868, trace: [node('v', {
      duration_ms: 4321,
      validation_results: [
        { action: 'HALT', assertion: tree, passed: true, reads: { $rows: [1, 2, 3, 4, 5, 6] } },
        { action: 'RETRY', assertion: nested, passed: false, reads: { $m: null } },
        { action: 'WARN', assertion: 'not a tree {', passed: true },
      ],
    })] }));
    assert.equal(await page.textContent('#duration'), '1 nodes  \u00b7  1m 20s');
    assert.equal(await page.textContent('.node-card[data-node="v"] .node-duration'), '4.3s');
    await page.click('.node-card[data-node="v"]');
    const lines = await page.$$eval('#detail-content .val-line', (els) => els.map((e) => e.textContent));
    assert.deepEqual(lines, [
      '\u2713 len($rows) > 2 + 3 [HALT] \u2014 $rows = [1,2,3,4,5,6]',
      '\u2717 !($m["k"q"] || false) [RETRY] \u2014 $m is not in the ledger',
      '\u2713 not a tree { [WARN]',
    ]);
    assert.equal((await detail(page)).Duration.text, '4.3s (4321ms)');
  } finally {
    await page.close();
  }
});
