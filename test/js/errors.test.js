'use strict';
// What a program reads of the package's errors: the kind of every message, from one closed table
// that this file checks against the sources (a message that the table does not place fails) and
// against the errors the calls throw; the fields of file errors; the guard, true exactly for the
// package's own errors.

const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, describe, test } = require('node:test');
const util = require('node:util');

const { addon, addonFile, fixture, root, runNode, skipWasm } = require('./support/addon.js');
const { kinds, isGifError } = require('../../lib/errors.js');
const { decodeAsync, decodeFramesAsync, composeAsync } = require('../../lib/async.js')(addon);
const { compose, composeEach } = require('../../lib/compose.js');

const { Decoder } = addon;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'gif-addon-errors-'));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

// ---- the table --------------------------------------------------------------------------------

// The parser's reason texts (src/core/reasons.h), by name: every one has a row.
const reasonKinds = {
  kSignatureMissing: 'truncated', // an empty input among them
  kInvalidSignaturePrefix: 'signature',
  kApplicationInvalidPrefix: 'corrupt',
};
const reasonKind = (name) => reasonKinds[name] ?? (name.endsWith('Missing') ? 'truncated' : undefined);

// Every other message, by its start: [pattern, kind]. A Node-API step that failed ("Failed to …",
// and the steps that name no reason) takes its kind from its status instead: see hostKind.
const messageKinds = [
  // The header's bytes that are not text (an application's are prefixed with its reason)
  [/^(incomplete utf-8 byte sequence|invalid utf-8 sequence)/, 'signature'],
  [/ pixels exceeds the limit of \d+$/, 'limit'],
  [/^Frames of this file hold \d+ pixels, more than the limit of \d+$/, 'limit'],
  [/^out of memory$/, 'memory'],
  [/^Cannot render /, 'limit'],
  [/^Cannot compose /, 'limit'],
  [/^Cannot make an Array of /, 'limit'],
  [/^Cannot convert /, 'limit'],
  [/^Cannot read an input of /, 'limit'],
  [/^File is larger than 4294967295 bytes$/, 'limit'],
  [/^Input holds more than the limit of \d+ bytes$/, 'limit'],
  [/^file name contained an unexpected NUL byte$/, 'argument'],
  [/ \(os error \d+\)$/, 'io'],
  [/^Failed to convert u32 to u8$/, 'argument'],
  [/^gif-addon is not set up/, 'argument'],
  [/^The Gif holds no blocks/, 'argument'],
  [/^The operation was aborted$/, 'abort'],
];

// The statuses that name a wrong value: their errors are the caller's argument.
const argumentCodes = new Set(['InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected']);
const hostKind = (code) => (argumentCodes.has(code) ? 'argument' : 'memory');

const reasonTexts = readReasons();

// The kind the table gives an error: the reason it starts with, else its message's row, else the
// kind of its status.
function tableKind(code, message) {
  for (const [name, text] of reasonTexts) {
    if (name.endsWith('Prefix') ? message.startsWith(text) : message === text) return reasonKind(name);
  }
  const row = messageKinds.find(([pattern]) => pattern.test(message));
  if (row) return row[1];
  return hostKind(code);
}

// ---- the sources ------------------------------------------------------------------------------

// C++ string literals that follow one another are one string.
function joinLiterals(text) {
  return [...text.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => JSON.parse(`"${m[1]}"`)).join('');
}

function readReasons() {
  const source = fs.readFileSync(path.join(root, 'src', 'core', 'reasons.h'), 'utf8');
  return [...source.matchAll(/inline constexpr const char\* (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)]
    .map((m) => [m[1], joinLiterals(m[2])]);
}

// Every error the binding makes with a text of its own: [file, status, kind given or null, text
// it starts with]. Texts held in constants of the same file are read through them.
function bindingErrors() {
  const dir = path.join(root, 'src', 'binding');
  const found = [];
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    const source = fs.readFileSync(path.join(dir, file), 'utf8');
    const constants = new Map([...source.matchAll(/constexpr const char\* (k\w+) =\s*((?:"(?:[^"\\]|\\.)*"\s*)+);/g)]
      .map((m) => [m[1], joinLiterals(m[2])]));
    const made = /AddonError\(\s*ErrorStatus::(\w+),\s*(?:ErrorKind::(\w+),\s*)?(?:std::string\()?((?:"(?:[^"\\]|\\.)*"\s*)+|k\w+)/g;
    for (const m of source.matchAll(made)) {
      const text = m[3].startsWith('k') ? constants.get(m[3]) : joinLiterals(m[3]);
      if (text === undefined || text === '') continue;
      found.push([file, m[1], m[2] ? m[2].toLowerCase() : null, text]);
    }
  }
  return found;
}

describe('the kind table', () => {
  test('lists exactly the kinds that lib/errors.js and the core name', () => {
    const header = fs.readFileSync(path.join(root, 'src', 'model', 'error.h'), 'utf8');
    const core = [...header.matchAll(/return "(\w+)";/g)].map((m) => m[1]);
    assert.deepEqual([...new Set(core)].sort(), kinds.filter((k) => k !== 'abort').sort());
    for (const [, kind] of messageKinds) assert.ok(kinds.includes(kind), kind);
  });

  test('every reason text of the parser has a kind', () => {
    assert.ok(reasonTexts.length >= 34, `read ${reasonTexts.length} reasons`);
    for (const [name] of reasonTexts) assert.ok(kinds.includes(reasonKind(name)), `${name} has no kind`);
    for (const name of Object.keys(reasonKinds)) {
      assert.ok(reasonTexts.some(([n]) => n === name), `${name} is not a reason any more`);
    }
  });

  test('every error the binding makes has the kind the table gives its text', () => {
    const errors = bindingErrors();
    assert.ok(errors.length >= 30, `read ${errors.length} errors`);
    for (const [file, status, given, text] of errors) {
      const made = given ?? hostKind(status);
      // A text that ends where a number or a name is added is placed by its start.
      const want = messageKinds.find(([pattern]) => pattern.test(text) || pattern.test(`${text}0`))?.[1] ?? hostKind(status);
      assert.equal(made, want, `${file}: "${text}" (${status})`);
    }
  });

  test('every error that lib/ makes goes through lib/errors.js', () => {
    const dir = path.join(root, 'lib');
    // The PNG writer and its threads serve the command line only, whose messages are its own.
    const own = fs.readdirSync(dir).filter((f) => f.endsWith('.js') && f !== 'errors.js' && !f.startsWith('png'));
    for (const file of own) {
      const source = fs.readFileSync(path.join(dir, file), 'utf8');
      assert.doesNotMatch(source, /new (Type|Range)?Error\(/, file);
    }
  });
});

// ---- the errors as thrown ---------------------------------------------------------------------

// A file that holds every kind of block: each of its prefixes fails at a field it lacks.
function everyBlock() {
  const ascii = (text) => [...Buffer.from(text, 'latin1')];
  return Buffer.from([
    ...ascii('GIF89a'), 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, // screen, 2-colour table
    0x21, 0xff, 11, ...ascii('NETSCAPE2.0'), 3, 1, 0, 0, 0, // application
    0x21, 0xfe, 3, ...ascii('abc'), 0, // comment
    0x21, 0x01, 12, ...Array(12).fill(0), 1, 0x41, 0, // plain text
    0x21, 0xf9, 4, 0, 0, 0, 0, 0, // graphic control
    0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, 0, 0, 0, 255, 255, 255, 2, 2, 0x44, 0x01, 0, // image
    0x3b,
  ]);
}

function thrown(fn) {
  try {
    fn();
  } catch (e) {
    return e;
  }
  assert.fail('did not throw');
}

const statusNames = new Set([...argumentCodes, 'GenericFailure', 'PendingException', 'Cancelled', 'EscapeCalledTwice',
  'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull', 'Closing', 'WouldDeadlock', 'NoExternalBuffersAllowed',
  'Unknown']);

function assertTableKind(e, what) {
  assert.ok(e instanceof Error, `${what}: an Error`);
  assert.ok(isGifError(e), `${what}: the package's`);
  assert.equal(e.kind, tableKind(e.code, e.message), `${what}: "${e.message}" (${e.code})`);
}

// An error of the package has the kind of its text; one of the engine's (a receiver of the wrong
// class, a conversion the engine refuses) reaches the caller as the engine made it, without one.
function assertKindOrEngine(e, what) {
  if (isGifError(e)) return assertTableKind(e, what);
  assert.ok(!('kind' in e), `${what}: "${e.message}" is not the package's, yet has a kind`);
  assert.ok(!statusNames.has(e.code), `${what}: "${e.message}" has a code of the package's, and no mark`);
}

describe('the errors thrown have the kinds of the table', () => {
  test('every prefix of a file, and bytes that are not text: every reason text is met', () => {
    const bytes = everyBlock();
    const met = new Set();
    const inputs = [...Array(bytes.length).keys()].map((n) => bytes.subarray(0, n));
    const text = (at, value) => Buffer.concat([bytes.subarray(0, at), Buffer.from(value), bytes.subarray(at + value.length)]);
    inputs.push(text(0, 'GIX'), text(0, [0xff, 0xfe, 0xfd]), text(3, [0x38, 0xff, 0x61]), text(22, [0xc3, 0x28]));
    for (const input of inputs) {
      let e;
      try {
        Decoder.decodeBuffer(input);
        continue;
      } catch (caught) {
        e = caught;
      }
      assertTableKind(e, `${input.length} bytes`);
      for (const [name, reason] of reasonTexts) {
        if (name.endsWith('Prefix') ? e.message.startsWith(reason) : e.message === reason) met.add(name);
      }
    }
    assert.deepEqual(reasonTexts.map(([name]) => name).filter((name) => !met.has(name)), []);
    assert.equal(thrown(() => Decoder.decodeBuffer(Buffer.alloc(0))).kind, 'truncated', 'an empty input');
  });
});

describe('the errors thrown have the kinds of the table', () => {
  const gif = () => Decoder.decodePath(fixture('tiny-7x3.gif'));
  const frame = () => gif().frames[0];
  const setter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).set;
  const wrong = [undefined, null, 5, -1, 2 ** 40, 'text', true, {}, [], [256], [-1], () => {}, Symbol('s'), 5n];
  // [what, call]: each is called with every wrong value.
  const calls = [
    ['Decoder.decodeBuffer', (v) => Decoder.decodeBuffer(v)],
    ['Decoder.decodePath', (v) => Decoder.decodePath(v)],
    ['gif.version =', (v) => { gif().version = v; }],
    ['gif.lsd =', (v) => { gif().lsd = v; }],
    ['gif.globalTable =', (v) => { gif().globalTable = v; }],
    ['gif.frames =', (v) => { gif().frames = v; }],
    ['gif.loopCount =', (v) => { gif().loopCount = v; }],
    ['frame.gcd =', (v) => { frame().gcd = v; }],
    ['frame.im =', (v) => { frame().im = v; }],
    ['frame.colorTable =', (v) => { frame().colorTable = v; }],
    ['frame.indexStream =', (v) => { frame().indexStream = v; }],
    ['the lsd setter on another receiver', (v) => setter(Object.getPrototypeOf(gif()), 'lsd').call(v, gif().lsd)],
    ['frame.decode on another receiver', (v) => Object.getPrototypeOf(frame()).decode.call(v)],
    ['compose', (v) => compose(v)],
    ['composeEach', (v) => [...composeEach(v)]],
    ['concurrency', (v) => addon.concurrency(v)],
  ];
  for (const [what, call] of calls) {
    test(what, () => {
      let refused = 0;
      for (const value of wrong) {
        let e;
        try {
          call(value);
          continue;
        } catch (caught) {
          e = caught;
        }
        refused += 1;
        assertKindOrEngine(e, `${what} ${typeof value}`);
      }
      assert.ok(refused > 0, 'something is refused');
    });
  }

  test('the asynchronous calls', async () => {
    const signal = AbortSignal.abort();
    const starts = [
      ...wrong.map((v) => () => decodeAsync(v)),
      ...wrong.map((v) => () => decodeFramesAsync(v)),
      ...wrong.map((v) => () => composeAsync(v)),
      ...wrong.filter((v) => v !== undefined && v !== null).map((v) => () => decodeAsync(fixture('tiny-7x3.gif'), v)),
      ...wrong.map((v) => () => decodeAsync(fixture('tiny-7x3.gif'), { maxPixels: v })),
      ...wrong.map((v) => () => decodeAsync(fixture('tiny-7x3.gif'), { signal: v })),
      () => decodeAsync(fixture('tiny-7x3.gif'), { signal }),
      () => decodeAsync(path.join(tmp, 'missing.gif')),
      () => decodeAsync(tmp),
      () => decodeAsync(fixture('huge-dimensions.gif')),
    ];
    let refused = 0;
    for (const start of starts) {
      const e = await start().then(() => undefined, (caught) => caught);
      if (e === undefined) continue;
      refused += 1;
      assertTableKind(e, String(start));
    }
    assert.ok(refused >= starts.length - 20, `${refused} of ${starts.length} refused`);
  });

  test('limits, 4 GiB refusals and files', () => {
    const announce = (count, size) => {
      const head = [0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 1, 0, 1, 0, 0, 0, 0];
      const image = [0x2c, 0, 0, 0, 0, size & 255, size >> 8, size & 255, size >> 8, 0, 2, 0];
      return Buffer.from([...head, ...Array(count).fill(image).flat(), 0x3b]);
    };
    const cases = [
      ['a frame no Buffer holds', () => Decoder.decodeBuffer(announce(1, 65535)).decodeFrames(), 'limit'],
      ['4 GiB in one call', () => Decoder.decodeBuffer(announce(5, 16383)).decodeFrames(), 'limit'],
      ['a missing file', () => Decoder.decodePath(path.join(tmp, 'missing.gif')), 'io'],
      ['a directory', () => Decoder.decodePath(tmp), 'io'],
      ['a name with a NUL byte', () => Decoder.decodePath('x\0.gif'), 'argument'],
    ];
    for (const [what, call, kind] of cases) {
      const e = thrown(call);
      assertTableKind(e, what);
      assert.equal(e.kind, kind, what);
    }
  });
});

describe('the errors of a file that cannot be read', () => {
  const missing = path.join(tmp, 'missing.gif');
  // [what, path]: Node's own fs gives the errno and syscall wanted, for the same path.
  const cases = [
    ['a missing file', missing],
    ['a missing folder', path.join(tmp, 'no-folder', 'a.gif')],
    ['a directory', tmp],
    ['a file under a file', path.join(__filename, 'a.gif')],
  ];
  const nodes = (file) => thrown(() => fs.readFileSync(file));
  // On Windows the texts are the C runtime's, with its numbers, and errno is Node's number there
  // (libuv's); the C runtime cannot open a directory, and fails at open with EACCES where Node's
  // fs fails at read with EISDIR.
  const windows = process.platform === 'win32';
  const runtimeNumbers = { ENOENT: 2, EACCES: 13, ENOTDIR: 20, EISDIR: 21 };
  const nodeNumber = (name) => [...util.getSystemErrorMap()].find(([, [n]]) => n === name)[0];
  const wanted = (what, node) => (windows && what === 'a directory'
    ? { errno: nodeNumber('EACCES'), syscall: 'open' }
    : { errno: node.errno, syscall: node.syscall });
  const osNumber = (errno) => (windows ? runtimeNumbers[util.getSystemErrorName(errno)] : -errno);
  const decoders = [
    ['decodePath', async (file) => thrown(() => Decoder.decodePath(file))],
    ['decodeAsync', (file) => decodeAsync(file).then(() => assert.fail('resolved'), (e) => e)],
  ];
  for (const [call, decode] of decoders) {
    for (const [what, file] of cases) {
      test(`${call}: ${what} has Node's errno and syscall, and the path`, async () => {
        const e = await decode(file);
        const node = nodes(file);
        assert.equal(e.code, 'GenericFailure');
        assert.equal(e.kind, 'io');
        assert.ok(isGifError(e));
        assert.ok(e.errno < 0, 'negative, as Node has it');
        const want = wanted(what, node);
        assert.deepEqual({ errno: e.errno, syscall: e.syscall }, want);
        assert.equal(e.path, file);
        assert.match(e.message, new RegExp(` \\(os error ${osNumber(want.errno)}\\)$`));
      });
    }
  }

  test('an error that is not a file\'s has none of the fields', async () => {
    for (const e of [thrown(() => Decoder.decodeBuffer(Buffer.alloc(0))), await decodeAsync(5).catch((x) => x)]) {
      for (const key of ['errno', 'syscall', 'path']) assert.ok(!(key in e), key);
    }
  });
});

describe('isGifError', () => {
  const ours = () => thrown(() => Decoder.decodeBuffer(Buffer.from('GIF')));
  const cases = [
    ['a parse error', ours, true],
    ['a file error', () => thrown(() => Decoder.decodePath(path.join(tmp, 'missing.gif'))), true],
    ['an argument error of the binding', () => thrown(() => Decoder.decodeBuffer(5)), true],
    ['an argument error of the JavaScript', () => require('../../lib/errors.js').invalidArg('x'), true],
    ['a caller\'s Error with the same fields', () => Object.assign(new Error(ours().message), { code: 'GenericFailure', kind: 'truncated' }), false],
    ['an object made from one of ours', () => Object.create(ours()), false],
    ['a structured clone of one of ours', () => structuredClone(ours()), false],
    ['a proxy of one of ours', () => new Proxy(ours(), {}), false],
    ['Node\'s own error', () => nodesError(), false],
    ['a value a getter threw', () => thrown(() => Decoder.decodePath({ toJSON() { throw new TypeError('mine'); } })), false],
    ...[undefined, null, 0, 'GenericFailure', Symbol('s'), {}].map((v) => [`the value ${String(v)}`, () => v, false]),
  ];
  function nodesError() {
    return thrown(() => fs.readFileSync(path.join(tmp, 'missing.gif')));
  }
  for (const [what, make, want] of cases) {
    test(`${what}: ${want}`, () => assert.equal(isGifError(make()), want));
  }

  test('the AbortError, and errors of another loaded copy of the addon', { skip: skipWasm.copies }, async () => {
    const aborted = await decodeAsync(fixture('tiny-7x3.gif'), { signal: AbortSignal.abort() }).catch((e) => e);
    assert.equal(isGifError(aborted), true);
    const r = runNode(['-e', `
      const a = require(${JSON.stringify(root)});
      const copy = ${JSON.stringify(path.join(tmp, 'copy.node'))};
      require('node:fs').copyFileSync(${JSON.stringify(addonFile)}, copy);
      const b = require(copy);
      let e; try { b.Decoder.decodeBuffer(Buffer.alloc(0)); } catch (x) { e = x; }
      console.log(JSON.stringify({ copy: a.isGifError(e), kind: e.kind }));
    `]);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(r.stdout), { copy: true, kind: 'truncated' });
  });

  test('is exported from the package, by require and import', async () => {
    assert.equal(require('../../index.js').isGifError, isGifError);
    assert.equal((await import('../../index.mjs')).isGifError, isGifError);
  });
});
