// Re-attach against a real terminal emulator: the program's output goes to
// one @xterm/headless terminal, the native replay for that output to a
// fresh one, and both must end in the same modes.
//
// node chat_mode_replay_xterm.mjs <replay tool> <web folder>

import { execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import path from 'node:path';

const [tool, web] = process.argv.slice(2);
if (!tool || !web) {
  console.error('usage: chat_mode_replay_xterm.mjs <replay tool> <web folder>');
  process.exit(2);
}
const require = createRequire(path.join(path.resolve(web), 'package.json'));
const { Terminal } = require('@xterm/headless');

const E = '\x1b';
const set = (...modes) => modes.map((m) => `${E}[?${m}h`).join('');
const reset = (...modes) => modes.map((m) => `${E}[?${m}l`).join('');

// Each row: the program's output and, where it pins the point of the row,
// part of the state the program itself leaves.
const rows = [
  { name: 'plain text', output: 'hello\r\nworld\r\n', expect: { buffer: 'normal', mouse: 'none' } },
  { name: 'alternate screen', output: set(1049) + 'full screen', expect: { buffer: 'alternate' } },
  { name: '47 toggled, then 1049', output: set(47) + reset(47) + set(1049), expect: { buffer: 'alternate' } },
  { name: '1047 toggled, then 1049', output: set(1047) + reset(1047) + set(1049), expect: { buffer: 'alternate' } },
  { name: '1049, then 47 toggled', output: set(1049) + set(47) + reset(47), expect: { buffer: 'normal' } },
  { name: '47 set after 1049 reset', output: set(1049) + reset(1049) + set(47), expect: { buffer: 'alternate' } },
  {
    name: 'motion off, buttons and SGR on',
    output: reset(1003) + set(1000) + set(1006),
    expect: { mouse: 'vt200', encoding: 'SGR' },
  },
  { name: 'any motion, then buttons', output: set(1003) + set(1000), expect: { mouse: 'vt200' } },
  { name: 'buttons, then any motion', output: `${E}[?1000;1003h`, expect: { mouse: 'any' } },
  { name: 'drag, then X10', output: set(1002) + set(9), expect: { mouse: 'x10' } },
  { name: 'one reset ends tracking', output: set(1003) + reset(1000), expect: { mouse: 'none' } },
  { name: 'pixels, then SGR', output: set(1016) + set(1006), expect: { encoding: 'SGR' } },
  { name: 'SGR, then pixels', output: set(1006) + set(1016), expect: { encoding: 'SGR_PIXELS' } },
  { name: 'SGR, pixels reset', output: set(1006) + reset(1016), expect: { encoding: 'DEFAULT' } },
  { name: 'application keypad', output: `${E}=`, expect: { modes: { applicationKeypadMode: true } } },
  { name: 'keypad set and left', output: `${E}=text${E}>`, expect: { modes: { applicationKeypadMode: false } } },
  {
    name: 'vim starting',
    output: set(1049) + `${E}[22;0;0t` + set(1) + `${E}=` + set(2004) + set(1004) + reset(25) + `${E}[H${E}[2J`,
    expect: {
      buffer: 'alternate',
      cursorHidden: true,
      modes: { applicationCursorKeysMode: true, applicationKeypadMode: true, bracketedPasteMode: true, sendFocusMode: true },
    },
  },
  {
    name: 'vim leaving',
    output: set(1049, 1, 2004) + `${E}=` + reset(2004) + reset(1) + `${E}>` + reset(1049) + set(25),
    expect: { buffer: 'normal', modes: { applicationCursorKeysMode: false, applicationKeypadMode: false } },
  },
  { name: 'no wrap, cursor keys toggled', output: reset(7) + set(1) + 'x' + reset(1), expect: { modes: { wraparoundMode: false } } },
  {
    name: 'full reset forgets',
    output: set(1049, 1000, 2004) + `${E}=` + `${E}c`,
    expect: { buffer: 'normal', mouse: 'none', modes: { applicationKeypadMode: false } },
  },
];

function write(term, data) {
  return new Promise((resolve) => term.write(data, resolve));
}

// What a re-attached page must share with the program's terminal. The
// cursor's visibility and the mouse encoding are not in the public API.
function state(term) {
  const core = term._core;
  if (!core?.coreService || !core?.coreMouseService) {
    throw new Error('@xterm/headless no longer exposes the cursor and mouse encoding state');
  }
  return {
    buffer: term.buffer.active.type,
    mouse: term.modes.mouseTrackingMode,
    encoding: core.coreMouseService.activeEncoding,
    cursorHidden: core.coreService.isCursorHidden,
    modes: { ...term.modes },
  };
}

function contains(whole, part) {
  return Object.entries(part).every(([k, v]) =>
    v !== null && typeof v === 'object' ? contains(whole[k] ?? {}, v) : whole[k] === v,
  );
}

let failures = 0;
for (const row of rows) {
  const replay = execFileSync(tool, { input: Buffer.from(row.output, 'latin1') });
  const program = new Terminal({ allowProposedApi: true });
  const fresh = new Terminal({ allowProposedApi: true });
  await write(program, row.output);
  await write(fresh, new Uint8Array(replay));
  const want = state(program);
  const got = state(fresh);
  const shown = JSON.stringify(replay.toString('latin1'));
  if (row.expect && !contains(want, row.expect)) {
    failures++;
    console.error(`FAIL ${row.name}: the program's terminal is not in the state the row is about:\n  ${JSON.stringify(want)}`);
  } else if (JSON.stringify(want) !== JSON.stringify(got)) {
    failures++;
    console.error(`FAIL ${row.name}: replay ${shown}\n  program: ${JSON.stringify(want)}\n  replay:  ${JSON.stringify(got)}`);
  } else {
    console.log(`ok   ${row.name}: replay ${shown}`);
  }
  program.dispose();
  fresh.dispose();
}
if (failures > 0) {
  console.error(`${failures} of ${rows.length} rows failed`);
  process.exit(1);
}
console.log(`all ${rows.length} rows agree`);
