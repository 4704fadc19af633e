// The demo's walk without a display: starts the program for WebDriver
// (WebKitWebDriver), calls the operations the page calls through the page's own
// bridge, waits for what the page shows, and saves a screenshot of every step.
//
//   node scripts/demo-walk.mjs PROGRAM SERVICE DEMO_FOLDER
// VELKRAN_API and the XDG folders come from the environment (scripts/demo.sh).
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdirSync, writeFileSync, openSync } from 'node:fs';
import { join } from 'node:path';

const [program, serviceTool, demo] = process.argv.slice(2);
const shots = join(demo, 'bilder');
const stateDir = join(demo, 'dienst');
mkdirSync(shots, { recursive: true });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

const children = [];
function start(cmd, args, env, log) {
  const out = openSync(join(demo, log), 'w');
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', out, out] });
  children.push(child);
  return child;
}
function endAll() {
  for (const c of children.reverse()) if (c.exitCode === null) c.kill('SIGTERM');
}
process.on('exit', endAll);

const inspector = await freePort();
const driverPort = await freePort();
// The game in the walk ends by itself after a few seconds, window or not.
const app = start(program, ['--automation'], {
  WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
  VELKRAN_DEMO_SEKUNDEN: '4',
  NO_AT_BRIDGE: '1',
}, 'velkran.log');
start('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {}, 'webdriver.log');

const base = `http://127.0.0.1:${driverPort}`;
async function wd(method, path, body) {
  const res = await fetch(base + path, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const j = await res.json();
  if (j.value && j.value.error) {
    const e = new Error(`WebDriver ${method} ${path}: ${j.value.message || j.value.error}`);
    e.scriptError = j.value.message || j.value.error;
    throw e;
  }
  return j.value;
}

let session = '';
for (let i = 0; i < 150 && !session; i++) {
  try {
    session = (await wd('POST', '/session', { capabilities: {} })).sessionId;
  } catch {
    await sleep(200);
  }
}
if (!session) throw new Error('keine WebDriver-Sitzung – siehe build/demo/velkran.log und webdriver.log');
const s = (method, path, body) => wd(method, `/session/${session}${path}`, body);
const exec = (script, args = []) => s('POST', '/execute/sync', { script, args });
// Calls an operation the way the page does; {ok, value} or {ok: false, error}.
// A refused operation reaches the driver as a script error.
const call = (op, ...args) =>
  callScript(op, args).catch((e) => ({ ok: false, error: e.scriptError || e.message }));
const callScript = (op, args) =>
  s('POST', '/execute/async', {
    script:
      'const done = arguments[arguments.length - 1];' +
      'window.velkran.call(arguments[0], ...arguments[1]).then(' +
      '  (value) => done({ok: true, value}), (error) => done({ok: false, error: String(error && error.message || error)}));',
    args: [op, args],
  });

async function state() {
  const r = await call('State');
  if (!r.ok) throw new Error(`State: ${r.error}`);
  return r.value;
}
const game = (st, product) => (st.games || []).find((g) => g.product === product) || {};
async function until(what, pred, seconds = 60) {
  const end = Date.now() + seconds * 1000;
  let st;
  while (Date.now() < end) {
    st = await state();
    if (pred(st)) return st;
    await sleep(250);
  }
  throw new Error(`Zeit abgelaufen: ${what}`);
}

let step = 0;
async function shot(name, text) {
  await sleep(600); // the page renders the last state event
  // The window draws without the compositor, where a screenshot waits for the
  // next paint: a transparent dot in a corner is repainted until it is taken.
  await exec(
    "const d = document.createElement('div'); d.id = 'paint-ticker';" +
      "d.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none';" +
      'document.body.append(d); let on = false;' +
      "window.__paintTicker = setInterval(() => { on = !on; d.style.background = on ? 'rgba(0,0,0,0.004)' : 'transparent'; }, 100);",
  );
  const png = await s('GET', '/screenshot');
  await exec("clearInterval(window.__paintTicker); document.getElementById('paint-ticker')?.remove();");
  step++;
  const file = join(shots, `${String(step).padStart(2, '0')}-${name}.png`);
  writeFileSync(file, Buffer.from(png, 'base64'));
  console.log(`  ${String(step).padStart(2)}. ${text} → ${file}`);
}
function must(r, what) {
  if (!r.ok) throw new Error(`${what}: ${r.error}`);
  return r.value;
}
function serviceCommand(...args) {
  const r = spawnSync(serviceTool, [...args.slice(0, 1), '--state', stateDir, ...args.slice(1)], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`velkran-service ${args.join(' ')}: ${r.stderr}`);
  return r.stdout.trim();
}

async function walk() {
  const product = 'kesselheim';
  console.log('Durchgang:');
  for (let i = 0; i < 100; i++) {
    if ((await exec('return document.readyState;')) === 'complete' && (await exec('return !!window.velkran;'))) break;
    await sleep(200);
  }
  await until('Katalog geladen', (st) => (st.games || []).length > 0);
  await shot('start', 'Start: abgemeldet, der Katalog des Demo-Dienstes');

  const login = must(await call('Login'), 'Anmelden');
  await shot('anmeldung', `Anmeldung: Code ${login.user_code}, Adresse ${login.url}`);
  console.log(`      ${serviceCommand('confirm', login.user_code)}`);
  await until('angemeldet', (st) => st.logged_in && game(st, product).status === 'installieren');
  await shot('angemeldet', 'Angemeldet: eigene Spiele zeigen „Installieren“');
  await exec(
    "const el = [...document.querySelectorAll('h1,h2,h3,h4,strong,span,div')].find((e) => e.textContent.trim() === 'Wolkenreise');" +
      "if (el) el.scrollIntoView({block: 'center'});",
  );
  await shot('katalog', 'Weiter unten: gekauft ohne Release, zu kaufen, bald kostenlos');
  await exec("window.scrollTo(0, 0); document.querySelectorAll('*').forEach((e) => { if (e.scrollTop) e.scrollTop = 0; });");

  must(await call('Refresh'), 'Aktualisieren');
  await shot('aktualisiert', 'Katalog aktualisiert');

  must(await call('Install', product), 'Installieren');
  await until('Download läuft', (st) => game(st, product).status === 'arbeitet', 30);
  await shot('installation', 'Installation von Kesselheim 1.0.0 läuft');
  await until('installiert', (st) => game(st, product).status === 'bereit', 120);
  await shot('bereit', 'Kesselheim 1.0.0 ist installiert und bereit');

  must(await call('Launch', product), 'Starten');
  await until('Spiel läuft', (st) => game(st, product).status === 'laeuft', 30);
  await shot('laeuft', 'Kesselheim läuft (das Demo-Spiel endet nach 4 Sekunden)');
  await until('Spiel beendet', (st) => game(st, product).status === 'bereit', 60);

  // Asked before updating: otherwise the automatic mode would update at once.
  must(await call('SetGameUpdateMode', product, 'ask'), 'Update-Modus');
  console.log(`      ${serviceCommand('publish', product, '1.1.0')}`);
  // A refresh asked for while another one runs returns at once: ask again until
  // the news is there.
  for (let i = 0; i < 60; i++) {
    must(await call('Refresh'), 'Aktualisieren');
    if (game(await state(), product).status === 'pflicht') break;
    await sleep(500);
  }
  await until('Pflicht-Update', (st) => game(st, product).status === 'pflicht', 5);
  const refused = await call('Launch', product);
  await shot('pflicht', `Pflicht-Update 1.1.0; Starten abgelehnt: ${refused.ok ? '(nicht abgelehnt!)' : refused.error}`);

  must(await call('UpdateAndLaunch', product), 'Aktualisieren und spielen');
  await until('Update läuft', (st) => ['arbeitet', 'laeuft'].includes(game(st, product).status), 30);
  await shot('update', 'Update auf 1.1.0 läuft, danach startet das Spiel');
  await until('aktualisiertes Spiel läuft', (st) => game(st, product).status === 'laeuft', 120);
  await shot('laeuft-neu', 'Kesselheim 1.1.0 läuft');
  await until('Spiel beendet', (st) => game(st, product).status === 'bereit', 60);

  const removed = must(await call('Uninstall', product), 'Entfernen');
  await until('entfernt', (st) => game(st, product).status === 'installieren', 30);
  await shot('entfernt', `Entfernt: ${removed}`);

  must(await call('Logout'), 'Abmelden');
  await until('abgemeldet', (st) => !st.logged_in);
  await shot('abgemeldet', 'Abgemeldet');

  await s('DELETE', '');
  console.log(`Fertig: ${step} Bilder in ${shots}`);
  endAll();
  await new Promise((r) => (app.exitCode !== null ? r() : app.on('exit', r)));
}

try {
  await walk();
} catch (e) {
  console.error(`Durchgang abgebrochen: ${e.message}`);
  console.error(`Protokolle: ${join(demo, 'velkran.log')}, ${join(demo, 'webdriver.log')}, ${join(demo, 'dienst.log')}`);
  process.exitCode = 1;
  endAll();
}
