// Runs bench/character-aura-context.ts through Vite's module runner and prints the ratio.
import { figure } from './figure.mjs';
import { viteImport } from './runner.mjs';

const module = await viteImport('bench/character-aura-context.ts');
const r = await module.run();
console.log(
  `角色灵魂上下文：${r.context.toFixed(1)} ms（${r.lines} 行）；对照（拼音键 + 繁转简各一次）：${r.peer.toFixed(1)} ms；比值 ${r.ratio.toFixed(2)}（目标 ≤ 1.30）`,
);
figure('character aura context', r.ratio, 'one pinyin key plus one Traditional-to-Simplified pass of the text', '<= 1.3');
