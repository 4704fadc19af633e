// The page against the bridge contract the build writes from the program: every
// operation the page's scripts name exists, the stand-in refuses what the program
// would refuse, the page takes the program's own example State, and the State
// fixtures of the page tests cannot drift from the program's records.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  CONTRACT, DIST, launch, open, until, state, game, installedGame, release, job, settings, checkRecord,
} from './harness.mjs';

// The page's own scripts (the vendored libraries call nothing of the program).
function pageScripts(dir = DIST) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'vendor' ? [] : pageScripts(p);
    return /\.m?js$/.test(e.name) ? [p] : [];
  });
}

// The operation names a script passes as the first argument of call(): every
// quoted name in it (a choice between two operations names both).
function calledNames(source) {
  const names = new Set();
  for (const m of source.matchAll(/\bcall\(([^,)]*)/g)) {
    for (const q of m[1].matchAll(/'([A-Z]\w*)'|"([A-Z]\w*)"/g)) names.add(q[1] || q[2]);
  }
  return names;
}

describe('bridge contract', () => {
  it('lists the operations and the state event the page relies on', () => {
    for (const op of ['State', 'Install', 'Launch', 'SaveSettings', 'Fix']) assert.ok(CONTRACT.operations.includes(op), op);
    assert.deepEqual(Object.keys(CONTRACT.events), ['state', 'show_game']);
    assert.equal(typeof CONTRACT.events.show_game, 'string');  // a product slug
    assert.doesNotThrow(() => checkRecord('State', CONTRACT.events.state));
  });

  it('every operation the page names is one the program has', () => {
    const unknown = [];
    const seen = new Set();
    for (const file of pageScripts()) {
      for (const name of calledNames(fs.readFileSync(file, 'utf8'))) {
        seen.add(name);
        if (!CONTRACT.operations.includes(name)) unknown.push(`${path.relative(DIST, file)}: ${name}`);
      }
    }
    assert.ok(seen.has('Install') && seen.has('ResumeDownloads'), 'the scan found the page\'s calls');
    assert.deepEqual(unknown, []);
  });

  it('the scan reads names from the ways the page writes a call', () => {
    const cases = [
      ["call('Install', p)", ['Install']],
      ['await bridge().call("Checks", p)', ['Checks']],
      ["call(S && S.pause_reason === 'user' ? 'ResumeDownloads' : 'PauseDownloads')", ['ResumeDownloads', 'PauseDownloads']],
      ['async function call(name, ...args) {', []],
    ];
    for (const [src, want] of cases) assert.deepEqual([...calledNames(src)], want, src);
  });

  // A fixture field the program does not write, or one of another kind, stops the test.
  const FIXTURE_FAULTS = [
    ['misspelt game field', () => game('a', { staus: 'bereit' }), /GameView has no field "staus"/],
    ['misspelt state field', () => state({ loggedIn: true }), /State has no field "loggedIn"/],
    ['wrong kind', () => release({ size: '300' }), /Release\.size: string where the program writes number/],
    ['null where the program never writes null', () => settings({ beta: null }), /Settings\.beta: null/],
    ['wrong field inside a game of the state', () => state({ games: [{ ...game('a'), job: { ...job(), phas: 'laden' } }] }),
      /State\.games\[0\]\.job: the program's Job has no field "phas"/],
    ['wrong field in the sign-in record', () => state({ login: { user_code: 'A', uri: 'x' } }),
      /State\.login: the program's LoginState has no field "uri"/],
  ];
  for (const [name, make, message] of FIXTURE_FAULTS) {
    it(`fixtures refuse a ${name}`, () => assert.throws(make, message));
  }

  it('fixtures carry every field the program writes, and its optional ones only when given', () => {
    const keys = (name) => Object.keys(CONTRACT.records[name].example)
      .filter((k) => !CONTRACT.records[name].omitted_when_empty.includes(k));
    assert.deepEqual(Object.keys(state()), keys('State'));
    assert.deepEqual(Object.keys(game('a')), keys('GameView'));
    assert.ok(!('error' in game('a')));
    assert.equal(installedGame('a', { error: 'Kein Platz.' }).error, 'Kein Platz.');
    assert.deepEqual(Object.keys(release()), keys('Release'));
    assert.deepEqual(Object.keys(job()), keys('Job'));
    assert.deepEqual(Object.keys(settings()), keys('Settings'));
  });
});

describe('stand-in bridge', () => {
  let browser;
  before(async () => { browser = await launch(); });
  after(async () => { await browser.close(); });

  it('refuses an operation the program does not have, as the program does', async () => {
    const p = await open(browser, { state: state() });
    try {
      const reported = p.page.waitForEvent('console', (m) => m.type() === 'error');
      const answer = await p.page.evaluate(() => window.velkran.call('Instal', 'a').then(
        (v) => ({ ok: v }), (e) => ({ err: e })));
      assert.deepEqual(answer, { err: 'Unbekannte Operation: Instal' });
      // The page tests hear of it: it is among the page's reported errors.
      await reported;
      assert.deepEqual(p.problems, ['console: stand-in bridge: the program has no operation "Instal"']);
    } finally {
      await p.close();
    }
  });

  it('refuses answers and call queries for names the program does not have', async () => {
    await assert.rejects(open(browser, { state: state(), answers: { Instal: { value: null } } }),
      /The program has no operation "Instal"/);
    const p = await open(browser, { state: state() });
    try {
      assert.throws(() => p.calls('Instal'), /The program has no operation "Instal"/);
      assert.throws(() => p.answer('Instal', { value: null }), /The program has no operation "Instal"/);
    } finally {
      await p.close();
    }
  });

  it('the page shows the program\'s example state without errors', async () => {
    const example = CONTRACT.events.state;
    const p = await open(browser, { state: example });
    try {
      const product = example.games[0].product;
      await until(p.page, (sel) => !!document.querySelector(sel), `.card[data-product="${product}"]`);
      await p.emit(example);
      await until(p.page, (sel) => !!document.querySelector(sel), `.card[data-product="${product}"]`);
      assert.deepEqual(p.problems, []);
    } finally {
      await p.close();
    }
  });
});
