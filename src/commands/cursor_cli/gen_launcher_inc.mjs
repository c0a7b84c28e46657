// Prints kavi-cursor-agent.cjs as the C++ string literal the program embeds
// (launcher_script.inc). Run after changing the script:
//   node src/commands/cursor_cli/gen_launcher_inc.mjs
// The launcher's tests check that the embedded copy is the script.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

export function launcherInc(script) {
  const lines = script.split('\n');
  if (lines.at(-1) === '') lines.pop();
  const body = lines.map((line) => `    "${line.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}\\n"`).join('\n');
  return `// Generated from kavi-cursor-agent.cjs by gen_launcher_inc.mjs: the launcher script, one string literal.\n${body}\n`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const script = readFileSync(join(here, 'kavi-cursor-agent.cjs'), 'utf8');
  writeFileSync(join(here, 'launcher_script.inc'), launcherInc(script));
}
