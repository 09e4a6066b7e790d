'use strict';
// Run by summary.test.js: the index summary and the digest (indexDigests) of a frame announced
// at 65535 x 65535, in a fresh process so that its resident memory can be read. Prints one JSON
// line.

const [addonPath, hugeFile] = process.argv.slice(2);
const { Decoder, indexSummary, indexDigests } = require(addonPath);

const gif = Decoder.decodePath(hugeFile);
const [frame] = gif.frames;
let before = process.memoryUsage.rss();
const summary = indexSummary(frame);
const growth = process.memoryUsage.rss() - before;
before = process.memoryUsage.rss();
const digest = indexDigests(gif).toString('hex');
const digestGrowth = process.memoryUsage.rss() - before;
console.log(JSON.stringify({ summary, growth, digest, digestGrowth }));
