// Window benchmark: the real program against the stand-in service, and the same
// page in a Chromium --app window as the reference, both in this run and under
// the same X display (run it through bench/window/run.sh, which starts Xvfb).
//
// Every start is a fresh process with fresh data folders (signed out). Measured
// per start, medians over the starts:
//   - exec to the first state on screen and to the library with its game cards,
//     from the page's own marks (performance.mark after the frame that shows
//     them), read over WebDriver from the program and posted by the reference;
//   - PSS and anonymous memory (/proc/PID/smaps_rollup) of the program and all
//     its helper processes, at rest (6 s after exec) and after ten view
//     switches and a sign-in.
// The reference gets the page from a small HTTP server here, with a stand-in for
// the program's bridge (chromium_bridge.js) that answers State with the states
// the program showed, and that switches views and signs in the same way.
//
//   node window_bench.mjs [--build DIR] [--runs N] [--shots DIR] [--only velkran] [--smaps DIR]
//
// Extra environment for the program's starts can be given as VELKRAN_BENCH_ENV
// ("A=1 B=2"), to try a setting without rebuilding. To see where the time and
// memory go: --smaps DIR saves /proc/PID/smaps of every process of the first
// start of each side; VELKRAN_BENCH_TIMING=1 prints the first start's timeline
// (the page's navigation, resources, marks and paints, from exec) and the time
// to the frame after each of a few view switches; VELKRAN_BENCH_WRAP="perf
// record -o FILE --" starts the program under that command.
import { spawn, spawnSync } from 'node:child_process';
import { createServer as netServer } from 'node:net';
import { createServer } from 'node:http';
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname, extname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../..');
const opt = { build: join(root, 'build'), runs: 5, shots: '', only: '', smaps: '' };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  const v = process.argv[++i];
  if (a === '--build') opt.build = resolve(v);
  else if (a === '--runs') opt.runs = Math.max(1, parseInt(v, 10) || 1);
  else if (a === '--shots') opt.shots = resolve(v);
  else if (a === '--only') opt.only = v;
  else if (a === '--smaps') opt.smaps = resolve(v);
  else {
    console.error('Aufruf: window_bench.mjs [--build ORDNER] [--runs N] [--shots ORDNER] [--only velkran] [--smaps ORDNER]');
    process.exit(2);
  }
}
const program = join(opt.build, 'velkran');
const serviceTool = join(opt.build, 'velkran-service');
const demoData = join(opt.build, 'demo-data');
for (const f of [program, serviceTool, demoData]) {
  if (!existsSync(f)) {
    console.error(`window_bench: ${f} fehlt (cmake --build --preset dev --target velkran velkran-service velkran-demo-data)`);
    process.exit(1);
  }
}
if (!process.env.DISPLAY) {
  console.error('window_bench: keine Anzeige (DISPLAY); bench/window/run.sh startet Xvfb');
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const now = () => performance.timeOrigin + performance.now();
const work = mkdtempSync(join(existsSync('/dev/shm') ? '/dev/shm' : tmpdir(), 'velkran-window-bench-'));
const children = new Set();
function start(cmd, args, env, log) {
  const out = log ? ['ignore', 'pipe', 'pipe'] : 'ignore';
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: out, detached: false });
  if (log) {
    const chunks = [];
    child.stdout.on('data', (d) => chunks.push(d));
    child.stderr.on('data', (d) => chunks.push(d));
    child.log = () => Buffer.concat(chunks).toString();
  }
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(t);
}
function cleanup() {
  for (const c of children) c.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
process.on('exit', cleanup);
process.on('SIGINT', () => process.exit(130));
process.on('SIGTERM', () => process.exit(143));

function freePort() {
  return new Promise((res, rej) => {
    const s = netServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
    s.on('error', rej);
  });
}

// --- memory of a process tree ---

function processes() {
  const list = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const ppid = parseInt(stat.slice(close + 2).split(' ')[1], 10);
      const cmd = readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').filter(Boolean);
      list.push({ pid: parseInt(d, 10), ppid, cmd });
    } catch {
      // gone meanwhile
    }
  }
  return list;
}
// The process and all its descendants, and any process whose command line holds
// marker (helpers that were re-parented).
function tree(pid, marker) {
  const all = processes();
  const found = new Map();
  const add = (p) => found.set(p.pid, p);
  for (const p of all) if (p.pid === pid || (marker && p.cmd.some((a) => a.includes(marker)))) add(p);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) if (!found.has(p.pid) && found.has(p.ppid)) { add(p); grew = true; }
  }
  return [...found.values()];
}
function rollup(pid) {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const kb = (k) => parseInt((t.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [0, '0'])[1], 10);
    return { pss: kb('Pss'), anon: kb('Anonymous') };
  } catch {
    return { pss: 0, anon: 0 };
  }
}
function shortName(cmd) {
  // Chromium's helpers rewrite their command line into one string.
  const words = cmd.join(' ').split(' ');
  const base = (words[0] || '?').split('/').pop();
  const type = words.find((a) => a.startsWith('--type='));
  return type ? `${base} ${type.slice(7)}` : base;
}
// Sum and per-name parts in KiB; helpers of the sandbox (bwrap, xdg-dbus-proxy)
// count as they belong to the tree.
function memory(pid, marker) {
  const parts = {};
  let pss = 0;
  let anon = 0;
  for (const p of tree(pid, marker)) {
    const m = rollup(p.pid);
    const n = shortName(p.cmd);
    parts[n] = parts[n] || { pss: 0, anon: 0, count: 0 };
    parts[n].pss += m.pss;
    parts[n].anon += m.anon;
    parts[n].count++;
    pss += m.pss;
    anon += m.anon;
  }
  return { pss, anon, parts };
}
// Every process's /proc/PID/smaps into dir, as NAME-PID.smaps (where the memory goes).
function saveSmaps(dir, pid, marker) {
  mkdirSync(dir, { recursive: true });
  for (const p of tree(pid, marker)) {
    try {
      writeFileSync(join(dir, `${shortName(p.cmd).replace(/[^\w.-]+/g, '_')}-${p.pid}.smaps`), readFileSync(`/proc/${p.pid}/smaps`));
    } catch {
      // gone meanwhile
    }
  }
}

// --- the stand-in service ---

async function startService() {
  const state = join(work, 'dienst');
  mkdirSync(state, { recursive: true });
  const svc = start(serviceTool, ['--data', demoData, '--state', state, '--port', '0', '--auto-confirm', '1'], {}, true);
  for (let i = 0; i < 100; i++) {
    try {
      const port = JSON.parse(readFileSync(join(state, 'service.json'), 'utf8')).port;
      if (port) return { svc, api: `http://127.0.0.1:${port}/v1` };
    } catch {
      // not yet written
    }
    if (svc.exitCode !== null) break;
    await sleep(100);
  }
  throw new Error(`Der Dienst ist nicht gestartet:\n${svc.log()}`);
}

// --- one start of the program ---

const VIEWS = ['downloads', 'access', 'settings', 'library'];
// Ten switches, each waiting for the frame after it (the reference's bridge does
// the same).
const switchScript =
  'const done = arguments[arguments.length - 1];' +
  "const views = ['downloads', 'access', 'settings', 'library'];" +
  'const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));' +
  '(async () => { for (let i = 0; i < 10; i++) {' +
  '  document.querySelector(`.tab[data-view="${views[i % 4]}"]`).click(); await frame(); } done(true); })();';

async function webdriver(port) {
  const base = `http://127.0.0.1:${port}`;
  async function wd(method, path, body) {
    const res = await fetch(base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(30000),
    }).catch((e) => { throw new Error(`WebDriver ${method} ${path}: ${e.cause ? e.cause.message || e.cause : e.message}`); });
    const j = await res.json();
    if (j.value && j.value.error) throw new Error(`WebDriver ${method} ${path}: ${j.value.message || j.value.error}`);
    return j.value;
  }
  let session = '';
  const end = Date.now() + 30000;
  while (!session && Date.now() < end) {
    try {
      session = (await wd('POST', '/session', { capabilities: {} })).sessionId;
    } catch {
      await sleep(50);
    }
  }
  if (!session) throw new Error('keine WebDriver-Sitzung');
  const s = (method, path, body) => wd(method, `/session/${session}${path}`, body);
  return {
    exec: (script, args = []) => s('POST', '/execute/sync', { script, args }),
    execAsync: (script, args = []) => s('POST', '/execute/async', { script, args }),
    // The window draws without the compositor, and a screenshot waits for the
    // next paint: a transparent dot repainted until the shot is taken.
    shot: async (file) => {
      await s('POST', '/execute/sync', { script: paintTicker, args: [] });
      const png = await s('GET', '/screenshot');
      await s('POST', '/execute/sync', { script: 'clearInterval(window.__paintTicker); document.getElementById("paint-ticker")?.remove();', args: [] });
      writeFileSync(file, Buffer.from(png, 'base64'));
    },
    end: () => s('DELETE', '').catch(() => {}),
  };
}

const paintTicker =
  'const d = document.createElement("div"); d.id = "paint-ticker";' +
  'd.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none";' +
  'document.body.append(d); let on = false;' +
  'window.__paintTicker = setInterval(() => { on = !on; d.style.background = on ? "rgba(0,0,0,0.004)" : "transparent"; }, 100);';
const callScript =
  'const done = arguments[arguments.length - 1];' +
  'window.velkran.call(arguments[0]).then((v) => done({ok: true, v}), (e) => done({ok: false, e: String(e)}));';
const timelineScript =
  'const o = performance.timeOrigin; const n = performance.getEntriesByType("navigation")[0] || {};' +
  'const out = [["origin", o]];' +
  'for (const k of ["responseEnd", "domInteractive", "domContentLoadedEventEnd", "loadEventEnd"]) if (n[k]) out.push([k, o + n[k]]);' +
  'for (const r of performance.getEntriesByType("resource")) out.push([r.name.split("/").pop(), o + r.responseEnd]);' +
  'for (const m of performance.getEntriesByType("mark")) out.push([m.name, o + m.startTime]);' +
  'for (const p of performance.getEntriesByType("paint")) out.push([p.name, o + p.startTime]);' +
  'return out.sort((a, b) => a[1] - b[1]);';
const frameScript =
  'const done = arguments[arguments.length - 1]; const out = [];' +
  'const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));' +
  '(async () => { await frame(); for (const v of ["downloads", "library", "settings", "library", "library"]) {' +
  '  const t = performance.now(); document.querySelector(`.tab[data-view="${v}"]`).click(); await frame();' +
  '  out.push(v[0] + Math.round(performance.now() - t)); } done(out); })();';
const markScript =
  'const m = performance.getEntriesByName(arguments[0], "mark")[0];' +
  'return m ? performance.timeOrigin + m.startTime : 0;';

async function waitMark(d, name, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const t = await d.exec(markScript, [name]).catch(() => 0);
    if (t) return t;
    await sleep(50);
  }
  throw new Error(`keine Marke ${name}`);
}

async function until(what, fn, seconds = 30) {
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    const v = await fn();
    if (v) return v;
    await sleep(100);
  }
  throw new Error(`Zeit abgelaufen: ${what}`);
}

const captured = { rest: null, login: null, signedIn: null };
const extraEnv = Object.fromEntries(
  (process.env.VELKRAN_BENCH_ENV || '').split(/\s+/).filter(Boolean).map((kv) => kv.split(/=(.*)/s).slice(0, 2)),
);

async function runProgram(api, n, shots) {
  const home = join(work, `velkran-${n}`);
  for (const d of ['config', 'data', 'run']) mkdirSync(join(home, d), { recursive: true, mode: 0o700 });
  const inspector = await freePort();
  const driverPort = await freePort();
  const t0 = now();
  const wrap = (process.env.VELKRAN_BENCH_WRAP || '').split(' ').filter(Boolean);
  const app = start(wrap.length ? wrap[0] : program, [...wrap.slice(1), ...(wrap.length ? [program] : []), '--automation'], {
    ...extraEnv,
    VELKRAN_API: api,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    XDG_RUNTIME_DIR: join(home, 'run'),
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    NO_AT_BRIDGE: '1',
  }, true);
  const driver = start('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {}, false);
  try {
    const d = await webdriver(driverPort);
    const first = (await waitMark(d, 'velkran-erster-zustand')) - t0;
    const library = (await waitMark(d, 'velkran-bibliothek')) - t0;
    const origin = (await d.exec('return performance.timeOrigin;')) - t0;
    if (process.env.VELKRAN_BENCH_TIMING && n.startsWith('0-')) {
      // Where the start's time goes: the page's own timeline, from exec.
      const tl = await d.exec(timelineScript);
      console.log(`  timeline of the first start (ms from exec): ${tl.map(([k, v]) => `${k} ${Math.round(v - t0)}`).join(', ')}`);
      const frames = await d.execAsync(frameScript);
      console.log(`  frames after a switch to each view and back (ms): ${frames.join(' ')}`);
    }
    const state = async () => {
      const r = await d.execAsync(callScript, ['State']);
      if (!r.ok) throw new Error(`State: ${r.e}`);
      return r.v;
    };
    await sleep(Math.max(0, t0 + 6000 - now()));
    const rest = memory(app.pid);
    if (opt.smaps && !captured.rest) saveSmaps(join(opt.smaps, 'velkran'), app.pid);
    if (!captured.rest) captured.rest = await state();
    if (shots) {
      for (const v of VIEWS) {
        await d.exec('document.querySelector(`.tab[data-view="${arguments[0]}"]`).click();', [v]);
        await sleep(700);
        await d.shot(join(shots, `${v}.png`));
      }
      // The library scrolled to its end: the cards below the fold.
      await d.exec('const l = document.querySelector(".tab[data-view=library]"); l.click();' +
        'for (const e of document.querySelectorAll("*")) if (e.scrollHeight > e.clientHeight + 4) e.scrollTop = e.scrollHeight;' +
        'window.scrollTo(0, document.body.scrollHeight);');
      await sleep(700);
      await d.shot(join(shots, 'library-scrolled.png'));
      await d.exec('window.scrollTo(0, 0); for (const e of document.querySelectorAll("*")) if (e.scrollTop) e.scrollTop = 0;');
    }
    await d.execAsync(switchScript);
    const login = await d.execAsync(callScript, ['Login']);
    if (!login.ok) throw new Error(`Login: ${login.e}`);
    if (!captured.login) captured.login = await state();
    await until('angemeldet', async () => (await state()).logged_in);
    if (!captured.signedIn) captured.signedIn = await state();
    await sleep(2000);
    if (shots) await d.shot(join(shots, 'signed-in.png'));
    const after = memory(app.pid);
    await d.end();
    return { first, library, origin, rest, after };
  } catch (e) {
    throw new Error(`${e.message}\n${app.log ? app.log() : ''}`);
  } finally {
    await stop(driver);
    await stop(app);
  }
}

// --- one start of the reference ---

const MIME = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2', '.png': 'image/png', '.txt': 'text/plain' };

// The page server for the reference. Commands for the page's stand-in bridge
// wait in a queue that the bridge polls.
function pageServer() {
  const dist = join(root, 'frontend', 'dist');
  let marks = {};
  let queue = [];
  let waiting = null;
  let doneWaiters = [];
  const srv = createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (code, type, body) => {
      res.writeHead(code, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (url.pathname === '/bench/state') return send(200, 'application/json', JSON.stringify(captured.rest));
    if (url.pathname === '/bench/mark' || url.pathname === '/bench/done') {
      let body = '';
      req.on('data', (c) => (body += c));
      req.on('end', () => {
        if (url.pathname === '/bench/mark') {
          const m = JSON.parse(body);
          if (!(m.name in marks)) marks[m.name] = m.t;
        } else {
          for (const w of doneWaiters.splice(0)) w();
        }
        send(204, 'text/plain', '');
      });
      return;
    }
    if (url.pathname === '/bench/next') {
      const give = () => send(200, 'application/json', JSON.stringify(queue.shift()));
      if (queue.length) return give();
      waiting = give;
      return;
    }
    if (url.pathname === '/chromium_bridge.js') return send(200, MIME['.js'], readFileSync(join(here, 'chromium_bridge.js')));
    const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const file = resolve(dist, rel);
    if (!file.startsWith(dist + '/') || !existsSync(file)) return send(404, 'text/plain', 'Nicht gefunden');
    let body = readFileSync(file);
    if (rel === 'index.html') {
      // The stand-in bridge comes first, as the program's bridge script does.
      body = body.toString()
        .replace('<script', '<script src="chromium_bridge.js"></script>\n  <script')
        .replaceAll('@VELKRAN_WEB_DOMAIN@', 'velkran.de');
    }
    send(200, MIME[extname(file)] || 'application/octet-stream', body);
  });
  return {
    listen: () => new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv.address().port))),
    close: () => new Promise((r) => { srv.closeAllConnections(); srv.close(r); }),
    reset: () => { marks = {}; queue = []; waiting = null; },
    marks: () => marks,
    command: (c) => new Promise((r) => {
      doneWaiters.push(r);
      queue.push(c);
      if (waiting) { const w = waiting; waiting = null; w(); }
    }),
  };
}

async function runReference(pages, port, n) {
  pages.reset();
  const profile = join(work, `chromium-${n}`);
  mkdirSync(profile, { recursive: true });
  const t0 = now();
  const args = [`--app=http://127.0.0.1:${port}/index.html`, `--user-data-dir=${profile}`, '--window-size=1180,760',
    '--no-first-run', '--no-default-browser-check', '--password-store=basic', '--disable-background-networking'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const ch = start('chromium', args, {}, true);
  try {
    const mark = (name) => until(`Marke ${name} (Chromium)`, async () => pages.marks()[name], 30);
    const first = (await mark('velkran-erster-zustand')) - t0;
    const library = (await mark('velkran-bibliothek')) - t0;
    const paint = pages.marks()['first-contentful-paint'] ? pages.marks()['first-contentful-paint'] - t0 : 0;
    const origin = pages.marks()['time-origin'] - t0;
    await sleep(Math.max(0, t0 + 6000 - now()));
    const rest = memory(ch.pid, profile);
    if (opt.smaps && n.startsWith('0-')) saveSmaps(join(opt.smaps, 'chromium'), ch.pid, profile);
    await pages.command({ op: 'views' });
    await pages.command({ op: 'state', state: captured.login });
    await sleep(1000);
    await pages.command({ op: 'state', state: captured.signedIn });
    await sleep(2000);
    const after = memory(ch.pid, profile);
    return { first, library, paint, origin, rest, after };
  } catch (e) {
    throw new Error(`${e.message}\n${ch.log()}`);
  } finally {
    await stop(ch);
    // Helpers that outlive the browser (crash handler) go with it.
    for (const p of tree(ch.pid, profile)) try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
  }
}

// --- the run ---

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const mib = (kib) => (kib / 1024).toFixed(0).padStart(4) + ' MiB';
const sec = (ms) => (ms / 1000).toFixed(3) + ' s';
const ratio = (a, b) => (b ? (a / b).toFixed(2) : '-');

const { svc, api } = await startService();
if (opt.shots) mkdirSync(opt.shots, { recursive: true });
const ours = [];
const theirs = [];
const pages = pageServer();
const port = await pages.listen();
// The program goes first: the reference shows the states it captured. Then they
// take turns.
// A start that fails (on a busy machine the driver can lose its connection) is
// tried once more, and said so.
async function twice(what, fn) {
  try {
    return await fn(0);
  } catch (e) {
    console.log(`  (${what} failed and was started again: ${e.message.split('\n')[0]})`);
    return fn(1);
  }
}
for (let i = 0; i < opt.runs; i++) {
  ours.push(await twice('velkran', (k) => runProgram(api, `${i}-${k}`, i === 0 ? opt.shots : '')));
  if (opt.only !== 'velkran') theirs.push(await twice('chromium', (k) => runReference(pages, port, `${i}-${k}`)));
}
await pages.close();
await stop(svc);

const med = (runs, f) => median(runs.map(f));
// The start whose total PSS is the median shows the parts.
function partsOf(runs, key) {
  const pick = [...runs].sort((a, b) => a[key].pss - b[key].pss)[runs.length >> 1];
  return Object.entries(pick[key].parts).sort((a, b) => b[1].pss - a[1].pss)
    .map(([n, p]) => `${n}${p.count > 1 ? ` ×${p.count}` : ''} ${mib(p.pss).trim()} / ${mib(p.anon).trim()}`).join(', ');
}
const o = {
  first: med(ours, (r) => r.first), library: med(ours, (r) => r.library),
  restPss: med(ours, (r) => r.rest.pss), restAnon: med(ours, (r) => r.rest.anon),
  afterPss: med(ours, (r) => r.after.pss), afterAnon: med(ours, (r) => r.after.anon),
};
console.log(`window (velkran under Xvfb against the same page in chromium --app; median of ${opt.runs} starts each)`);
if (extraEnv && Object.keys(extraEnv).length) console.log(`  program started with ${process.env.VELKRAN_BENCH_ENV}`);
if (!theirs.length) {
  console.log(`  first state shown        ${sec(o.first)}`);
  console.log(`  library with its cards   ${sec(o.library)}`);
  console.log(`  of it, to the page load  ${sec(med(ours, (r) => r.origin))}`);
  console.log(`  at rest       PSS ${mib(o.restPss)}  anonymous ${mib(o.restAnon)}`);
  console.log(`  after         PSS ${mib(o.afterPss)}  anonymous ${mib(o.afterAnon)}`);
  console.log(`  parts at rest (PSS / anonymous): ${partsOf(ours, 'rest')}`);
  process.exit(0);
}
const t = {
  first: med(theirs, (r) => r.first), library: med(theirs, (r) => r.library), paint: med(theirs, (r) => r.paint),
  restPss: med(theirs, (r) => r.rest.pss), restAnon: med(theirs, (r) => r.rest.anon),
  afterPss: med(theirs, (r) => r.after.pss), afterAnon: med(theirs, (r) => r.after.anon),
};
console.log(`                                    velkran    chromium   ratio (velkran / chromium; goal)`);
const row = (name, a, b, fmt, goal) => console.log(`  ${name.padEnd(32)}${fmt(a).padStart(9)}  ${fmt(b).padStart(10)}   ${ratio(a, b)}${goal ? '  ' + goal : ''}`);
row('exec to first state shown', o.first, t.first, sec, '(<= 1.0, and <= 1.0 s)');
row('exec to first state, to its FCP', o.first, t.paint, sec, '');
row('exec to library with its cards', o.library, t.library, sec, '');
row('of it, exec to the page load', med(ours, (r) => r.origin), med(theirs, (r) => r.origin), sec, '');
row('PSS at rest', o.restPss, t.restPss, mib, '(<= 0.5)');
row('anonymous at rest', o.restAnon, t.restAnon, mib, '(<= 0.5)');
row('PSS after 10 views + sign-in', o.afterPss, t.afterPss, mib, '');
row('anonymous after', o.afterAnon, t.afterAnon, mib, '');
const each = (runs) => runs.map((r) => (r.first / 1000).toFixed(2)).join(' ');
console.log(`  first state shown, each start (s): velkran ${each(ours)}; chromium ${each(theirs)}`);
console.log(`  velkran at rest (PSS / anonymous): ${partsOf(ours, 'rest')}`);
console.log(`  chromium at rest (PSS / anonymous): ${partsOf(theirs, 'rest')}`);
