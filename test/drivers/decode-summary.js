'use strict';
// What the package checks compare between two installs (another platform, or the local build):
// one line per fixture in DIR, the SHA-256 of its frames' RGBA and of its composited screens,
// or the error's code and text, then the error of a file that is not there. A driver passes the
// package as it loaded it:
//   node -e 'require(SUMMARY)(require("gif-addon"), DIR)'   (or from import, through createRequire)

const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

module.exports = function printSummary(m, dir) {
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.gif')).sort()) {
    try {
      const gif = m.Decoder.decodePath(path.join(dir, name));
      const h = crypto.createHash('sha256');
      for (const f of gif.frames) h.update(f.decode());
      for (const s of m.compose(gif)) h.update(s.data);
      console.log(`${name}: GIF${gif.version}, ${gif.frames.length} frames, pixels ${h.digest('hex').slice(0, 16)}`);
    } catch (e) {
      console.log(`${name}: ${e.code ?? e.name}: ${e.message}`);
    }
  }
  try {
    m.Decoder.decodePath(path.join(dir, 'missing.gif'));
    console.log('missing: decoded');
  } catch (e) {
    console.log(`missing: ${e.code}: ${e.message}`);
  }
};
