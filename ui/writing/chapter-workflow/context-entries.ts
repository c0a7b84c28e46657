// The stage cards of the context stage: what was read, what the workflow looks for in it and what
// it found, so the writer sees which memory the chapter was written against.
import type { ContextPack } from '../../context';
import type { WorkflowReporter } from './workflow-events';

function cut(text: string, n: number, fallback: string): string {
  const flat = (text ?? '').replace(/\s+/g, ' ').trim();
  if (!flat) return fallback;
  return [...flat].length > n ? `${[...flat].slice(0, n).join('')}...` : flat;
}

export function readContextEntries(report: WorkflowReporter, pack: ContextPack, chapterNumber: number | undefined, strict: boolean): void {
  report.enter('read_context', '读取上下文', '读取大纲、上一章结尾、近期剧情、人物状态、伏笔和时间线。');
  const sources: Array<[string, boolean]> = [
    ['作品完整大纲', Boolean(pack.outline.trim())],
    ['上一章结尾', Boolean(pack.previousChapterEnding.trim())],
    [`近期剧情（${pack.recentSummaries.length} 条）`, pack.recentSummaries.length > 0],
    ['人物状态', Boolean(pack.characterStates.trim())],
    ['伏笔状态', Boolean(pack.foreshadowingStates.trim())],
    ['时间线', Boolean(pack.timeline.trim())],
  ];
  const read = sources.filter(([, ok]) => ok).map(([name]) => name);
  const missing = sources.filter(([, ok]) => !ok).map(([name]) => name.replace(/（.*）$/, ''));
  report.entry('read_context', 'read_source', '读取内容', [read.length ? `已读取：${read.join('、')}` : '', missing.length ? `未读取到：${missing.join('、')}` : ''].filter(Boolean).join('\n'));
  report.entry(
    'read_context',
    'extract_goal',
    '提取目标',
    ['上一章结尾', '本章章节目标', '大纲要求推进的事件', '人物当前状态', '必须承接的伏笔', '必须完成与禁止违背内容'].map((x) => `- ${x}`).join('\n'),
  );
  report.entry(
    'read_context',
    'extract_result',
    '提取结果',
    [
      `目标章节：${chapterNumber ? `第${chapterNumber}章` : '从用户请求识别'}`,
      `本章目标：${cut(pack.chapterGoal, 180, '未读取到明确章节目标')}`,
      `上一章结尾：${cut(pack.previousChapterEnding, 180, '暂无')}`,
      `近期剧情：${pack.recentSummaries.length} 条`,
      `人物状态：${cut(pack.characterStates, 140, '暂无')}`,
      `伏笔：${cut(pack.foreshadowingStates, 140, '暂无')}`,
      `时间线：${cut(pack.timeline, 140, '暂无')}`,
      `必须完成：${cut(pack.mustDo, 140, '暂无明确必做项')}`,
      `禁止违背：${cut(pack.mustAvoid, 140, '暂无')}`,
    ].join('\n'),
  );
  report.entry(
    'read_context',
    'stage_output',
    '阶段产物',
    strict ? '已形成章节生成约束包，将传入写作任务书、正文初稿和审稿；若有剩余问题再局部修改。' : '已形成章节生成约束包，将传入写作任务书和正文初稿后直接完成。',
  );
}
