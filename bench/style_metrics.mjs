// Runs bench/style-metrics.ts through Vite's module runner and prints the ratio.
import { figure } from './figure.mjs';
import { viteImport } from './runner.mjs';

const module = await viteImport('bench/style-metrics.ts');
const r = module.run();
console.log(
  `文风统计：${r.metrics.toFixed(1)} ms（${r.chars} 字，1000 章，分词器${r.segmented ? '可用' : '不可用'}）；对照（Intl.Segmenter 单遍分词）：${r.peer.toFixed(1)} ms；比值 ${r.ratio.toFixed(2)}（目标 ≤ 1.50）`,
);
figure('style metrics', r.ratio, 'one Intl.Segmenter word pass over the same chapters', '<= 1.5');
