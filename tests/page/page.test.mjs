// Browser tests of the page: the real page files in headless Chromium against a
// scripted stand-in for the program's bridge.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import jsQR from 'jsqr';
import {
  launch, open, until, state, settings, game, installedGame, release, job, fileCheck, MiB,
} from './harness.mjs';

let browser;
let current;

before(async () => { browser = await launch(); });
after(async () => { await browser.close(); });
afterEach(async () => {
  if (!current) return;
  const { problems, outside } = current;
  await current.close();
  current = null;
  assert.deepEqual(problems, [], 'the page reported errors');
  assert.deepEqual(outside, [], 'the page requested addresses outside its own origin and the cover hosts');
});

async function openPage(opts) {
  current = await open(browser, opts);
  return current;
}

const cardSel = (p) => `.card[data-product="${p}"]`;

// What a card shows: badge, buttons and whether it has a menu button.
function readCard(page, product) {
  return page.evaluate((p) => {
    const c = document.querySelector(`.card[data-product="${p}"]`);
    if (!c) return null;
    const b = c.querySelector('.badge');
    return {
      badge: b ? b.textContent : null,
      badgeClass: b ? b.className.replace('badge', '').trim() : null,
      buttons: [...c.querySelectorAll('.actions > .btn')].map((x) => ({
        text: x.textContent,
        look: x.className.replace(/\bbtn\b/, '').trim() || 'main',
        disabled: x.disabled,
      })),
      hasMenu: !!c.querySelector('.more'),
    };
  }, product);
}

async function readMenu(page, product) {
  await page.click(cardSel(product) + ' .more');
  const entries = await page.evaluate((p) => [...document.querySelector(`.card[data-product="${p}"] .menu`).children]
    .map((n) => {
      if (n.classList.contains('menu-sep')) return '---';
      if (n.classList.contains('menu-head')) return 'HEAD ' + n.textContent;
      return n.textContent + (n.classList.contains('on') ? ' [on]' : '') + (n.classList.contains('danger') ? ' [danger]' : '');
    }), product);
  await page.keyboard.press('Escape');
  return entries;
}

const SHOP = 'https://velkran.de/de/spiele/x/';
const notes = release({ version: '1.3.0', notes: 'Neue Karte.' });
const installedMenu = (general = 'automatisch') => [
  'Ordner öffnen', 'Freigaben prüfen', 'Dateien prüfen', 'HEAD Updates für dieses Spiel',
  `Wie in den Einstellungen (${general}) [on]`, 'Immer automatisch', 'Nur Bescheid geben', '---',
];

// Every status word: badge, buttons with their look, menu entries, and the
// operations the first button calls.
const STATUS_CASES = [
  {
    g: game('s-anmelden', { status: 'anmelden', owns: false }),
    badge: null, buttons: [['Anmelden', 'main', false]], menu: [], calls: [['Login', []]],
  },
  {
    g: game('s-kaufen', { status: 'kaufen', owns: false, price_text: '12,99 €', shop_url: SHOP }),
    badge: null, buttons: [['Kaufen · 12,99 €', 'teal', false]], menu: [], calls: [['OpenShop', ['s-kaufen']]],
  },
  {
    g: game('s-kaufen-ohne-shop', { status: 'kaufen', owns: false, price_text: '' }),
    badge: null, buttons: [['Kaufen', 'teal', true]], menu: [],
  },
  {
    g: game('s-bald', { status: 'bald', owns: false, latest: null }),
    badge: null, buttons: [['Demnächst', 'ghost', true]], menu: [],
  },
  {
    g: game('s-kein-release', { status: 'kein_release', latest: null, shop_url: SHOP }),
    badge: null, buttons: [['Noch nicht verfügbar', 'ghost', true]],
    menu: ['Vorhandene Installation übernehmen …', 'Shop-Seite'],
  },
  {
    g: game('s-installieren', { status: 'installieren' }),
    badge: null, buttons: [['Installieren', 'main', false]],
    menu: ['Vorhandene Installation übernehmen …'], calls: [['Install', ['s-installieren']]],
  },
  {
    g: game('s-installieren-fehler', { status: 'installieren', error: 'Download fehlgeschlagen.' }),
    badge: null, buttons: [['Erneut versuchen', 'main', false]],
    menu: ['Vorhandene Installation übernehmen …'], calls: [['Install', ['s-installieren-fehler']]],
  },
  {
    g: installedGame('s-bereit', { shop_url: SHOP }),
    badge: 'Installiert', buttons: [['Spielen', 'teal', false]],
    menu: [...installedMenu(), 'Shop-Seite', 'Deinstallieren [danger]'], calls: [['Launch', ['s-bereit']]],
  },
  {
    // A folder the player brought in has no file list to check against.
    g: installedGame('s-bereit-eigen', { managed: false }),
    badge: 'Installiert', buttons: [['Spielen', 'teal', false]],
    menu: ['Ordner öffnen', 'Freigaben prüfen', 'HEAD Updates für dieses Spiel',
      'Wie in den Einstellungen (automatisch) [on]', 'Immer automatisch', 'Nur Bescheid geben', '---',
      'Aus der Bibliothek entfernen [danger]'],
  },
  {
    g: installedGame('s-update', { status: 'update', latest: notes }),
    badge: 'Update 1.3.0', badgeClass: 'warn', buttons: [['Spielen', 'teal', false], ['Aktualisieren', 'main', false]],
    menu: ['Neu in 1.3.0', ...installedMenu(), 'Deinstallieren [danger]'], calls: [['Launch', ['s-update']]],
  },
  {
    g: installedGame('s-update-fehler', { status: 'update', latest: notes, error: 'Kein Platz.' }),
    badge: 'Update 1.3.0', badgeClass: 'warn',
    buttons: [['Spielen', 'teal', false], ['Update erneut versuchen', 'main', false]],
    menu: ['Neu in 1.3.0', ...installedMenu(), 'Deinstallieren [danger]'],
  },
  {
    g: installedGame('s-pflicht', { status: 'pflicht', latest: release({ version: '2.0.0', required: true }) }),
    badge: 'Pflicht-Update', badgeClass: 'req', buttons: [['Aktualisieren und spielen', 'teal', false]],
    menu: [...installedMenu(), 'Deinstallieren [danger]'], calls: [['UpdateAndLaunch', ['s-pflicht']]],
  },
  {
    g: installedGame('s-pflicht-fehler', { status: 'pflicht', error: 'Signatur ungültig.' }),
    badge: 'Pflicht-Update', badgeClass: 'req', buttons: [['Erneut versuchen und spielen', 'teal', false]],
    menu: [...installedMenu(), 'Deinstallieren [danger]'],
  },
  {
    g: game('s-arbeitet-wartet', { status: 'arbeitet', job: job({ phase: 'warten' }) }),
    badge: null, buttons: [['Aus der Warteschlange', 'ghost', false]], menu: [],
    calls: [['Cancel', ['s-arbeitet-wartet']]],
  },
  {
    g: game('s-arbeitet-laedt', { status: 'arbeitet', job: job({ phase: 'laden', done: 10 * MiB }) }),
    badge: null, buttons: [['Abbrechen', 'ghost', false]], menu: [], calls: [['Cancel', ['s-arbeitet-laedt']]],
  },
  {
    g: installedGame('s-laeuft', { status: 'laeuft', update_mode: 'ask' }),
    badge: 'Läuft', buttons: [['Läuft …', 'ghost', true]],
    menu: ['Ordner öffnen', 'Freigaben prüfen', 'HEAD Updates für dieses Spiel',
      'Wie in den Einstellungen (automatisch)', 'Immer automatisch', 'Nur Bescheid geben [on]', '---',
      'Deinstallieren [danger]'],
  },
  {
    g: installedGame('s-fehlt', { status: 'fehlt', installed: '', managed: false, shop_url: SHOP }),
    badge: 'Ordner fehlt', badgeClass: 'warn', buttons: [['Neu installieren', 'main', false]],
    menu: ['Shop-Seite', 'Aus der Bibliothek entfernen [danger]'],
    calls: [['Uninstall', ['s-fehlt']], ['Install', ['s-fehlt']]],
  },
];

describe('library cards', () => {
  it('show the badge, buttons and menu entries of every status word', async () => {
    const { page, calls } = await openPage({ state: state({ games: STATUS_CASES.map((c) => c.g) }) });
    await page.waitForSelector(cardSel('s-fehlt'));
    for (const c of STATUS_CASES) {
      const p = c.g.product;
      const shown = await readCard(page, p);
      assert.equal(shown.badge, c.badge, p + ' badge');
      if (c.badge) assert.equal(shown.badgeClass, c.badgeClass || '', p + ' badge class');
      assert.deepEqual(shown.buttons.map((b) => [b.text, b.look, b.disabled]), c.buttons, p + ' buttons');
      assert.equal(shown.hasMenu, c.menu.length > 0, p + ' menu button');
      if (c.menu.length) assert.deepEqual(await readMenu(page, p), c.menu, p + ' menu');
      if (c.calls) {
        const before = (await calls()).length;
        await page.click(cardSel(p) + ' .actions > .btn');
        await until(page, (n) => window.__vk.calls.length >= n, before + c.calls.length);
        const made = (await calls()).slice(before).map((x) => [x.name, x.args]);
        assert.deepEqual(made, c.calls, p + ' calls');
      }
    }
  });

  it('keeps a card element while its game does not change', async () => {
    const a = installedGame('alpha');
    const b = game('beta', { status: 'arbeitet', job: job({ phase: 'laden', done: 10 * MiB }) });
    const { page, emit } = await openPage({ state: state({ games: [a, b] }) });
    await page.waitForSelector(cardSel('beta'));
    await page.evaluate(() => {
      for (const c of document.querySelectorAll('.card')) c.__seen = true;
      document.querySelector('.card[data-product="alpha"] .cover').__cover = true;
    });
    await emit(state({ games: [a, b] }));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => !!c.__seen)), [true, true]);

    // Progress alone is brought up to date in place.
    const moved = { ...b, job: job({ phase: 'laden', done: 20 * MiB }) };
    await emit(state({ games: [a, moved] }));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => !!c.__seen)), [true, true]);
    assert.match(await page.locator(cardSel('beta') + ' .ptext').textContent(), /Lädt 20 MB von 300 MB/);
    assert.equal(await page.locator(cardSel('beta') + ' .fill').evaluate((f) => f.style.width), '6.7%');

    // Anything else the card shows builds it anew; the other card and its cover stay.
    await emit(state({ games: [a, { ...moved, error: 'Verbindung unterbrochen.' }] }));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.card')].map((c) => !!c.__seen)), [true, false]);
    assert.equal(await page.evaluate(() => !!document.querySelector('.card[data-product="alpha"] .cover').__cover), true);
    assert.equal(await page.locator(cardSel('beta') + ' .error').textContent(), 'Verbindung unterbrochen.');
  });

  it('does not lose a click to a state event that arrives between press and release', async () => {
    const loading = (done) => game('laedt', { status: 'arbeitet', job: job({ phase: 'laden', done }) });
    const checks = [{ id: 'smartscreen', title: 'SmartScreen', status: 'problem', detail: '',
      actions: [{ id: 'motw_entfernen', label: 'Markierung entfernen', admin: false }] }];
    const { page, emit, calls } = await openPage({
      state: state({ games: [loading(1 * MiB), installedGame('da')] }),
      answers: { Checks: { value: checks }, Fix: { value: checks } },
    });
    const pressDuringEvent = async (selector, done) => {
      const box = await page.locator(selector).boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await emit(state({ games: [loading(done), installedGame('da')] }));
      await page.mouse.up();
    };
    await pressDuringEvent(cardSel('laedt') + ' .actions .btn', 2 * MiB);
    await page.click('.tab[data-view="downloads"]');
    await pressDuringEvent('#dl-queue .btn', 3 * MiB);
    await page.click('.tab[data-view="access"]');
    await page.waitForSelector('.check .btn');
    await pressDuringEvent('.check .btn', 4 * MiB);
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Fix'));
    assert.deepEqual((await calls()).filter((c) => c.name === 'Cancel' || c.name === 'Fix').map((c) => [c.name, c.args]),
      [['Cancel', ['laedt']], ['Cancel', ['laedt']], ['Fix', ['da', 'motw_entfernen']]]);
  });

  it('shows markup in data from the program as text', async () => {
    const evil = '<img src=x onerror="window.__owned=1"><b>Fett</b>';
    const g = installedGame('markup', {
      title: evil, pitch: evil, code: evil, error: evil, status: 'update',
      latest: release({ version: '1.3.0', notes: evil }),
    });
    const { page } = await openPage({ state: state({ games: [g], notice: evil }) });
    await page.waitForSelector(cardSel('markup'));
    assert.equal(await page.locator(cardSel('markup') + ' h3').textContent(), evil);
    assert.equal(await page.locator(cardSel('markup') + ' .pitch').textContent(), evil);
    assert.equal(await page.locator(cardSel('markup') + ' .error').textContent(), evil);
    assert.equal(await page.locator('#notice').textContent(), evil);
    await page.click(cardSel('markup') + ' .more');
    await page.click('.menu-item >> text=Neu in 1.3.0');
    assert.equal(await page.locator('#modal-title').textContent(), evil + ' 1.3.0');
    assert.equal(await page.locator('#modal-body .notes').textContent(), evil);
    const injected = await page.evaluate(() => document.querySelectorAll('#grid b, #grid img, #modal b, #modal img, #notice *').length);
    assert.equal(injected, 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
  });

  it('sets per-game colours and drops a cover that fails to load', async () => {
    const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
    const ok = installedGame('hell', { cover: 'https://cdn.velkran.de/hell.png', colors: { bg1: '#112233', bg2: '#445566', a: '#ff0000' } });
    const broken = installedGame('kaputt', { cover: 'https://cdn.velkran.de/fehlt.png' });
    const { page } = await openPage({
      state: state({ games: [ok, broken] }),
      covers: (url) => (url.endsWith('/hell.png') ? { body: png, contentType: 'image/png' } : null),
    });
    await page.waitForSelector(cardSel('hell') + ' img');
    await until(page, () => !document.querySelector('.card[data-product="kaputt"] .cover img'));
    assert.equal(await page.locator(cardSel('hell') + ' .cover img').count(), 1);
    const look = await page.evaluate(() => {
      const c = document.querySelector('.card[data-product="hell"]');
      return [c.style.getPropertyValue('--c-bg1'), c.style.getPropertyValue('--c-bg2'), getComputedStyle(c.querySelector('h3')).color];
    });
    assert.deepEqual(look, ['#112233', '#445566', 'rgb(255, 0, 0)']);
  });

  it('shows the meta line and the job progress with sizes, speed and time', async () => {
    const games = [
      game('neu', { latest: release({ version: '0.9.0', channel: 'beta', size: 1536 * MiB }) }),
      installedGame('alt', { status: 'update', installed: '1.0.0', latest: release({ version: '1.1.0' }) }),
      game('ohne', { status: 'kein_release', latest: null }),
      game('preis', { status: 'kaufen', owns: false, price_text: '5,00 USD', latest: null }),
      game('laedt', {
        status: 'arbeitet',
        job: job({ phase: 'laden', done: 100 * MiB, total: 400 * MiB, speed: 5 * MiB, launch_after: true }),
      }),
      game('startet', { status: 'arbeitet', job: job({ phase: 'einspielen', launch_after: true }) }),
    ];
    const { page } = await openPage({ state: state({ games }) });
    await page.waitForSelector(cardSel('startet'));
    const meta = async (p) => page.locator(cardSel(p) + ' .meta').textContent();
    assert.equal(await meta('neu'), 'Version 0.9.0 (Beta) · 1,5 GB');
    assert.equal(await meta('alt'), 'Version 1.0.0 · neu: 1.1.0');
    assert.equal(await meta('ohne'), 'Noch keine Version für Linux');
    assert.equal(await meta('preis'), '5,00 USD');
    const ptext = async (p) => page.evaluate((q) => [...document.querySelectorAll(`.card[data-product="${q}"] .ptext span`)].map((s) => s.textContent), p);
    assert.deepEqual(await ptext('laedt'), ['Lädt 100 MB von 400 MB', '5 MB/s · noch 1 min']);
    assert.equal(await page.locator(cardSel('laedt') + ' .fill').evaluate((f) => f.style.width), '25%');
    assert.deepEqual(await ptext('startet'), ['Spielt ein …', 'startet danach']);
    assert.equal(await page.locator(cardSel('startet') + ' .progress.indet').count(), 1);
  });

  it('shows a paused waiting job with its sizes, and the moving bar before any bytes', async () => {
    const games = [
      game('halb', { status: 'arbeitet', job: job({ phase: 'warten', done: 120 * MiB, total: 300 * MiB }) }),
      game('leer', { status: 'arbeitet', job: job({ phase: 'warten', done: 0, total: 300 * MiB }) }),
    ];
    const { page, emit } = await openPage({ state: state({ games }) });
    await page.waitForSelector(cardSel('leer'));
    assert.equal(await page.locator(cardSel('halb') + ' .ptext span').first().textContent(), 'Wartet … · 120 MB von 300 MB');

    await emit(state({ games, paused: true, pause_reason: 'user' }));
    const read = (p) => page.evaluate((q) => {
      const c = document.querySelector(`.card[data-product="${q}"]`);
      return {
        left: c.querySelector('.ptext span').textContent,
        paused: c.querySelector('.ptext').classList.contains('paused-note'),
        indet: c.querySelector('.progress').classList.contains('indet'),
        width: c.querySelector('.fill').style.width,
      };
    }, p);
    assert.deepEqual(await read('halb'), { left: 'Pausiert · 120 MB von 300 MB', paused: true, indet: false, width: '40%' });
    assert.deepEqual(await read('leer'), { left: 'Pausiert', paused: true, indet: true, width: '' });

    await emit(state({ games, paused: true, pause_reason: 'spiel' }));
    assert.equal((await read('halb')).left, 'Ruht, solange ein Spiel läuft · 120 MB von 300 MB');
  });

  it('offers the update modes only for installed games whose folder exists', async () => {
    const games = [
      installedGame('da', { update_mode: 'auto' }),
      installedGame('weg', { status: 'fehlt', installed: '' }),
      game('nie', { status: 'installieren' }),
      game('laeuft-gerade', { status: 'arbeitet', job: job(), installed: '', install_dir: '', latest: release({ notes: 'x' }) }),
    ];
    const { page, calls } = await openPage({ state: state({ games, settings: settings({ update_mode: 'ask' }) }) });
    await page.waitForSelector(cardSel('nie'));
    const menu = await readMenu(page, 'da');
    assert.deepEqual(menu.slice(3, 7), ['HEAD Updates für dieses Spiel', 'Wie in den Einstellungen (nur Bescheid geben)',
      'Immer automatisch [on]', 'Nur Bescheid geben']);
    for (const p of ['weg', 'nie', 'laeuft-gerade']) {
      const entries = await readMenu(page, p);
      assert.ok(!entries.some((e) => e.startsWith('HEAD') || /Automatisch|automatisch|Bescheid/.test(e)), p + ': ' + entries);
    }
    await page.click(cardSel('da') + ' .more');
    await page.click('.menu-item >> text=Wie in den Einstellungen');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'SetGameUpdateMode'));
    assert.deepEqual((await calls('SetGameUpdateMode')).map((c) => c.args), [['da', '']]);
    assert.equal(await page.locator('.menu').count(), 0);
  });

  it('keeps one menu open at a time and closes it on a click elsewhere', async () => {
    const { page } = await openPage({ state: state({ games: [installedGame('eins'), installedGame('zwei')] }) });
    await page.click(cardSel('eins') + ' .more');
    await page.click(cardSel('zwei') + ' .more');
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.menu')].map((m) => m.closest('.card').dataset.product)), ['zwei']);
    await page.click('.brand');
    assert.equal(await page.locator('.menu').count(), 0);
  });

  it('asks before uninstalling, then shows the answer; a reinstall ignores a failed removal', async () => {
    const managed = installedGame('verwaltet');
    const adopted = installedGame('eigen', { managed: false, install_dir: '/spiele/eigen' });
    const missing = installedGame('fehlend', { status: 'fehlt', installed: '' });
    const { page, calls, answer } = await openPage({
      state: state({ games: [managed, adopted, missing] }),
      answers: { Uninstall: { value: 'Das Spiel wurde entfernt. Spielstände bleiben erhalten.' } },
    });
    await page.click(cardSel('eigen') + ' .more');
    await page.click('.menu-item >> text=Aus der Bibliothek entfernen');
    assert.equal(await page.locator('#modal-title').textContent(), 'Entfernen?');
    assert.equal(await page.locator('#modal-body').textContent(),
      'Eigen wird aus der Bibliothek entfernt. Den Ordner (/spiele/eigen) hast du selbst angelegt – er bleibt.');
    assert.deepEqual(await page.locator('#modal-buttons .btn').allTextContents(), ['Abbrechen', 'Entfernen']);
    await page.click('#modal-buttons >> text=Abbrechen');
    assert.equal(await page.locator('#modal').isHidden(), true);
    assert.equal((await calls('Uninstall')).length, 0);

    await page.click(cardSel('verwaltet') + ' .more');
    await page.click('.menu-item >> text=Deinstallieren');
    assert.equal(await page.locator('#modal-body').textContent(),
      'Verwaltet wird vom Computer gelöscht (/home/mara/.local/share/Velkran/Spiele/verwaltet). Spielstände bleiben erhalten.');
    await page.click('#modal-buttons >> text=Deinstallieren');
    await until(page, () => !document.getElementById('toast').hidden);
    assert.equal(await page.locator('#toast').textContent(), 'Das Spiel wurde entfernt. Spielstände bleiben erhalten.');
    assert.deepEqual((await calls('Uninstall')).map((c) => c.args), [['verwaltet']]);

    await answer('Uninstall', { reject: 'Das Spiel ist nicht installiert.' });
    await page.click(cardSel('fehlend') + ' .actions .btn');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Install'));
    assert.deepEqual((await calls()).slice(-2).map((c) => [c.name, c.args]), [['Uninstall', ['fehlend']], ['Install', ['fehlend']]]);
    assert.notEqual(await page.locator('#toast').textContent(), 'Das Spiel ist nicht installiert.');
  });

  it('shows release notes with their date, channel and the required mark', async () => {
    const g = installedGame('notiz', {
      status: 'pflicht',
      latest: release({ version: '2.0.0', channel: 'beta', required: true, published: 1740960000, notes: 'Zeile eins\nZeile zwei' }),
    });
    const { page } = await openPage({ state: state({ games: [g] }) });
    await page.click(cardSel('notiz') + ' .more');
    await page.click('.menu-item >> text=Neu in 2.0.0');
    assert.equal(await page.locator('#modal-title').textContent(), 'Notiz 2.0.0');
    assert.equal(await page.locator('#modal-body .muted').textContent(), 'Beta · veröffentlicht am 3. März 2025 · Pflicht-Update');
    assert.equal(await page.locator('#modal-body .notes').evaluate((n) => getComputedStyle(n).whiteSpace), 'pre-wrap');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'card:notiz:more');
  });
});

describe('play time on the cards', () => {
  const meta = (page, p) => page.locator(cardSel(p) + ' .meta').textContent();
  // Wednesday, 16 December 2026, 14:00 in Berlin (the page's time zone).
  const now = Date.parse('2026-12-16T14:00:00+01:00');
  const games = () => [
    installedGame('heute', { played_seconds: 12 * 3600 + 59 * 60, last_played: '2026-12-16T09:30:00+01:00' }),
    // 23:30 UTC on the 15th is half past midnight of the 16th here: the local day counts.
    installedGame('nachts', { played_seconds: 90, last_played: '2026-12-15T23:30:00Z' }),
    installedGame('gestern', { played_seconds: 45 * 60 + 30, last_played: '2026-12-15T23:59:00+01:00' }),
    installedGame('dezember', { played_seconds: 59 * 60 + 59, last_played: '2026-12-03T20:00:00+01:00' }),
    installedGame('vorjahr', { played_seconds: 3600, last_played: '2025-12-20T10:00:00+01:00' }),
    installedGame('kurz', { played_seconds: 20, last_played: '2026-12-14T08:00:00+01:00' }),
    installedGame('nie'),
  ];

  it('says when and how long each game was played, and nothing for a game never played', async () => {
    const { page } = await openPage({ clock: now, state: state({ games: games() }) });
    await page.waitForSelector(cardSel('nie'));
    const want = {
      heute: 'Version 1.2.0 · zuletzt gespielt: heute · 12 Std. gespielt',
      nachts: 'Version 1.2.0 · zuletzt gespielt: heute · 1 Min. gespielt',
      gestern: 'Version 1.2.0 · zuletzt gespielt: gestern · 45 Min. gespielt',
      dezember: 'Version 1.2.0 · zuletzt gespielt: am 3. Dezember · 59 Min. gespielt',
      vorjahr: 'Version 1.2.0 · zuletzt gespielt: am 20. Dezember 2025 · 1 Std. gespielt',
      kurz: 'Version 1.2.0 · zuletzt gespielt: am 14. Dezember · 1 Min. gespielt',
      nie: 'Version 1.2.0',
    };
    for (const [p, text] of Object.entries(want)) assert.equal(await meta(page, p), text, p);
  });

  it('moves "heute" to "gestern" at local midnight without a new state', async () => {
    const { page } = await openPage({ clock: now, state: state({ games: games() }) });
    await page.waitForSelector(cardSel('nie'));
    await page.clock.fastForward(Date.parse('2026-12-16T23:59:30+01:00') - now);
    await page.clock.runFor(20000);
    assert.equal(await meta(page, 'heute'), 'Version 1.2.0 · zuletzt gespielt: heute · 12 Std. gespielt');
    await page.clock.runFor(60000);
    assert.equal(await meta(page, 'heute'), 'Version 1.2.0 · zuletzt gespielt: gestern · 12 Std. gespielt');
    assert.equal(await meta(page, 'gestern'), 'Version 1.2.0 · zuletzt gespielt: am 15. Dezember · 45 Min. gespielt');
  });
});

describe('header, sign-in and welcome', () => {
  it('shows account, connection and notice, and signs out after asking', async () => {
    const { page, emit, calls } = await openPage({ state: state({ notice: 'Die Anmeldung gilt nicht mehr.' }) });
    await page.waitForSelector('#logout:not([hidden])');
    assert.equal(await page.locator('#account').textContent(), 'Mara');
    assert.equal(await page.locator('#login').isHidden(), true);
    const net = () => page.evaluate(() => { const n = document.getElementById('net'); return [n.className, n.title]; });
    assert.deepEqual(await net(), ['net on', 'Verbunden mit Velkran – zuletzt geprüft 14:05']);
    assert.equal(await page.locator('#notice').textContent(), 'Die Anmeldung gilt nicht mehr.');

    await emit(state({ online: false, logged_in: false, account: null }));
    assert.deepEqual(await net(), ['net off', 'Keine Verbindung']);
    assert.equal(await page.locator('#notice').isHidden(), true);
    assert.equal(await page.locator('#login').isVisible(), true);
    assert.equal(await page.locator('#welcome').isVisible(), true);
    await emit(state({ online: false, last_check: '', logged_in: false, account: null }));
    assert.deepEqual(await net(), ['net', 'Keine Verbindung']);

    await emit(state());
    await page.click('#logout');
    assert.equal(await page.locator('#modal-title').textContent(), 'Abmelden?');
    await page.click('#modal-buttons >> text=Abmelden');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Logout'));
    assert.equal((await calls('Logout')).length, 1);
  });

  it('counts down the sign-in code until it has expired and stays there', async () => {
    const now = Date.parse('2026-12-16T14:00:00+01:00');
    const login = { user_code: 'WXYZ-2345', url: 'https://velkran.de/de/geraet?code=WXYZ-2345', expires_at: '2026-12-16T14:04:08+01:00' };
    const { page, calls } = await openPage({ clock: now, state: state({ logged_in: false, account: null, login }) });
    await page.waitForSelector('#login-card:not([hidden])');
    await page.clock.runFor(1000);
    assert.equal(await page.locator('#login-code').textContent(), 'WXYZ-2345');
    assert.equal(await page.locator('#login-exp').textContent(), 'Der Code gilt noch 4:07 min.');
    assert.equal(await page.locator('#login').isHidden(), true);
    assert.equal(await page.locator('#welcome').isHidden(), true);
    await page.clock.runFor(4 * 60 * 1000);
    assert.equal(await page.locator('#login-exp').textContent(), 'Der Code gilt noch 0:07 min.');
    await page.clock.runFor(8000);
    assert.equal(await page.locator('#login-exp').textContent(), 'Der Code ist abgelaufen.');
    await page.clock.runFor(60000);
    assert.equal(await page.locator('#login-exp').textContent(), 'Der Code ist abgelaufen.');

    await page.click('#login-open');
    await page.click('#login-cancel');
    assert.deepEqual((await calls()).slice(-2).map((c) => c.name), ['OpenLogin', 'CancelLogin']);
  });

  it('shows a failed sign-in with its error, a new sign-in and a close button', async () => {
    const login = { user_code: '', url: '', expires_at: '', error: 'Die Anmeldung wurde abgelehnt.' };
    const { page, calls, emit } = await openPage({ state: state({ logged_in: false, account: null, login }) });
    await page.waitForSelector('#login-card:not([hidden])');
    assert.equal(await page.locator('#login-error').textContent(), 'Die Anmeldung wurde abgelehnt.');
    assert.equal(await page.locator('#login-open').isHidden(), true);
    assert.equal(await page.locator('#login-text').isHidden(), true);
    assert.equal(await page.locator('#login-code').isHidden(), true);
    assert.deepEqual(await page.locator('#login-card .btn:visible').allTextContents(), ['Erneut anmelden', 'Schließen']);
    assert.equal(await page.locator('#login-exp').textContent(), '');
    assert.equal(await page.locator('#login-qr').isHidden(), true);
    await page.click('#login-retry');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Login'));
    assert.equal((await calls('Login')).length, 1);

    // The new sign-in's code brings the card back as it was.
    await emit(state({ logged_in: false, account: null, login: { user_code: 'WXYZ-2345', url: 'https://velkran.de/de/geraet', expires_at: '2099-01-01T00:00:00Z' } }));
    assert.equal(await page.locator('#login-text').isVisible(), true);
    assert.equal(await page.locator('#login-code').textContent(), 'WXYZ-2345');
    assert.equal(await page.locator('#login-code').isVisible(), true);
    assert.deepEqual(await page.locator('#login-card .btn:visible').allTextContents(), ['Seite erneut öffnen', 'Abbrechen']);
  });

  it('draws the sign-in address as a QR code that decodes to it', async () => {
    const url = 'https://velkran.de/de/geraet?code=WXYZ-2345&quelle=app';
    const login = { user_code: 'WXYZ-2345', url, expires_at: '2099-01-01T00:00:00Z' };
    const { page } = await openPage({ state: state({ logged_in: false, account: null, login }) });
    await page.waitForSelector('#login-qr:not([hidden]) svg');
    const size = 400;
    const pixels = await page.evaluate(async (n) => {
      const svg = document.querySelector('#login-qr-box svg');
      const img = new Image();
      img.src = 'data:image/svg+xml;charset=utf-8,' + encodeURIComponent(new XMLSerializer().serializeToString(svg));
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = n;
      const g = canvas.getContext('2d');
      g.drawImage(img, 0, 0, n, n);
      const rgba = g.getImageData(0, 0, n, n).data;
      let dark = '';
      for (let i = 0; i < rgba.length; i += 4) dark += rgba[i] < 128 ? '1' : '0';
      return dark;
    }, size);
    const rgba = new Uint8ClampedArray(size * size * 4);
    for (let i = 0; i < pixels.length; i++) {
      const v = pixels[i] === '1' ? 0 : 255;
      rgba.set([v, v, v, 255], i * 4);
    }
    const code = jsQR(rgba, size, size);
    assert.ok(code, 'no QR code found');
    assert.equal(code.data, url);
  });

  it('starts when the bridge arrives late', async () => {
    const { page, calls } = await openPage({ late: true, state: state({ games: [installedGame('spaet')] }) });
    await page.waitForTimeout(150);
    assert.equal(await page.locator('.card').count(), 0);
    await page.evaluate(() => window.__vk.install());
    await page.waitForSelector(cardSel('spaet'));
    assert.equal((await calls('State')).length, 1);
  });
});

describe('tab badge and downloads view', () => {
  it('counts jobs first, then updates', async () => {
    const upd = (p) => installedGame(p, { status: 'update', latest: release({ version: '1.3.0' }) });
    const working = game('arbeit', { status: 'arbeitet', job: job() });
    const { page, emit } = await openPage({ state: state({ games: [upd('u1'), upd('u2'), working] }) });
    const badge = () => page.evaluate(() => { const b = document.getElementById('dl-badge'); return [b.hidden, b.textContent, b.title]; });
    await until(page, () => !document.getElementById('dl-badge').hidden);
    assert.deepEqual(await badge(), [false, '1', 'Downloads aktiv oder in der Warteschlange']);
    await emit(state({ games: [upd('u1'), upd('u2')] }));
    assert.deepEqual(await badge(), [false, '2', 'Updates verfügbar']);
    await emit(state({ games: [installedGame('u1')] }));
    assert.equal((await badge())[0], true);
  });

  it('hides "Alle aktualisieren" with one update and shows it with two', async () => {
    const upd = (p, o) => installedGame(p, { status: 'update', latest: release({ version: '1.3.0' }), ...o });
    const { page, emit, calls } = await openPage({
      state: state({ games: [upd('u1')] }),
      answers: { UpdateAll: { value: '2 Updates in der Warteschlange.' } },
    });
    await page.click('.tab[data-view="downloads"]');
    assert.equal(await page.locator('#dl-all').isHidden(), true);
    await emit(state({ games: [upd('u1'), upd('u2', { status: 'pflicht', auto_update: false })] }));
    assert.equal(await page.locator('#dl-all').isVisible(), true);
    await page.click('#dl-all');
    await until(page, () => !document.getElementById('toast').hidden);
    assert.equal(await page.locator('#toast').textContent(), '2 Updates in der Warteschlange.');
    assert.equal((await calls('UpdateAll')).length, 1);
    assert.deepEqual(await page.locator('#dl-updates .dl-meta').allTextContents(), [
      'installiert 1.2.0 · neu 1.3.0 · 300 MB · kommt automatisch',
      'installiert 1.2.0 · neu 1.3.0 · 300 MB · Pflicht-Update – vorher lässt sich das Spiel nicht starten · wartet auf dich',
    ]);
  });

  it('lists active jobs before waiting ones, with the hint while a game runs', async () => {
    const games = [
      game('wartet', { status: 'arbeitet', job: job({ phase: 'warten' }) }),
      game('packt', { status: 'arbeitet', job: job({ phase: 'auspacken' }), error: 'Letzter Versuch fehlgeschlagen.' }),
      installedGame('aktuell'),
    ];
    const s = state({
      games, paused: true, pause_reason: 'spiel', in_window: true,
      settings: settings({ window_on: true, window_from: 2, window_to: 8, limit_kbps: 5120 }),
    });
    const { page, emit, calls } = await openPage({ state: s });
    await page.click('.tab[data-view="downloads"]');
    assert.equal(await page.locator('#dl-status').textContent(),
      'Ruht, solange ein Spiel läuft · Bandbreite: 5 MB/s (≈ 42 Mbit/s) · Updates: automatisch zwischen 2 und 8 Uhr (jetzt)');
    assert.deepEqual(await page.locator('#dl-queue .dl-item-title').allTextContents(), ['Packt', 'Wartet']);
    assert.equal(await page.locator('#dl-queue .hint-line').textContent(),
      'Downloads ruhen, solange ein Spiel läuft, und gehen danach von selbst weiter. Einstellung ändern');
    assert.equal(await page.locator('#dl-queue .error').textContent(), 'Letzter Versuch fehlgeschlagen.');
    assert.deepEqual(await page.locator('#dl-queue .dl-buttons .btn').allTextContents(), ['Abbrechen', 'Aus der Warteschlange']);
    assert.equal(await page.locator('#dl-pause').textContent(), 'Pausieren');
    assert.equal(await page.locator('#dl-pause').getAttribute('title'), 'Downloads ruhen, solange ein Spiel läuft (Einstellungen)');
    assert.equal(await page.locator('#dl-updates').textContent(), 'Alle installierten Spiele sind aktuell.');
    await page.click('#dl-queue .dl-item[data-product="packt"] .btn');
    assert.deepEqual((await calls('Cancel')).map((c) => c.args), [['packt']]);

    await emit({ ...s, pause_reason: 'user', settings: settings({ update_mode: 'ask' }) });
    assert.equal(await page.locator('#dl-pause').textContent(), 'Fortsetzen');
    assert.match(await page.locator('#dl-pause').getAttribute('class'), /teal/);
    assert.equal(await page.locator('#dl-queue .hint-line').count(), 0);
    assert.match(await page.locator('#dl-status').textContent(), /^Pausiert · Bandbreite: Unbegrenzt · Updates: nur Bescheid geben$/);
    await page.click('#dl-pause');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'ResumeDownloads'));

    await emit(state({ games: [], logged_in: false, account: null }));
    assert.equal(await page.locator('#dl-queue').textContent(), 'Gerade wird nichts geladen.');
    assert.equal(await page.locator('#dl-updates').textContent(), 'Melde dich an, um nach Updates zu suchen.');

    await emit(s);
    await page.click('#dl-queue .hint-line .link');
    assert.equal(await page.locator('#view-settings').isVisible(), true);
  });

  it('adds a 300 KB/s setting to the bandwidth list, sorted in, with "Unbegrenzt" last', async () => {
    const { page, calls } = await openPage({ state: state({ settings: settings({ limit_kbps: 300 }) }) });
    await page.click('.tab[data-view="downloads"]');
    const options = (id) => page.evaluate((i) => {
      const s = document.getElementById(i);
      return { texts: [...s.options].map((o) => o.textContent), value: s.value };
    }, id);
    const expected = [
      '256 KB/s (≈ 2 Mbit/s)', '300 KB/s (≈ 2 Mbit/s)', '512 KB/s (≈ 4 Mbit/s)', '1 MB/s (≈ 8 Mbit/s)',
      '2 MB/s (≈ 17 Mbit/s)', '5 MB/s (≈ 42 Mbit/s)', '10 MB/s (≈ 84 Mbit/s)', '25 MB/s (≈ 210 Mbit/s)',
      '50 MB/s (≈ 419 Mbit/s)', 'Unbegrenzt',
    ];
    assert.deepEqual(await options('dl-limit'), { texts: expected, value: '300' });
    await page.click('.tab[data-view="settings"]');
    assert.deepEqual(await options('set-limit'), { texts: expected, value: '300' });

    await page.click('.tab[data-view="downloads"]');
    await page.selectOption('#dl-limit', '1024');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'SaveSettings'));
    assert.deepEqual((await calls('SaveSettings'))[0].args, [settings({ limit_kbps: 1024 })]);
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'dl-limit');
  });
});

describe('checks view', () => {
  const checks = [
    { id: 'smartscreen', title: 'SmartScreen / Mark-of-the-Web', status: 'problem', detail: 'Markiert.',
      actions: [{ id: 'motw_entfernen', label: 'Markierung entfernen', admin: false }] },
    { id: 'mikrofon', title: 'Mikrofon (Sprachchat)', status: 'ok', detail: 'Erlaubt.',
      actions: [{ id: 'mikrofon_einstellungen', label: 'Mikrofon-Einstellungen öffnen', admin: false }] },
    { id: 'firewall', title: 'Firewall (eingehende Verbindungen)', status: 'hinweis', detail: 'Nur zum Hosten.',
      actions: [{ id: 'firewall_erlauben', label: 'Regel eintragen', admin: true }] },
    { id: 'neu', title: 'Neu', status: 'seltsam', detail: '', actions: null },
  ];

  it('lists the checks of installed games and runs their fixes', async () => {
    const { page, calls, answer, emit } = await openPage({
      state: state({ platform: 'windows', games: [installedGame('spiel'), game('nicht-da')] }),
      answers: { Checks: { value: checks }, Fix: { value: checks.slice(1) } },
    });
    await page.click('.tab[data-view="access"]');
    await page.waitForSelector('.check');
    assert.match(await page.locator('#access-intro').textContent(), /^Windows zeigt bei Spielen aus der Velkran-App/);
    assert.deepEqual(await page.locator('.access-game h3').allTextContents(), ['Spiel']);
    const items = await page.evaluate(() => [...document.querySelectorAll('.check')].map((c) => [
      c.querySelector('.dot').className, c.querySelector('.dot').textContent,
      [...c.querySelectorAll('.btn')].map((b) => [b.textContent, b.classList.contains('ghost'), b.title]),
    ]));
    assert.deepEqual(items, [
      ['dot problem', '!', [['Markierung entfernen', false, '']]],
      ['dot ok', '✓', [['Mikrofon-Einstellungen öffnen', true, '']]],
      ['dot hinweis', 'i', [['Regel eintragen 🔒', false, 'Fragt nach Administrator-Rechten']]],
      ['dot unbekannt', '?', []],
    ]);

    await page.click('text=Markierung entfernen');
    await until(page, () => document.getElementById('toast').textContent === 'Erledigt.');
    assert.deepEqual((await calls('Fix')).map((c) => c.args), [['spiel', 'motw_entfernen']]);
    assert.equal(await page.locator('.check').count(), 3);

    await answer('Fix', { reject: 'Abgebrochen.' });
    await page.click('text=Regel eintragen');
    await until(page, () => document.querySelectorAll('.check').length === 4);
    assert.equal(await page.locator('#toast').textContent(), 'Abgebrochen.');
    assert.equal((await calls('Checks')).length, 2);

    await answer('Checks', { reject: 'Das Spiel ist nicht installiert.' });
    await page.click('text=Neu prüfen');
    await page.waitForSelector('.access-game .error');
    assert.equal(await page.locator('.access-game .error').textContent(), 'Das Spiel ist nicht installiert.');
    assert.equal(await page.locator('#toast').textContent(), 'Abgebrochen.');

    await answer('Checks', { value: checks });
    await page.click('.tab[data-view="library"]');
    await page.click(cardSel('spiel') + ' .more');
    await page.click('.menu-item >> text=Freigaben prüfen');
    assert.equal(await page.locator('#view-access').isVisible(), true);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'access:spiel:reload');
    await until(page, () => document.querySelectorAll('.check').length === 4);

    await emit(state({ platform: 'linux', games: [] }));
    assert.equal(await page.locator('#access-list').textContent(), 'Noch kein Spiel installiert.');
    assert.equal(await page.locator('#access-intro').textContent(), 'Unter Linux braucht es keine Freigaben. Die App prüft nur, ob sich die Spiele starten lassen.');
  });
});

describe('settings view', () => {
  it('fills the form from the state and saves what the form shows', async () => {
    const s = state({ platform: 'windows-arm64', settings: settings({ check_minutes: 45, window_on: true, window_from: 22, window_to: 6 }) });
    const { page, calls, answer } = await openPage({ state: s, answers: { ChooseLibraryDir: { value: '/daten/spiele' } } });
    await page.click('.tab[data-view="settings"]');
    assert.equal(await page.inputValue('#set-dir'), '/home/mara/.local/share/Velkran/Spiele');
    assert.equal(await page.inputValue('#set-from'), '22');
    assert.equal(await page.locator('#set-from option').first().textContent(), '00:00');
    assert.equal(await page.locator('#set-to option:checked').textContent(), '06:00');
    assert.deepEqual(await page.locator('#set-interval option').allTextContents(),
      ['alle 15 Minuten', 'alle 30 Minuten', 'alle 45 Minuten', 'jede Stunde', 'alle 3 Stunden']);
    assert.equal(await page.inputValue('#set-interval'), '45');
    assert.equal(await page.locator('#about').textContent(), 'Velkran-App 0.2.0 · Windows (ARM)');
    assert.equal(await page.isEnabled('#set-from'), true);

    await page.check('#set-mode-ask');
    assert.deepEqual([await page.isEnabled('#set-window'), await page.isEnabled('#set-from')], [false, false]);
    await page.click('#set-dir-pick');
    await until(page, () => document.getElementById('set-dir').value === '/daten/spiele');
    await page.uncheck('#set-share');
    await page.selectOption('#set-interval', '60');
    await page.click('#set-save');
    await page.waitForSelector('#set-saved:not([hidden])');
    assert.deepEqual((await calls('SaveSettings')).map((c) => c.args[0]), [{
      library_dir: '/daten/spiele', update_mode: 'ask', auto_update: false, beta: false, check_minutes: 60,
      share_login: false, limit_kbps: 0, pause_while_playing: true, window_on: true, window_from: 22, window_to: 6,
    }]);

    await answer('SaveSettings', { reject: 'Der Ordner lässt sich nicht anlegen.' });
    await page.check('#set-beta');
    assert.equal(await page.locator('#set-saved').isHidden(), true);
    await page.click('#set-save');
    await until(page, () => !document.getElementById('toast').hidden);
    assert.equal(await page.locator('#toast').textContent(), 'Der Ordner lässt sich nicht anlegen.');
    assert.equal(await page.locator('#set-saved').isHidden(), true);
    await page.click('#open-account');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'OpenAccount'));
  });

  it('saves 30 for an unreadable interval and 0 for unreadable hours', async () => {
    const { page, calls } = await openPage({ state: state({ settings: settings({ window_on: true }) }) });
    await page.click('.tab[data-view="settings"]');
    await page.evaluate(() => {
      for (const id of ['set-interval', 'set-from']) {
        const sel = document.getElementById(id);
        sel.value = 'kaputt';
        sel.dispatchEvent(new Event('change', { bubbles: true }));
      }
    });
    await page.click('#set-save');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'SaveSettings'));
    const sent = (await calls('SaveSettings'))[0].args[0];
    assert.equal(sent.check_minutes, 30);
    assert.equal(sent.window_from, 0);
    assert.equal(sent.window_to, 8);
  });

  it('ignores state events while the form is dirty', async () => {
    const { page, emit } = await openPage({ state: state() });
    await page.click('.tab[data-view="settings"]');
    await emit(state({ settings: settings({ library_dir: '/anders', beta: true }) }));
    assert.equal(await page.inputValue('#set-dir'), '/anders');
    await page.uncheck('#set-beta');
    await emit(state({ settings: settings({ library_dir: '/noch/anders', beta: true, check_minutes: 180 }) }));
    assert.equal(await page.inputValue('#set-dir'), '/anders');
    assert.equal(await page.isChecked('#set-beta'), false);
    assert.equal(await page.inputValue('#set-interval'), '30');
    await page.click('#set-save');
    await page.waitForSelector('#set-saved:not([hidden])');
    await emit(state({ settings: settings({ library_dir: '/gespeichert', beta: false }) }));
    assert.equal(await page.inputValue('#set-dir'), '/gespeichert');
  });
});

describe('failures', () => {
  it('shows a failed call in the toast for 7 s, and "Fehler" without a text', async () => {
    const { page, answer } = await openPage({
      clock: Date.parse('2026-12-16T14:00:00+01:00'),
      state: state({ games: [game('neu')] }),
      answers: { Install: { reject: 'Nicht genug Speicherplatz.' } },
    });
    await page.waitForSelector(cardSel('neu'));
    await page.click(cardSel('neu') + ' .actions .btn');
    await until(page, () => !document.getElementById('toast').hidden);
    assert.equal(await page.locator('#toast').textContent(), 'Nicht genug Speicherplatz.');
    assert.match(await page.locator('#toast').getAttribute('class'), /\bbad\b/);
    await page.clock.runFor(6900);
    assert.equal(await page.locator('#toast').isVisible(), true);
    await page.clock.runFor(200);
    assert.equal(await page.locator('#toast').isHidden(), true);

    for (const reject of [null, '']) {
      await answer('Install', { reject });
      await page.click(cardSel('neu') + ' .actions .btn');
      await until(page, () => !document.getElementById('toast').hidden);
      assert.equal(await page.locator('#toast').textContent(), 'Fehler');
      await page.clock.runFor(7100);
    }

  });

  it('does not report a failed refresh, and stops spinning when it ends', async () => {
    const { page, calls } = await openPage({ state: state(), answers: { Refresh: { hold: true } } });
    await page.click('#refresh');
    assert.match(await page.locator('#refresh').getAttribute('class'), /\bspin\b/);
    await page.evaluate(() => window.__vk.pending.shift().reject('Keine Verbindung zu Velkran.'));
    await until(page, () => !document.getElementById('refresh').classList.contains('spin'));
    assert.equal(await page.locator('#toast').isHidden(), true);
    assert.equal((await calls('Refresh')).length, 1);
  });
});

describe('keyboard', () => {
  // Presses Tab count times; returns what had the focus after each press.
  async function walk(page, count) {
    const seen = [];
    for (let i = 0; i < count; i++) {
      await page.keyboard.press('Tab');
      seen.push(await page.evaluate(() => {
        const a = document.activeElement;
        return a === document.body ? 'body' : a.id || a.dataset.focus || a.textContent;
      }));
    }
    return seen;
  }

  it('reaches and uses every action of a card and of the settings form', async () => {
    const g = installedGame('taste', { status: 'update', latest: release({ version: '1.3.0', notes: 'Neu.' }), shop_url: SHOP });
    const { page, calls } = await openPage({ state: state({ games: [g], settings: settings({ window_on: true }) }) });
    await page.waitForSelector(cardSel('taste'));
    const seen = await walk(page, 9);
    assert.deepEqual(seen, ['tab-library', 'tab-downloads', 'tab-access', 'tab-settings', 'refresh', 'logout',
      'card:taste:a0', 'card:taste:a1', 'card:taste:more']);
    const visible = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
    assert.equal(visible, 'solid');

    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'card:taste:m0');
    const entries = [];
    for (let i = 0; i < 10; i++) {
      entries.push(await page.evaluate(() => document.activeElement.textContent));
      await page.keyboard.press('ArrowDown');
    }
    assert.deepEqual(entries, ['Neu in 1.3.0', 'Ordner öffnen', 'Freigaben prüfen', 'Dateien prüfen', 'Wie in den Einstellungen (automatisch)',
      'Immer automatisch', 'Nur Bescheid geben', 'Shop-Seite', 'Deinstallieren', 'Neu in 1.3.0']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.menu').count(), 0);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'card:taste:more');

    await page.keyboard.press('Enter');
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'OpenShop'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'card:taste:more');

    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Install'));
    assert.deepEqual((await calls('Install')).map((c) => c.args), [['taste']]);

    // A state event that rebuilds the card keeps the focus on the same control.
    await page.evaluate((s) => window.__vk.emit('state', s),
      state({ games: [{ ...g, error: 'Fehlgeschlagen.' }], settings: settings({ window_on: true }) }));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'card:taste:a1');

    for (let i = 0; i < 4; i++) await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'tab-settings');
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#view-settings').isVisible(), true);
    const fields = await walk(page, 16);
    assert.deepEqual(fields, ['refresh', 'logout', 'set-dir', 'set-dir-pick', 'set-mode-auto', 'set-window',
      'set-from', 'set-to', 'set-limit', 'set-pause', 'set-beta', 'set-share', 'set-interval', 'set-notify', 'set-save', 'open-account']);
    for (let i = 0; i < 5; i++) await page.keyboard.press('Shift+Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'set-beta');
    await page.keyboard.press('Space');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    for (let i = 0; i < 6; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'set-save');
    await page.keyboard.press('Enter');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'SaveSettings'));
    const sent = (await calls('SaveSettings'))[0].args[0];
    assert.equal(sent.beta, true);
    assert.equal(sent.limit_kbps, 512);
  });

  it('keeps the focus inside a dialog and gives it back on Escape', async () => {
    const { page } = await openPage({ state: state() });
    await page.waitForSelector('#logout:not([hidden])');
    await page.focus('#logout');
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abmelden');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Abbrechen');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#modal').isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'logout');
  });
});

const NARROW = { width: 860, height: 560 };
const resolveHeld = (page, value) => page.evaluate((v) => window.__vk.pending.shift().resolve(v), value);
const rejectLastHeld = (page, text) => page.evaluate((t) => window.__vk.pending.pop().reject(t), text);

describe('toast and dialog at the window\'s minimum size', () => {
  it('wraps a long toast within its width and shows three lines at most', async () => {
    const adopted = 'Das Spiel steht nicht mehr in der Bibliothek. Der Ordner wurde nicht gelöscht – du hattest ihn selbst angelegt.';
    const folder = 'In den Ordner /home/mara/.local/share/Velkran/Spiele/sternenwerft-sammleredition-2026/daten lässt sich nicht schreiben. Gib dir dort Schreibrechte und versuche es dann erneut.';
    const endless = Array.from({ length: 12 }, (_, i) => 'Satz ' + (i + 1) + ' einer sehr langen Fehlermeldung.').join(' ');
    const { page, answer } = await openPage({ viewport: NARROW, state: state({ games: [game('neu')] }) });
    await page.waitForSelector(cardSel('neu'));
    // [message, lines shown, whether the whole text is visible]
    for (const [text, lines, whole] of [[adopted, 2, true], [folder, 3, true], [endless, 3, false]]) {
      await answer('Install', { reject: text });
      await page.click(cardSel('neu') + ' .actions .btn');
      await until(page, (t) => document.getElementById('toast').textContent === t, text);
      const shown = await page.evaluate(() => {
        const t = document.getElementById('toast');
        const cs = getComputedStyle(t);
        const r = t.getBoundingClientRect();
        const inner = t.clientHeight - parseFloat(cs.paddingTop) - parseFloat(cs.paddingBottom);
        return {
          lines: Math.round(inner / parseFloat(cs.lineHeight)),
          wideCut: t.scrollWidth > t.clientWidth,
          tallCut: t.scrollHeight > t.clientHeight + 1,
          left: r.left,
          right: r.right,
          title: t.title,
        };
      });
      const what = text.slice(0, 30);
      assert.equal(shown.lines, lines, what + ': lines');
      assert.equal(shown.wideCut, false, what + ': cut at the side');
      assert.equal(shown.tallCut, !whole, what + ': cut below');
      assert.ok(shown.left >= 860 * 0.1 - 1 && shown.right <= 860 * 0.9 + 1, what + ': within 80 % of the window: ' + JSON.stringify(shown));
      assert.equal(shown.title, text, what + ': tooltip');
    }
  });

  it('opens long release notes at their top', async () => {
    const notes = Array.from({ length: 120 }, (_, i) => 'Zeile ' + (i + 1) + ': behoben.').join('\n');
    const g = installedGame('lang', { status: 'update', latest: release({ version: '1.3.0', notes }) });
    const { page } = await openPage({ viewport: NARROW, state: state({ games: [g] }) });
    await page.click(cardSel('lang') + ' .more');
    await page.click('.menu-item >> text=Neu in 1.3.0');
    await page.waitForSelector('#modal:not([hidden])');
    const box = await page.evaluate(() => {
      const b = document.querySelector('.modal-body');
      const close = document.activeElement.getBoundingClientRect();
      return {
        top: b.scrollTop, scrolls: b.scrollHeight > b.clientHeight, focus: document.activeElement.textContent,
        closeInView: close.top >= 0 && close.bottom <= window.innerHeight,
      };
    });
    assert.deepEqual(box, { top: 0, scrolls: true, focus: 'Schließen', closeInView: true });
    // The button is still reached by the keyboard, and Enter closes the dialog.
    await page.keyboard.press('Enter');
    assert.equal(await page.locator('#modal').isHidden(), true);
  });

  it('leaves out an unknown date and size', async () => {
    const games = [
      installedGame('ohne-datum', { status: 'update', latest: release({ version: '1.3.0', published: 0, required: true, notes: 'Neu.' }) }),
      installedGame('nur-notiz', { status: 'update', latest: release({ version: '1.4.0', published: 0, notes: 'Neu.' }) }),
      game('ohne-groesse', { latest: release({ version: '1.0.0', size: 0 }) }),
      game('beta-ohne-groesse', { latest: release({ version: '0.9.0', channel: 'beta', size: 0 }) }),
    ];
    const { page } = await openPage({ state: state({ games }) });
    await page.waitForSelector(cardSel('ohne-groesse'));
    assert.equal(await page.locator(cardSel('ohne-groesse') + ' .meta').textContent(), 'Version 1.0.0');
    assert.equal(await page.locator(cardSel('beta-ohne-groesse') + ' .meta').textContent(), 'Version 0.9.0 (Beta)');
    for (const [p, version, meta] of [['ohne-datum', '1.3.0', ['Pflicht-Update']], ['nur-notiz', '1.4.0', []]]) {
      await page.click(cardSel(p) + ' .more');
      await page.click('.menu-item >> text=Neu in ' + version);
      assert.deepEqual(await page.locator('#modal-body .muted').allTextContents(), meta, p);
      assert.equal(await page.locator('#modal-body .notes').textContent(), 'Neu.');
      await page.keyboard.press('Escape');
    }
  });

  it('keeps the moving bar still when reduced motion is asked for', async () => {
    const g = game('wartet', { status: 'arbeitet', job: job({ phase: 'einspielen' }) });
    const { page } = await openPage({ state: state({ games: [g] }) });
    const fill = cardSel('wartet') + ' .progress.indet .fill';
    await page.waitForSelector(fill);
    const look = () => page.locator(fill).evaluate((f) => {
      const cs = getComputedStyle(f);
      return [cs.animationName, f.getBoundingClientRect().width > 0];
    });
    assert.deepEqual(await look(), ['slide', true]);
    await page.emulateMedia({ reducedMotion: 'reduce' });
    assert.deepEqual(await look(), ['none', true]);
  });
});

describe('buttons while their call runs', () => {
  it('sends one Launch for a double click and says the game is starting', async () => {
    const { page, calls, emit } = await openPage({
      state: state({ games: [installedGame('eins'), installedGame('zwei')] }),
      answers: { Launch: { hold: true } },
    });
    const play = cardSel('eins') + ' .actions > .btn';
    const read = () => page.locator(play).evaluate((b) => [b.textContent, b.getAttribute('aria-busy')]);
    await page.dblclick(play);
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Launch'));
    assert.equal((await calls('Launch')).length, 1);
    assert.deepEqual(await read(), ['Wird gestartet …', 'true']);
    // A state event that rebuilds the card keeps it busy.
    await emit(state({ games: [installedGame('eins', { pitch: 'Neu gebaut.' }), installedGame('zwei')] }));
    assert.equal(await page.locator(cardSel('eins') + ' .pitch').textContent(), 'Neu gebaut.');
    assert.deepEqual(await read(), ['Wird gestartet …', 'true']);
    await page.click(play);
    // Another game's button is not held up.
    await page.click(cardSel('zwei') + ' .actions > .btn');
    await until(page, () => window.__vk.pending.length === 2);
    assert.deepEqual((await calls('Launch')).map((c) => c.args), [['eins'], ['zwei']]);

    await resolveHeld(page, null);
    await until(page, (sel) => document.querySelector(sel).textContent === 'Spielen', play);
    assert.deepEqual(await read(), ['Spielen', null]);
    assert.equal(await page.locator('#toast').isHidden(), true);

    // Free again: the next click calls; a failure shows and frees the button.
    await page.click(play);
    await until(page, () => window.__vk.pending.length === 2);
    await rejectLastHeld(page, 'Das Spiel läuft bereits.');
    await until(page, (sel) => document.querySelector(sel).textContent === 'Spielen', play);
    assert.equal(await page.locator('#toast').textContent(), 'Das Spiel läuft bereits.');
    assert.deepEqual((await calls('Launch')).map((c) => c.args), [['eins'], ['zwei'], ['eins']]);
  });

  it('runs a fix, a save and a retried sign-in once for a double click', async () => {
    const checks = [{ id: 'firewall', title: 'Firewall', status: 'hinweis', detail: '',
      actions: [{ id: 'firewall_erlauben', label: 'Regel eintragen', admin: true }] }];
    const failed = { user_code: '', url: '', expires_at: '', error: 'Der Code ist abgelaufen.' };
    const { page, calls } = await openPage({
      state: state({ logged_in: false, account: null, login: failed, games: [installedGame('da')] }),
      answers: {
        Checks: { value: checks }, Fix: { hold: true }, SaveSettings: { hold: true }, Login: { hold: true },
      },
    });
    // [view, button, operation]
    const cases = [
      ['library', '#login-retry', 'Login'],
      ['access', '.check .btn', 'Fix'],
      ['settings', '#set-save', 'SaveSettings'],
    ];
    for (const [view, sel, op] of cases) {
      await page.click(`.tab[data-view="${view}"]`);
      await page.waitForSelector(sel);
      await page.dblclick(sel);
      await until(page, () => window.__vk.pending.length === 1);
      await page.click(sel);
      assert.equal(await page.locator(sel).getAttribute('aria-busy'), 'true', sel);
      assert.equal((await calls(op)).length, 1, op);
      await resolveHeld(page, op === 'Fix' ? checks : null);
      await until(page, (s) => !document.querySelector(s) || !document.querySelector(s).hasAttribute('aria-busy'), sel);
    }
  });
});

describe('header at the window\'s minimum size', () => {
  it('keeps the refresh button and the connection dot whole beside a long name', async () => {
    const long = state({ account: { id: 'acc-1', name: 'Maximiliane Zwetschgenbaum-Oberhausener' } });
    for (const s of [long, state({ updates: 3, games: [installedGame('a', { status: 'update' })] }), long]) {
      const { page } = await openPage({ viewport: NARROW, state: s });
      await page.waitForSelector('#logout:not([hidden])');
      const sizes = await page.evaluate(() => {
        const box = (id) => document.getElementById(id).getBoundingClientRect();
        const r = box('refresh');
        const n = box('net');
        const out = box('logout');
        return { refresh: [r.width, r.height], net: [n.width, n.height], logout: out.right <= window.innerWidth, account: box('account').width };
      });
      assert.deepEqual({ ...sizes, account: sizes.account <= 120 }, { refresh: [32, 32], net: [9, 9], logout: true, account: true });
      await current.close();
      current = null;
    }
  });
});

describe('screen readers', () => {
  it('announces the sign-in code\'s time in minute steps and its expiry', async () => {
    const now = Date.parse('2026-12-16T14:00:00+01:00');
    const login = { user_code: 'WXYZ-2345', url: 'https://velkran.de/de/geraet', expires_at: '2026-12-16T14:02:08+01:00' };
    const { page } = await openPage({ clock: now, state: state({ logged_in: false, account: null, login }) });
    await page.waitForSelector('#login-card:not([hidden])');
    // Everything in the card that a screen reader reads out by itself.
    const live = await page.evaluate(() => [...document.querySelectorAll('#login-card [aria-live], #login-card [role="status"]')].map((n) => n.id));
    assert.deepEqual(live, ['login-exp-live']);
    await page.evaluate(() => {
      window.__said = [document.getElementById('login-exp-live').textContent];
      new MutationObserver(() => window.__said.push(document.getElementById('login-exp-live').textContent))
        .observe(document.getElementById('login-exp-live'), { childList: true, characterData: true, subtree: true });
    });
    for (let i = 0; i < 200; i++) await page.clock.runFor(1000);
    assert.equal(await page.locator('#login-exp').textContent(), 'Der Code ist abgelaufen.');
    assert.deepEqual(await page.evaluate(() => window.__said), [
      'Der Code gilt noch 2 Minuten.',
      'Der Code gilt noch 1 Minute.',
      'Der Code gilt noch weniger als eine Minute.',
      'Der Code ist abgelaufen.',
    ]);
  });

  it('announces a card\'s error line when it is new, not when the card is rebuilt', async () => {
    const g = (o) => installedGame('fehler', { status: 'update', ...o });
    const { page, emit } = await openPage({ state: state({ games: [g({ error: 'Kein Platz.' })] }) });
    const line = cardSel('fehler') + ' .error';
    await page.waitForSelector(line);
    const read = () => page.evaluate((sel) => {
      const e = document.querySelector(sel);
      const c = e.closest('.card');
      const rebuilt = !c.__seen;
      c.__seen = true;
      return [e.textContent, e.getAttribute('role'), rebuilt];
    }, line);
    assert.deepEqual(await read(), ['Kein Platz.', 'alert', true]);
    // [state, what the line shows]
    const steps = [
      [g({ error: 'Kein Platz.', pitch: 'anders' }), ['Kein Platz.', null, true]],
      [g({ error: 'Kein Platz.', auto_update: false }), ['Kein Platz.', null, true]],
      [g({ error: 'Verbindung unterbrochen.' }), ['Verbindung unterbrochen.', 'alert', true]],
    ];
    for (const [s, shown] of steps) {
      await emit(state({ games: [s] }));
      assert.deepEqual(await read(), shown);
    }
    // Opening the menu rebuilds the card; the error is not read again.
    await page.click(cardSel('fehler') + ' .more');
    assert.deepEqual(await read(), ['Verbindung unterbrochen.', null, true]);
    await page.keyboard.press('Escape');
    // Gone and back: new again.
    await emit(state({ games: [g({})] }));
    await emit(state({ games: [g({ error: 'Verbindung unterbrochen.' })] }));
    assert.deepEqual(await read(), ['Verbindung unterbrochen.', 'alert', true]);
  });

  it('ties every card and its buttons to the game', async () => {
    const games = [installedGame('alpha'), installedGame('beta', { status: 'update' }), game('gamma')];
    const { page } = await openPage({ state: state({ games }) });
    await page.waitForSelector(cardSel('gamma'));
    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const v = (x) => (x ? x.value : undefined);
    const articles = nodes.filter((n) => v(n.role) === 'article').map((n) => v(n.name));
    assert.deepEqual(articles, ['Alpha', 'Beta', 'Gamma']);
    const buttons = nodes.filter((n) => v(n.role) === 'button' && /^(Spielen|Mehr|Aktualisieren|Installieren)$/.test(v(n.name)))
      .map((n) => [v(n.name), v(n.description)]).sort((a, b) => a[1].localeCompare(b[1]) || a[0].localeCompare(b[0]));
    assert.deepEqual(buttons, [
      ['Mehr', 'Alpha'], ['Spielen', 'Alpha'],
      ['Aktualisieren', 'Beta'], ['Mehr', 'Beta'], ['Spielen', 'Beta'],
      ['Installieren', 'Gamma'], ['Mehr', 'Gamma'],
    ]);
    await cdp.detach();
  });
});

describe('card menu at the window\'s minimum size', () => {
  it('opens downwards in the first row and upwards where there is room', async () => {
    const games = Array.from({ length: 6 }, (_, i) => installedGame('spiel-' + i, {
      status: 'update', shop_url: SHOP, latest: release({ version: '1.3.0', notes: 'Neu.' }),
    }));
    const { page } = await openPage({ viewport: NARROW, state: state({ games }) });
    await page.waitForSelector(cardSel('spiel-5'));
    const place = async (p) => {
      await page.locator(cardSel(p) + ' .more').scrollIntoViewIfNeeded();
      await page.click(cardSel(p) + ' .more');
      const r = await page.evaluate(() => {
        const m = document.querySelector('.menu').getBoundingClientRect();
        const a = document.querySelector('.main').getBoundingClientRect();
        const b = document.querySelector('.menu').parentElement.getBoundingClientRect();
        return { down: m.top > b.top, inside: m.top >= a.top && m.bottom <= a.bottom + 1 };
      });
      await page.keyboard.press('Escape');
      return r;
    };
    assert.deepEqual(await place('spiel-0'), { down: true, inside: true });
    // A card in the third row, scrolled to the bottom: room above.
    await page.evaluate(() => { const m = document.querySelector('.main'); m.scrollTop = m.scrollHeight; });
    assert.deepEqual(await place('spiel-5'), { down: false, inside: true });
  });
});

describe('sign-in QR code', () => {
  // [address, drawn]: only https addresses on the web domain, as the program opens them.
  const CASES = [
    ['https://velkran.de/de/geraet?code=WXYZ-2345', true],
    ['https://Konto.VELKRAN.de/geraet', true],
    ['http://evil.example/velkran.de/geraet', false],
    ['http://velkran.de/de/geraet', false],
    ['https://velkran.de.evil.example/', false],
    ['https://xvelkran.de/', false],
    ['https://mara@velkran.de/', false],
    ['https://velkran.de:443/', false],
    ['https://velkran.de:8443/', false],
    ['https://velk%2evelkran.de/', false],
    ['https://velkran.de/pfad%20x?code=%41', true],
    ['https://velkran.de/a b', false],
    ['https://velkran.de\\@evil.example/', false],
    ['http://127.0.0.1:8080/geraet?code=WXYZ-2345', false],
    ['javascript:alert(1)//https://velkran.de/', false],
    ['https://velkran.de/' + 'x'.repeat(2048), false],
  ];

  const shown = (page) => page.evaluate(() => ({
    hidden: document.getElementById('login-qr').hidden,
    svg: document.querySelectorAll('#login-qr-box svg').length,
  }));

  it('is drawn only for https addresses on the web domain', async () => {
    const login = (url) => state({ logged_in: false, account: null, login: { user_code: 'WXYZ-2345', url, expires_at: '2099-01-01T00:00:00Z' } });
    const { page, emit } = await openPage({ state: login(CASES[0][0]) });
    await page.waitForSelector('#login-card:not([hidden])');
    for (const [url, drawn] of CASES) {
      // Going through a drawn address each time, so that every case changes what is shown.
      await emit(login('https://velkran.de/zwischendurch'));
      assert.deepEqual(await shown(page), { hidden: false, svg: 1 });
      await emit(login(url));
      assert.deepEqual(await shown(page), drawn ? { hidden: false, svg: 1 } : { hidden: true, svg: 0 }, url);
      assert.equal(await page.locator('#login-code').textContent(), 'WXYZ-2345', url);
    }
  });

  it('follows the web domain built into the page', async () => {
    const login = (url) => state({ logged_in: false, account: null, login: { user_code: 'WXYZ-2345', url, expires_at: '2099-01-01T00:00:00Z' } });
    const { page, emit } = await openPage({ webDomain: 'beispiel.test', state: login('https://velkran.de/geraet') });
    await page.waitForSelector('#login-card:not([hidden])');
    assert.deepEqual(await shown(page), { hidden: true, svg: 0 });
    await emit(login('https://www.beispiel.test/geraet'));
    assert.deepEqual(await shown(page), { hidden: false, svg: 1 });
    const policy = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
    assert.match(policy, /img-src 'self' data: https:\/\/beispiel\.test https:\/\/\*\.beispiel\.test;/);
  });
});

describe('finding a game', () => {
  // Seven games: one more than the library shows without the search bar.
  const seven = () => [
    installedGame('sternenfall', { title: 'Sternenfall', code: 'STF' }),
    installedGame('uebersee', { title: 'Über See', code: 'UBS', status: 'update', latest: release({ version: '1.3.0' }) }),
    game('nebelwald', { title: 'Nebelwald', code: 'NBW' }),
    game('eisfeld', { title: 'Eisfeld', code: 'EIS', status: 'arbeitet', job: job() }),
    installedGame('kupfer', { title: 'Kupferstadt', code: 'KPS', status: 'pflicht', latest: release({ version: '2.0.0', required: true }) }),
    game('wueste', { title: 'Wüstensturm', code: 'WST' }),
    installedGame('lichter', { title: 'Lichterfest', code: 'LCF', status: 'laeuft' }),
  ];
  const shownCards = (page) => page.evaluate(() => [...document.querySelectorAll('#grid .card')].map((c) => c.dataset.product));
  const live = (page) => page.locator('#find-live').textContent();
  const pressed = (page) => page.evaluate(() => [...document.querySelectorAll('#find .chip')]
    .filter((c) => c.getAttribute('aria-pressed') === 'true').map((c) => c.textContent));
  // The choice lives in the browser profile that all tests share.
  afterEach(async () => {
    const { page } = await open(browser, {});
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  it('shows the search field from seven games and filters by title and short code as typed', async () => {
    const games = seven();
    const { page, emit } = await openPage({ state: state({ games: games.slice(0, 6) }) });
    await page.waitForSelector(cardSel('wueste'));
    assert.equal(await page.locator('#find').isVisible(), false);
    await emit(state({ games }));
    await page.waitForSelector('#find-text', { state: 'visible' });
    assert.equal((await shownCards(page)).length, games.length);

    // "/" from anywhere in the library goes to the field; typed there it is a character.
    await page.click('.brand');
    await page.keyboard.press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'find-text');
    await page.keyboard.type('kup');
    assert.deepEqual(await shownCards(page), ['kupfer']);
    assert.equal(await live(page), '1 von 7 Spielen angezeigt.');
    await page.keyboard.press('/');
    assert.equal(await page.inputValue('#find-text'), 'kup/');

    const cases = [
      ['STERN', ['sternenfall']],
      ['ubs', ['uebersee']],
      ['uber', ['uebersee']],  // accents do not count
      ['wüst', ['wueste']],
      ['  nebel ', ['nebelwald']],
      ['e', ['sternenfall', 'uebersee', 'nebelwald', 'eisfeld', 'kupfer', 'wueste', 'lichter']],
      ['kup/', []],
    ];
    for (const [typed, want] of cases) {
      await page.fill('#find-text', typed);
      assert.deepEqual(await shownCards(page), want, typed);
      assert.equal(await page.locator('#find-empty').isVisible(), want.length === 0, typed);
    }
    assert.equal(await page.locator('#find-empty').textContent(), 'Keine Spiele gefunden.');
    assert.equal(await live(page), 'Keine Spiele gefunden.');

    // A state event keeps the search; Escape empties the field and keeps the focus there.
    await page.fill('#find-text', 'licht');
    await emit(state({ games }));
    assert.deepEqual(await shownCards(page), ['lichter']);
    assert.equal(await page.inputValue('#find-text'), 'licht');
    await page.keyboard.press('Escape');
    assert.equal(await page.inputValue('#find-text'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'find-text');
    assert.equal((await shownCards(page)).length, games.length);
    assert.equal(await live(page), '7 Spiele angezeigt.');

    // Not in another view, and not from a field.
    await page.click('.tab[data-view="settings"]');
    await page.keyboard.press('/');
    assert.notEqual(await page.evaluate(() => document.activeElement.id), 'find-text');
  });

  it('filters by chip, and keeps the chip through state events and a restart', async () => {
    const games = seven();
    let { page, emit } = await openPage({ state: state({ games }) });
    await page.waitForSelector('#find-text', { state: 'visible' });
    assert.deepEqual(await pressed(page), ['Alle']);
    await page.click('#find .chip >> text=Installiert');
    assert.deepEqual(await shownCards(page), ['sternenfall', 'uebersee', 'kupfer', 'lichter']);
    assert.deepEqual(await pressed(page), ['Installiert']);
    await page.click('#find .chip >> text=Updates');
    assert.deepEqual(await shownCards(page), ['uebersee', 'kupfer']);
    await emit(state({ games }));
    assert.deepEqual(await shownCards(page), ['uebersee', 'kupfer']);
    await page.fill('#find-text', 'kupfer');
    assert.deepEqual(await shownCards(page), ['kupfer']);

    // The chip outlasts the page; the search text does not.
    assert.deepEqual(current.problems, []);
    await current.close();
    ({ page, emit } = await openPage({ state: state({ games }) }));
    await page.waitForSelector('#find-text', { state: 'visible' });
    assert.deepEqual(await pressed(page), ['Updates']);
    assert.equal(await page.inputValue('#find-text'), '');
    assert.deepEqual(await shownCards(page), ['uebersee', 'kupfer']);

    // With six games there is no bar, and every game shows whatever was chosen.
    await emit(state({ games: games.slice(0, 6) }));
    assert.equal((await shownCards(page)).length, 6);
  });

  it('works the same without the page\'s storage, which it then forgets', async () => {
    const games = seven();
    const noStorage = () => {
      Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('keine Ablage', 'SecurityError'); } });
    };
    let { page } = await openPage({ state: state({ games }), init: noStorage });
    await page.waitForSelector('#find-text', { state: 'visible' });
    await page.click('#find .chip >> text=Updates');
    assert.deepEqual(await shownCards(page), ['uebersee', 'kupfer']);
    assert.deepEqual(current.problems, []);
    await current.close();
    ({ page } = await openPage({ state: state({ games }), init: noStorage }));
    await page.waitForSelector('#find-text', { state: 'visible' });
    assert.deepEqual(await pressed(page), ['Alle']);
    assert.equal((await shownCards(page)).length, games.length);
  });
});

describe('progress outside the downloads view', () => {
  it('shows the running job in a line under the header and in the title, and "Velkran" when idle', async () => {
    const loading = game('sternenfall', { title: 'Sternenfall', status: 'arbeitet', job: job({ phase: 'laden', done: 126 * MiB, total: 300 * MiB }) });
    const waiting = game('eisfeld', { title: 'Eisfeld', status: 'arbeitet', job: job({ phase: 'warten', done: 30 * MiB }) });
    const unpacking = game('nebelwald', { title: 'Nebelwald', status: 'arbeitet', job: job({ phase: 'auspacken', done: 300 * MiB }) });
    const idle = installedGame('kupfer');
    const { page, emit } = await openPage({ state: state({ games: [idle] }) });
    await page.waitForSelector(cardSel('kupfer'));
    const read = () => page.evaluate(() => {
      const l = document.getElementById('topline');
      return {
        title: document.title,
        line: !l.hidden && l.getBoundingClientRect().height > 0,
        label: l.hidden ? null : l.dataset.label,
        now: l.hidden ? null : l.getAttribute('aria-valuenow'),
      };
    });
    const cases = [
      [[idle], { title: 'Velkran', line: false, label: null, now: null }],
      // A waiting job is not running; the running one is named, wherever it stands.
      [[waiting, idle], { title: 'Velkran', line: false, label: null, now: null }],
      [[waiting, loading], { title: 'Velkran – 42 %', line: true, label: 'Sternenfall – 42 %', now: '42' }],
      [[unpacking], { title: 'Velkran – Packt aus …', line: true, label: 'Nebelwald – Packt aus …', now: null }],
      [[idle], { title: 'Velkran', line: false, label: null, now: null }],
    ];
    for (const [games, want] of cases) {
      await emit(state({ games }));
      assert.deepEqual(await read(), want, games.map((g) => g.product).join(','));
    }

    // The name shows on hover and on keyboard focus.
    await emit(state({ games: [loading] }));
    const labelShown = () => page.evaluate(() => getComputedStyle(document.getElementById('topline'), '::after').opacity === '1');
    assert.equal(await labelShown(), false);
    await page.hover('#topline');
    await until(page, () => getComputedStyle(document.getElementById('topline'), '::after').opacity === '1');
    await page.mouse.move(600, 600);
    await until(page, () => getComputedStyle(document.getElementById('topline'), '::after').opacity === '0');
    await page.focus('#logout');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'topline');
    await until(page, () => getComputedStyle(document.getElementById('topline'), '::after').opacity === '1');

    // In the downloads view the line gives way to the list; the title stays.
    await page.click('.tab[data-view="downloads"]');
    assert.deepEqual(await read(), { title: 'Velkran – 42 %', line: false, label: null, now: null });
  });
});

describe('card menu by hand', () => {
  it('opens on a right-click, the context-menu key and Shift+F10, never the web view\'s own', async () => {
    const games = [installedGame('eins'), installedGame('zwei'), game('bald', { status: 'bald', owns: false, latest: null })];
    const { page } = await openPage({ state: state({ games }) });
    await page.waitForSelector(cardSel('bald'));
    await page.evaluate(() => {
      window.__own = [];
      window.addEventListener('contextmenu', (e) => window.__own.push(!e.defaultPrevented));
    });
    const openMenu = () => page.evaluate(() => {
      const m = document.querySelector('#grid .menu');
      return m ? m.closest('.card').dataset.product : null;
    });
    const focused = () => page.evaluate(() => document.activeElement.dataset.focus || document.activeElement.id);

    await page.click(cardSel('eins') + ' h3', { button: 'right' });
    assert.equal(await openMenu(), 'eins');
    assert.equal(await focused(), 'card:eins:m0');
    // A right-click inside the open menu leaves it as it is.
    await page.click(cardSel('eins') + ' .menu-item >> nth=1', { button: 'right' });
    assert.equal(await openMenu(), 'eins');
    await page.keyboard.press('Escape');
    assert.equal(await openMenu(), null);
    assert.equal(await focused(), 'card:eins:more');

    for (const key of ['Shift+F10', 'ContextMenu']) {
      await page.focus(cardSel('zwei') + ' .actions > .btn');
      await page.keyboard.press(key);
      assert.equal(await openMenu(), 'zwei', key);
      assert.equal(await focused(), 'card:zwei:m0', key);
      // The key again in the open menu keeps it open.
      await page.keyboard.press(key);
      assert.equal(await openMenu(), 'zwei', key);
      await page.keyboard.press('Escape');
      assert.equal(await focused(), 'card:zwei:more', key);
    }

    // A card without a menu opens none.
    await page.click(cardSel('bald') + ' h3', { button: 'right' });
    assert.equal(await openMenu(), null);
    assert.ok((await page.evaluate(() => window.__own)).length > 0);
    assert.deepEqual(await page.evaluate(() => window.__own.filter(Boolean)), [], 'the web view\'s own menu was let through');
  });
});

const GiB = 1024 * MiB;

const needLine = (page, p) => page.evaluate((sel) => {
  const n = document.querySelector(sel + ' .need');
  return n ? n.textContent : null;
}, cardSel(p));

describe('sizes and free space', () => {
  it('heads an installed game\'s menu with its size, described to screen readers, and shows it in the notes', async () => {
    const games = [
      installedGame('gemessen', { size_on_disk: 1288490189, latest: notes, status: 'update' }),
      installedGame('ungemessen', { latest: notes, status: 'update' }),
    ];
    const { page } = await openPage({ state: state({ games }) });
    await page.click(cardSel('gemessen') + ' .more');
    const menu = await page.evaluate((sel) => {
      const m = document.querySelector(sel + ' .menu');
      const first = m.firstElementChild;
      const desc = document.getElementById(m.getAttribute('aria-describedby'));
      return { first: first.className, text: first.textContent, described: desc && desc.textContent,
        items: m.querySelectorAll('.menu-item').length, focus: document.activeElement.dataset.focus };
    }, cardSel('gemessen'));
    assert.deepEqual(menu, { first: 'menu-info', text: 'Größe auf dem Datenträger: 1,2 GB',
      described: 'Größe auf dem Datenträger: 1,2 GB', items: 8, focus: 'card:gemessen:m0' });
    await page.click('.menu-item >> text=Neu in 1.3.0');
    assert.deepEqual(await page.locator('#modal-body .muted').allTextContents(),
      ['veröffentlicht am 3. März 2025', 'Installiert: Version 1.2.0 · Größe auf dem Datenträger: 1,2 GB']);
    await page.click('#modal-buttons .btn');

    // Not measured yet: no line in the menu and none in the dialog.
    await page.click(cardSel('ungemessen') + ' .more');
    assert.equal(await page.locator(cardSel('ungemessen') + ' .menu-info').count(), 0);
    assert.equal(await page.getAttribute(cardSel('ungemessen') + ' .menu', 'aria-describedby'), null);
    await page.click('.menu-item >> text=Neu in 1.3.0');
    assert.deepEqual(await page.locator('#modal-body .muted').allTextContents(), ['veröffentlicht am 3. März 2025']);
  });

  it('tells what an install needs and what is free, only before an install and when the size is known', async () => {
    const games = [
      game('neu', { latest: release({ size: 300 * MiB }) }),
      game('ohne-groesse', { latest: release({ size: 0 }) }),
      game('laedt', { status: 'arbeitet', job: job() }),
      installedGame('fertig', { size_on_disk: 5 * GiB }),
    ];
    const { page, emit } = await openPage({ state: state({ games, library_free: 52.5 * GiB }) });
    await page.waitForSelector(cardSel('fertig'));
    assert.equal(await needLine(page, 'neu'), 'Benötigt etwa 300 MB · frei 52,5 GB');
    for (const p of ['ohne-groesse', 'laedt', 'fertig']) assert.equal(await needLine(page, p), null, p);
    // The card line is the page's: the size stays out of the installed card's face.
    assert.equal(await page.locator(cardSel('fertig') + ' .meta').first().textContent(), 'Version 1.2.0');

    // The free space changes: the card follows; unknown, only the need remains.
    await emit(state({ games, library_free: 800 * MiB }));
    await until(page, () => document.querySelector('.card[data-product="neu"] .need').textContent.endsWith('800 MB'));
    await emit(state({ games }));
    await until(page, () => document.querySelector('.card[data-product="neu"] .need').textContent === 'Benötigt etwa 300 MB');
  });

  it('shows the games folder\'s free space beside it, and not for a folder just picked', async () => {
    const { page, emit } = await openPage({
      state: state({ library_free: 120 * GiB }), answers: { ChooseLibraryDir: { value: '/mnt/platte/Spiele' } },
    });
    await page.click('.tab[data-view="settings"]');
    assert.equal(await page.locator('#set-free').textContent(), '120,0 GB frei');
    assert.equal(await page.isVisible('#set-free'), true);
    assert.equal(await page.getAttribute('#set-dir', 'aria-describedby'), 'set-free');

    await page.click('#set-dir-pick');
    await until(page, () => document.getElementById('set-dir').value === '/mnt/platte/Spiele');
    assert.equal(await page.isVisible('#set-free'), false);
    await page.click('#set-save');
    await page.waitForSelector('#set-saved:not([hidden])');
    await emit(state({ settings: settings({ library_dir: '/mnt/platte/Spiele' }), library_free: 3 * GiB }));
    await until(page, () => document.getElementById('set-free').textContent === '3,0 GB frei');
    assert.equal(await page.isVisible('#set-free'), true);
    // Not known (yet): nothing beside the folder.
    await emit(state({ settings: settings({ library_dir: '/mnt/platte/Spiele' }) }));
    await until(page, () => document.getElementById('set-free').hidden);
  });
});

describe('checking a game\'s files', () => {
  const sternfall = (o = {}) => installedGame('sternfall', o);
  async function openDialog(page) {
    const before = (await page.evaluate(() => window.__vk.calls.filter((c) => c.name === 'CheckFiles').length));
    await page.click(cardSel('sternfall') + ' .more');
    await page.click('.menu-item >> text=Dateien prüfen');
    await until(page, (n) => window.__vk.calls.filter((c) => c.name === 'CheckFiles').length > n, before);
  }
  const dialog = (page) => page.evaluate(() => {
    if (document.getElementById('modal').hidden) return { shown: false };
    const body = document.getElementById('modal-body');
    const amount = body.querySelector('.ptext');
    const hint = body.querySelector('p.muted');
    return {
      shown: !document.getElementById('modal').hidden,
      title: document.getElementById('modal-title').textContent,
      status: body.querySelector('.filecheck-status').textContent,
      bar: !body.querySelector('.progress').hidden,
      now: body.querySelector('.progress').getAttribute('aria-valuenow'),
      amount: amount.hidden ? '' : [...amount.children].map((c) => c.textContent).join(' | '),
      hint: hint.hidden ? '' : hint.textContent,
      buttons: [...document.querySelectorAll('#modal-buttons .btn')].filter((b) => !b.hidden).map((b) => b.textContent),
    };
  });

  it('shows the progress, then what is damaged, and repairs through the normal job', async () => {
    const { page, emit, calls } = await openPage({ state: state({ games: [sternfall()] }) });
    await page.waitForSelector(cardSel('sternfall'));
    await openDialog(page);
    assert.deepEqual((await calls('CheckFiles')).map((c) => c.args), [['sternfall']]);
    let d = await dialog(page);
    assert.equal(d.title, 'Dateien prüfen – Sternfall');
    assert.equal(d.status, 'Dateien werden geprüft …');
    assert.deepEqual([d.bar, d.buttons], [true, ['Schließen']]);

    await emit(state({ games: [sternfall({ check: fileCheck({ done: 150 * MiB, total: 300 * MiB }) })] }));
    d = await dialog(page);
    assert.deepEqual([d.amount, d.now], ['150 MB von 300 MB | 50 %', '50']);

    await emit(state({ games: [sternfall({ check: fileCheck({ phase: 'fertig', done: 300 * MiB, total: 300 * MiB, bad: 3 }) })] }));
    d = await dialog(page);
    assert.equal(d.status, '3 Dateien fehlen oder sind verändert.');
    assert.deepEqual([d.bar, d.amount, d.buttons], [false, '', ['Schließen', 'Reparieren']]);
    assert.match(d.hint, /Version 1\.2\.0 noch einmal .* Spielstände und andere Dateien des Spiels bleiben erhalten\./);
    assert.equal(await page.getAttribute('.filecheck-status', 'role'), 'status');

    await page.click('#modal-buttons .btn >> text=Reparieren');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'RepairFiles'));
    const after = (await calls()).map((c) => c.name).filter((n) => n === 'EndFileCheck' || n === 'RepairFiles');
    assert.deepEqual(after, ['EndFileCheck', 'RepairFiles']);
    assert.deepEqual((await calls('RepairFiles')).map((c) => c.args), [['sternfall']]);
    assert.equal((await dialog(page)).shown, false);
  });

  it('says when all is well, names one file in the singular and offers the repair without digests', async () => {
    const { page, emit, calls } = await openPage({ state: state({ games: [sternfall()] }) });
    await page.waitForSelector(cardSel('sternfall'));
    const cases = [
      [{ bad: 0 }, 'Alles in Ordnung.', ['Schließen']],
      [{ bad: 1 }, '1 Datei fehlt oder ist verändert.', ['Schließen', 'Reparieren']],
      [{ no_digests: true }, 'Für diese Installation liegen keine Prüfsummen vor.', ['Schließen', 'Reparieren']],
      [{ error: 'Abgebrochen.' }, 'Abgebrochen.', ['Schließen']],
    ];
    for (const [found, text, buttons] of cases) {
      await emit(state({ games: [sternfall()] }));
      await openDialog(page);
      await emit(state({ games: [sternfall({ check: fileCheck({ phase: 'fertig', ...found }) })] }));
      const d = await dialog(page);
      assert.deepEqual([d.status, d.buttons], [text, buttons], text);
      const ends = (await calls('EndFileCheck')).length;
      await page.keyboard.press('Escape');
      await until(page, (n) => window.__vk.calls.filter((c) => c.name === 'EndFileCheck').length > n, ends);
      assert.equal((await dialog(page)).shown, false);
    }
    assert.deepEqual(await calls('RepairFiles'), []);
  });

  it('shows why a check could not start, and offers no check beside a job or a running game', async () => {
    const { page, emit } = await openPage({
      state: state({ games: [sternfall()] }),
      answers: { CheckFiles: { reject: 'Bitte warte, bis der Download fertig ist, oder brich ihn ab.' } },
    });
    await page.waitForSelector(cardSel('sternfall'));
    await openDialog(page);
    await until(page, () => document.querySelector('.filecheck-status').textContent.startsWith('Bitte warte'));
    assert.deepEqual((await dialog(page)).buttons, ['Schließen']);
    await page.keyboard.press('Escape');
    for (const status of ['laeuft', 'arbeitet']) {
      await emit(state({ games: [sternfall({ status, job: status === 'arbeitet' ? job({ kind: 'update' }) : null })] }));
      assert.ok(!(await readMenu(page, 'sternfall')).includes('Dateien prüfen'), status);
    }
  });
});

describe('desktop notices', () => {
  it('shows the program\'s switch and saves a change of it with the settings', async () => {
    const { page, calls, answer } = await openPage({ state: state(), answers: { Notifications: { value: false } } });
    await page.click('.tab[data-view="settings"]');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Notifications'));
    assert.equal(await page.locator('label.choice', { has: page.locator('#set-notify') }).locator('span').first()
      .evaluate((n) => n.firstChild.textContent), 'Benachrichtigungen');
    await until(page, () => document.getElementById('set-notify').checked === false);

    await page.check('#set-notify');
    assert.equal(await page.locator('#set-saved').isHidden(), true);  // a change like any other
    await page.click('#set-save');
    await page.waitForSelector('#set-saved:not([hidden])');
    const order = (await calls()).map((c) => c.name).filter((n) => n === 'SaveSettings' || n === 'SetNotifications');
    assert.deepEqual(order, ['SaveSettings', 'SetNotifications']);
    assert.deepEqual((await calls('SetNotifications')).map((c) => c.args), [[true]]);

    // Saved again without touching it: the switch is not sent again.
    await page.uncheck('#set-beta');
    await page.click('#set-save');
    await until(page, () => window.__vk.calls.filter((c) => c.name === 'SaveSettings').length === 2);
    await page.waitForSelector('#set-saved:not([hidden])');
    assert.equal((await calls('SetNotifications')).length, 1);

    // A switch that cannot be saved says so, and the form stays unsaved.
    await answer('SetNotifications', { reject: 'Die Einstellung „Benachrichtigungen“ lässt sich nicht speichern: kein Platz' });
    await page.uncheck('#set-notify');
    await page.click('#set-save');
    await until(page, () => !document.getElementById('toast').hidden);
    assert.match(await page.locator('#toast').textContent(), /^Die Einstellung „Benachrichtigungen“ lässt sich nicht speichern/);
    assert.equal(await page.locator('#set-saved').isHidden(), true);
    assert.equal(await page.isChecked('#set-notify'), false);
  });

  it('is on when the program does not say otherwise', async () => {
    const { page } = await openPage({ state: state() });
    await page.click('.tab[data-view="settings"]');
    await until(page, () => window.__vk.calls.some((c) => c.name === 'Notifications'));
    assert.equal(await page.isChecked('#set-notify'), true);
  });

  it('shows the game\'s card when its notice was activated, also one the search or a chip hid', async () => {
    const games = [
      installedGame('sternenfall', { title: 'Sternenfall', code: 'STF' }),
      installedGame('uebersee', { title: 'Über See', status: 'update', latest: release({ version: '1.3.0' }) }),
      game('nebelwald', { title: 'Nebelwald' }),
      game('eisfeld', { title: 'Eisfeld' }),
      installedGame('kupfer', { title: 'Kupferstadt', status: 'pflicht', latest: release({ version: '2.0.0', required: true }) }),
      game('wueste', { title: 'Wüstensturm' }),
      installedGame('lichter', { title: 'Lichterfest' }),
    ];
    const { page } = await openPage({ state: state({ games }) });
    await page.waitForSelector('#find-text', { state: 'visible' });
    await page.click('#find .chip[data-filter="updates"]');
    await page.fill('#find-text', 'kup');
    await page.waitForSelector(cardSel('sternenfall'), { state: 'detached' });
    await page.click('.tab[data-view="settings"]');

    // Not a game of the library: nothing moves.
    await page.evaluate(() => window.__vk.emit('show_game', 'gibtsnicht'));
    assert.equal(await page.locator('#view-settings').isVisible(), true);

    await page.evaluate(() => window.__vk.emit('show_game', 'sternenfall'));
    await page.waitForSelector(cardSel('sternenfall'));
    assert.equal(await page.locator('#view-library').isVisible(), true);
    assert.equal(await page.getAttribute('.tab[data-view="library"]', 'aria-selected'), 'true');
    assert.equal(await page.inputValue('#find-text'), '');
    assert.equal(await page.getAttribute('#find .chip[data-filter="alle"]', 'aria-pressed'), 'true');
    const focused = await page.evaluate(() => {
      const a = document.activeElement;
      return { card: a.closest('.card')?.dataset.product, text: a.textContent };
    });
    assert.deepEqual(focused, { card: 'sternenfall', text: 'Spielen' });
    assert.equal(await page.locator(cardSel('sternenfall')).evaluate((n) => n.classList.contains('is-shown')), true);
    await page.locator(cardSel('sternenfall')).evaluate((n) => new Promise((resolve) => {
      if (!n.classList.contains('is-shown')) resolve();
      else n.addEventListener('animationend', () => resolve(), { once: true });
    }));
    assert.equal(await page.locator(cardSel('sternenfall')).evaluate((n) => n.classList.contains('is-shown')), false);
    await page.evaluate(() => localStorage.clear());  // the chip lives in the profile all tests share
  });
});
