'use strict';
// A value that JavaScript code throws while the addon converts an argument reaches the caller as
// itself, even one that cannot be shown as text.

const assert = require('node:assert/strict');
const { describe, test } = require('node:test');

const { addon, fixture } = require('./support/addon.js');
const { isGifError } = require('../../lib/errors.js');

const { Decoder } = addon;

const errorWithThrowingToString = () => {
  const e = new Error('shown by a throwing toString');
  e.toString = () => { throw new RangeError('toString threw'); };
  return e;
};

// [name, make the value to throw]. Each is thrown from toJSON, which the text conversion calls
// to describe a value that is not a string.
const values = [
  ['a symbol', () => Symbol('thrown')],
  ['an object without a prototype', () => Object.create(null)],
  ['an Error whose toString throws', errorWithThrowingToString],
  ['an ordinary Error', () => new TypeError('ordinary')],
];

// Where a value is converted to text.
const routes = [
  ['Gif.version setter', (value) => {
    const gif = Decoder.decodePath(fixture('one-pixel.gif'));
    try {
      gif.version = value;
    } finally {
      assert.equal(gif.version, '89a', 'the record is left as it was');
    }
  }],
  ['Decoder.decodePath', (value) => Decoder.decodePath(value)],
];

describe('a value thrown from toJSON reaches the caller', () => {
  for (const [routeName, route] of routes) {
    for (const [name, make] of values) {
      test(`${routeName}: ${name}`, () => {
        const thrown = make();
        // The value itself: nothing of the package's (a kind, the mark) is put on it.
        assert.throws(() => route({ toJSON() { throw thrown; } }), (e) => e === thrown);
        if (typeof thrown === 'object') assert.ok(!Object.hasOwn(thrown, 'kind'), 'no kind');
        assert.equal(isGifError(thrown), false);
      });
    }

    // The host makes no reference to a primitive, so such a value cannot be kept to be thrown.
    test(`${routeName}: a primitive gives the reference failure`, () => {
      for (const thrown of [5, 'text', undefined, null]) {
        assert.throws(() => route({ toJSON() { throw thrown; } }), {
          code: 'InvalidArg',
          message: 'Create Error reference failed',
        });
      }
    });
  }
});
