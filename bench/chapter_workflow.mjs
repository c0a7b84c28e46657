// Runs bench/chapter-workflow.ts through Vite's module runner and prints the figures and ratios.
import { viteImport } from './runner.mjs';

const module = await viteImport('bench/chapter-workflow.ts');
const r = module.run();
console.log(
  `重复检测：20000 字逐字流式共 ${r.streamed.toFixed(1)} ms（目标 ≤ 50 ms）；对照（每个 token 全文重扫，按 5000 字实测推算）：${r.rescan.toFixed(0)} ms；比值 ${(r.streamed / r.rescan).toFixed(4)}`,
);
console.log(`计划执行摘要：${r.planChars} 字计划 ${r.summary.toFixed(2)} ms（目标 ≤ 5 ms）`);
console.log(`返修验收规则：两段 20000 字正文 ${r.acceptance.toFixed(2)} ms（目标 ≤ 5 ms）`);
