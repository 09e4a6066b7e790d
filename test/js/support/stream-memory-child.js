'use strict';
// node --expose-gc stream-memory-child.js MODE FILE: reads FILE through fs.createReadStream, only
// draining it (MODE drain) or through composeStream (MODE stream), and prints { peak, items }, the
// peak resident set (VmHWM) in bytes. A collection after each chunk or screen leaves what the loop
// holds, not what the engine has yet to collect.
const fs = require('node:fs');
const path = require('node:path');

const [mode, file] = process.argv.slice(2);
const { composeStream } = require(path.join(__dirname, '..', '..', '..'));

function peak() {
  const hwm = /VmHWM:\s*(\d+) kB/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
  return hwm ? Number(hwm[1]) * 1024 : process.resourceUsage().maxRSS * 1024;
}

(async () => {
  let items = 0;
  if (mode === 'drain') {
    for await (const chunk of fs.createReadStream(file)) {
      items += chunk.length > 0 ? 1 : 0;
      globalThis.gc();
    }
  } else {
    for await (const screen of composeStream(fs.createReadStream(file))) {
      items += screen.data.length > 0 ? 1 : 0;
      globalThis.gc();
    }
  }
  process.stdout.write(JSON.stringify({ peak: peak(), items }));
})();
