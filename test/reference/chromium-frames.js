#!/usr/bin/env node
// Regenerates chromium/: how Chromium's ImageDecoder (WebCodecs) composites the fixtures and the
// GIFs of this folder, for test/js/chromium.test.js. Run by hand after changing a GIF; CI never
// runs it, the output is committed.
//
//   node test/reference/chromium-frames.js [path/to/chromium]
//
// The browser is CHROMIUM (or the argument), else `chromium` on PATH. It runs headless with an
// empty profile and loads a page from an http server on 127.0.0.1 that this script starts (a
// loopback origin is a secure context, which ImageDecoder needs). The page decodes every frame,
// copies it out as RGBA and posts the bytes back. Nothing else is fetched.
//
// Output: chromium/NAME.png, the frames of NAME.gif stacked top to bottom (each
// `width` × `height`, as Chromium sized them), and chromium/frames.json with, for each file, its
// size, frame count, each frame's duration in milliseconds, or the error Chromium reported.
'use strict';

const { spawn } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { PNG } = require('pngjs');

const here = __dirname;
const outDir = path.join(here, 'chromium');
const fixtureDir = path.join(here, '..', 'fixtures');

// A 65535 × 65535 screen is 16 GiB of RGBA: neither side composes it, so it is not asked for.
const notDecoded = { 'huge-dimensions.gif': 'a 65535 × 65535 screen (16 GiB of RGBA) is not composed' };

function gifFiles() {
  const list = (dir) =>
    fs
      .readdirSync(dir)
      .filter((f) => f.endsWith('.gif'))
      .sort()
      .map((f) => ({ name: f, file: path.join(dir, f) }));
  return [...list(fixtureDir), ...list(here)];
}

// Runs in the page. Decodes each GIF of `names` and posts, per frame, its RGBA bytes to
// /frame, then a summary per file to /file and finally /done.
const pageScript = `
const post = (url, body) => fetch(url, { method: 'POST', body }).then((r) => { if (!r.ok) throw new Error(url); });
async function decodeOne(name, summary) {
  const data = await (await fetch('/gif/' + encodeURIComponent(name))).arrayBuffer();
  const decoder = new ImageDecoder({ data, type: 'image/gif', premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  try {
    await decoder.completed;
    await decoder.tracks.ready;
    const frameCount = decoder.tracks.selectedTrack.frameCount;
    const frames = [];
    summary.frameCount = frameCount;
    summary.frames = frames;
    for (let frameIndex = 0; frameIndex < frameCount; frameIndex += 1) {
      let result;
      try {
        result = await decoder.decode({ frameIndex });
      } catch (e) {
        // A frame whose image data ends early never completes: take what was drawn of it.
        if (e.name !== 'RangeError') throw e;
        result = await decoder.decode({ frameIndex, completeFramesOnly: false });
      }
      const { image, complete } = result;
      const width = image.displayWidth;
      const height = image.displayHeight;
      const options = { format: 'RGBA', colorSpace: 'srgb' };
      const bytes = new Uint8Array(image.allocationSize(options));
      const layout = await image.copyTo(bytes, options);
      if (bytes.length !== width * height * 4 || layout[0].stride !== width * 4) {
        throw new Error('unexpected layout ' + JSON.stringify(layout) + ' for ' + width + 'x' + height);
      }
      frames.push({ width, height, duration: image.duration, complete });
      image.close();
      await post('/frame?name=' + encodeURIComponent(name) + '&index=' + frameIndex, bytes);
    }
  } finally {
    decoder.close();
  }
}
(async () => {
  const names = await (await fetch('/names')).json();
  for (const name of names) {
    const summary = {};
    try {
      await decodeOne(name, summary);
    } catch (e) {
      summary.error = String(e);
    }
    await post('/file?name=' + encodeURIComponent(name), JSON.stringify(summary));
  }
  await post('/done', JSON.stringify({ userAgent: navigator.userAgent }));
})().catch((e) => fetch('/fail', { method: 'POST', body: String(e && e.stack || e) }));
`;

const page = `<!doctype html><meta charset="utf-8"><title>frames</title><script type="module">${pageScript}</script>`;

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

function chromiumPath() {
  if (process.argv[2]) return process.argv[2];
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (fs.existsSync(p)) return p;
    }
  }
  throw new Error('no chromium on PATH: pass its path as the argument or in CHROMIUM');
}

function versionOf(executable) {
  return new Promise((resolve) => {
    const child = spawn(executable, ['--version'], { stdio: ['ignore', 'pipe', 'ignore'] });
    let out = '';
    child.stdout.on('data', (c) => (out += c));
    child.on('close', () => resolve(out.trim()));
  });
}

async function main() {
  const executable = chromiumPath();
  const all = gifFiles();
  const files = all.filter((f) => !(f.name in notDecoded));
  const byName = new Map(files.map((f) => [f.name, f]));
  if (new Set(all.map((f) => f.name)).size !== all.length) throw new Error('two GIFs share a name');

  const frames = new Map(); // name -> [RGBA Buffer per frame]
  const summaries = new Map();
  let finish;
  let fail;
  const finished = new Promise((resolve, reject) => {
    finish = resolve;
    fail = reject;
  });

  const server = http.createServer(async (req, res) => {
    try {
      const url = new URL(req.url, 'http://127.0.0.1');
      const name = url.searchParams.get('name');
      if (req.method === 'GET' && url.pathname === '/') {
        res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(page);
      } else if (req.method === 'GET' && url.pathname === '/names') {
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify([...byName.keys()]));
      } else if (req.method === 'GET' && url.pathname.startsWith('/gif/')) {
        const f = byName.get(decodeURIComponent(url.pathname.slice(5)));
        if (!f) throw new Error(`no such GIF: ${url.pathname}`);
        res.writeHead(200, { 'content-type': 'image/gif' }).end(fs.readFileSync(f.file));
      } else if (req.method === 'POST' && url.pathname === '/frame') {
        if (!frames.has(name)) frames.set(name, []);
        frames.get(name)[Number(url.searchParams.get('index'))] = await readBody(req);
        res.end();
      } else if (req.method === 'POST' && url.pathname === '/file') {
        summaries.set(name, JSON.parse(await readBody(req)));
        const { error, frameCount } = summaries.get(name);
        process.stderr.write(`${name}: ${error ?? `${frameCount} frames`}\n`);
        res.end();
      } else if (req.method === 'POST' && url.pathname === '/done') {
        res.end();
        finish(JSON.parse(await readBody(req)));
      } else if (req.method === 'POST' && url.pathname === '/fail') {
        res.end();
        fail(new Error(`the page failed: ${await readBody(req)}`));
      } else {
        res.writeHead(404).end();
      }
    } catch (e) {
      res.writeHead(500).end();
      fail(e);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'chromium-frames-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    `--user-data-dir=${profile}`,
    ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
    `http://127.0.0.1:${port}/`,
  ];
  const browser = spawn(executable, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let browserLog = '';
  browser.stderr.on('data', (c) => (browserLog += c));
  const exited = new Promise((resolve) => browser.on('exit', resolve));
  exited.then((code) => fail(new Error(`chromium exited (${code}) before the page was done:\n${browserLog}`)));
  const timer = setTimeout(() => fail(new Error(`timed out:\n${browserLog}`)), 120_000);

  let done;
  try {
    done = await finished;
  } finally {
    clearTimeout(timer);
    browser.kill('SIGTERM');
    await exited;
    server.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }

  const version = await versionOf(executable);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir);
  const index = { chromium: version, userAgent: done.userAgent, files: {} };
  for (const { name, file } of all) {
    // Lets the test notice a GIF that changed after its frames were made.
    const sha256 = crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    if (name in notDecoded) {
      index.files[name] = { sha256, skipped: notDecoded[name] };
      continue;
    }
    const summary = summaries.get(name);
    if (!summary) throw new Error(`no result for ${name}`);
    if (summary.error) {
      // Where a frame fails to decode, the decoder closes: the frames after it are not known.
      const { frameCount, error } = summary;
      index.files[name] = { sha256, frameCount, error, failedFrame: summary.frames?.length };
      continue;
    }
    const { width, height } = summary.frames[0] ?? { width: 0, height: 0 };
    if (summary.frames.some((f) => f.width !== width || f.height !== height)) {
      throw new Error(`${name}: frames of different sizes`);
    }
    const rgba = frames.get(name) ?? [];
    if (rgba.length !== summary.frameCount) throw new Error(`${name}: ${rgba.length} of ${summary.frameCount} frames`);
    const incomplete = summary.frames.flatMap((f, i) => (f.complete ? [] : [i]));
    index.files[name] = {
      sha256,
      width,
      height,
      frameCount: summary.frameCount,
      // VideoFrame durations are in microseconds.
      durations: summary.frames.map((f) => f.duration / 1000),
      ...(incomplete.length ? { incomplete } : {}),
    };
    if (summary.frameCount === 0) continue;
    const png = new PNG({ width, height: height * summary.frameCount });
    Buffer.concat(rgba).copy(png.data);
    fs.writeFileSync(path.join(outDir, name.replace(/\.gif$/, '.png')), PNG.sync.write(png, { colorType: 6 }));
  }
  // One line per file, so that a regeneration diffs file by file.
  const lines = Object.entries(index.files).map(([n, entry]) => `    ${JSON.stringify(n)}: ${JSON.stringify(entry)}`);
  const head = `  "chromium": ${JSON.stringify(index.chromium)},\n  "userAgent": ${JSON.stringify(index.userAgent)},\n`;
  fs.writeFileSync(path.join(outDir, 'frames.json'), `{\n${head}  "files": {\n${lines.join(',\n')}\n  }\n}\n`);
  process.stderr.write(`${version}: wrote ${path.relative(process.cwd(), outDir)}\n`);
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
