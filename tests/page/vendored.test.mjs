// The page ships copies of npm files (the display font, its licence and the QR
// generator); they must be the packages' files, unchanged.
import { it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { DIST } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const pkg = (name) => path.join(here, 'node_modules', name);

it('ships the npm packages\' files unchanged', () => {
  const copies = [
    ['fonts/bungee-latin.woff2', path.join(pkg('@fontsource/bungee'), 'files/bungee-latin-400-normal.woff2')],
    ['fonts/OFL-Bungee.txt', path.join(pkg('@fontsource/bungee'), 'LICENSE')],
    ['vendor/qrcode.js', path.join(pkg('qrcode-generator'), 'dist/qrcode.js')],
  ];
  for (const [shipped, source] of copies) {
    assert.ok(fs.readFileSync(path.join(DIST, shipped)).equals(fs.readFileSync(source)), shipped);
  }
  assert.equal(fs.statSync(path.join(DIST, 'fonts/bungee-latin.woff2')).size, 14344);
  const licence = fs.readFileSync(path.join(DIST, 'vendor/qrcode-LICENSE.txt'), 'utf8');
  assert.match(licence, /qrcode-generator 2\.0\.4/);
  assert.equal(JSON.parse(fs.readFileSync(path.join(pkg('qrcode-generator'), 'package.json'))).version, '2.0.4');
});

it('draws the emblem at 512 × 489', () => {
  const svg = fs.readFileSync(path.join(DIST, 'img/emblem.svg'), 'utf8');
  assert.match(svg, /<svg[^>]*\bwidth="512"[^>]*\bheight="489"/);
  assert.match(svg, /viewBox="0 0 512 489"/);
});
