import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { BEATS, fullVolume } from './outline-doc-fixtures';
import { curvePoint } from './outline-html';
import {
  CHAPTER_SKILL_TEMPLATE,
  VOLUME_SKILL_TEMPLATE,
  buildVolumeSkeletonDigest,
  completeVolumeSaveRequest,
  loadVolumeOutlineTemplate,
  readSavedVolumes,
  type TemplateFs,
} from './outline-templates';
import { BUILTIN_VOLUME_TEMPLATE } from './outline-templates-builtin';
import type { OutlineSaveRequest } from './save-requests';
import {
  beatDiscipline,
  countVolumeChapters,
  extractVolumeOutlineData,
  readVolumeOutlineData,
  reversalType,
  validateVolumeOutline,
  type VolumeOutlineData,
} from './volume-outline';
import { VOLUME_PLACEHOLDERS, renderVolumeOutlineHtml } from './volume-outline-html';

const data = (raw: Record<string, unknown>): VolumeOutlineData => readVolumeOutlineData(raw)!;

describe('reading volume data', () => {
  it('fills defaults, trims texts and keeps ledgers only with content', () => {
    const raw = fullVolume();
    raw.title = '  ';
    raw.debts = [{ q: '' }, 'junk'];
    raw.position = { pitch: '' };
    (raw.stories as unknown[]).push('not a story');
    (raw.stories as Array<Record<string, unknown>>)[0].id = undefined;
    const d = data(raw);
    expect(d.title).toBe('卷纲');
    expect(d.debts).toBeUndefined();
    expect(d.position).toBeUndefined();
    expect(d.stories).toHaveLength(10);
    expect(d.stories[0].id).toBe(1);
    expect(readVolumeOutlineData({ title: 'x', stories: [] })).toBeNull();
  });

  it.each([
    ['a fenced block with the wrapper key', '正文\n```json\n{"volumeOutlineData": {"stories": [{"title": "甲"}]}}\n```', '甲'],
    ['the bare object in a fence that names the key', '```json\n{"note":"volumeOutlineData","stories":[{"title":"乙"}]}\n```', '乙'],
    ['the whole reply when no fence names it', 'volumeOutlineData 如下 {"stories":[{"title":"丙"}]}', '丙'],
    ['a broken first fence gives way to the second', '```json\n{"volumeOutlineData": {"stories": [\n```\n```json\n{"volumeOutlineData":{"stories":[{"title":"丁"}]}}\n```', '丁'],
  ])('extracts %s', (_, reply, title) => {
    expect(extractVolumeOutlineData(reply)?.stories[0].title).toBe(title);
  });

  it('finds nothing in a reply that never names the data', () => {
    expect(extractVolumeOutlineData('```json\n{"stories":[{"title":"x"}]}\n```')).toBeNull();
  });
});

describe('validating a volume', () => {
  it('passes a complete volume', () => {
    expect(validateVolumeOutline(data(fullVolume()), '# 卷纲')).toEqual({ ok: true, problems: [] });
  });

  it('reports a short stage list, the missing stage and the thin stage in that order', () => {
    const raw = fullVolume();
    const s = (raw.stories as Array<Record<string, unknown>>)[1];
    const st = (s.st as Array<Record<string, unknown>>).filter((x) => x.stage !== '转②');
    st[0].p = ['甲', '乙'];
    s.st = st;
    expect(validateVolumeOutline(data(raw), '# x').problems).toEqual([
      '第 2 个故事环节不足 10 个（当前 9 个）。',
      '第 2 个故事缺少环节「转②」。',
      '第 2 个故事「起①」条目不足 3 条（当前 2 条）。',
    ]);
  });

  it.each([
    ['both set and equal', '认知反转', '认知反转', true],
    ['both empty', '', '', false],
    ['only one set', '认知反转', '', false],
  ])('mid and twist %s', (_, mid, twist, reported) => {
    const raw = fullVolume();
    Object.assign((raw.stories as Array<Record<string, unknown>>)[0], { mid, twist });
    const problems = validateVolumeOutline(data(raw), '# x').problems;
    expect(problems.includes(`第 1 个故事承③ 与 转① 使用了相同反转类型「${mid}」。`)).toBe(reported);
  });

  it('names every missing ledger and field', () => {
    const raw = fullVolume();
    for (const k of ['debts', 'rivals', 'growth', 'places', 'foreshadows', 'cast']) delete raw[k];
    raw.position = { pitch: 'a', theme: 'b', narrative: 'c', structure: 'd' };
    raw.roles = [{ n: '主角' }, { n: '引路人' }];
    raw.escalation = [{ stake: 'x' }];
    const s0 = (raw.stories as Array<Record<string, unknown>>)[0];
    s0.title = '';
    s0.hook = '';
    (s0.line as Record<string, unknown>).main = '';
    expect(validateVolumeOutline(data(raw), '').problems).toEqual([
      'MD 正文为空，无法保存。',
      '第 1 个故事缺少故事标题。',
      '第 1 个故事缺少字段 hook。',
      '第 1 个故事缺少主线推进。',
      '卷级定位（position）缺少字段：chapters / ending。',
      '卷级功能位总览（roles）缺少：阻力 / 镜子 / 代价 / 预埋。',
      '大高潮分解与代价阶梯（escalation）不足 10 条（当前 1 条）。',
      '缺少悬念债务表（debts）：本卷结束时仍未收回的悬念。',
      '缺少对手推进表（rivals）。',
      '缺少人物成长与资源表（growth）。',
      '缺少地点 / 组织索引（places）。',
      '缺少伏笔追踪表（foreshadows）。',
      '缺少人物出场表（cast）。',
    ]);
  });

  it('counts stories and rival moves, and stops without data', () => {
    const raw = fullVolume();
    raw.stories = (raw.stories as unknown[]).slice(0, 3);
    raw.rivals = [{ n: '赵家', moves: [{ v: '一' }] }, { n: '魔门', moves: [] }];
    const problems = validateVolumeOutline(data(raw), '# x').problems;
    expect(problems).toContain('故事数量不足 10 个（当前 3 个）。');
    expect(problems).toContain('对手推进表（rivals）里 赵家、魔门 的出手少于 2 次。');
    expect(validateVolumeOutline(null, '# x').problems).toEqual(['未解析到卷纲结构化数据（volumeOutlineData），无法渲染 HTML。']);
  });
});

describe('beat discipline', () => {
  it.each([
    ['平升起起起紧顶落缓升紧悬', ['第 3–5 章连续 3 章同为「起」']],
    [BEATS, []],
    ['平升起紧顶顶落缓升紧落悬', ['第 5 章「顶」后接「顶」（应接 落 / 缓，收尾的 顶→悬 除外）']],
    ['平升起紧顶顶顶落缓升紧悬', ['第 7 章「顶」三连（最多 2 连）', '第 5 章「顶」后接「顶」（应接 落 / 缓，收尾的 顶→悬 除外）', '第 6 章「顶」后接「顶」（应接 落 / 缓，收尾的 顶→悬 除外）']],
    ['平升起紧缓升紧落缓升顶悬', []],
    ['平悬起紧顶落缓升紧顶落平', ['第 2 章出现「悬」，但悬只能落在末章']],
    ['平升X起紧顶落缓升紧Y悬', ['出现未知节拍「XY」']],
    ['平升起', ['节拍数 3（标准为 12）']],
  ])('%s', (beats, expected) => {
    expect(beatDiscipline(beats)).toEqual(expected);
  });
});

describe('counting chapters', () => {
  it('adds the ranges of ten stories of 12 chapters', () => {
    expect(countVolumeChapters(data(fullVolume()))).toMatchObject({ total: 120, estimated: false });
  });

  it.each([
    ['one story without a range', ''],
    ['one range that runs backwards', '30-20'],
  ])('estimates 12 per story with %s', (_, range) => {
    const raw = fullVolume();
    const stories = raw.stories as Array<Record<string, unknown>>;
    stories[0].range = '1-20';
    stories[4].range = range;
    expect(countVolumeChapters(data(raw))).toMatchObject({ total: 120, estimated: true });
  });

  it('counts a single-number range as one chapter', () => {
    const raw = fullVolume();
    (raw.stories as Array<Record<string, unknown>>)[0].range = '第 7 章';
    expect(countVolumeChapters(data(raw)).total).toBe(109);
  });
});

describe('reversal types', () => {
  it.each([
    ['他的身份被揭穿', '身份反转'],
    ['', '未标注'],
    ['大反转', '大反转'],
  ])('%s → %s', (text, type) => expect(reversalType(text)).toBe(type));
});

describe('rendering the volume report', () => {
  it('renders a volume full of odd corners exactly as the page it has always been', async () => {
    // Unknown, empty and hostile stage names, no beats and beats past the page's own numbering,
    // an empty item list, unnamed side lines, blank reversals and escapable text everywhere: the
    // page is built from many joined pieces, and a slip in any joint shows here byte for byte.
    const raw = fullVolume();
    type Story = { title: string; beats: string; range: string; mid: string; twist: string; line: { sub: unknown[] }; st: Array<{ stage: string; p: string[]; who: string }> };
    const stories = (raw.stories as Story[]).slice(0, 3);
    raw.stories = stories;
    const [a, b, c] = stories;
    a.title = '<script>"林\'风"</script>';
    a.beats = '';
    a.line.sub = [{ n: '', v: '' }, { n: 'a"b', v: "c'd" }];
    b.beats = `顶顶顶悬平平平${BEATS}😀x`;
    b.range = '';
    b.mid = '';
    b.st[0].p = [];
    b.st[1].stage = '奇怪<b>';
    b.st[2].stage = '';
    c.twist = '  ';
    c.st[3].who = 'A & B';
    await expect(renderVolumeOutlineHtml(data(raw), VOLUME_PLACEHOLDERS.join('\n'))).toMatchFileSnapshot('./golden/volume-report-edges.html');
  });

  it('escapes what the model wrote, in text and attributes', () => {
    const raw = fullVolume();
    raw.title = '<script>alert(1)</script>';
    const s0 = (raw.stories as Array<Record<string, unknown>>)[0];
    (s0.line as Record<string, unknown>).sub = [{ n: '师门', v: `他说"走" onmouseover='x'` }];
    const html = renderVolumeOutlineHtml(data(raw), BUILTIN_VOLUME_TEMPLATE);
    expect(html).not.toContain('<script>');
    expect(html).toContain('&lt;script&gt;alert(1)&lt;/script&gt;');
    expect(html).toContain('title="他说&quot;走&quot; onmouseover=&#39;x&#39;"');
  });

  it('fills every placeholder once and never a placeholder name the model wrote', () => {
    const raw = fullVolume();
    raw.goal = '__VOLUME_CAST__';
    const html = renderVolumeOutlineHtml(data(raw), BUILTIN_VOLUME_TEMPLATE);
    for (const p of VOLUME_PLACEHOLDERS.filter((x) => x !== '__VOLUME_CAST__')) expect(html).not.toContain(p);
    // the goal stands in the header and at the tree's root, as written; the cast panel is filled
    expect(html.split('<p class="goal">__VOLUME_CAST__</p>')).toHaveLength(3);
    expect(html).toContain('<h2>人物出场表</h2>');
  });

  it('shows the chips, ledger and tree of a full volume', () => {
    const html = renderVolumeOutlineHtml(data(fullVolume()), BUILTIN_VOLUME_TEMPLATE);
    for (const text of [
      '10 个故事',
      '120 章',
      '100 个环节',
      '2/7 类反转覆盖',
      '约 30.0 万字（按 2500 字 / 章估算）',
      '109-120（合①–合②）',
      '合规 10/10 个故事',
      '全卷 120 章 · 峰值（顶）20 次',
      '重复使用：身份反转、规则反转',
      'id="story-1" open',
      '下一卷 起①',
      '1 条 · 已闭环 1 条',
    ]) {
      expect(html).toContain(text);
    }
    expect(html).not.toContain('id="story-2" open');
  });

  it('gives the empty sentences for a volume with one bare story', () => {
    const html = renderVolumeOutlineHtml(data({ stories: [{ title: '孤' }] }), BUILTIN_VOLUME_TEMPLATE);
    expect(html).toContain('本次未生成 12 章节拍（beats），无法绘制曲线。');
    expect(html).toContain('本次未生成支线数据（技能要求每个故事的 line.sub 至少 1 条支线）。');
    expect(html).toContain('12 章（按每故事 12 章估算）');
  });

  it.each([
    [0, 12, '顶', { x: 46, y: 22 }],
    [11, 12, '平', { x: 1184, y: 206 }],
    [5, 11, '起', { x: 615, y: 104.8 }],
    [1, 3, 'Z', { x: 615, y: 137 }],
  ])('places beat %i of %i (%s) by the curve formula', (i, n, beat, point) => {
    expect(curvePoint(i, n, beat)).toEqual(point);
  });
});

function memoryFs(files: Record<string, string>, dirs: { exe?: string; res?: string } = {}): TemplateFs {
  return {
    exists: async (p) => p in files,
    read: async (p) => {
      if (!(p in files)) throw new Error('missing');
      return files[p];
    },
    executableDir: async () => {
      if (!dirs.exe) throw new Error('none');
      return dirs.exe;
    },
    resourceDir: async () => dirs.res ?? '',
    list: async (dir) => {
      const names = Object.keys(files).filter((p) => p.startsWith(`${dir}/`));
      if (names.length === 0) throw new Error('no folder');
      return names.map((p) => ({ name: p.slice(dir.length + 1), path: p, is_dir: false }));
    },
  };
}

describe('template lookup', () => {
  const good = `<html>${VOLUME_PLACEHOLDERS.join(' ')}</html>`;
  const noCast = good.replace('__VOLUME_CAST__', '');

  it.each([
    ['the project template', { '/p/.kavi/卷纲模板.html': good }, good],
    ['the skill beside the executable when the project one lacks a placeholder', { '/p/.kavi/卷纲模板.html': noCast, [`/exe/${VOLUME_SKILL_TEMPLATE}`]: `${good}!` }, `${good}!`],
    ['the resource folder after the executable ones', { [`/res/_up_/${VOLUME_SKILL_TEMPLATE}`]: `${good}#` }, `${good}#`],
    ['the built-in page when every candidate lacks a placeholder', { '/p/.kavi/卷纲模板.html': noCast }, BUILTIN_VOLUME_TEMPLATE],
  ])('takes %s', async (_, files, expected) => {
    expect(await loadVolumeOutlineTemplate('/p', memoryFs(files, { exe: '/exe', res: '/res' }))).toBe(expected);
  });

  it('ships the skills’ templates as pages with every placeholder and no script', () => {
    for (const p of VOLUME_PLACEHOLDERS) expect(readFileSync(VOLUME_SKILL_TEMPLATE, 'utf8')).toContain(p);
    for (const page of [readFileSync(VOLUME_SKILL_TEMPLATE, 'utf8'), readFileSync(CHAPTER_SKILL_TEMPLATE, 'utf8')]) {
      expect(page).not.toMatch(/<script|on\w+=/i);
    }
  });
});

describe('the skeleton digest', () => {
  it('lists the stories of every readable saved companion and skips the rest', async () => {
    const vol = fullVolume();
    vol.stories = (vol.stories as unknown[]).slice(0, 2);
    const fs = memoryFs({
      '/p/wiki/outlines/卷纲/卷纲-第01卷.JSON': JSON.stringify(vol),
      '/p/wiki/outlines/卷纲/坏.json': '{broken',
      '/p/wiki/outlines/卷纲/卷纲-第01卷.md': '# md',
    });
    const digest = buildVolumeSkeletonDigest(await readSavedVolumes('/p', fs));
    expect(digest.split('\n')).toEqual([
      expect.stringContaining('【卷纲真骨架（必须原样使用）】'),
      `- 卷《第一卷 青云》故事1 故事1｜章号区间：1-12｜节拍：${BEATS}`,
      `- 卷《第一卷 青云》故事2 故事2｜章号区间：13-24｜节拍：${BEATS}`,
      '若清单里没有你要拆的故事，说明该卷纲还没用新版保存过，此时才允许从卷纲 MD 原文逐字抄写。',
    ]);
  });

  it('is empty without a folder', async () => {
    expect(buildVolumeSkeletonDigest(await readSavedVolumes('/p', memoryFs({})))).toBe('');
  });
});

describe('completing a volume save request', () => {
  const base: OutlineSaveRequest = {
    targetFolder: '卷纲',
    fileName: '卷纲-第01卷.md',
    fileType: 'volume-outline',
    writeMode: 'create',
    referencedSkills: [],
    sourceIntent: 'x',
    content: '# 卷纲',
  };
  const reply = `# 卷纲\n\`\`\`json\n${JSON.stringify({ volumeOutlineData: fullVolume() })}\n\`\`\``;

  it('adds the data and renders the page', () => {
    const out = completeVolumeSaveRequest(base, reply, BUILTIN_VOLUME_TEMPLATE);
    expect(JSON.parse(out.structuredData!).stories).toHaveLength(10);
    expect(out.htmlContent).toContain('卷纲折叠树 · 10 故事 × 10 环节');
  });

  it('keeps a model page, drops a fragment without data and leaves other types alone', () => {
    const page = '<html><body>自写</body></html>';
    expect(completeVolumeSaveRequest({ ...base, htmlContent: page }, reply).htmlContent).toBe(page);
    const fragment = completeVolumeSaveRequest({ ...base, htmlContent: '<div>x</div>' }, '没有数据');
    expect(fragment.htmlContent).toBeUndefined();
    expect(fragment.structuredData).toBeUndefined();
    const other = { ...base, fileType: 'outline' as const, htmlContent: '<div>x</div>' };
    expect(completeVolumeSaveRequest(other, reply)).toBe(other);
  });
});
