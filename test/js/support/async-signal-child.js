'use strict';
// Signals that are not AbortSignals, or that throw, passed to each asynchronous call. Required,
// it gives the table; run as `node async-signal-child.js ADDON ROOT CASE`, it makes the calls
// with the signal of CASE and prints one JSON line of their outcomes once a later timer has run.
// A throw that escaped from a listener or a completion would end this process instead.

const cases = [];
const row = (name, want, make, afterCall = undefined) => cases.push({ name, want, make, afterCall });

// A polyfill's signal: a plain class, listeners in an array.
class ListSignal {
  aborted = false;
  reason = undefined;
  listeners = [];
  addEventListener(type, listener) {
    if (type === 'abort') this.listeners.push(listener);
  }
  removeEventListener(type, listener) {
    this.listeners = this.listeners.filter((l) => l !== listener);
  }
  abort(reason) {
    this.aborted = true;
    this.reason = reason;
    for (const l of this.listeners) l();
  }
}
const boom = () => {
  throw new Error('boom');
};
const noop = () => {};
// An EventTarget that claims to be a signal: a listener's throw is reported as uncaught.
const targetWith = (props) => Object.defineProperties(new EventTarget(), props);

row('an AbortSignal', 'resolved', () => new AbortController().signal);
row('an AbortSignal aborted after the call', 'AbortError', () => new AbortController(), (c) => c.abort());
row('a polyfill', 'resolved', () => new ListSignal());
row('a polyfill aborted after the call', 'AbortError', () => new ListSignal(), (s) => s.abort(new Error('late')));
row('an EventTarget with a boolean aborted', 'resolved', () => targetWith({ aborted: { value: false } }));
row('aborted only', 'InvalidArg', () => ({ aborted: false }));
row('aborted and addEventListener, no removeEventListener', 'InvalidArg', () => ({ aborted: false, addEventListener: noop }));
row('aborted not a boolean', 'InvalidArg', () => ({ aborted: 'no', addEventListener: noop, removeEventListener: noop }));
row('aborted a getter that throws', 'InvalidArg', () => ({ get aborted() { return boom(); }, addEventListener: noop, removeEventListener: noop }));
row('a Proxy whose every read throws', 'InvalidArg', () => new Proxy({}, { get: boom, has: boom }));
row('addEventListener that throws', 'InvalidArg', () => ({ aborted: false, addEventListener: boom, removeEventListener: noop }));
row('removeEventListener that throws at completion', 'resolved', () => ({ aborted: false, addEventListener: noop, removeEventListener: boom }));
row('addEventListener that calls the listener at once', 'AbortError', () => ({
  aborted: false, addEventListener: (type, listener) => listener(), removeEventListener: noop,
}));
row('aborted before the call, a reason getter that throws', 'AbortError, cause boom', () => ({
  aborted: true, get reason() { return boom(); }, addEventListener: noop, removeEventListener: noop,
}));
row('aborted after the call, a reason getter that throws, removeEventListener that throws', 'AbortError, cause boom', () => {
  const target = targetWith({ reason: { get: boom }, removeEventListener: { value: boom } });
  target.aborted = false;
  return target;
}, (target) => {
  target.aborted = true;
  target.dispatchEvent(new Event('abort'));
});

module.exports = { cases };

if (require.main === module) {
  const path = require('node:path');
  const [addonPath, root, name] = process.argv.slice(2);
  const addon = require(addonPath);
  const { decodeAsync, decodeFramesAsync, composeAsync } = require(path.join(root, 'lib', 'async.js'))(addon);
  const file = path.join(root, 'test', 'fixtures', 'anim-local-tables.gif');
  const bytes = require('node:fs').readFileSync(file);
  const gif = addon.Decoder.decodeBuffer(bytes);
  const c = cases.find((x) => x.name === name);
  const outcome = (promise) => promise.then(() => 'resolved', (e) => {
    if (e.name === 'AbortError') return e.cause instanceof Error && e.cause.message === 'boom' ? 'AbortError, cause boom' : 'AbortError';
    return e.code === 'InvalidArg' && e.message === 'options.signal must be an AbortSignal' ? 'InvalidArg' : `${e.code}: ${e.message}`;
  });
  const calls = [[decodeAsync, bytes], [decodeAsync, file], [decodeFramesAsync, gif], [composeAsync, gif]].map(([fn, input]) => {
    const made = c.make();
    const signal = made instanceof AbortController ? made.signal : made;
    const promise = outcome(fn(input, { signal }));
    if (c.afterCall) c.afterCall(made);
    return promise;
  });
  Promise.all(calls).then((outcomes) => {
    setTimeout(() => console.log(JSON.stringify({ outcomes, timerRan: true })), 20);
  });
}
