// Runs bench/character-aura-context.ts through Vite's module runner and prints the ratio.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { runnerImport } from 'vite';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const { module } = await runnerImport(path.join(root, 'bench/character-aura-context.ts'), { root, configFile: false, logLevel: 'error' });
const r = await module.run();
console.log(
  `角色灵魂上下文：${r.context.toFixed(1)} ms（${r.lines} 行）；对照（拼音键 + 繁转简各一次）：${r.peer.toFixed(1)} ms；比值 ${r.ratio.toFixed(2)}（目标 ≤ 1.30）`,
);
