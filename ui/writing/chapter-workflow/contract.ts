// The execution contract strict mode derives from a confirmed chapter plan: the prompt that asks a
// model for it, the local parse used when that call fails, the normalisation of either, its
// rendering as the execution checklist the task brief follows, and the execution-report check of
// a final text against it.

export interface SceneStep {
  id: string;
  title: string;
  purpose: string;
  conflict: string;
  turn: string;
  requiredOutcome: string;
  acceptanceCriteria: string[];
}

export interface InformationFlow {
  reveal: string[];
  hide: string[];
  mislead: string[];
  foreshadow: string[];
}

export interface ChapterExecutionContract {
  objective: string;
  knownContext: string[];
  assumptions: string[];
  sceneSteps: SceneStep[];
  mustDo: string[];
  mustAvoid: string[];
  dialogueGoals: string[];
  informationFlow: InformationFlow;
  finalHook: string;
  freeSpace: string[];
}

export type ExecutionStatus = 'pass' | 'warning' | 'fail' | 'unknown';

export interface ExecutionReport {
  status: ExecutionStatus;
  sceneResults: Array<{ id: string; passed: boolean; missing: string[]; evidence: string; repairInstruction: string }>;
  mustDoResults: Array<{ item: string; passed: boolean; evidence: string }>;
  mustAvoidResults: Array<{ item: string; violated: boolean; evidence: string }>;
  finalHookPassed: boolean;
  repairItems: string[];
}

/** The JSON object of a model answer: a code fence, else the first "{" to the last "}". */
export function extractJsonObject(answer: string): Record<string, unknown> | null {
  const text = answer ?? '';
  const fence = /```(?:json)?\s*([\s\S]*?)```/i.exec(text);
  const candidates: string[] = [];
  if (fence) candidates.push(fence[1]);
  const a = text.indexOf('{');
  const b = text.lastIndexOf('}');
  if (a >= 0 && b > a) candidates.push(text.slice(a, b + 1));
  for (const c of candidates) {
    try {
      const v = JSON.parse(c.trim());
      if (v && typeof v === 'object' && !Array.isArray(v)) return v as Record<string, unknown>;
    } catch {
      // A fence may hold prose; the brace span is tried next.
    }
  }
  return null;
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : typeof v === 'number' ? String(v) : '');

function list(v: unknown): string[] {
  const raw = Array.isArray(v) ? v.map(str) : typeof v === 'string' ? v.split(/\r?\n|[；;]/).map((s) => s.trim()) : [];
  return [...new Set(raw.filter(Boolean))];
}

export function emptyContract(): ChapterExecutionContract {
  return {
    objective: '',
    knownContext: [],
    assumptions: [],
    sceneSteps: [],
    mustDo: [],
    mustAvoid: [],
    dialogueGoals: [],
    informationFlow: { reveal: [], hide: [], mislead: [], foreshadow: [] },
    finalHook: '',
    freeSpace: [],
  };
}

export function normalizeContract(raw: Record<string, unknown>): ChapterExecutionContract {
  const scenes = Array.isArray(raw.sceneSteps) ? raw.sceneSteps : [];
  const sceneSteps: SceneStep[] = [];
  scenes.forEach((s, i) => {
    if (!s || typeof s !== 'object') return;
    const o = s as Record<string, unknown>;
    const step: SceneStep = {
      id: str(o.id) || `S${i + 1}`,
      title: str(o.title),
      purpose: str(o.purpose),
      conflict: str(o.conflict),
      turn: str(o.turn),
      requiredOutcome: str(o.requiredOutcome) || str(o.outputResult),
      acceptanceCriteria: list(o.acceptanceCriteria),
    };
    if (step.title || step.requiredOutcome || step.acceptanceCriteria.length > 0) sceneSteps.push(step);
  });
  const flowRaw = raw.informationFlow;
  const flow: InformationFlow = { reveal: [], hide: [], mislead: [], foreshadow: [] };
  if (flowRaw && typeof flowRaw === 'object' && !Array.isArray(flowRaw)) {
    const f = flowRaw as Record<string, unknown>;
    flow.reveal = list(f.reveal);
    flow.hide = list(f.hide);
    flow.mislead = list(f.mislead);
    flow.foreshadow = list(f.foreshadow);
  } else {
    flow.reveal = list(flowRaw);
  }
  return {
    objective: str(raw.objective),
    knownContext: list(raw.knownContext),
    assumptions: list(raw.assumptions),
    sceneSteps,
    mustDo: list(raw.mustDo),
    mustAvoid: list(raw.mustAvoid),
    dialogueGoals: list(raw.dialogueGoals),
    informationFlow: flow,
    finalHook: str(raw.finalHook),
    freeSpace: list(raw.freeSpace),
  };
}

export function isMeaningfulContract(c: ChapterExecutionContract | null | undefined): c is ChapterExecutionContract {
  if (!c) return false;
  const scene = c.sceneSteps.some((s) => [s.title, s.purpose, s.conflict, s.turn, s.requiredOutcome, ...s.acceptanceCriteria].some((v) => v.trim()));
  const lists = [c.mustDo, c.mustAvoid, c.dialogueGoals, c.informationFlow.reveal, c.informationFlow.hide, c.informationFlow.mislead, c.informationFlow.foreshadow];
  return scene || lists.some((l) => l.some((v) => v.trim())) || Boolean(c.finalHook.trim());
}

const CONTRACT_SKELETON = JSON.stringify(
  {
    objective: '本章要达成的核心目标',
    knownContext: ['已知的前情或设定'],
    assumptions: ['计划未写明时采用的执行假设'],
    sceneSteps: [
      {
        id: 'S1',
        title: '场景标题',
        purpose: '场景目的',
        conflict: '场景冲突',
        turn: '场景转折',
        requiredOutcome: '场景必须产生的结果',
        acceptanceCriteria: ['可检查的完成标准'],
      },
    ],
    mustDo: ['全章必须执行的事项'],
    mustAvoid: ['全章禁止违背的事项'],
    dialogueGoals: ['关键对话要达成的目标'],
    informationFlow: { reveal: ['本章释放的信息'], hide: ['继续隐藏的信息'], mislead: ['误导读者的信息'], foreshadow: ['埋下的伏笔'] },
    finalHook: '章末钩子',
    freeSpace: ['允许自由发挥的范围'],
  },
  null,
  2,
);

export function buildExecutionContractPrompt(plan: string): string {
  return [
    '你是章节计划执行清单转换器。',
    '请把用户确认的主编策划案转换为 ChapterExecutionContract JSON。',
    '只输出 JSON，不输出 markdown 代码块、不解释、不写正文。',
    'JSON 字段要求：',
    CONTRACT_SKELETON,
    '要求：',
    '1. sceneSteps 必须保留 S1/S2/S3 等执行顺序，不得合并、跳过或调换。',
    '2. acceptanceCriteria 必须写成可检查的完成标准。',
    '3. informationFlow 必须使用 reveal/hide/mislead/foreshadow 四组数组。',
    '4. 不要写章节成稿，不要复述无关解释。',
    '用户确认的主编策划案：',
    plan,
  ].join('\n');
}

/** The contract in a model answer, or null when the answer holds no readable JSON. */
export function readContractAnswer(answer: string): ChapterExecutionContract | null {
  const json = extractJsonObject(answer);
  return json ? normalizeContract(json) : null;
}

const FREE_SPACE = '可补足环境、动作、心理、过渡和细节，但不得改变必须执行、禁止违背和章末钩子。';
const HEADING = /^#{1,6}\s|^[一二三四五六七八九十]+[、.．]|^维度/;
const SCENE_START = /^(?:[-*•·]\s*)?(?:#{1,6}\s*)?(S\d+)\s*[:：.、．-]?\s*(.*)$/i;
const valueAfter = (line: string) => line.replace(/^[^：:]*[：:]\s*/, '').trim();
const stripBullet = (line: string) => line.replace(/^(?:[-*•·+]|\d+[.、．)])\s*/, '').trim();

/** Reads a contract straight from the plan text, for when the model call failed. */
export function parseContractLocally(plan: string): ChapterExecutionContract {
  const lines = (plan ?? '').split(/\r?\n/).map((l) => l.trim());
  const nonEmpty = lines.filter(Boolean);
  const c = emptyContract();

  const goalAt = lines.findIndex((l) => /本章目标|章节目标|目标/.test(l));
  if (goalAt >= 0) {
    const inline = /[：:]/.test(lines[goalAt]) ? valueAfter(lines[goalAt]) : '';
    if (inline) c.objective = inline;
    else {
      const after: string[] = [];
      for (let i = goalAt + 1; i < lines.length; i++) {
        const l = lines[i];
        if (!l) continue;
        if (HEADING.test(l) || SCENE_START.test(l)) break;
        after.push(stripBullet(l));
      }
      c.objective = after.join(' ').trim();
    }
  }
  if (!c.objective) c.objective = nonEmpty.find((l) => !HEADING.test(l) && !SCENE_START.test(l) && !/[：:]$/.test(l)) ?? '';

  let current: SceneStep | null = null;
  const sceneFields: Array<[RegExp, keyof SceneStep]> = [
    [/^目的[：:]/, 'purpose'],
    [/^冲突[：:]/, 'conflict'],
    [/^转折[：:]/, 'turn'],
    [/^输出结果[：:]/, 'requiredOutcome'],
  ];
  let section: 'avoid' | 'do' | 'hook' | null = null;
  for (const raw of lines) {
    if (!raw) continue;
    const bare = stripBullet(raw);
    const scene = SCENE_START.exec(raw);
    if (scene) {
      current = { id: scene[1].toUpperCase(), title: scene[2].trim(), purpose: '', conflict: '', turn: '', requiredOutcome: '', acceptanceCriteria: [] };
      c.sceneSteps.push(current);
      section = null;
      continue;
    }
    if (current) {
      const field = sceneFields.find(([re]) => re.test(bare));
      if (field) {
        (current[field[1]] as string) = valueAfter(bare);
        continue;
      }
      if (/^验收标准[：:]/.test(bare)) {
        current.acceptanceCriteria = list(valueAfter(bare));
        continue;
      }
    }
    if (/^(?:结尾钩子|章末钩子|钩子)[：:]/.test(bare) && valueAfter(bare)) {
      c.finalHook = valueAfter(bare);
      section = null;
      continue;
    }
    if (/^(?:风险提醒|风险|必须避免|禁止|不得|不要)[^：:]*[：:]/.test(bare)) {
      const v = valueAfter(bare);
      if (v) c.mustAvoid.push(...list(v));
      else section = 'avoid';
      current = null;
      continue;
    }
    if (/^(?:必须完成|必须执行|要做)[^：:]*[：:]/.test(bare)) {
      const v = valueAfter(bare);
      if (v) c.mustDo.push(...list(v));
      else section = 'do';
      current = null;
      continue;
    }
    if (HEADING.test(raw) || /[：:]$/.test(raw)) {
      section = /风险提醒|必须避免|禁止/.test(raw) ? 'avoid' : /必须完成|必须执行/.test(raw) ? 'do' : /结尾钩子|章末钩子/.test(raw) ? 'hook' : null;
      if (section) current = null;
      continue;
    }
    if (section === 'avoid' && /^[-*•·+]|^\d+[.、．)]/.test(raw)) c.mustAvoid.push(bare);
    else if (section === 'do' && /^[-*•·+]|^\d+[.、．)]/.test(raw)) c.mustDo.push(bare);
    else if (section === 'hook' && !c.finalHook) c.finalHook = bare;
  }
  for (const s of c.sceneSteps) {
    if (s.acceptanceCriteria.length === 0 && s.requiredOutcome) s.acceptanceCriteria = [s.requiredOutcome];
    if (s.requiredOutcome) c.mustDo.push(s.requiredOutcome);
  }
  if (c.finalHook) c.mustDo.push(c.finalHook);
  c.mustDo = [...new Set(c.mustDo.filter(Boolean))];
  c.mustAvoid = [...new Set(c.mustAvoid.filter(Boolean))];
  c.freeSpace = [FREE_SPACE];
  return c;
}

const joined = (items: string[]) => items.filter(Boolean).join('；');

export function renderExecutionChecklist(c: ChapterExecutionContract): string {
  const out: string[] = ['## 写作任务书', `本章目标：${c.objective || '按用户确认的章节策划案生成完整章节。'}`];
  if (c.knownContext.length) out.push('已知上下文：', ...c.knownContext.map((x) => `- ${x}`));
  if (c.assumptions.length) out.push('执行假设：', ...c.assumptions.map((x) => `- ${x}`));
  out.push('', '## 执行顺序');
  for (const s of c.sceneSteps) {
    out.push(`### ${s.id || 'S?'}：${s.title || '未命名场景'}`);
    if (s.purpose) out.push(`目的：${s.purpose}`);
    if (s.conflict) out.push(`冲突：${s.conflict}`);
    if (s.turn) out.push(`转折：${s.turn}`);
    out.push(
      `必须完成：${joined(s.acceptanceCriteria) || s.requiredOutcome || '完成本场景输出结果'}`,
      `禁止违背：${joined(c.mustAvoid) || '不得违背已知设定、人物认知和时间线'}`,
      `完成后状态：${s.requiredOutcome || '场景状态发生明确变化'}`,
      '',
    );
  }
  out.push('## 全章硬约束', `必须执行：${joined(c.mustDo) || '完成本章目标和所有场景输出结果'}`, `禁止违背：${joined(c.mustAvoid) || '不得提前泄密、不得人物认知越界、不得只解释不行动'}`);
  if (c.dialogueGoals.length) out.push(`对话目标：${joined(c.dialogueGoals)}`);
  const f = c.informationFlow;
  if (f.reveal.length || f.hide.length || f.mislead.length || f.foreshadow.length) {
    out.push('', '## 信息流');
    if (f.reveal.length) out.push(`释放：${joined(f.reveal)}`);
    if (f.hide.length) out.push(`隐藏：${joined(f.hide)}`);
    if (f.mislead.length) out.push(`误导：${joined(f.mislead)}`);
    if (f.foreshadow.length) out.push(`伏笔：${joined(f.foreshadow)}`);
  }
  out.push('', '## 章末钩子', c.finalHook || '留下自然导向下一章的未解决问题。', '', '## 可自由发挥', joined(c.freeSpace) || '环境、动作、心理和过渡细节。');
  return out.join('\n').replace(/\n{3,}/g, '\n\n');
}

export function buildExecutionReportPrompt(checklist: string, finalText: string): string {
  return [
    '你是章节执行报告检查助手。',
    '请根据 ChapterExecutionContract 对最终正文逐项验收。',
    '只输出 JSON，不输出 markdown 代码块，不改写正文。',
    '',
    'JSON 字段：status、sceneResults、mustDoResults、mustAvoidResults、finalHookPassed、repairItems。',
    'status 只能是 pass / warning / fail。',
    'sceneResults 每项包含 id、passed、missing、evidence、repairInstruction。',
    'mustDoResults 每项包含 item、passed、evidence。',
    'mustAvoidResults 每项包含 item、violated、evidence。',
    'repairItems 只列需要返修的具体失败项；不要写笼统建议。',
    '',
    'ChapterExecutionContract：',
    checklist,
    '',
    '最终正文：',
    finalText,
  ].join('\n');
}

const emptyReport = (): ExecutionReport => ({ status: 'unknown', sceneResults: [], mustDoResults: [], mustAvoidResults: [], finalHookPassed: false, repairItems: [] });
const objects = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object') : []);

export function readExecutionReport(answer: string): ExecutionReport {
  const json = extractJsonObject(answer);
  if (!json) return emptyReport();
  const status = str(json.status);
  return {
    status: status === 'pass' || status === 'warning' || status === 'fail' ? status : 'unknown',
    sceneResults: objects(json.sceneResults)
      .filter((o) => str(o.id))
      .map((o) => ({ id: str(o.id), passed: o.passed === true, missing: list(o.missing), evidence: str(o.evidence), repairInstruction: str(o.repairInstruction) })),
    mustDoResults: objects(json.mustDoResults)
      .filter((o) => str(o.item))
      .map((o) => ({ item: str(o.item), passed: o.passed === true, evidence: str(o.evidence) })),
    mustAvoidResults: objects(json.mustAvoidResults)
      .filter((o) => str(o.item))
      .map((o) => ({ item: str(o.item), violated: o.violated === true, evidence: str(o.evidence) })),
    finalHookPassed: json.finalHookPassed === true,
    repairItems: list(json.repairItems),
  };
}

/** What must be repaired after a report: its own items, else one line per failed scene. */
export function reportRepairItems(r: ExecutionReport): string[] {
  if (r.repairItems.length > 0) return r.repairItems;
  return r.sceneResults.filter((s) => !s.passed).map((s) => s.repairInstruction || `${s.id} 未完成：${s.missing.join('；')}`);
}
