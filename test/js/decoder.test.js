'use strict';
// Decoder.decodeBuffer and Decoder.decodePath: what they return for real files, and the errors
// of every step before and inside the parse.

const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');

const { addon, addonPath, fixture, readFixture, sha256, loadReference, runNode, skipWasm, wasm } =
  require('./support/addon.js');

const { Decoder, Gif, Frame } = addon;
const reference = loadReference();

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// 13 bytes of header and screen descriptor without a global table, then the trailer.
const emptyGif = () =>
  Buffer.from([0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 2, 0, 3, 0, 0x00, 0, 0, 0x3b]);

// giflib hangs every control block before an image on that image and reports the first; here each
// one opens a frame, and the image fills the last. Their control data is compared by hand below.
const controlBlocksDiffer = new Set(['gce-without-image.gif']);

describe('decoding well-formed files agrees with giflib', () => {
  for (const [file, images] of reference) {
    if (!Array.isArray(images)) continue;
    test(file, () => {
      const gif = Decoder.decodePath(fixture(file));
      assert.ok(gif instanceof Gif);
      // giflib counts images; a control block that no image follows is a frame of its own here.
      const withImage = gif.frames.filter((f) => f.indexStream.length > 0);
      assert.equal(withImage.length, images.length, 'frames with an image');
      withImage.forEach((frame, i) => {
        const want = images[i];
        const { im, gcd } = frame;
        assert.ok(frame instanceof Frame);
        assert.deepEqual(
          [im.left, im.top, im.width, im.height, im.interlaceFlag],
          [want.left, want.top, want.width, want.height, want.interlace === 1],
          `image ${i} descriptor`,
        );
        assert.equal(frame.colorTable.length, want.map_size, `image ${i} colour table`);
        if (!controlBlocksDiffer.has(file)) {
          assert.equal(gcd.transparentColorFlag, want.transparent >= 0, `image ${i} transparency`);
          if (want.transparent >= 0) assert.equal(gcd.transparentColorIndex, want.transparent);
          assert.equal(gcd.disposalMethod, want.disposal, `image ${i} disposal`);
          assert.equal(gcd.delayTime, want.delay, `image ${i} delay`);
        }
        assert.equal(frame.indexStream.length, want.width * want.height);
        assert.equal(sha256(frame.indexStream), want.sha256, `image ${i} index stream`);
      });
    });
  }
});

describe('decodeBuffer', () => {
  test('decodes a Buffer as decodePath decodes the file', () => {
    const fromBuffer = Decoder.decodeBuffer(readFixture('anim-local-tables.gif'));
    const fromPath = Decoder.decodePath(fixture('anim-local-tables.gif'));
    assert.equal(fromBuffer.version, fromPath.version);
    assert.deepEqual(fromBuffer.lsd, fromPath.lsd);
    assert.deepEqual(fromBuffer.globalTable, fromPath.globalTable);
    assert.deepEqual(fromBuffer.frames.map(snapshot), fromPath.frames.map(snapshot));
  });

  test('reads exactly the bytes of a slice of a larger buffer', () => {
    const bytes = readFixture('tiny-7x3.gif');
    // Garbage after the slice would be "trailing bytes" and ignored anyway; garbage before it
    // breaks the signature, so a decoder that reads from the parent's start fails.
    const parent = Buffer.concat([Buffer.from('JUNKJUNK'), bytes, Buffer.alloc(64, 0xff)]);
    const slice = parent.subarray(8, 8 + bytes.length);
    assert.deepEqual(snapshot(Decoder.decodeBuffer(slice).frames[0]),
      snapshot(Decoder.decodeBuffer(bytes).frames[0]));

    // A slice cut short of the trailer must fail where the file ends, not read on into the parent.
    const cut = parent.subarray(8, 8 + bytes.length - 1);
    assert.throws(() => Decoder.decodeBuffer(cut), {
      code: 'GenericFailure',
      message: 'Unable to get introducer, the file is corrupted',
    });
  });

  test('copies its input: later writes to the Buffer change nothing, and it is never written', () => {
    for (const name of ['tiny-7x3.gif', 'anim-interlaced.gif']) {
      const bytes = readFixture(name);
      const before = Buffer.from(bytes);
      const gif = Decoder.decodeBuffer(bytes);
      const streams = gif.frames.map((f) => f.indexStream);
      const rgba = gif.decodeFrames();
      bytes.fill(0);
      assert.deepEqual(gif.frames.map((f) => f.indexStream), streams, name);
      assert.deepEqual(gif.decodeFrames(), rgba, name);
      assert.deepEqual(Decoder.decodeBuffer(before).frames.map((f) => f.indexStream), streams, name);
    }
  });

  test('decoding twice gives two independent instances', () => {
    const bytes = readFixture('anim-plain.gif');
    const a = Decoder.decodeBuffer(bytes);
    const b = Decoder.decodeBuffer(bytes);
    assert.notEqual(a, b);
    a.version = 'xyz';
    a.frames = [];
    assert.equal(b.version, '89a');
    assert.equal(b.frames.length, 3);
  });

  test('a control block that no image follows is a frame of its own', () => {
    const [first, second] = Decoder.decodePath(fixture('gce-without-image.gif')).frames;
    assert.deepEqual(first.gcd, {
      disposalMethod: 2, userInputFlag: false, transparentColorFlag: true, delayTime: 10,
      transparentColorIndex: 3,
    });
    assert.deepEqual(first.im, {
      left: 0, top: 0, width: 0, height: 0, interlaceFlag: false, sortFlag: false,
    });
    assert.deepEqual([first.colorTable, first.indexStream], [[], []]);
    assert.deepEqual([second.gcd.disposalMethod, second.gcd.delayTime], [1, 20]);
    assert.equal(second.indexStream.length, 36);
  });

  test('a file without images gives a Gif with no frames and no table', () => {
    const gif = Decoder.decodeBuffer(emptyGif());
    assert.equal(gif.version, '89a');
    assert.deepEqual([gif.lsd.width, gif.lsd.height], [2, 3]);
    assert.deepEqual(gif.globalTable, []);
    assert.deepEqual(gif.frames, []);
  });

  const refused = [
    ['no argument', [], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['a number', [5], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['a string', ['GIF89a'], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['null', [null], 'InvalidArg', 'Failed to create reference from Buffer'],
    ['a plain object', [{ length: 3 }], 'InvalidArg', 'Failed to get Buffer pointer and length'],
    ['an array', [[0x47, 0x49, 0x46]], 'InvalidArg', 'Failed to get Buffer pointer and length'],
  ];
  for (const [name, args, code, message] of refused) {
    test(`refuses ${name} before parsing`, () => {
      assert.throws(() => Decoder.decodeBuffer(...args), { code, message });
    });
  }

  test('ignores arguments after the first', () => {
    assert.equal(Decoder.decodeBuffer(emptyGif(), 'extra', 3).version, '89a');
  });
});

describe('parser errors reach JavaScript', () => {
  const cases = [
    ['an empty Buffer', Buffer.alloc(0), 'Unable to get file signature, the file is corrupted'],
    ['two bytes', Buffer.from('GI'), 'Unable to get file signature, the file is corrupted'],
    // Zero bytes in a reason survive into the message.
    ['a zero signature', Buffer.alloc(13), 'Invalid file signature, got \0\0\0'],
    ['a PNG', Buffer.from([0x89, 0x50, 0x4e, 0x47, 13, 10]), 'invalid utf-8 sequence of 1 bytes from index 0'],
    ['a header alone', Buffer.from('GIF89a'),
      'Unable to get gif width in handle_logical_screen_descriptor, the file is corrupted'],
    ['a file cut inside its image', readFixture('truncated-in-image.gif'), undefined],
    ['an application id that is not UTF-8', readFixture('bad-application-id.gif'),
      'Attempt to get application failed: invalid utf-8 sequence of 1 bytes from index 3'],
  ];
  for (const [name, bytes, message] of cases) {
    test(name, () => {
      assert.throws(() => Decoder.decodeBuffer(bytes), (e) => {
        assert.equal(e.constructor, Error);
        assert.equal(e.code, 'GenericFailure');
        if (message !== undefined) assert.equal(e.message, message);
        else assert.match(e.message, /^Unable to get .*, the file is corrupted$/);
        return true;
      });
    });
  }
});

describe('decodePath', () => {
  const write = (name, bytes) => {
    const p = path.join(tmp, name);
    fs.writeFileSync(p, bytes);
    return p;
  };

  const failures = [
    ['a missing file', () => path.join(tmp, 'missing.gif'), 'No such file or directory (os error 2)'],
    // Windows' C runtime refuses to open a directory for reading at all.
    ['a directory', () => tmp,
      process.platform === 'win32' ? 'Permission denied (os error 13)' : 'Is a directory (os error 21)'],
    ['a NUL byte in the path', () => `${fixture('tiny-7x3.gif')}\0.png`,
      'file name contained an unexpected NUL byte'],
    ['an empty file', () => write('empty.gif', Buffer.alloc(0)),
      'Unable to get file signature, the file is corrupted'],
  ];
  for (const [name, makePath, message] of failures) {
    test(`fails on ${name}`, () => {
      assert.throws(() => Decoder.decodePath(makePath()), { code: 'GenericFailure', message });
    });
  }

  const notStrings = [
    ['no argument', [], 'Failed to convert JavaScript value `Undefined` into a string'],
    ['a number', [5], 'Failed to convert JavaScript value `Number 5 ` into a string'],
    ['a boolean', [true], 'Failed to convert JavaScript value `Boolean true ` into a string'],
    ['null', [null], 'Failed to convert JavaScript value `Null` into a string'],
    ['an object', [{ path: 'a.gif', n: [1] }],
      'Failed to convert JavaScript value `Object {"path":"a.gif","n":[1]}` into a string'],
    ['a Buffer', [Buffer.from('ab')],
      'Failed to convert JavaScript value `Object {"type":"Buffer","data":[97,98]}` into a string'],
    ['a named function', [function load() {}],
      'Failed to convert JavaScript value `function load(..) ` into a string'],
    ['an anonymous function', [(() => () => {})()],
      'Failed to convert JavaScript value `function anonymous(..) ` into a string'],
    ['a symbol', [Symbol('s')], 'Failed to convert JavaScript value `Symbol` into a string'],
    ['a bigint', [5n], 'Failed to convert JavaScript value `Unknown` into a string'],
  ];
  for (const [name, args, message] of notStrings) {
    test(`refuses ${name} as the path`, () => {
      assert.throws(() => Decoder.decodePath(...args), { code: 'StringExpected', message });
    });
  }

  test('an object that JSON.stringify cannot show: its exception reaches the caller', () => {
    const cyclic = {};
    cyclic.self = cyclic;
    assert.throws(() => Decoder.decodePath(cyclic), (e) => e instanceof TypeError && !('code' in e));
    const thrown = new RangeError('from toJSON');
    assert.throws(() => Decoder.decodePath({ toJSON() { throw thrown; } }), (e) => e === thrown);
  });

  test('reads the file once: changing it afterwards changes nothing', () => {
    const name = 'anim-interlaced.gif';
    const file = write(name, readFixture(name));
    const gif = Decoder.decodePath(file);
    const streams = gif.frames.map((f) => f.indexStream);
    fs.writeFileSync(file, Buffer.alloc(fs.statSync(file).size, 0x2c));
    assert.deepEqual(gif.frames.map((f) => f.indexStream), streams);
    assert.deepEqual(streams, Decoder.decodePath(fixture(name)).frames.map((f) => f.indexStream));
  });

  test('resolves a relative path against the working directory', () => {
    const r = runNode(['-e', `
      process.chdir(${JSON.stringify(path.dirname(fixture('tiny-7x3.gif')))});
      const { Decoder } = require(${JSON.stringify(addonPath)});
      console.log(Decoder.decodePath('tiny-7x3.gif').frames[0].indexStream.length);
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), '21');
  });

  // Windows opens a name of more than 260 characters (MAX_PATH) only in its \\?\ form, which
  // Node's fs gives every path: decodePath does as it does.
  describe('opens a path longer than 260 characters', () => {
    const segment = 'a-folder-name-of-sixty-characters-that-makes-the-path-longer';
    const deep = path.join(tmp, ...Array(5).fill(segment));
    fs.mkdirSync(deep, { recursive: true });
    const file = path.join(deep, 'tiny-7x3.gif');
    fs.copyFileSync(fixture('tiny-7x3.gif'), file);
    const cases = [
      ['absolute', file],
      ['with "/" for separators', file.split(path.sep).join('/')],
      ['through ".." and "."', [deep, '..', segment, '.', 'tiny-7x3.gif'].join(path.sep)],
    ];
    for (const [name, given] of cases) {
      test(name, () => {
        assert.ok(given.length > 300, `${given.length} characters`);
        assert.deepEqual(Decoder.decodePath(given).frames[0].indexStream,
          Decoder.decodeBuffer(readFixture('tiny-7x3.gif')).frames[0].indexStream);
      });
    }
  });

  test('reads a file whose size it cannot learn to its end', {
    skip: process.platform === 'win32' && 'needs a FIFO (mkfifo) and sh',
  }, () => {
    // A FIFO reports no size, and 80 KiB through it take several reads and a growing block.
    const source = write('big.gif', Buffer.concat([
      readFixture('noise-256.gif'), Buffer.alloc(80 * 1024, 0x3b),
    ]));
    const fifo = path.join(tmp, 'fifo.gif');
    execFileSync('mkfifo', [fifo]);
    const r = runNode(['-e', `
      const { Decoder } = require(${JSON.stringify(addonPath)});
      // The writer is another process: open() of the FIFO blocks this thread until it opens too.
      require('node:child_process').spawn('sh', ['-c', 'cat "$0" > "$1"', ${JSON.stringify(source)}, ${JSON.stringify(fifo)}]);
      const gif = Decoder.decodePath(${JSON.stringify(fifo)});
      console.log(gif.frames.length, gif.frames[0].indexStream.length);
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), '1 19200');
  });

  // A small file is read whole and parsed as a Buffer is; a larger one in pieces, each image's
  // codes gathered as they arrive. Both give what decodeBuffer gives for the same bytes.
  describe('reads a file whole or in pieces to the same records', () => {
    const { encode } = require(path.join(__dirname, '..', '..'));
    const side = 1024;
    const frames = Array.from({ length: 6 }, (_, f) => ({
      gcd: { disposalMethod: 1, userInputFlag: false, transparentColorFlag: f % 2 === 1, delayTime: 10 + f, transparentColorIndex: 7 },
      im: { left: 0, top: 0, width: side, height: side, interlaceFlag: f === 2, sortFlag: false },
      colorTable: [],
      indexStream: crypto.randomBytes(side * side),
    }));
    const globalTable = Array.from({ length: 256 }, (_, i) => ({ red: i, green: 255 - i, blue: (i * 7) & 255 }));
    const whole = encode({
      version: '89a',
      lsd: { width: side, height: side, globalColorFlag: true, colorResolution: 7, sortedFlag: false, globalColorSize: 7, backgroundColorIndex: 0, pixelAspectRatio: 0 },
      globalTable, loopCount: 0, frames,
    });
    const records = (gif) => ({ frames: gif.frames.map(snapshot), loopCount: gif.loopCount, stop: gif.stop });
    const cases = [
      ['a small file', whole.subarray(0, 4 * 1024 * 1024 - 1000), { strict: false }],
      ['a large file', whole, {}],
      ['a large file cut inside an image', whole.subarray(0, whole.length - 300_000), { strict: false }],
    ];
    for (const [name, bytes, options] of cases) {
      test(name, () => {
        assert.ok((bytes.length > 4 * 2 ** 20) === name.startsWith('a large'), `${bytes.length} bytes`);
        const file = write(`pieces-${name.replace(/\W/g, '')}.gif`, bytes);
        assert.deepEqual(records(Decoder.decodePath(file, options)), records(Decoder.decodeBuffer(bytes, options)));
      });
    }
  });
});

// decodePath reads a file in pieces and keeps only each image's codes: a file of 100 images of
// random codes (40 MB, the parser reads codes but never decodes them) grows the peak by the codes
// and a margin, not by the file besides, through a file, a FIFO and decodeAsync(path). In a child.
describe('decodePath holds the codes, not the file', () => {
  const sanitized = /asan/.test(process.env.LD_PRELOAD ?? '') && 'AddressSanitizer keeps freed blocks in quarantine';
  const frames = 100;
  const codesPerImage = 400_000;
  const file = path.join(tmp, 'codes.gif');
  const make = () => {
    const parts = [Buffer.from([...Buffer.from('GIF89a'), 0x20, 3, 0x58, 2, 0x80, 0, 0, 0, 0, 0, 255, 255, 255])];
    for (let f = 0; f < frames; f++) {
      parts.push(Buffer.from([0x2c, 0, 0, 0, 0, 0x20, 3, 0x58, 2, 0, 8]));
      const codes = crypto.randomBytes(codesPerImage);
      const blocks = [];
      for (let at = 0; at < codes.length; at += 255) {
        const piece = codes.subarray(at, at + 255);
        blocks.push(Buffer.from([piece.length]), piece);
      }
      parts.push(...blocks, Buffer.from([0]));
    }
    parts.push(Buffer.from([0x3b]));
    fs.writeFileSync(file, Buffer.concat(parts));
  };
  const cases = [
    ['a file', 'Decoder.decodePath(file)', false],
    ['a FIFO', 'Decoder.decodePath(fifo)', process.platform === 'win32' && 'needs a FIFO (mkfifo) and sh'],
    ['decodeAsync(path)', 'await decodeAsync(file)', false],
  ];
  for (const [name, call, skip] of cases) {
    test(name, { skip: skip || skipWasm.rss || sanitized }, () => {
      if (!fs.existsSync(file)) make();
      const size = fs.statSync(file).size;
      const fifo = path.join(tmp, `codes-${name.replace(/\W/g, '')}.fifo`);
      if (name === 'a FIFO') execFileSync('mkfifo', [fifo]);
      const r = runNode(['-e', `
        const fs = require('node:fs');
        const { Decoder } = require(${JSON.stringify(addonPath)});
        const { decodeAsync } = require(${JSON.stringify(path.join(__dirname, '..', '..'))});
        const [file, fifo] = ${JSON.stringify([file, fifo])};
        const peak = () => Number(/VmHWM:\\s*(\\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
        (async () => {
          if (${JSON.stringify(name)} === 'a FIFO') {
            require('node:child_process').spawn('sh', ['-c', 'cat "$0" > "$1"', file, fifo]);
          }
          const before = peak();
          const gif = ${call};
          console.log(JSON.stringify({ growth: peak() - before, frames: gif.frames.length }));
        })();
      `]);
      assert.equal(r.status, 0, r.stderr);
      const { growth, frames: got } = JSON.parse(r.stdout);
      assert.equal(got, frames);
      const codes = frames * codesPerImage;
      const mb = (n) => `${(n / 2 ** 20).toFixed(1)} MiB`;
      assert.ok(growth < codes + 16 * 2 ** 20, `grew ${mb(growth)} for ${mb(codes)} of codes in a file of ${mb(size)}`);
    });
  }
});

function snapshot(frame) {
  return { gcd: frame.gcd, im: frame.im, colorTable: frame.colorTable, indexStream: frame.indexStream };
}

// The WebAssembly build has no exceptions: an allocation that fails inside it abandons the
// module (src/platform/alloc.h). The call fails with "out of memory", and every later one is
// refused, those on records made before included. Natively the call alone fails, and the C++
// suite's allocation_failure_test.cpp tests that. The test build's failAllocations(n) makes the
// n-th allocation from then on fail; each case runs in a child, whose module it abandons.
// Under emnapi an input's bytes are copied into the module's memory: one past the WebAssembly
// build's per-call cap is refused by its length before that copy, and the module goes on. In a
// child: the input's 1 GiB is the engine's, allocated but never written.
test('an input past the WebAssembly build\'s cap is refused before it is copied', {
  skip: !wasm && 'the WebAssembly build only',
}, () => {
  const r = runNode(['-e', `
    const addon = require(${JSON.stringify(addonPath)});
    const file = require('node:fs').readFileSync(${JSON.stringify(fixture('anim-plain.gif'))});
    const big = Buffer.alloc(2 ** 30 + 1);
    const attempt = (fn) => { try { return { value: fn() }; } catch (e) { return { code: e.code, kind: e.kind, message: e.message }; } };
    console.log(JSON.stringify([
      ...[big, new Uint8Array(big.buffer), new DataView(big.buffer)]
        .map((input) => attempt(() => addon.Decoder.decodeBuffer(input) && 'decoded')),
      attempt(() => addon.Decoder.decodeBuffer(file).frames.length > 0),
    ]));
  `]);
  assert.equal(r.status, 0, r.stderr);
  const refusal = {
    code: 'GenericFailure',
    kind: 'limit',
    message: `Cannot read an input of ${2 ** 30 + 1} bytes: the WebAssembly build takes at most ${2 ** 30} in one call`,
  };
  assert.deepEqual(JSON.parse(r.stdout), [refusal, refusal, refusal, { value: true }]);
});

describe('a failed allocation in the WebAssembly build', () => {
  const hooked = typeof addon.failAllocations === 'function';
  const skip = (!wasm && 'the WebAssembly build only') || (!hooked && 'addon built without test hooks');
  const refused = {
    code: 'GenericFailure',
    message: 'The WebAssembly module ran out of memory in an earlier call and refuses every call since: load the package in a new process',
  };
  for (const n of [1, 2, 5]) {
    test(`the allocation ${n} of a decode fails: that call is out of memory, every later one refused`, { skip }, () => {
      const r = runNode(['-e', `
        const addon = require(${JSON.stringify(addonPath)});
        const file = require('node:fs').readFileSync(${JSON.stringify(fixture('anim-plain.gif'))});
        const attempt = (fn) => { try { return { value: fn() }; } catch (e) { return { code: e.code, message: e.message }; } };
        const before = addon.Decoder.decodeBuffer(file);
        addon.failAllocations(${n});
        console.log(JSON.stringify([
          attempt(() => addon.Decoder.decodeBuffer(file) && 'decoded'),
          attempt(() => addon.Decoder.decodeBuffer(file) && 'decoded'),
          attempt(() => before.frames.length),
          attempt(() => addon.failAllocations(0)),
        ]));
      `]);
      assert.equal(r.status, 0, r.stderr);
      assert.deepEqual(JSON.parse(r.stdout), [
        { code: 'GenericFailure', message: 'out of memory' },
        refused,
        refused,
        refused,
      ]);
    });
  }

  // emnapi's JavaScript places the bytes of a Buffer handed in, or made, in the module's memory
  // through the module's malloc, and throws a plain Error "Out of memory" where that finds no
  // room. A copy of each kind of argument finds none: the call fails with the package's coded
  // error, and the module is abandoned as for any other allocation that fails; later calls fail
  // coded too.
  for (const input of ['Buffer', 'Uint8Array', 'DataView']) {
    test(`emnapi finds no room in the module for a copy of a ${input}: out of memory, every later call refused`, { skip }, () => {
      const r = runNode(['-e', `
        const addon = require(${JSON.stringify(addonPath)});
        const file = require('node:fs').readFileSync(${JSON.stringify(fixture('anim-plain.gif'))});
        // Over memory of its own: emnapi keeps the copy of memory it has copied once.
        const own = new Uint8Array(file).buffer;
        const input = { Buffer: Buffer.from(own), Uint8Array: new Uint8Array(own), DataView: new DataView(own) }[
          ${JSON.stringify(input)}];
        const attempt = (fn) => { try { return { value: fn() }; } catch (e) { return { code: e.code, kind: e.kind, message: e.message }; } };
        const before = addon.Decoder.decodeBuffer(file);
        const taken = addon.exhaustMemory();
        console.log(JSON.stringify([
          taken > 0,
          attempt(() => addon.Decoder.decodeBuffer(input) && 'decoded'),
          attempt(() => before.frames.length),
        ]));
      `]);
      assert.equal(r.status, 0, r.stderr);
      const [taken, failed, later] = JSON.parse(r.stdout);
      assert.equal(taken, true);
      assert.deepEqual(failed, { code: 'GenericFailure', kind: 'memory', message: 'out of memory' });
      // The memory stays full: emnapi may find no room again before the module can refuse.
      assert.equal(later.code, 'GenericFailure');
      assert.ok([refused.message, 'out of memory'].includes(later.message), later.message);
    });
  }
});

