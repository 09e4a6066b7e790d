// What the benchmark scripts share: their command line and the peak resident memory of the
// process they run in.
import fs from 'node:fs';

export const args = process.argv.slice(2);

/** The value after `--name` on the command line, or `fallback`. */
export function option(name, fallback) {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
}

/** This process's peak resident set in bytes (VmHWM). */
export function peakRssBytes() {
  return Number(/VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'))[1]) * 1024;
}
