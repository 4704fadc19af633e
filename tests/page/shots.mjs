// Screenshots of the page for review: the four views at the window's initial
// size, the library at its minimum size, the sign-in card, an open card menu
// and a dialog, the search with a chip chosen and the progress line with its
// name, the file check while it runs and with its result; at the minimum size a long toast, long release notes, a long account
// name, a search that finds nothing and a failed sign-in. Written to
// build/page-shots/ (not committed).
//
//   node tests/page/shots.mjs [output folder]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  launch, open, state, settings, game, installedGame, release, job, fileCheck, MiB,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(process.argv[2] || path.join(here, '../../build/page-shots'));
fs.mkdirSync(out, { recursive: true });

// Simple landscape art for the covers, so that the cards look as they will.
function coverArt(seed) {
  const palettes = [
    ['#0b3b4f', '#1b7f8c', '#ffb547', '#062029'],
    ['#2a0f3a', '#7a2d6b', '#ff8a2a', '#12061a'],
    ['#0d2a1c', '#2f7d4f', '#d9f27a', '#06140d'],
    ['#3a1608', '#a8431c', '#ffd166', '#1a0903'],
    ['#0a1f44', '#3763b8', '#a7f0ff', '#050e22'],
    ['#261c0a', '#8c6a1f', '#ffe8a3', '#120d04'],
    ['#102a2e', '#1fa39a', '#e9fffb', '#061416'],
    ['#1e0b12', '#8a2036', '#ff4d2e', '#0e0509'],
  ];
  const [sky, mid, sun, ground] = palettes[seed % palettes.length];
  const r = (n) => ((seed * 9301 + n * 49297) % 233280) / 233280;
  const ridge = (base, amp, step) => {
    let d = 'M0 360 L0 ' + base;
    for (let x = 0; x <= 640; x += step) d += ' L' + x + ' ' + Math.round(base - amp * r(x + base));
    return d + ' L640 360 Z';
  };
  return `<svg xmlns="http://www.w3.org/2000/svg" width="640" height="360" viewBox="0 0 640 360">
  <defs>
    <linearGradient id="s" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${sky}"/><stop offset="1" stop-color="${mid}"/></linearGradient>
    <radialGradient id="g" cx=".5" cy=".5" r=".5"><stop offset="0" stop-color="${sun}" stop-opacity=".9"/><stop offset="1" stop-color="${sun}" stop-opacity="0"/></radialGradient>
  </defs>
  <rect width="640" height="360" fill="url(#s)"/>
  <circle cx="${180 + Math.round(r(7) * 280)}" cy="${110 + Math.round(r(3) * 40)}" r="140" fill="url(#g)"/>
  <circle cx="${180 + Math.round(r(7) * 280)}" cy="${110 + Math.round(r(3) * 40)}" r="42" fill="${sun}"/>
  <path d="${ridge(250, 110, 80)}" fill="${mid}" opacity=".55"/>
  <path d="${ridge(290, 90, 64)}" fill="${ground}" opacity=".8"/>
  <path d="${ridge(330, 50, 48)}" fill="${ground}"/>
</svg>`;
}

const CDN = 'https://cdn.velkran.de/covers/';
const covers = (url) => {
  if (!url.startsWith(CDN)) return null;
  const seed = Number(url.slice(CDN.length).split('.')[0]);
  return { contentType: 'image/svg+xml', body: coverArt(seed) };
};

const SHOP = 'https://velkran.de/de/spiele/';
const cover = (n) => CDN + n + '.svg';

const library = [
  installedGame('nachtfalke', {
    title: 'Nachtfalke', code: 'VK-07', cover: cover(0), shop_url: SHOP + 'nachtfalke/',
    pitch: 'Fliege nachts über eine Stadt aus Dächern und Laternen.',
    colors: { bg1: '#0b3442', bg2: '#041319', a: '#7ffff0' },
  }),
  installedGame('eisenmoor', {
    title: 'Eisenmoor', code: 'VK-03', cover: cover(1), status: 'update', installed: '1.3.2',
    latest: release({ version: '1.4.0', notes: 'Neue Karte „Hochmoor“.\nSchnelleres Laden der Spielstände.\nBehoben: Absturz beim Beenden.', size: 812 * MiB }),
    pitch: 'Rundenstrategie in einer Welt aus Rost und Nebel.',
    colors: { bg1: '#2b1235', bg2: '#0e0613', a: '#ffb3e6' },
  }),
  game('sturmwerk', {
    title: 'Sturmwerk', code: 'VK-11', cover: cover(4), status: 'arbeitet',
    job: job({ phase: 'laden', done: 611 * MiB, total: 1372 * MiB, speed: 8.4 * MiB, launch_after: true }),
    latest: release({ version: '1.0.0', size: 1372 * MiB }),
    pitch: 'Baue Windmühlen, bevor der Sturm kommt.',
    colors: { bg1: '#0c2246', bg2: '#050d1f', a: '#a7f0ff' },
  }),
  installedGame('glutkammer', {
    title: 'Glutkammer', code: 'VK-05', cover: cover(3), status: 'pflicht', installed: '0.9.4',
    latest: release({ version: '1.0.0', required: true, notes: 'Neue Server – ältere Versionen können nicht mehr online spielen.' }),
    pitch: 'Koop-Schmiede für bis zu vier Spieler.',
    colors: { bg1: '#3a1608', bg2: '#120502', a: '#ffd166' },
  }),
  game('lichtgrund', {
    title: 'Lichtgrund', code: 'VK-09', cover: cover(2), status: 'installieren',
    latest: release({ version: '2.1.0', size: 2.4 * 1024 * MiB }), shop_url: SHOP + 'lichtgrund/',
    pitch: 'Ein ruhiges Erkundungsspiel unter Baumkronen.',
    colors: { bg1: '#0d2a1c', bg2: '#04100a', a: '#d9f27a' },
  }),
  installedGame('runenpfad', {
    title: 'Runenpfad', code: 'VK-02', cover: cover(5), status: 'laeuft', update_mode: 'auto',
    pitch: 'Rätsel aus Stein, Licht und Spiegeln.',
    colors: { bg1: '#261c0a', bg2: '#0d0903', a: '#ffe8a3' },
  }),
  game('wolkenhafen', {
    title: 'Wolkenhafen', code: 'VK-12', cover: cover(6), status: 'kaufen', owns: false,
    price_text: '12,99 €', shop_url: SHOP + 'wolkenhafen/', latest: release({ version: '1.0.0' }),
    pitch: 'Handel zwischen schwebenden Inseln.',
  }),
  game('tiefenriff', {
    title: 'Tiefenriff', code: 'VK-14', status: 'bald', owns: false, latest: null,
    pitch: 'Tauche in das Riff unter der Eisdecke.',
    colors: { bg1: '#1e0b12', bg2: '#0a0306', a: '#ff8a7a' },
  }),
  game('kesselberg', {
    title: 'Kesselberg', code: 'VK-15', cover: cover(7), status: 'arbeitet',
    job: job({ phase: 'warten', done: 0, total: 540 * MiB }),
    pitch: 'Ein Bergdorf, ein Kessel, viele Rezepte.',
  }),
];

// The installed games' sizes on disk, as the program measures them.
for (const [p, n] of [['nachtfalke', 3.1 * 1024 * MiB], ['eisenmoor', 6.7 * 1024 * MiB], ['glutkammer', 948 * MiB], ['runenpfad', 412 * MiB]]) {
  library.find((g) => g.product === p).size_on_disk = Math.round(n);
}
// Play time on three cards: yesterday, today (the game runs) and early this month.
const localDay = (daysBack, hour) => {
  const d = new Date();
  d.setDate(d.getDate() - daysBack);
  d.setHours(hour, 30, 0, 0);
  return d.toISOString();
};
const played = {
  nachtfalke: { played_seconds: 12 * 3600 + 20 * 60, last_played: localDay(1, 22) },
  runenpfad: { played_seconds: 3 * 3600 + 5 * 60, last_played: localDay(0, 0) },
  eisenmoor: { played_seconds: 40 * 60, last_played: localDay(13, 20) },
};
for (const g of library) Object.assign(g, played[g.product] || {});

const main = state({
  games: library,
  notice: '',
  settings: settings({ library_dir: '/home/mara/.local/share/Velkran/Spiele', limit_kbps: 5120, window_on: true, window_from: 2, window_to: 8 }),
});

main.library_free = Math.round(52.5 * 1024 * MiB);

const checks = [
  { id: 'smartscreen', title: 'SmartScreen / Mark-of-the-Web', status: 'problem',
    detail: 'Das Spiel ist als „aus dem Internet“ markiert – SmartScreen kann beim Start warnen.',
    actions: [{ id: 'motw_entfernen', label: 'Markierung entfernen', admin: false }] },
  { id: 'mikrofon', title: 'Mikrofon (Sprachchat)', status: 'ok', detail: 'Desktop-Apps dürfen das Mikrofon benutzen.',
    actions: [{ id: 'mikrofon_einstellungen', label: 'Mikrofon-Einstellungen öffnen', admin: false }] },
  { id: 'firewall', title: 'Firewall (eingehende Verbindungen)', status: 'hinweis',
    detail: 'Nur nötig, wenn du selbst ein Spiel im Heimnetz hostest. Sonst fragt Windows beim ersten Mal – oder du trägst die Regel jetzt ein (nur privates Netzwerk).',
    actions: [{ id: 'firewall_erlauben', label: 'Regel eintragen', admin: true }] },
];

const browser = await launch();
const shots = [];
async function shot(name, opts, act) {
  const p = await open(browser, { covers, ...opts });
  await p.page.evaluate(() => document.fonts.ready);
  if (act) await act(p);
  await p.page.waitForTimeout(400);
  // Covers far below the fold load lazily, that is never here; they are not in the picture.
  await p.page.evaluate(() => Promise.all([...document.images]
    .filter((i) => !i.complete && i.getBoundingClientRect().top < innerHeight).map((i) => i.decode().catch(() => {}))));
  const file = path.join(out, name + '.png');
  await p.page.screenshot({ path: file });
  if (p.problems.length) console.error(name + ': ' + p.problems.join('\n'));
  shots.push(file);
  await p.page.evaluate(() => localStorage.clear());  // a chip chosen here stays out of the next shot
  await p.close();
}

const big = { width: 1180, height: 760 };
const small = { width: 860, height: 560 };

await shot('library-1180x760', { viewport: big, state: main });
await shot('library-860x560', { viewport: small, state: main });
await shot('library-menu-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.locator('.card[data-product="eisenmoor"]').scrollIntoViewIfNeeded();
  await page.click('.card[data-product="eisenmoor"] .more');
});
await shot('library-install-need-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.locator('.card[data-product="lichtgrund"]').scrollIntoViewIfNeeded();
});
await shot('notes-dialog-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.click('.card[data-product="eisenmoor"] .more');
  await page.click('.menu-item >> text=Neu in 1.4.0');
});
await shot('downloads-1180x760', {
  viewport: big,
  state: { ...main, games: [...library, installedGame('seegrund', { title: 'Seegrund', status: 'update', auto_update: false, latest: release({ version: '3.0.1', notes: 'Fehlerbehebungen.' }) })], updates: 3 },
}, async ({ page }) => { await page.click('.tab[data-view="downloads"]'); });
await shot('access-1180x760', {
  viewport: big,
  state: { ...main, platform: 'windows' },
  answers: { Checks: { value: checks } },
}, async ({ page }) => {
  await page.click('.tab[data-view="access"]');
  await page.waitForSelector('.check');
});
await shot('settings-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.click('.tab[data-view="settings"]');
});
await shot('settings-notices-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.click('.tab[data-view="settings"]');
  await page.locator('#set-save').scrollIntoViewIfNeeded();
});
await shot('signin-1180x760', {
  viewport: big,
  state: state({
    logged_in: false, account: null, online: true,
    login: { user_code: 'WXYZ-2345', url: 'https://velkran.de/de/geraet?code=WXYZ-2345', expires_at: new Date(Date.now() + 247000).toISOString() },
    games: library.filter((g) => ['wolkenhafen', 'tiefenriff'].includes(g.product)).concat([
      game('lichtgrund', { ...library[4], status: 'anmelden' }),
    ]),
  }),
});
await shot('welcome-1180x760', {
  viewport: big,
  state: state({ logged_in: false, account: null, online: false, last_check: '', notice: 'Keine Verbindung zu Velkran – installierte Spiele lassen sich trotzdem starten.', games: [] }),
});
await shot('toast-error-860x560', { viewport: small, state: main, answers: { Install: { reject: 'Nicht genug freier Speicher: 9,6 GB nötig, 2,1 GB frei.' } } }, async ({ page }) => {
  await page.click('.card[data-product="lichtgrund"] .actions .btn');
});

await shot('toast-long-860x560', {
  viewport: small,
  state: main,
  answers: { Install: { reject: 'In den Ordner /home/mara/.local/share/Velkran/Spiele/lichtgrund lässt sich nicht schreiben. Gib dir dort Schreibrechte oder wähle in den Einstellungen einen anderen Spieleordner, und versuche es dann erneut.' } },
}, async ({ page }) => {
  await page.click('.card[data-product="lichtgrund"] .actions .btn');
});
await shot('notes-long-860x560', {
  viewport: small,
  state: {
    ...main,
    games: library.map((g) => (g.product !== 'eisenmoor' ? g : {
      ...g,
      latest: { ...g.latest, notes: Array.from({ length: 40 }, (_, i) => (i + 1) + '. ' + ['Neue Karte „Hochmoor“.', 'Schnelleres Laden der Spielstände.', 'Behoben: Absturz beim Beenden, wenn ein Spielstand gerade gespeichert wurde.'][i % 3]).join('\n') },
    })),
  },
}, async ({ page }) => {
  await page.click('.card[data-product="eisenmoor"] .more');
  await page.click('.menu-item >> text=Neu in 1.4.0');
});
await shot('header-long-name-860x560', {
  viewport: small,
  state: { ...main, account: { id: 'acc-1', name: 'Maximiliane Zwetschgenbaum-Oberhausener' } },
});
await shot('library-search-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.click('#find .chip >> text=Installiert');
  await page.fill('#find-text', 'e');
});
await shot('library-search-empty-860x560', { viewport: small, state: main }, async ({ page }) => {
  await page.fill('#find-text', 'Zeppelin');
});
await shot('progress-line-name-1180x760', { viewport: big, state: main }, async ({ page }) => {
  await page.hover('#topline');
});
await shot('menu-first-row-860x560', { viewport: small, state: main }, async ({ page }) => {
  await page.click('.card[data-product="eisenmoor"] .more');
});
await shot('signin-failed-860x560', {
  viewport: small,
  state: state({
    logged_in: false, account: null, online: true,
    login: { user_code: '', url: '', expires_at: '', error: 'Der Code ist abgelaufen. Starte die Anmeldung neu.' },
    games: library.filter((g) => ['wolkenhafen', 'tiefenriff'].includes(g.product)),
  }),
});
// The file check of Nachtfalke: while it runs, and with damage found.
const withCheck = (c) => ({ ...main, games: main.games.map((g) => (g.product === 'nachtfalke' ? { ...g, check: fileCheck(c) } : g)) });
const openCheck = async ({ page }) => {
  await page.click('.card[data-product="nachtfalke"] .more');
  await page.click('.menu-item >> text=Dateien prüfen');
};
await shot('filecheck-running-1180x760', { viewport: big, state: main }, async (p) => {
  await openCheck(p);
  await p.emit(withCheck({ done: 1270 * MiB, total: 3120 * MiB }));
});
await shot('filecheck-result-1180x760', { viewport: big, state: main }, async (p) => {
  await openCheck(p);
  await p.emit(withCheck({ phase: 'fertig', done: 3120 * MiB, total: 3120 * MiB, bad: 3 }));
});
await shot('filecheck-ok-860x560', { viewport: small, state: main }, async (p) => {
  await openCheck(p);
  await p.emit(withCheck({ phase: 'fertig', done: 3120 * MiB, total: 3120 * MiB }));
});

await browser.close();
for (const f of shots) console.log(f);
