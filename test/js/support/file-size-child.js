'use strict';
// Run by file-size.test.js: decodes one path in a fresh process, so that its peak resident
// memory is its own. Prints one JSON line: what the decode gave, and that peak in bytes.

const [addonPath, file] = process.argv.slice(2);
const { Decoder } = require(addonPath);

let outcome;
try {
  const gif = Decoder.decodePath(file);
  outcome = { version: gif.version, frames: gif.frames.length };
} catch (e) {
  outcome = { code: e.code, message: e.message };
}
console.log(JSON.stringify({ outcome, maxRss: process.resourceUsage().maxRSS * 1024 }));
