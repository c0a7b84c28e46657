// The execution summary of a confirmed chapter plan: the lines of the plan that bind the writing
// (goal, scene order, must-do, must-avoid, hooks), cleaned and grouped, so that the task brief
// and the audits quote the plan's constraints without its chatter.

const DIMENSION = /维度[一二三四五六七]/;
const SCENE_LINE = /^S\d+(?:\s|[:：.、．-])/i;
const KEY_WORDS = /本章目标|章节目标|场景|戏剧功能|信息流|伏笔|边界|禁忌|对话目标|爽点|期待点|开头|结尾|钩子|水文|冲突|人物|必须|禁止|不得|可自由|自由发挥|mustdo|mustavoid|canon|timeline|cognition/i;
const NOISE = /感谢确认|下面开始|下面才会|工具流程|计划来源|帮助模型理解|不属于正文|补充说明/;
export const PLAN_SUMMARY_NOTE = '（计划执行摘要已截断，保留关键执行约束。）';

const isKeyLine = (line: string) => (DIMENSION.test(line) || SCENE_LINE.test(line.replace(/^[-*•·+#\s]+/, '')) || KEY_WORDS.test(line)) && !NOISE.test(line);

export function cleanPlanLine(line: string): string {
  return line
    .replace(/^(?:#{1,6}\s*|[-*•·+]\s*)+/, '')
    .replace(/^维度[一二三四五六七][^：:]*[：:]\s*/, '')
    .replace(/^(?:本章目标|章节目标|场景序列编排|场景序列|对话目标|结尾钩子|伏笔动作|边界与禁忌)\s*[：:]\s*/, '')
    .trim();
}

// A plan line and its cleaned form, cleaned once: every group below reads the same lines again, and
// cleaning (four anchored replaces) is most of the summary's work.
interface PlanLine {
  raw: string;
  clean: string;
}

function distinctCleaned(lines: readonly PlanLine[], re: RegExp): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const l of lines) {
    if (!l.clean || seen.has(l.clean) || !re.test(l.raw)) continue;
    seen.add(l.clean);
    out.push(l.clean);
  }
  return out;
}

function firstCleaned(lines: readonly PlanLine[], re: RegExp): string {
  for (const l of lines) if (l.clean && re.test(l.raw)) return l.clean;
  return '';
}

function sceneLines(lines: readonly PlanLine[]): string[] {
  const start = lines.findIndex((l) => /场景序列|维度四/.test(l.raw));
  let source: string[];
  if (start >= 0) {
    source = [lines[start].clean];
    for (let i = start + 1; i < lines.length; i++) {
      if (DIMENSION.test(lines[i].raw)) break;
      source.push(lines[i].clean);
    }
  } else {
    source = lines.filter((l) => SCENE_LINE.test(l.raw.replace(/^[-*•·+#\s]+/, ''))).map((l) => l.clean);
  }
  const pieces = source
    .flatMap((l) => l.split(/[；;]|(?:^|\s)\d+[.、．)]\s*/))
    .map((p) => p.replace(/^S\d+\s*[:：.、．-]?\s*/i, '').trim())
    .filter(Boolean);
  return pieces.map((p, i) => `S${i + 1} ${p}`);
}

export function buildPlanExecutionSummary(plan: string, limit = 1800): string {
  const all = (plan ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
  if (all.length === 0) return '';
  const keyLines = all.filter(isKeyLine);
  const rawLines = keyLines.length > 0 ? keyLines : all;
  const filtered = rawLines.length < all.length;
  const lines: PlanLine[] = rawLines.map((raw) => ({ raw, clean: cleanPlanLine(raw) }));

  const scenes = sceneLines(lines);
  const mustDo = distinctCleaned(lines, /必须|mustdo|推进|完成|维度三|维度五/i).join('；');
  const mustAvoid = distinctCleaned(lines, /禁止|不得|不能|避免|mustavoid|边界|禁忌|canon|timeline|cognition|提前|维度六/i).join('；');
  const hook = firstCleaned(lines, /结尾|钩子|维度七/);
  const out = [
    '用户已确认的章节计划执行摘要：',
    ...[firstCleaned(lines, /本章目标|章节目标|维度一|维度二/)].filter(Boolean).map((g) => `本章目标：${g}`),
    ...(scenes.length > 0 ? ['场景序列：', ...scenes] : []),
    ...(mustDo ? [`必须执行：${mustDo}`] : []),
    ...(mustAvoid ? [`禁止违背：${mustAvoid}`] : []),
    `可自由发挥：${firstCleaned(lines, /可自由|自由发挥/) || '可补足环境、动作、心理、过渡和细节，但不得改变必须执行与禁止违背内容。'}`,
    ...[firstCleaned(lines, /对话目标/)].filter(Boolean).map((d) => `对话目标：${d}`),
    ...[distinctCleaned(lines, /伏笔|埋设|回收/).join('；')].filter(Boolean).map((f) => `伏笔动作：${f}`),
    ...(hook ? [`结尾钩子：${hook}`] : []),
  ];
  if (scenes.length === 0 || !mustAvoid || !hook) {
    const fragments = rawLines.filter((l) => keyLines.length === 0 || /场景|S\d|边界|禁忌|禁止|不得|结尾|钩子|维度四|维度六|维度七/i.test(l)).slice(0, 6);
    if (fragments.length > 0) out.push('', '原计划关键片段：', ...fragments);
  }
  let text = out.join('\n');
  if (filtered || text.length > limit) {
    const room = Math.max(80, limit - PLAN_SUMMARY_NOTE.length);
    if (text.length > room) text = text.slice(0, room);
    text = `${text}\n${PLAN_SUMMARY_NOTE}`;
  }
  return text;
}
