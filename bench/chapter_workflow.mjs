// Runs bench/chapter-workflow.ts through Vite's module runner and prints the figures and ratios.
import { figure } from './figure.mjs';
import { viteImport } from './runner.mjs';

const module = await viteImport('bench/chapter-workflow.ts');
const r = module.run();
console.log(`重复检测：${r.chars} 字逐字流式共 ${r.streamed.toFixed(1)} ms；对照（每个 token 全文重扫，同一正文实测）：${r.rescan.toFixed(0)} ms；比值 ${(r.streamed / r.rescan).toFixed(4)}`);
console.log(`计划执行摘要：${r.planChars} 字计划 ${r.summary.toFixed(3)} ms；对照（逐行切分、去空白并匹配关键词）：${r.summaryPeer.toFixed(3)} ms；比值 ${(r.summary / r.summaryPeer).toFixed(2)}`);
console.log(`返修验收规则：两段 ${r.chars} 字正文 ${r.acceptance.toFixed(3)} ms；对照（两段去空白后比较）：${r.acceptancePeer.toFixed(3)} ms；比值 ${(r.acceptance / r.acceptancePeer).toFixed(2)}`);
figure('repetition stop, streamed', r.streamed / r.rescan, 'rescanning the whole draft after every token', '<= 0.05');
figure('plan execution summary', r.summary / r.summaryPeer, 'one pass splitting, trimming and matching the lines', '<= 30');
figure('repair acceptance rule', r.acceptance / r.acceptancePeer, 'both texts stripped of white space and compared', '<= 20');
