'use strict';
// The package as require() and import see it: by name, through the exports map.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { root, fixture, runNode } = require('./support/addon.js');

const pkg = require('../../package.json');
const names = ['Decoder', 'Gif', 'Frame', 'compose', 'composeEach', 'playbackDelay', 'decodeAsync', 'decodeFramesAsync',
  'composeAsync', 'concurrency', 'isGifError', 'build', 'encode', 'encodeAsync', 'decodeStream', 'composeStream'];

test('require("gif-addon") gives the classes and compose', () => {
  const r = runNode(['-e', `
    const m = require('gif-addon');
    const gif = m.Decoder.decodePath(${JSON.stringify(fixture('anim-optimized.gif'))});
    console.log(JSON.stringify({ keys: Object.keys(m), isGif: gif instanceof m.Gif, screens: m.compose(gif).length }));
  `]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), { keys: names, isGif: true, screens: 3 });
});

test('import from "gif-addon" gives the same objects as require, named and default', () => {
  const r = runNode(['--input-type=module', '-e', `
    import { createRequire } from 'node:module';
    import * as ns from 'gif-addon';
    import pkg, { Decoder, compose } from 'gif-addon';
    const cjs = createRequire(import.meta.url)('gif-addon');
    const gif = Decoder.decodePath(${JSON.stringify(fixture('anim-plain.gif'))});
    console.log(JSON.stringify({
      named: Object.keys(ns).filter((k) => k !== 'default').sort(),
      same: ${JSON.stringify(names)}.every((k) => ns[k] === cjs[k]),
      defaultIsCjs: pkg === cjs,
      screens: compose(gif).map((s) => s.data.length),
    }));
  `]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout), {
    named: [...names].sort(),
    same: true,
    defaultIsCjs: true,
    screens: [14400, 14400, 14400],
  });
});

test('the exports map gives each condition its own types first, and every file it names is published', () => {
  const entry = pkg.exports['.'];
  assert.deepEqual(Object.keys(entry), ['import', 'require']);
  // An ES module entry typed by a CommonJS declaration file would be read as CommonJS.
  assert.deepEqual(entry.import, { types: './index.d.mts', default: './index.mjs' });
  assert.deepEqual(entry.require, { types: './index.d.ts', default: './index.js' });
  const published = (file) =>
    pkg.files.some((f) => (f.endsWith('/') ? path.posix.normalize(file).startsWith(f) : path.posix.normalize(file) === f));
  const named = [...Object.values(entry.import), ...Object.values(entry.require), pkg.main, pkg.types,
    ...Object.values(pkg.bin), 'lib/compose.d.ts'];
  for (const file of named) {
    assert.ok(fs.existsSync(path.join(root, file)), `${file} exists`);
    assert.ok(published(file), `${file} is in "files"`);
  }
  const dts = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
  for (const name of ['compose', 'composeEach', 'playbackDelay', 'ComposedFrame']) {
    assert.match(dts, new RegExp(`export \\{[^}]*\\b${name}\\b[^}]*\\} from './lib/compose'`), name);
  }
});
