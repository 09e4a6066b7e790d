'use strict';
// Run by summary.test.js: the index summary of a frame announced at 65535 x 65535, in a fresh
// process so that its resident memory can be read. Prints one JSON line.

const [addonPath, hugeFile] = process.argv.slice(2);
const { Decoder, indexSummary } = require(addonPath);

const [frame] = Decoder.decodePath(hugeFile).frames;
const before = process.memoryUsage.rss();
const summary = indexSummary(frame);
console.log(JSON.stringify({ summary, growth: process.memoryUsage.rss() - before }));
