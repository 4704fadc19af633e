// The build writes the web domain into the page it compiles into the program:
// the page's security policy and the domain its sign-in QR code accepts.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DIST, DOMAIN_MARK } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SCRIPT = path.resolve(here, '../../src/app/embed_files.cmake');

// Runs the embedding script on the page and returns its files as
// path -> { size, bytes }, read back from the generated source.
function embed(domain, extra = []) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkran-embed-'));
  try {
    const out = path.join(dir, 'page_files.cpp');
    const args = ['-DROOT=' + DIST, '-DOUT=' + out, '-DFUNC=pageFiles'];
    if (domain !== undefined) args.push('-DWEB_DOMAIN=' + domain);
    args.push(...extra);
    const run = spawnSync('cmake', [...args, '-P', SCRIPT], { encoding: 'utf8' });
    if (run.status !== 0) return { error: run.stderr.replace(/\s+/g, ' ') };
    const src = fs.readFileSync(out, 'utf8');
    const arrays = {};
    for (const m of src.matchAll(/const unsigned char (f\d+)\[\] = \{([^}]*)\};/g)) {
      arrays[m[1]] = Buffer.from(m[2].split(',').map((x) => x.trim()).filter(Boolean).map((x) => Number(x)));
    }
    const files = {};
    for (const m of src.matchAll(/\{"([^"]+)", "[^"]+", (f\d+), (\d+)\}/g)) {
      files[m[1]] = { size: Number(m[3]), bytes: arrays[m[2]] };
    }
    return { files };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const policyOf = (html) => /http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)[1];

it('writes the build\'s web domain into the page\'s policy and head', () => {
  const source = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  for (const domain of ['velkran.de', 'beispiel-shop.example.org']) {
    const { files, error } = embed(domain);
    assert.equal(error, undefined, error);
    const page = files['index.html'];
    const html = page.bytes.toString('utf8');
    assert.equal(page.size, page.bytes.length, domain + ': size');
    assert.ok(!html.includes(DOMAIN_MARK), domain + ': mark left');
    assert.equal(policyOf(html), "default-src 'self'; img-src 'self' data: https://" + domain + ' https://*.' + domain +
      "; style-src 'self'; font-src 'self'; script-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'");
    assert.match(html, new RegExp('<meta name="velkran-web-domain" content="' + domain.replaceAll('.', '\\.') + '">'));
    // Nothing else of the page changes.
    assert.equal(html, source.replaceAll(DOMAIN_MARK, domain), domain + ': the rest of the page');
    const style = fs.readFileSync(path.join(DIST, 'style.css'));
    assert.ok(files['style.css'].bytes.equals(style) && files['style.css'].size === style.length, domain + ': style.css');
  }
});

it('lets a development build show images of a service on this machine, and only that build', () => {
  const source = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  const page = source.replaceAll(DOMAIN_MARK, 'velkran.de');
  const strict = policyOf(embed('velkran.de').files['index.html'].bytes.toString('utf8'));
  assert.ok(!/127\.0\.0\.1|localhost/.test(strict), strict);
  for (const [flag, local] of [['ON', true], ['1', true], ['OFF', false], ['0', false], ['', false]]) {
    const { files, error } = embed('velkran.de', ['-DLOCAL_SERVICE_IMAGES=' + flag]);
    assert.equal(error, undefined, error);
    const html = files['index.html'].bytes.toString('utf8');
    const want = local
      ? strict.replace("img-src 'self' data: ", "img-src 'self' data: http://127.0.0.1:* http://localhost:* ")
      : strict;
    if (local) assert.notEqual(want, strict, flag + ': the policy has no image sources to extend');
    assert.equal(policyOf(html), want, flag);
    // Only the policy changes: the other sources and the rest of the page stay.
    assert.equal(html, page.replace(policyOf(page), want), flag);
  }
});

it('refuses to build the page without a usable web domain', () => {
  for (const domain of [undefined, '', 'velkran.de; script-src *', 'Velkran.de', '.velkran.de']) {
    const { files, error } = embed(domain);
    assert.ok(error && !files, String(domain) + ': built');
    assert.match(error, /index\.html needs the web domain/, String(domain));
  }
});
