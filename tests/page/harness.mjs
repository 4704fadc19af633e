// Drives the real page files in headless Chromium with a scripted stand-in for
// the program's bridge object: it records every call, answers as a test says,
// and sends "state" events on request. The stand-in knows what the program knows
// from the bridge contract the build writes (build/bridge-contract.json): it
// refuses an operation the program does not have, as the program does, and the
// State fixtures are built from the program's own records.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, '../../frontend/dist');
export const ORIGIN = 'http://velkran.test/';
// The web domain the build writes into the page (the build setting's default).
export const WEB_DOMAIN = 'velkran.de';
export const DOMAIN_MARK = '@VELKRAN_WEB_DOMAIN@';
const CHROMIUM = process.env.VELKRAN_CHROMIUM || '/usr/bin/chromium';
export const CONTRACT_FILE = process.env.VELKRAN_BRIDGE_CONTRACT || path.resolve(here, '../../build/bridge-contract.json');

function loadContract() {
  if (!fs.existsSync(CONTRACT_FILE)) {
    throw new Error(`The bridge contract ${CONTRACT_FILE} is missing: build it first `
      + '(cmake --preset dev && cmake --build --preset dev --target bridge_contract).');
  }
  return JSON.parse(fs.readFileSync(CONTRACT_FILE, 'utf8'));
}

// operations: the names the program answers; events: one example of each event;
// records: per record an example with every field, its empty form and the fields
// it leaves out when empty.
export const CONTRACT = loadContract();
const OPERATIONS = new Set(CONTRACT.operations);

function knownOperation(name) {
  if (!OPERATIONS.has(name)) throw new Error(`The program has no operation "${name}"`);
  return name;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

export async function launch() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkran-page-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-dev-shm-usage',
    ],
    viewport: { width: 1180, height: 760 },
    locale: 'de-DE',
    timezoneId: 'Europe/Berlin',
  });
  for (const p of context.pages()) await p.close();
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The stand-in bridge, installed before the page's own scripts run.
function stub(opts) {
  const handlers = {};
  const rec = {
    calls: [],
    answers: opts.answers || {},
    state: opts.state,
    pending: [],
  };
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const bridge = {
    call(name, ...args) {
      rec.calls.push({ name, args: clone(args) });
      if (!opts.operations.includes(name)) {
        // The program's answer; the test hears of it as a page error.
        console.error('stand-in bridge: the program has no operation ' + JSON.stringify(name));
        return Promise.reject('Unbekannte Operation: ' + name);
      }
      const a = rec.answers[name];
      if (!a) return Promise.resolve(name === 'State' ? clone(rec.state) : null);
      if (a.hold) return new Promise((resolve, reject) => rec.pending.push({ name, resolve, reject }));
      if ('reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(clone(a.value));
    },
    on(event, fn) {
      (handlers[event] = handlers[event] || []).push(fn);
      return () => { handlers[event] = handlers[event].filter((f) => f !== fn); };
    },
  };
  rec.emit = (event, data) => {
    if (!opts.events.includes(event)) throw new Error('the program sends no event ' + JSON.stringify(event));
    (handlers[event] || []).forEach((fn) => fn(clone(data)));
  };
  rec.install = () => {
    window.velkran = bridge;
    window.dispatchEvent(new Event('velkran-bereit'));
  };
  window.__vk = rec;
  if (!opts.late) window.velkran = bridge;
}

// Opens the page. opts: state, answers ({ Op: { value } | { reject } | { hold: true } }),
// late (the bridge arrives after load), clock (install a fake clock at this time),
// viewport, covers (function url -> { body, contentType } for cover requests),
// webDomain (the web domain built into the page; velkran.de by default),
// init (a function run in the page before its own scripts).
export async function open(browser, opts = {}) {
  Object.keys(opts.answers || {}).forEach(knownOperation);
  const page = await browser.context.newPage();
  if (opts.viewport) await page.setViewportSize(opts.viewport);
  const problems = [];
  const outside = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('console', (m) => {
    const text = m.text();
    if (m.type() === 'error' && !/Failed to load resource/.test(text)) problems.push('console: ' + text);
    if (/Content Security Policy/i.test(text)) problems.push('csp: ' + text);
  });
  await page.route('**/*', async (route) => {
    const url = route.request().url();
    if (url.startsWith(ORIGIN)) {
      const rel = decodeURIComponent(new URL(url).pathname.slice(1)) || 'index.html';
      const file = path.resolve(DIST, rel);
      if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      let body = fs.readFileSync(file);
      // As the build does: the web domain goes into the page's head.
      if (path.extname(file) === '.html') body = body.toString('utf8').replaceAll(DOMAIN_MARK, opts.webDomain || WEB_DOMAIN);
      return route.fulfill({
        status: 200,
        contentType: TYPES[path.extname(file)] || 'application/octet-stream',
        body,
      });
    }
    if (/^https:\/\/([a-z0-9-]+\.)*velkran\.de\//.test(url)) {
      const art = opts.covers && opts.covers(url);
      if (art) return route.fulfill({ status: 200, contentType: art.contentType, body: art.body });
      return route.fulfill({ status: 404, body: '' });
    }
    outside.push(url);
    return route.abort();
  });
  // The fake clock starts a little early and stands still at opts.clock once
  // the page has loaded; tests move it with page.clock.runFor.
  if (opts.clock !== undefined) await page.clock.install({ time: opts.clock - 5000 });
  await page.addInitScript(stub, {
    state: opts.state, answers: opts.answers, late: !!opts.late,
    operations: CONTRACT.operations, events: Object.keys(CONTRACT.events),
  });
  if (opts.init) await page.addInitScript(opts.init);
  await page.goto(ORIGIN + 'index.html');
  if (opts.clock !== undefined) await page.clock.pauseAt(opts.clock);
  if (!opts.late && opts.state) await page.waitForFunction(() => window.__vk.calls.some((c) => c.name === 'State'));
  return {
    page,
    problems,
    outside,
    // Sends a "state" event.
    emit: (state) => page.evaluate((s) => window.__vk.emit('state', s), state),
    calls: (name) => page.evaluate((n) => window.__vk.calls.filter((c) => !n || c.name === n), name && knownOperation(name)),
    answer: (name, a) => page.evaluate(([n, v]) => { window.__vk.answers[n] = v; }, [knownOperation(name), a]),
    text: (sel) => page.locator(sel).textContent(),
    close: () => page.close(),
  };
}

// ---- State fixtures -------------------------------------------------------
// Each fixture starts from the program's example of its record and lays the
// test's values over it. A field the program does not have, or a value of another
// kind than the program writes, stops the test; a field the program leaves out
// when empty is left out unless the test gives it.

// Where a record holds other records (a list holds them as its items).
const NESTED = {
  State: { account: 'Account', login: 'LoginState', settings: 'Settings', games: 'GameView' },
  GameView: { latest: 'Release', job: 'Job', check: 'FileCheck' },
};

const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);

// Checks value against the record named name, nested records included.
export function checkRecord(name, value, where = name) {
  const rec = CONTRACT.records[name];
  if (!rec) throw new Error(`The program has no record ${name}`);
  if (kind(value) !== 'object') throw new Error(`${where}: ${kind(value)} where the program writes a ${name}`);
  for (const [k, v] of Object.entries(value)) {
    if (!(k in rec.example)) throw new Error(`${where}: the program's ${name} has no field "${k}"`);
    const want = rec.example[k];
    if (v !== undefined && kind(v) !== kind(want) && !(v === null && rec.empty[k] === null)) {
      throw new Error(`${where}.${k}: ${kind(v)} where the program writes ${kind(want)}`);
    }
    const inner = (NESTED[name] || {})[k];
    if (!inner || v === null || v === undefined) continue;
    if (Array.isArray(v)) v.forEach((x, i) => checkRecord(inner, x, `${where}.${k}[${i}]`));
    else checkRecord(inner, v, `${where}.${k}`);
  }
  return value;
}

function shaped(name, ...layers) {
  const rec = CONTRACT.records[name];
  const out = {};
  for (const [k, v] of Object.entries(rec.example)) {
    if (!rec.omitted_when_empty.includes(k)) out[k] = JSON.parse(JSON.stringify(v));
  }
  for (const layer of layers) {
    for (const [k, v] of Object.entries(layer)) {
      if (v === undefined) delete out[k];
      else out[k] = v;
    }
  }
  return checkRecord(name, out);
}

export const MiB = 2 ** 20;

export function settings(o = {}) {
  return shaped('Settings', {
    library_dir: '/home/mara/.local/share/Velkran/Spiele',
    update_mode: 'auto',
    auto_update: true,
    beta: false,
    check_minutes: 30,
    share_login: true,
    limit_kbps: 0,
    pause_while_playing: true,
    window_on: false,
    window_from: 2,
    window_to: 8,
  }, o);
}

export function release(o = {}) {
  return shaped('Release', {
    version: '1.2.0',
    channel: 'stable',
    published: 1740960000,
    required: false,
    notes: '',
    size: 300 * MiB,
  }, o);
}

export function game(product, o = {}) {
  return shaped('GameView', {
    id: 'id-' + product,
    product,
    title: product.replace(/(^|-)(\w)/g, (m, a, b) => (a ? ' ' : '') + b.toUpperCase()),
    code: '',
    pitch: '',
    colors: {},
    cover: '',
    shop_url: '',
    price_text: '',
    owns: true,
    latest: release(),
    installed: '',
    install_dir: '',
    managed: false,
    update_mode: '',
    auto_update: true,
    status: 'installieren',
    job: null,
  }, o);
}

// An installed game in the managed games folder.
export function installedGame(product, o = {}) {
  return game(product, {
    installed: '1.2.0',
    install_dir: '/home/mara/.local/share/Velkran/Spiele/' + product,
    managed: true,
    status: 'bereit',
    ...o,
  });
}

export function job(o = {}) {
  return shaped('Job', { kind: 'install', phase: 'laden', done: 0, total: 300 * MiB, speed: 0, launch_after: false }, o);
}

export function fileCheck(o = {}) {
  return shaped('FileCheck', { phase: 'pruefen', done: 0, total: 0, bad: 0, no_digests: false }, o);
}

export function state(o = {}) {
  const s = shaped('State', {
    app_version: '0.2.0',
    platform: 'linux',
    logged_in: true,
    account: { id: 'acc-1', name: 'Mara' },
    login: null,
    online: true,
    last_check: '2026-12-16T14:05:00+01:00',
    notice: '',
    library_url: '',
    settings: settings(),
    games: [],
    busy: false,
    paused: false,
    pause_reason: '',
    updates: 0,
    in_window: false,
  }, o);
  s.busy = s.games.some((g) => g.job);
  if (o.updates === undefined) s.updates = s.games.filter((g) => g.status === 'update' || g.status === 'pflicht').length;
  return s;
}

// Waits until fn (evaluated in the page) returns a truthy value, and returns it.
export async function until(page, fn, arg) {
  const handle = await page.waitForFunction(fn, arg, { timeout: 5000 });
  return handle.jsonValue();
}
