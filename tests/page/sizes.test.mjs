// Browser tests of sizes on disk and free space: the card's menu and the notes
// dialog of an installed game, the line before an install, and the settings.
import { describe, it, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import {
  launch, open, until, state, settings, game, installedGame, release, job, MiB,
} from './harness.mjs';

const GiB = 1024 * MiB;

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
const needLine = (page, p) => page.evaluate((sel) => {
  const n = document.querySelector(sel + ' .need');
  return n ? n.textContent : null;
}, cardSel(p));

describe('sizes and free space', () => {
  it('heads an installed game\'s menu with its size, described to screen readers, and shows it in the notes', async () => {
    const notes = release({ version: '1.3.0', notes: 'Neue Karte.' });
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
      described: 'Größe auf dem Datenträger: 1,2 GB', items: 7, focus: 'card:gemessen:m0' });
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
