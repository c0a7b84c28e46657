// Checks the structured answers of the volume fold-tree and chapter-outline skills before the
// outline agent renders or saves them. Every problem comes back as a Chinese sentence; an empty
// list means the answer may be used. The save request names a file, so only the fixed folders and
// a plain file name of the agreed form pass.

export const STORY_STAGES = ['起①', '起②', '起③', '承①', '承②', '承③', '转①', '转②', '合①', '合②'] as const;
export const EXPECTATION_TYPES = ['好奇', '危机', '关系', '成长', '反转', '情感', '爽点', '续航'] as const;
export const TWIST_TYPES = ['认知', '规则', '立场', '身份', '时间', '代价', '主体'] as const;
export const STORY_BEATS = ['平', '升', '起', '落', '缓', '紧', '顶', '悬'] as const;
export const FUNCTION_POSITIONS = ['引路', '阻力', '镜子', '代价', '主角', '预埋'] as const;
export const FORBIDDEN_PLACEHOLDERS = ['…', '等等', '略', '（略）', '参考上文', '其余同理', '此处省略'] as const;
export const CHAPTER_CHECKS = [
  '三行内入戏',
  '本章有明确变化',
  '核心事件链有因果',
  '至少一个核心记忆点',
  '至少一个动作微细节',
  '至少一个爽点/看点',
  '回收一个旧信息',
  '埋下一个新信息',
  '结尾有明确追读钩子',
  '已写明下一章交接',
] as const;
export const MOOD_NODES = ['开局', '中段', '峰值', '结尾'] as const;

type Obj = Record<string, unknown>;
type Problems = string[];

const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const filled = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '';

function requireText(o: Obj, keys: readonly string[], where: string, out: Problems): void {
  for (const k of keys) if (!filled(o[k])) out.push(`${where}缺少「${k}」`);
}

function requireObj(o: Obj, key: string, fields: readonly string[], where: string, out: Problems): Obj {
  const v = o[key];
  if (!isObj(v)) {
    out.push(`${where}缺少「${key}」`);
    return {};
  }
  requireText(v, fields, `${where}${key}.`, out);
  return v;
}

function requireList(o: Obj, key: string, where: string, out: Problems): Obj[] {
  const v = o[key];
  if (!Array.isArray(v)) {
    out.push(`${where}缺少列表「${key}」`);
    return [];
  }
  return v.map((item) => (isObj(item) ? item : {}));
}

/** Every string inside a value, with the key path it sits at. */
function* strings(v: unknown, path: string): Generator<[string, string]> {
  if (typeof v === 'string') yield [path, v];
  else if (Array.isArray(v)) for (let i = 0; i < v.length; i++) yield* strings(v[i], `${path}[${i}]`);
  else if (isObj(v)) for (const [k, x] of Object.entries(v)) yield* strings(x, path ? `${path}.${k}` : k);
}

// A bare 略 is a placeholder, but the character also belongs to ordinary words (策略, 忽略), so it
// counts only as a whole value; the longer placeholders count anywhere in a text.
function placeholderIn(text: string, extra: readonly string[]): string | null {
  const t = text.trim();
  if (t === '略' || t === '略。') return '略';
  for (const p of [...FORBIDDEN_PLACEHOLDERS, ...extra]) if (p !== '略' && t.includes(p)) return p;
  return null;
}

function checkPlaceholders(v: unknown, extra: readonly string[], out: Problems): void {
  for (const [path, text] of strings(v, '')) {
    const hit = placeholderIn(text, extra);
    if (hit) out.push(`${path} 使用了禁用占位「${hit}」`);
  }
}

/** Problems of one story's beat string; `count` is the number of chapters it must cover. */
export function checkBeats(beats: unknown, count: number, where: string): Problems {
  const out: Problems = [];
  if (typeof beats !== 'string') return [`${where}缺少节拍`];
  const list = [...beats];
  if (list.length !== count) out.push(`${where}节拍应为 ${count} 个字，实为 ${list.length} 个`);
  list.forEach((b, i) => {
    if (!(STORY_BEATS as readonly string[]).includes(b)) out.push(`${where}第 ${i + 1} 个节拍「${b}」不在八种节拍内`);
  });
  for (let i = 2; i < list.length; i++) {
    if (list[i] === list[i - 1] && list[i] === list[i - 2]) out.push(`${where}节拍「${list[i]}」连续出现三次（第 ${i - 1}–${i + 1} 章）`);
  }
  list.forEach((b, i) => {
    if (b !== '顶' || i === list.length - 1) return;
    const next = list[i + 1];
    const closing = next === '悬' && i + 1 === list.length - 1;
    if (!(next === '落' || next === '缓' || next === '顶' || closing)) out.push(`${where}第 ${i + 1} 章「顶」之后应接「落」或「缓」，实为「${next}」`);
  });
  if (list.length > 0 && list[list.length - 1] !== '悬') out.push(`${where}最后一章节拍应为「悬」`);
  return out;
}

function twistTypesIn(text: string): string[] {
  const found: Array<[number, string]> = [];
  for (const t of TWIST_TYPES) {
    const at = text.indexOf(t);
    if (at >= 0) found.push([at, t]);
  }
  return found.sort((a, b) => a[0] - b[0]).map(([, t]) => t);
}

/** The save request the model returns; it names a file, so only the agreed forms pass. */
export function validateOutlineSaveRequest(value: unknown, kind: 'volume' | 'chapter'): Problems {
  const out: Problems = [];
  if (!isObj(value)) return ['缺少 outlineSaveRequest'];
  const volume = kind === 'volume';
  const expect = volume
    ? { targetFolder: '卷纲', fileType: 'volume-outline', skill: 'DagangSkill/juangangzhedieshu' }
    : { targetFolder: '章纲', fileType: 'chapter-outline', skill: 'ZhanggangSkill/zhanggangjiegouhua' };
  if (value.targetFolder !== expect.targetFolder) out.push(`targetFolder 必须是「${expect.targetFolder}」`);
  const fileName = typeof value.fileName === 'string' ? value.fileName : '';
  const form = volume ? /^卷纲-第\d{2,3}卷\.md$/ : /^章纲-第\d{2,3}[–-]\d{2,3}章\.md$/;
  if (!form.test(fileName)) out.push(`fileName「${fileName}」不是约定的文件名形式`);
  if (value.fileType !== expect.fileType) out.push(`fileType 必须是「${expect.fileType}」`);
  if (value.writeMode !== 'create') out.push('writeMode 必须是「create」');
  const refs = value.referencedSkills;
  if (!Array.isArray(refs) || refs.length !== 1 || refs[0] !== expect.skill) out.push(`referencedSkills 必须是 ["${expect.skill}"]`);
  if (!filled(value.sourceIntent)) out.push('缺少 sourceIntent');
  if (!filled(value.content)) out.push('缺少 content');
  if ('htmlContent' in value) out.push('不得包含 htmlContent');
  return out;
}

export function validateVolumeOutlineData(value: unknown): Problems {
  const out: Problems = [];
  if (!isObj(value)) return ['缺少 volumeOutlineData'];
  requireText(value, ['title', 'goal'], '', out);
  const stories = requireList(value, 'stories', '', out);
  if (stories.length !== 10) out.push(`stories 应为 10 个故事，实为 ${stories.length} 个`);
  const twistTypes = new Set<string>();
  stories.forEach((s, i) => {
    const where = `第 ${i + 1} 个故事`;
    requireText(s, ['id', 'range', 'title', 'deliver', 'gift', 'mid', 'twist', 'hook', 'climax', 'link'], `${where}`, out);
    out.push(...checkBeats(s.beats, 12, where));
    const twists = twistTypesIn(typeof s.twist === 'string' ? s.twist : '');
    if (twists.length !== 2) out.push(`${where}的 twist 应写明承③与转①两种不同的反转类型`);
    for (const t of twists) twistTypes.add(t);
    const line = requireObj(s, 'line', ['main'], where, out);
    if (!Array.isArray(line.sub) || line.sub.length < 1 || line.sub.length > 2) out.push(`${where}的 line.sub 应有一到两条支线`);
    if (isObj(line)) requireObj(line, 'daily', ['v', 'u'], `${where}line.`, out);
    const st = requireList(s, 'st', where, out);
    if (st.length !== 10) out.push(`${where}应有 10 个环节，实为 ${st.length} 个`);
    st.forEach((e, j) => {
      const at = `${where}环节 ${j + 1} `;
      if (e.stage !== STORY_STAGES[j]) out.push(`${at}应为「${STORY_STAGES[j]}」`);
      requireText(e, ['who', 'use', 'pay'], at, out);
      if (!Array.isArray(e.p) || e.p.length !== 3 || !e.p.every(filled)) out.push(`${at}的 p 应为 3 条内容`);
    });
  });
  if (twistTypes.size < 5) out.push(`全卷只用了 ${twistTypes.size} 种反转类型，至少需要 5 种`);
  requireObj(value, 'position', ['pitch', 'theme', 'narrative', 'structure', 'chapters', 'ending'], '', out);
  const roles = requireList(value, 'roles', '', out);
  const roleNames = roles.map((r) => r.n);
  if (roles.length !== 6 || !FUNCTION_POSITIONS.every((p) => roleNames.includes(p))) out.push('roles 应为六个功能位各一条');
  const escalation = requireList(value, 'escalation', '', out);
  if (escalation.length !== 10) out.push(`escalation 应为 10 条，实为 ${escalation.length} 条`);
  escalation.forEach((e, i) => requireText(e, ['id', 'stake', 'lose', 'rise'], `escalation 第 ${i + 1} 条`, out));
  for (const [key, fields] of [
    ['foreshadows', ['v', 'seed', 'pay']],
    ['cast', ['n', 'role', 'stories', 'u']],
    ['debts', ['q', 'from', 'plan']],
    ['growth', ['n', 'gains', 'state']],
    ['places', ['n', 'kind', 'stories', 'u']],
  ] as const) {
    requireList(value, key, '', out).forEach((e, i) => requireText(e, fields, `${key} 第 ${i + 1} 条`, out));
  }
  requireList(value, 'places', '', out).forEach((p, i) => {
    if (p.kind !== '地点' && p.kind !== '组织') out.push(`places 第 ${i + 1} 条的 kind 只能是「地点」或「组织」`);
  });
  requireList(value, 'rivals', '', out).forEach((r, i) => {
    if (!filled(r.n)) out.push(`rivals 第 ${i + 1} 条缺少「n」`);
    if (!Array.isArray(r.moves) || r.moves.length < 2) out.push(`rivals 第 ${i + 1} 条至少需要 2 步行动`);
  });
  checkPlaceholders(value, [], out);
  return out;
}

interface StorySkeleton {
  first: number;
  count: number;
  beats: string[];
}

function skeletonOf(story: unknown, out: Problems): StorySkeleton | null {
  if (!isObj(story)) {
    out.push('缺少 story');
    return null;
  }
  requireText(story, ['name', 'range', 'beats'], 'story.', out);
  const m = /(\d+)\s*[–—~\-至到]\s*(\d+)/.exec(typeof story.range === 'string' ? story.range : '');
  if (!m) {
    out.push('story.range 应写明起止章号');
    return null;
  }
  const first = Number(m[1]);
  const count = Number(m[2]) - first + 1;
  const beats = [...(typeof story.beats === 'string' ? story.beats : '')];
  if (count < 1) out.push('story.range 的止章号小于起章号');
  else if (beats.length !== count) out.push(`story.beats 应为 ${count} 个字`);
  return { first, count, beats };
}

const foreNames = (v: unknown): string[] =>
  typeof v === 'string' ? v.split('、').map((s) => s.trim()).filter((s) => s && s !== '无') : [];

const wordsOf = (v: unknown): number | null => {
  const m = /\d+/.exec(typeof v === 'string' ? v.replace(/,/g, '') : '');
  return m ? Number(m[0]) : null;
};

const CHAPTER_SECTIONS: ReadonlyArray<readonly [string, readonly string[]]> = [
  ['info', ['attr', 'mood', 'words', 'goal']],
  ['carry', ['hook', 'left', 'heroState', 'castState', 'fores', 'expect']],
  ['position', ['main', 'advance', 'charArc', 'relation', 'whyRead', 'newExpect']],
  ['keywords', ['scene', 'mood', 'props', 'relation', 'sell']],
  ['conditions', ['enter', 'trigger', 'interact', 'result']],
  ['fourBeat', ['open', 'clash', 'burst', 'close']],
  ['sell', ['first', 'main', 'build', 'release', 'react', 'after', 'fit']],
  ['visual', ['env', 'memory']],
  ['foreshadow', ['payFrom', 'payHow', 'payLevel', 'seedNew', 'seedAt', 'seedUse', 'hookType', 'readerAsk', 'nextMust']],
  ['rules', ['must', 'forbid', 'secret', 'pace', 'style', 'sellPoint']],
  ['handover', ['nextStart', 'nextSolve', 'nextDelay', 'nextMood', 'nextHook']],
];

function checkChapter(c: Obj, beat: string | undefined, where: string, out: Problems): void {
  requireText(c, ['title', 'stage', 'beat', 'expect', 'time', 'place', 'seedFores', 'payFores', 'digest'], where, out);
  if (filled(c.stage) && !(STORY_STAGES as readonly string[]).includes(c.stage)) out.push(`${where}stage「${c.stage}」不是十环节之一`);
  if (filled(c.expect) && !(EXPECTATION_TYPES as readonly string[]).includes(c.expect)) out.push(`${where}expect「${c.expect}」不是八种期待之一`);
  if (beat !== undefined && c.beat !== beat) out.push(`${where}beat 应与卷纲骨架一致（「${beat}」）`);
  for (const [key, fields] of CHAPTER_SECTIONS) requireObj(c, key, fields, where, out);
  const events = requireList(c, 'events', where, out);
  if (events.length < 6) out.push(`${where}核心事件至少 6 个，实为 ${events.length} 个`);
  events.forEach((e, i) => requireText(e, ['what', 'cause', 'action', 'result', 'use'], `${where}事件 ${i + 1} `, out));
  const curve = requireList(c, 'moodCurve', where, out);
  if (curve.length !== 4 || curve.some((n, i) => n.node !== MOOD_NODES[i])) out.push(`${where}moodCurve 应为开局、中段、峰值、结尾四个节点`);
  curve.forEach((n, i) => requireText(n, ['state', 'trigger', 'feel'], `${where}情绪节点 ${i + 1} `, out));
  const expand = requireList(c, 'expand', where, out);
  if (expand.length < 1) out.push(`${where}至少需要一条扩写方式`);
  expand.forEach((e, i) => requireText(e, ['info', 'how'], `${where}扩写 ${i + 1} `, out));
  const cast = requireList(c, 'castChanges', where, out);
  if (cast.length < 1) out.push(`${where}至少需要一条角色状态变化`);
  cast.forEach((e, i) => requireText(e, ['who', 'inState', 'outState'], `${where}角色变化 ${i + 1} `, out));
  const world = isObj(c.worldUpdate) ? c.worldUpdate : {};
  if (!['setting', 'place', 'faction', 'item'].some((k) => filled(world[k]))) out.push(`${where}worldUpdate 至少写一项（没有新增时写「无新增」）`);
  const checks = c.checks;
  if (!Array.isArray(checks) || checks.length !== CHAPTER_CHECKS.length || checks.some((x, i) => x !== CHAPTER_CHECKS[i])) {
    out.push(`${where}checks 应为固定的十项检查`);
  }
}

/** A whole story's chapter outlines, after any batches were merged. */
export function validateChapterOutlineData(value: unknown): Problems {
  const out: Problems = [];
  if (!isObj(value)) return ['缺少 chapterOutlineData'];
  if (!filled(value.title)) out.push('缺少「title」');
  const skeleton = skeletonOf(value.story, out);
  const words = typeof value.words === 'number' && value.words > 0 ? value.words : null;
  if (words === null) out.push('words 应为本故事的目标字数');
  const chapters = requireList(value, 'chapters', '', out);
  if (skeleton && chapters.length !== skeleton.count) out.push(`chapters 应覆盖 ${skeleton.count} 章，实为 ${chapters.length} 章`);
  const seeded = new Set<string>();
  let total = 0;
  chapters.forEach((c, i) => {
    const where = `第 ${i + 1} 章 `;
    if (skeleton && c.n !== skeleton.first + i) out.push(`${where}章号应为 ${skeleton.first + i}`);
    checkChapter(c, skeleton?.beats[i], where, out);
    for (const name of foreNames(c.payFores)) if (!seeded.has(name)) out.push(`${where}回收的伏笔「${name}」没有在更早的章节埋下`);
    for (const name of foreNames(c.seedFores)) seeded.add(name);
    total += wordsOf(isObj(c.info) ? c.info.words : undefined) ?? 0;
    const next = chapters[i + 1];
    const start = isObj(c.handover) ? c.handover.nextStart : undefined;
    if (next && filled(start)) {
      const carry = isObj(next.carry) ? next.carry : {};
      const answered = [carry.hook, carry.left].some((t) => filled(t) && (t.includes(start.trim()) || start.includes(t.trim())));
      if (!answered) out.push(`${where}handover.nextStart 没有被下一章的 carry.hook 或 carry.left 承接`);
    }
  });
  if (words !== null && Math.abs(total - words) > words * 0.2) out.push(`各章目标字数合计 ${total}，与本故事目标 ${words} 相差超过 20%`);
  checkPlaceholders(value, ['同上'], out);
  return out;
}

/**
 * The answers of one chapter-outline run, in order: three chapters at most each, one story, the save
 * request only in the last. Problems of the merged story follow those of the batches.
 */
export function validateChapterOutlineBatches(answers: readonly unknown[]): Problems {
  const out: Problems = [];
  if (answers.length === 0) return ['没有任何批次'];
  const seen = new Set<unknown>();
  const chapters: unknown[] = [];
  let head: Obj | null = null;
  answers.forEach((answer, i) => {
    const where = `第 ${i + 1} 批 `;
    const batch = isObj(answer) ? answer.chapterOutlineBatch : undefined;
    if (!isObj(batch)) {
      out.push(`${where}缺少 chapterOutlineBatch`);
      return;
    }
    const list = Array.isArray(batch.chapters) ? batch.chapters : [];
    if (list.length < 1 || list.length > 3) out.push(`${where}应有一到三章，实为 ${list.length} 章`);
    head ??= batch;
    if (JSON.stringify([batch.title, batch.story, batch.words]) !== JSON.stringify([head.title, head.story, head.words])) {
      out.push(`${where}的 title、story、words 与第一批不同`);
    }
    for (const c of list) {
      const n = isObj(c) ? c.n : undefined;
      if (seen.has(n)) out.push(`${where}重复了第 ${String(n)} 章`);
      seen.add(n);
      chapters.push(c);
    }
    const last = i === answers.length - 1;
    const save = isObj(answer) ? answer.outlineSaveRequest : undefined;
    if (!last && save !== undefined) out.push(`${where}是中间批次，不得带 outlineSaveRequest`);
    if (last) {
      out.push(...validateOutlineSaveRequest(save, 'chapter').map((p) => `${where}${p}`));
      if (isObj(save) && typeof save.content === 'string') {
        for (const c of chapters) {
          const title = isObj(c) ? c.title : undefined;
          if (filled(title) && !save.content.includes(title)) out.push(`${where}outlineSaveRequest.content 缺少章节「${title}」`);
        }
      }
    }
  });
  if (!head) return out;
  const h: Obj = head;
  out.push(...validateChapterOutlineData({ title: h.title, story: h.story, words: h.words, chapters }));
  return out;
}

/** The bodies of the fenced json blocks of a model answer or document, parsed. */
export function jsonBlocksOf(text: string): unknown[] {
  const out: unknown[] = [];
  for (const m of text.matchAll(/```json\s*\n([\s\S]*?)\n```/g)) out.push(JSON.parse(m[1]));
  return out;
}
