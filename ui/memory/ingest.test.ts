import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { useWikiStore } from '../project/wiki-store';

const llm = vi.hoisted(() => ({ answer: '' as string | ((user: string) => string), usable: true, users: [] as string[], systems: [] as string[] }));
vi.mock('../llm', async (orig) => {
  const real = (await orig()) as Record<string, unknown>;
  return {
    ...real,
    isConfigUsable: () => llm.usable,
    streamChat: async (_c: unknown, messages: Array<{ content: string }>, cb: { onToken: (t: string) => void; onDone: () => void }) => {
      llm.systems.push(messages[0].content);
      llm.users.push(messages[1].content);
      cb.onToken(typeof llm.answer === 'function' ? llm.answer(messages[1].content) : llm.answer);
      cb.onDone();
    },
  };
});

import { appendIngestLog, allocateOutlineNumber, ingestChapter, ingestOutline, outlineBaseNumber, trimIngestLog } from './ingest';
import { chapterSnapshotJsonPath, listSnapshots, loadSnapshot } from './snapshot-store';
import { runOutlineIngestPaths } from './outline-tasks';

const P = '/books/长夜';
let bridge: FakeBridge;

const chapter = (n: number, status = 'final', body = '林风推开灰门。') => `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: ${status}\n---\n${body}`;
const answer = (extra: Record<string, unknown> = {}) => JSON.stringify({ summary: '林风入城', characters: ['林风'], events: ['入城'], ...extra });

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/chapters`);
  llm.answer = answer();
  llm.usable = true;
  llm.users = [];
  llm.systems = [];
  useWikiStore.setState({ novelMode: true, outputLanguage: 'Chinese' });
});

afterEach(() => vi.restoreAllMocks());

function log(): Array<Record<string, unknown>> {
  return (bridge.text(`${P}/.kavi/chapter-ingest.log`) ?? '')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));
}

describe('ingest gates', () => {
  const path = `${P}/wiki/chapters/第3章.md`;
  it.each([
    ['draft refused', chapter(3, 'draft'), {}, undefined, 'not_final', '章节不是正式稿'],
    ['no front matter', '正文而已', {}, undefined, 'not_chapter', '不是章节页'],
    ['number zero', chapter(0), {}, undefined, 'invalid_chapter_number', '章节号无效'],
    ['negative argument wins over the page', chapter(3), {}, -2, 'invalid_chapter_number', '章节号无效'],
  ])('%s', async (_name, text, options, number, reason, error) => {
    bridge.put(path, text);
    const r = await ingestChapter(P, path, null, undefined, number, options);
    expect(r).toEqual({ snapshot: null, failReason: reason, error });
    expect(llm.users).toHaveLength(0);
    expect(log().at(-1)).toMatchObject({ event: 'fail', failReason: reason });
  });

  it('drafts pass with allowDraft, and a numbered non-chapter type counts as a chapter', async () => {
    bridge.put(path, chapter(3, 'draft'));
    expect((await ingestChapter(P, path, null, undefined, undefined, { allowDraft: true })).snapshot?.chapterNumber).toBe(3);
    bridge.put(path, '---\ntype: note\nchapter_number: 4\nchapter_status: final\n---\n正文');
    expect((await ingestChapter(P, path, null)).snapshot?.chapterNumber).toBe(4);
  });

  it('outside novel mode answers nothing and logs nothing; an aborted signal and an unusable model fail', async () => {
    bridge.put(path, chapter(3));
    useWikiStore.setState({ novelMode: false });
    expect(await ingestChapter(P, path, null)).toEqual({ snapshot: null });
    expect(bridge.exists(`${P}/.kavi/chapter-ingest.log`)).toBe(false);
    useWikiStore.setState({ novelMode: true });
    const c = new AbortController();
    c.abort();
    expect(await ingestChapter(P, path, null, c.signal)).toMatchObject({ failReason: 'cancelled', error: '已取消' });
    llm.usable = false;
    expect(await ingestChapter(P, path, null)).toMatchObject({ failReason: 'no_llm', error: '提取模型不可用' });
    expect(llm.users).toHaveLength(0);
  });
});

describe('model answers', () => {
  const path = `${P}/wiki/chapters/第5章.md`;
  it('a fenced object with prose still yields a snapshot; the number is forced; a single string becomes a list', async () => {
    bridge.put(path, chapter(5));
    llm.answer = `好的，结果如下：\n\`\`\`json\n${answer({ chapterNumber: '7', characters: '林风', locations: '灰门' })}\n\`\`\`\n以上。`;
    const r = await ingestChapter(P, path, null);
    expect(r.snapshot).toMatchObject({ chapterId: 'chapter-5', chapterNumber: 5, characters: ['林风'], locations: ['灰门'] });
    expect(r.snapshot?.memorySyncedAt).toBeTruthy();
    expect(await loadSnapshot(P, 5)).toMatchObject({ revision: 1, snapshotId: 'chapter-5-r1', memorySyncedAt: r.snapshot?.memorySyncedAt });
    expect(llm.systems[0]).toBe('你是小说编辑助手。只输出一个 JSON 对象，不要 markdown 围栏或其他文字。REMINDER: All output must be in Chinese. Do not use any other language.');
    expect(log().map((l) => l.event)).toEqual(['start', 'ok']);
  });

  it.each([
    ['blank', '   ', '章节快照提取失败：模型返回空内容（流结束但没有任何正文）'],
    ['no object', 'x'.repeat(450), `章节快照提取失败：模型没有返回可解析的 JSON（450 chars） ${'x'.repeat(400)}…[truncated 50 chars]`],
    ['an object of another shape', '{"result":"ok","data":{"people":["林远"]}}', '章节快照提取失败：模型返回的 JSON 中没有可用的章节记忆（摘要和各类条目都为空）'],
  ])('%s answer fails with its message', async (_n, text, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.put(path, chapter(5));
    llm.answer = text;
    expect(await ingestChapter(P, path, null)).toEqual({ snapshot: null, failReason: 'extract_failed', error: message });
    expect(await loadSnapshot(P, 5)).toBeNull();
  });

  it('a 15,000-character body sends 12,000 and reports the cut', async () => {
    bridge.put(path, chapter(5, 'final', `${'甲'.repeat(12_000)}${'乙'.repeat(3_000)}`));
    const r = await ingestChapter(P, path, null);
    expect(llm.users[0]).toContain('甲'.repeat(12_000));
    expect(llm.users[0]).not.toContain('乙');
    expect(r).toMatchObject({ truncated: true, bodyLength: 12_000, originalLength: 15_000 });
    expect(log().at(-1)).toMatchObject({ event: 'ok', truncated: true, bodyLength: 12_000, originalLength: 15_000 });
  });

  it('writes the four output files with the padded stem and the ingest warnings', async () => {
    bridge.put(path, chapter(5));
    bridge.put(`${P}/wiki/entities/林风.md`, '# 林风');
    bridge.put(`${P}/wiki/canon.md`, '# 正史');
    llm.answer = answer({ characters: ['林风', '苏晴', '../../soul'], events: ['真相是灰门并非门'] });
    const r = await ingestChapter(P, path, null);
    for (const ext of ['output', 'wiki-patch', 'search-index', 'vector-index']) expect(bridge.exists(`${P}/.novel/chapter-ingest-output/005.${ext}.json`)).toBe(true);
    expect(r.snapshot?.entityIsNew).toEqual({ 林风: false, 苏晴: true, '../../soul': true });
    expect(r.snapshot?.validationWarnings?.map((w) => w.message)).toEqual(['新人物: 苏晴', '新人物: ../../soul', '真相揭示: "真相是灰门并非门" 可能与正史规则存在潜在冲突']);
    // The hostile name was never probed as a path.
    expect(bridge.commands('file_exists').some((c) => String(c.args.path).includes('soul'))).toBe(false);
    expect(bridge.text(`${P}/wiki/tracking/上下文.md`)).toContain('| 最近完成章节 | 第5章：第5章 |');
  });
});

describe('ingest log', () => {
  it('keeps the last 262,144 characters from a line boundary once past 524,288', () => {
    const line = `${'x'.repeat(99)}\n`;
    const text = line.repeat(6000);
    const out = trimIngestLog(text);
    expect(text.length).toBe(600_000);
    expect(out.length).toBeLessThanOrEqual(262_144);
    expect(out.startsWith('x'.repeat(99))).toBe(true);
    expect(text.endsWith(out)).toBe(true);
    expect(out.length).toBe(Math.floor(262_144 / 100) * 100);
    expect(trimIngestLog('short\n')).toBe('short\n');
  });

  it('appends in call order even when they overlap', async () => {
    await Promise.all([1, 2, 3, 4].map((n) => appendIngestLog(P, { at: 't', event: 'start', chapterNumber: n })));
    expect(log().map((l) => l.chapterNumber)).toEqual([1, 2, 3, 4]);
  });
});

describe('outline ingest', () => {
  it('stores under a negative number with the outline identity, and a re-run keeps the number', async () => {
    bridge.put(`${P}/wiki/outlines/总纲.md`, '# 总纲\n灰门之谜');
    const r = await ingestOutline(P, `${P}/wiki/outlines/总纲.md`);
    const n = outlineBaseNumber('总纲');
    expect(r.snapshot).toMatchObject({ chapterId: 'outline-总纲', chapterNumber: n, chapterTitle: '总纲' });
    expect(r).toMatchObject({ truncated: false, originalLength: 9, bodyLength: 9, failureReason: null });
    await ingestOutline(P, `${P}/wiki/outlines/总纲.md`);
    expect((await loadSnapshot(P, n))?.revision).toBe(2);
  });

  // Two names that share a bucket.
  function bucketPair(): [string, string] {
    const seen = new Map<number, string>();
    for (let i = 0; ; i++) {
      const name = `卷${i}`;
      const b = outlineBaseNumber(name);
      if (seen.has(b)) return [seen.get(b)!, name];
      seen.set(b, name);
    }
  }

  async function storedOutlineIds(): Promise<string[]> {
    const outlines = (await listSnapshots(P)).filter((n) => n < 0);
    return (await Promise.all(outlines.map(async (n) => (await loadSnapshot(P, n))?.chapterId ?? ''))).sort();
  }

  it('two outlines of one hash bucket keep two snapshots', async () => {
    const pair = bucketPair();
    for (const name of pair) {
      bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
      await ingestOutline(P, `${P}/wiki/outlines/${name}.md`);
    }
    const outlines = (await listSnapshots(P)).filter((n) => n < 0);
    expect(outlines).toHaveLength(2);
    const ids = await Promise.all(outlines.map(async (n) => (await loadSnapshot(P, n))?.chapterId));
    expect(ids.sort()).toEqual(pair.map((n) => `outline-${n}`).sort());
    expect(await allocateOutlineNumber(P, pair[1])).toBe(outlines.find((n) => n !== outlineBaseNumber(pair![0])));
  });

  it('two extractions of one bucket at the same moment keep both outlines', async () => {
    const pair = bucketPair();
    for (const name of pair) bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
    await Promise.all(pair.map((name) => ingestOutline(P, `${P}/wiki/outlines/${name}.md`)));
    expect(await storedOutlineIds()).toEqual(pair.map((n) => `outline-${n}`).sort());
  });

  it('the bulk run extracts two outlines of one bucket before storing, and stores both', async () => {
    const pair = bucketPair();
    for (const name of pair) bridge.put(`${P}/wiki/outlines/${name}.md`, `# ${name}`);
    const r = await runOutlineIngestPaths(P, pair.map((name) => `${P}/wiki/outlines/${name}.md`));
    expect(r).toMatchObject({ total: 2, succeeded: 2, failed: 0 });
    expect(await storedOutlineIds()).toEqual(pair.map((n) => `outline-${n}`).sort());
    const numbers = (await listSnapshots(P)).filter((n) => n < 0);
    for (const n of numbers) expect((await loadSnapshot(P, n))?.chapterNumber).toBe(n);
  });

  it('no usable model answers no_llm without reading', async () => {
    llm.usable = false;
    expect(await ingestOutline(P, `${P}/wiki/outlines/x.md`)).toEqual({ snapshot: null, truncated: false, originalLength: 0, bodyLength: 0, bodyBudget: 0, failureReason: 'no_llm' });
    expect(bridge.exists(chapterSnapshotJsonPath(P, -1))).toBe(false);
  });
});
