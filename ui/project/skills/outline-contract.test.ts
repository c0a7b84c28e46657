import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  CHAPTER_CHECKS,
  EXPECTATION_TYPES,
  FORBIDDEN_PLACEHOLDERS,
  FUNCTION_POSITIONS,
  STORY_BEATS,
  STORY_STAGES,
  TWIST_TYPES,
  checkBeats,
  jsonBlocksOf,
  validateChapterOutlineBatches,
  validateChapterOutlineData,
  validateOutlineSaveRequest,
  validateVolumeOutlineData,
} from './outline-contract';

const read = (family: string, name: string) =>
  readFileSync(join(process.cwd(), 'skills/RovizUze', family, name, 'SKILL.md'), 'utf8');
const VOLUME_DOC = read('DagangSkill', 'juangangzhedieshu');
const CHAPTER_DOC = read('ZhanggangSkill', 'zhanggangjiegouhua');

const clone = <T>(v: T): T => structuredClone(v);
// The examples are read as loose JSON so each case can break one field.
type Json = Record<string, any>;

describe.each([
  ['volume fold tree', VOLUME_DOC],
  ['structured chapter outline', CHAPTER_DOC],
])('%s document', (_label, doc) => {
  it('states the shared vocabulary verbatim', () => {
    expect(doc).toContain(`十个环节：${STORY_STAGES.join('、')}`);
    expect(doc).toContain(`八种期待：${EXPECTATION_TYPES.join('、')}`);
    expect(doc).toContain(`七种反转：${TWIST_TYPES.join('、')}`);
    expect(doc).toContain(`八种节拍：${STORY_BEATS.join('、')}`);
    expect(doc).toContain(`六个功能位：${FUNCTION_POSITIONS.join('、')}`);
    for (const p of FORBIDDEN_PLACEHOLDERS) expect(doc).toContain(`“${p}”`);
    expect(doc).toContain('“同上”');
  });

  it('names the seventeen sections in order and the ten checks', () => {
    const names = ['基础信息', '上章承接', '本章定位', '浓缩剧情', '核心事件链', '关键词与必要条件', '四段式', '情绪曲线', '爽点与看点', '关键信息与扩写方式', '画面细节', '伏笔与钩子', '出场角色与状态变化', '设定与道具更新', '写作约束', '下一章交接', '写作检查清单'];
    expect(doc).toContain(names.map((n, i) => `§${i + 1} ${n}`).join('、'));
    expect(doc).toContain(CHAPTER_CHECKS.map((c) => `“${c}”`).join(''));
  });
});

describe('worked examples', () => {
  it('the volume example passes, with its save request', () => {
    const blocks = jsonBlocksOf(VOLUME_DOC) as Json[];
    expect(blocks).toHaveLength(2);
    expect(Object.keys(blocks[0])).toEqual(['volumeOutlineData']);
    expect(validateVolumeOutlineData(blocks[0].volumeOutlineData)).toEqual([]);
    expect(validateOutlineSaveRequest(blocks[1].outlineSaveRequest, 'volume')).toEqual([]);
    const v = blocks[0].volumeOutlineData;
    expect(v.stories).toHaveLength(10);
    expect(v.escalation).toHaveLength(10);
  });

  it('the chapter example comes in batches of at most three and passes', () => {
    const batches = jsonBlocksOf(CHAPTER_DOC) as Json[];
    expect(batches.length).toBeGreaterThan(1);
    expect(validateChapterOutlineBatches(batches)).toEqual([]);
    expect(batches.slice(0, -1).every((b) => !('outlineSaveRequest' in b))).toBe(true);
  });
});

describe('volume contract violations', () => {
  const base = (jsonBlocksOf(VOLUME_DOC)[0] as Json).volumeOutlineData;
  const cases: Array<[string, (v: Json) => void, string]> = [
    ['nine stories', (v) => v.stories.pop(), 'stories 应为 10 个故事'],
    ['a story with nine stages', (v) => v.stories[3].st.pop(), '第 4 个故事应有 10 个环节'],
    ['stages out of order', (v) => ([v.stories[0].st[0], v.stories[0].st[1]] = [v.stories[0].st[1], v.stories[0].st[0]]), '应为「起①」'],
    ['a stage with two items', (v) => v.stories[2].st[5].p.pop(), '的 p 应为 3 条内容'],
    ['eleven beats', (v) => (v.stories[0].beats = '平升起紧落升紧顶缓升悬'), '节拍应为 12 个字'],
    ['a beat three times running', (v) => (v.stories[0].beats = '平平平紧落升紧顶缓升顶悬'), '连续出现三次'],
    ['顶 followed by 升', (v) => (v.stories[0].beats = '平升起紧落升紧顶升缓顶悬'), '「顶」之后应接「落」或「缓」'],
    ['last beat not 悬', (v) => (v.stories[0].beats = '平升起紧落升紧顶缓升顶落'), '最后一章节拍应为「悬」'],
    ['an unknown beat', (v) => (v.stories[0].beats = '平升起紧落升紧顶缓升停悬'), '不在八种节拍内'],
    ['one twist type for both stages', (v) => (v.stories[0].twist = '承③：认知；转①：认知'), '两种不同的反转类型'],
    ['four twist types in the volume', (v) => v.stories.forEach((s: Json) => (s.twist = '承③：认知；转①：身份')), '至少需要 5 种'],
    ['nine escalation entries', (v) => v.escalation.pop(), 'escalation 应为 10 条'],
    ['a role position missing', (v) => v.roles.pop(), 'roles 应为六个功能位各一条'],
    ['a rival with one move', (v) => v.rivals[1].moves.pop(), '至少需要 2 步行动'],
    ['a place of unknown kind', (v) => (v.places[0].kind = '城市'), 'kind 只能是'],
    ['a placeholder ellipsis', (v) => (v.stories[4].st[2].p[1] = '主角继续调查…'), '禁用占位「…」'],
    ['a bare 略', (v) => (v.stories[4].hook = '略'), '禁用占位「略」'],
    ['其余同理', (v) => (v.goal = '其余同理'), '禁用占位「其余同理」'],
  ];
  it.each(cases)('%s fails', (_l, mutate, message) => {
    const v = clone(base);
    mutate(v);
    expect(validateVolumeOutlineData(v).join('\n')).toContain(message);
  });

  it('策略 is an ordinary word, not the placeholder 略', () => {
    const v = clone(base);
    v.goal = '闻舟改变策略';
    expect(validateVolumeOutlineData(v)).toEqual([]);
  });
});

describe('beats', () => {
  const cases: Array<[string, boolean]> = [
    ['平升起紧落升紧顶缓升顶悬', true],
    ['平升起紧落升紧顶顶缓升悬', true],
    ['平升起紧落升顶顶顶缓升悬', false],
    ['平升起紧落升紧缓升起顶悬', true],
    ['平升起紧落升紧缓升顶悬悬', false],
  ];
  it.each(cases)('%s → %s', (beats, ok) => {
    expect(checkBeats(beats, 12, '').length === 0).toBe(ok);
  });
});

describe('chapter contract violations', () => {
  const batches = jsonBlocksOf(CHAPTER_DOC) as Json[];
  const merged = (): Json => {
    const head = batches[0].chapterOutlineBatch;
    return clone({ title: head.title, story: head.story, words: head.words, chapters: batches.flatMap((b) => b.chapterOutlineBatch.chapters) });
  };
  it('the merged example passes as chapterOutlineData', () => {
    expect(validateChapterOutlineData(merged())).toEqual([]);
  });

  const cases: Array<[string, (d: Json) => void, string]> = [
    ['a chapter missing', (d) => d.chapters.pop(), 'chapters 应覆盖 10 章'],
    ['numbers not consecutive', (d) => (d.chapters[4].n = 6), '章号应为 5'],
    ['five events', (d) => d.chapters[2].events.pop(), '核心事件至少 6 个'],
    ['an event without a cause', (d) => (d.chapters[2].events[0].cause = ''), '缺少「cause」'],
    ['a condition missing', (d) => delete d.chapters[1].conditions.trigger, 'conditions.缺少「trigger」'],
    ['three mood nodes', (d) => d.chapters[0].moodCurve.pop(), 'moodCurve 应为开局'],
    ['no cast change', (d) => (d.chapters[0].castChanges = []), '至少需要一条角色状态变化'],
    ['no expansion', (d) => (d.chapters[0].expand = []), '至少需要一条扩写方式'],
    ['empty memory point', (d) => (d.chapters[0].visual.memory = ''), 'visual.缺少「memory」'],
    ['world update all empty', (d) => Object.assign(d.chapters[0].worldUpdate, { setting: '', place: '', faction: '', item: '' }), 'worldUpdate 至少写一项'],
    ['beat differs from the skeleton', (d) => (d.chapters[3].beat = '平'), 'beat 应与卷纲骨架一致'],
    ['an alignment field empty', (d) => (d.chapters[3].place = ''), '缺少「place」'],
    ['an unknown stage', (d) => (d.chapters[3].stage = '承④'), '不是十环节之一'],
    ['handover not picked up', (d) => (d.chapters[4].carry.hook = '另起一头'), 'handover.nextStart 没有被下一章'],
    ['payoff never seeded', (d) => (d.chapters[6].payFores = '断尾灵鼠、天外来信'), '「天外来信」没有在更早的章节埋下'],
    ['payoff seeded in the same chapter only', (d) => (d.chapters[0].payFores = '空药匣'), '「空药匣」没有在更早的章节埋下'],
    ['word targets far off', (d) => (d.words = 40000), '相差超过 20%'],
    ['checks reworded', (d) => (d.chapters[9].checks[0] = '开头入戏'), 'checks 应为固定的十项检查'],
    ['同上 in a chapter', (d) => (d.chapters[5].rules.style = '同上'), '禁用占位「同上」'],
  ];
  it.each(cases)('%s fails', (_l, mutate, message) => {
    const d = merged();
    mutate(d);
    expect(validateChapterOutlineData(d).join('\n')).toContain(message);
  });
});

describe('batches and the save request', () => {
  const batches = jsonBlocksOf(CHAPTER_DOC) as Json[];
  const cases: Array<[string, (b: Json[]) => void, string]> = [
    ['four chapters in one batch', (b) => b[0].chapterOutlineBatch.chapters.push(b[1].chapterOutlineBatch.chapters.shift()), '应有一到三章'],
    ['a middle batch saves', (b) => (b[1].outlineSaveRequest = b[3].outlineSaveRequest), '中间批次，不得带 outlineSaveRequest'],
    ['the last batch does not save', (b) => delete b[3].outlineSaveRequest, '缺少 outlineSaveRequest'],
    ['a finished chapter repeated', (b) => b[2].chapterOutlineBatch.chapters.unshift(b[1].chapterOutlineBatch.chapters[2]), '重复了第 6 章'],
    ['a batch of another story', (b) => (b[2].chapterOutlineBatch.words = 30000), '与第一批不同'],
    ['content without a chapter', (b) => (b[3].outlineSaveRequest.content = '# 故事一'), 'content 缺少章节'],
  ];
  it.each(cases)('%s fails', (_l, mutate, message) => {
    const b = clone(batches);
    mutate(b);
    expect(validateChapterOutlineBatches(b).join('\n')).toContain(message);
  });

  const save = (over: Json) => ({
    targetFolder: '章纲', fileName: '章纲-第01–10章.md', fileType: 'chapter-outline', writeMode: 'create',
    referencedSkills: ['ZhanggangSkill/zhanggangjiegouhua'], sourceIntent: '拆章纲', content: '# 章纲', ...over,
  });
  const saves: Array<[string, Json, 'volume' | 'chapter', boolean]> = [
    ['chapter request as given', {}, 'chapter', true],
    ['hyphen in the range', { fileName: '章纲-第11-20章.md' }, 'chapter', true],
    ['a folder outside the outline tree', { targetFolder: '../设定' }, 'chapter', false],
    ['a path in the file name', { fileName: '../章纲-第01–10章.md' }, 'chapter', false],
    ['a nested file name', { fileName: '章纲/章纲-第01–10章.md' }, 'chapter', false],
    ['a backslash in the file name', { fileName: '章纲\\章纲-第01–10章.md' }, 'chapter', false],
    ['another extension', { fileName: '章纲-第01–10章.html' }, 'chapter', false],
    ['overwrite mode', { writeMode: 'overwrite' }, 'chapter', false],
    ['html content', { htmlContent: '<p>x</p>' }, 'chapter', false],
    ['wrong skill', { referencedSkills: ['DagangSkill/juangangzhedieshu'] }, 'chapter', false],
    ['volume request', { targetFolder: '卷纲', fileName: '卷纲-第02卷.md', fileType: 'volume-outline', referencedSkills: ['DagangSkill/juangangzhedieshu'] }, 'volume', true],
    ['volume request into the chapter folder', { targetFolder: '章纲', fileName: '卷纲-第02卷.md', fileType: 'volume-outline', referencedSkills: ['DagangSkill/juangangzhedieshu'] }, 'volume', false],
    ['volume file name of the chapter form', { targetFolder: '卷纲', fileName: '章纲-第01–10章.md', fileType: 'volume-outline', referencedSkills: ['DagangSkill/juangangzhedieshu'] }, 'volume', false],
  ];
  it.each(saves)('%s', (_l, over, kind, ok) => {
    expect(validateOutlineSaveRequest(save(over), kind).length === 0).toBe(ok);
  });
});
