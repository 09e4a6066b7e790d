'use strict';
// The command that runs node in a child process. By default this process's own executable; with
// GIF_TEST_NODE set, that command instead, its words split on spaces: an emulator and the node it
// runs (`qemu-aarch64-static -L /usr/aarch64-linux-gnu /path/to/arm64/bin/node`), for a system
// that cannot start a foreign executable directly. Every test that starts node goes through here.

// nodeCommand() -> { file, args }: spawn(file, [...args, ...nodeArgs]).
function nodeCommand(env = process.env) {
  const words = (env.GIF_TEST_NODE ?? '').split(' ').filter(Boolean);
  if (words.length === 0) return { file: process.execPath, args: [] };
  return { file: words[0], args: words.slice(1) };
}

// A child's time limit of `ms` on this machine, times GIF_TEST_TIMEOUT_SCALE (a number, 1 unless
// set): under an emulator every child runs many times slower, and a limit meant for a hung child
// must not end one that is only slow.
function childTimeout(ms, env = process.env) {
  const scale = Number(env.GIF_TEST_TIMEOUT_SCALE ?? 1);
  return Number.isFinite(scale) && scale > 0 ? ms * scale : ms;
}

// spawn/spawnSync arguments for node with `nodeArgs`: [file, args].
function nodeArgv(nodeArgs, env = process.env) {
  const { file, args } = nodeCommand(env);
  return [file, [...args, ...nodeArgs]];
}

module.exports = { nodeCommand, nodeArgv, childTimeout };
