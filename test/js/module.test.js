'use strict';
// The exported classes: what the module puts on exports, how the classes are shaped, and that
// JavaScript cannot construct them.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { addon, fixture } = require('./support/addon.js');

const { Decoder, Gif, Frame } = addon;
const refusal = { message: 'Class contains no `constructor`, can not new it!' };

function assertRefused(fn) {
  assert.throws(fn, (e) => {
    assert.equal(e.constructor, Error);
    assert.equal(e.message, refusal.message);
    assert.equal('code' in e, false, 'the refusal has no code');
    return true;
  });
}

describe('exports', () => {
  test('carry exactly Gif, Frame and Decoder', () => {
    assert.deepEqual(Object.keys(addon).sort(), ['Decoder', 'Frame', 'Gif']);
    for (const C of [Decoder, Gif, Frame]) assert.equal(typeof C, 'function');
  });

  test('index.js hands out the addon classes', { skip: process.env.GIF_ADDON && 'GIF_ADDON set' }, () => {
    const pkg = require('../../index.js');
    assert.equal(pkg.Decoder, Decoder);
    assert.equal(pkg.Gif, Gif);
    assert.equal(pkg.Frame, Frame);
  });
});

describe('construction from JavaScript', () => {
  const cases = [
    ['new Gif()', () => new Gif()],
    ['new Frame()', () => new Frame()],
    ['new Decoder()', () => new Decoder()],
    ['Gif() without new', () => Gif()],
    ['Frame() with arguments', () => new Frame(1, 2)],
    ['Reflect.construct with another new.target', () => Reflect.construct(Frame, [], Gif)],
    ['a subclass', () => new (class extends Gif {})()],
  ];
  for (const [name, fn] of cases) test(`${name} is refused`, () => assertRefused(fn));

  test('stays refused after a decode and after a refused construction', () => {
    const gif = Decoder.decodePath(fixture('anim-plain.gif'));
    assert.ok(gif instanceof Gif);
    assert.ok(gif.frames.every((f) => f instanceof Frame));
    assertRefused(() => new Gif());
    assertRefused(() => new Frame());
    assert.ok(Decoder.decodePath(fixture('tiny-7x3.gif')) instanceof Gif);
  });
});

describe('class shape', () => {
  const instanceMember = { enumerable: true, configurable: true };
  const shapes = [
    [Gif, ['decodeFrames', 'version', 'lsd', 'globalTable', 'frames', 'loopCount'], ['decodeFrames']],
    [Frame, ['gcd', 'im', 'colorTable', 'indexStream', 'decode'], ['decode']],
  ];
  for (const [C, order, methods] of shapes) {
    test(`${C.name}.prototype lists its members in registry order`, () => {
      const descriptors = Object.getOwnPropertyDescriptors(C.prototype);
      assert.deepEqual(
        Object.keys(descriptors).filter((k) => k !== 'constructor'),
        order,
      );
      for (const name of order) {
        const d = descriptors[name];
        assert.equal(d.enumerable, instanceMember.enumerable, name);
        assert.equal(d.configurable, instanceMember.configurable, name);
        if (methods.includes(name)) {
          assert.equal(typeof d.value, 'function', name);
          assert.equal(d.writable, true, name);
        } else {
          assert.equal(typeof d.get, 'function', `${name} getter`);
          assert.equal(typeof d.set, 'function', `${name} setter`);
        }
      }
    });
  }

  test('Decoder has two static methods, neither writable, enumerable nor configurable', () => {
    assert.deepEqual(Object.keys(Decoder), []);
    for (const name of ['decodeBuffer', 'decodePath']) {
      const d = Object.getOwnPropertyDescriptor(Decoder, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
    }
    const original = Decoder.decodePath;
    assert.throws(() => {
      'use strict';
      Decoder.decodePath = () => 'replaced';
    }, TypeError);
    assert.equal(Reflect.deleteProperty(Decoder, 'decodePath'), false);
    assert.equal(Decoder.decodePath, original);
    assert.deepEqual(Object.getOwnPropertyNames(Decoder.prototype), ['constructor']);
  });
});
