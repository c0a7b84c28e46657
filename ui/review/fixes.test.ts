import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { emptyDashboardState, loadDashboardState, parseDashboardState, saveDashboardState, type DashboardState } from './dashboard-state';
import { fromFactCheck, fromReviewIssue, issueId, type DashboardIssue } from './dashboard-issues';
import { applyEdits, applyFix, readEdits, readInsertAnswer, restoreIssue, type ChapterIo } from './fixes';
import { locateAnchors, locateExact, locatePassage } from './locate';

const P = '/书/长夜';
const FILE = `${P}/wiki/chapters/第3章.md`;
const HEAD = '---\ntype: chapter\nchapter_number: 3\n---\n\n# 第3章 风起\n\n';
let bridge: FakeBridge;
let io: ChapterIo;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  io = { read: async (p) => bridge.text(p) ?? '', writeBody: async (p, body) => bridge.put(p, HEAD + body) };
});

const issue = (): DashboardIssue => fromReviewIssue({ severity: 'error', type: 'plot', message: '门开得突兀', evidence: '林渊推开门', relatedMemory: '', suggestion: '' }, FILE);

describe('locating evidence', () => {
  const body = '雪落在屋檐上。\n林渊推开门，\n  风灌了进来。“走吧。”他说。';
  it.each([
    ['the evidence as written', ['林渊推开门'], '林渊推开门'],
    ['a tagged, quoted, chapter-prefixed evidence', ['第3章：[情节]“林渊推开门”'], '林渊推开门'],
    ['a trailing ellipsis and curly quotes', ['“风灌了进来…'], '风灌了进来'],
    ['the longest fragment when the whole is not there', ['雪停了，林渊推开门，夜深'], '林渊推开门'],
    ['the longest fragment of an evidence laid out otherwise', ['林渊推开门，风灌了进来'], '林渊推开门'],
  ])('%s', (_name, candidates, text) => {
    const found = locatePassage(body, candidates);
    expect(found?.selection.text.startsWith(text.slice(0, 5))).toBe(true);
    expect(body.slice(found!.selection.start, found!.selection.end)).toBe(found!.selection.text);
  });

  it('finds several anchors once each', () => {
    const anchors = locateAnchors(body, ['「林渊推开门」“风灌了进来”', '林渊推开门']);
    expect(anchors.map((a) => a.selection.text)).toEqual(['林渊推开门', '风灌了进来']);
  });

  it('locates exactly once, ignoring whitespace, and refuses a twice-found text', () => {
    expect(locateExact(body, '林渊推开门，风灌了进来')).toEqual({ start: 8, end: 22 });
    expect(locateExact('甲乙丙。甲乙丙。', '甲乙丙')).toBeNull();
    expect(locateExact(body, '不存在')).toBeNull();
  });
});

describe('answers of the fix prompts', () => {
  it('reads an insert answer with or without a fence and refuses an incomplete one', () => {
    expect(readInsertAnswer('```json\n{"anchor_text":"门","insert_text":"他犹豫了。"}\n```')).toEqual({ anchorText: '门', insertText: '他犹豫了。' });
    expect(readInsertAnswer('{"anchorText":"门","insertText":"x"}').anchorText).toBe('门');
    expect(() => readInsertAnswer('{"anchor_text":"门"}')).toThrow('AI 返回格式不正确，请重新生成。');
    expect(() => readInsertAnswer('alert(1)')).toThrow('AI 返回格式不正确，请重新生成。');
  });

  it('reads multi-edits under all three key spellings and numbers them', () => {
    const edits = readEdits('说明 [{"original_text":"a","replacement_text":"b","note":"n"},{"search":"c","replace":"d","reason":"r"},{"originalText":"e","replacementText":" "}]', 'id');
    expect(edits.map((e) => [e.id, e.originalText, e.replacementText, e.note])).toEqual([
      ['id:edit-1', 'a', 'b', 'n'],
      ['id:edit-2', 'c', 'd', 'r'],
    ]);
    expect(readEdits('没有数组', 'id')).toEqual([]);
  });

  it('builds ids of trimmed parts with collapsed whitespace', () => {
    expect(issueId(['review', ' a  b ', 3, undefined])).toBe('review|a b|3|');
    expect(fromFactCheck({ severity: 'blocking', type: 'character_jump', message: 'm', evidenceA: 'A', evidenceB: 'B', chapters: [3, 4], confidence: 1, suggestion: 's' })).toMatchObject({
      id: 'factcheck|character_jump|3|4|A|B',
      evidence: 'B',
      secondaryEvidence: 'A',
      targetChapterNumber: 4,
    });
  });
});

describe('writing and undoing fixes', () => {
  it('applies a single fix with its backup and restores it', async () => {
    bridge.put(FILE, `${HEAD}雪落在屋檐上。林渊推开门，风灌了进来。`);
    const i = issue();
    const anchor = locatePassage('雪落在屋檐上。林渊推开门，风灌了进来。', [i.evidence])!;
    let state = await applyFix({ mode: 'replace', issue: i, targetPath: FILE, anchor, sourceContent: anchor.selection.text, candidateContent: '林渊迟疑着推开门' }, emptyDashboardState(), io);
    expect(bridge.text(FILE)).toBe(`${HEAD}雪落在屋檐上。林渊迟疑着推开门，风灌了进来。`);
    expect(state.rewrites[i.id]).toMatchObject({ originalText: '林渊推开门', replacementText: '林渊迟疑着推开门', evidence: '林渊推开门' });
    const out = await restoreIssue(i.id, state, io);
    expect(bridge.text(FILE)).toBe(`${HEAD}雪落在屋檐上。林渊推开门，风灌了进来。`);
    expect(out).toMatchObject({ restored: 1, failed: 0, message: null });
    state = out.state;
    expect(state.rewrites).toEqual({});
  });

  it('says so when the passage is gone before the fix is written', async () => {
    bridge.put(FILE, `${HEAD}全新的正文。`);
    const anchor = locatePassage('林渊推开门。', ['林渊推开门'])!;
    await expect(applyFix({ mode: 'replace', issue: issue(), targetPath: FILE, anchor, sourceContent: '林渊推开门', candidateContent: 'x' }, emptyDashboardState(), io)).rejects.toThrow('原文片段已经找不到了');
    expect(bridge.text(FILE)).toBe(`${HEAD}全新的正文。`);
  });

  it('cancels a multi-edit whose text occurs twice', () => {
    const i = issue();
    const edits = readEdits('[{"original_text":"他笑了","replacement_text":"他冷笑"},{"original_text":"门开了","replacement_text":"门被推开"}]', i.id);
    expect(() => applyEdits('他笑了。门开了。他笑了。', edits, i, FILE)).toThrow('有 1 条原文片段没有定位到，已取消写入。请重新生成或编辑原文片段。');
    const ok = applyEdits('他笑了。门开了。', edits, i, FILE);
    expect(ok.body).toBe('他冷笑。门被推开。');
    expect(Object.keys(ok.backups)).toEqual([`${i.id}:edit-1`, `${i.id}:edit-2`]);
  });

  it('falls back to the evidence when the writer edited the replacement', async () => {
    const i = issue();
    const state: DashboardState = {
      ignored: {},
      rewrites: { [i.id]: { itemId: i.id, targetPath: FILE, evidence: '风声大作', originalText: '他拔剑而立', replacementText: '他缓缓拔剑', updatedAt: '2026-01-01T00:00:00.000Z' } },
    };
    bridge.put(FILE, `${HEAD}甲。他缓缓地拔剑。风声大作。`);
    const out = await restoreIssue(i.id, state, io);
    expect(bridge.text(FILE)).toBe(`${HEAD}甲。他缓缓地拔剑。他拔剑而立。`);
    expect(out.restored).toBe(1);
  });

  it('keeps the backups that cannot be undone and leaves the file alone when none can', async () => {
    const i = issue();
    const b = (n: number, replacement: string, at: string) => ({ itemId: i.id, targetPath: FILE, evidence: `证据不在${n}`, originalText: `原文${n}`, replacementText: replacement, updatedAt: at });
    const state: DashboardState = { ignored: {}, rewrites: { [`${i.id}:edit-1`]: b(1, '新一', '2026-01-01T00:00:01Z'), [`${i.id}:edit-2`]: b(2, '新二', '2026-01-01T00:00:02Z') } };
    bridge.put(FILE, `${HEAD}写手改过的正文。`);
    const writes = bridge.calls.length;
    const none = await restoreIssue(i.id, state, io);
    expect(none).toMatchObject({ restored: 0, failed: 2, message: '2 条未能恢复' });
    expect(Object.keys(none.state.rewrites)).toHaveLength(2);
    expect(bridge.calls.slice(writes).some((c) => String(c.command).startsWith('write'))).toBe(false);

    bridge.put(FILE, `${HEAD}新二还在。`);
    const some = await restoreIssue(i.id, state, io);
    expect(bridge.text(FILE)).toBe(`${HEAD}原文2还在。`);
    expect(some).toMatchObject({ restored: 1, failed: 1, message: '1 条未能恢复' });
    expect(Object.keys(some.state.rewrites)).toEqual([`${i.id}:edit-1`]);
  });
});

describe('the state file', () => {
  it('keeps ignored issues across a reload, written atomically with two-space indentation', async () => {
    await saveDashboardState(P, { ignored: { a: true }, rewrites: {} });
    expect(bridge.text(`${P}/.kavi/dashboard-issues.json`)).toBe(JSON.stringify({ ignored: { a: true }, rewrites: {} }, null, 2));
    expect(bridge.calls.some((c) => c.command === 'write_file_atomic')).toBe(true);
    expect((await loadDashboardState(P)).ignored).toEqual({ a: true });
  });

  it.each([
    ['no file', null],
    ['not JSON', '{oops'],
    ['an array', '[1]'],
    ['non-object members', '{"ignored":[1],"rewrites":"x"}'],
  ])('reads %s as empty', async (_name, text) => {
    if (text !== null) bridge.put(`${P}/.kavi/dashboard-issues.json`, text);
    expect(await loadDashboardState(P)).toEqual(emptyDashboardState());
  });

  it('keeps only truthy ignores and complete backups', () => {
    const s = parseDashboardState(JSON.stringify({ ignored: { a: true, b: false, c: 1 }, rewrites: { x: { itemId: 'i', targetPath: 'p', originalText: 'o', replacementText: 'r' }, y: { itemId: 'i', targetPath: 'p', originalText: 'o' } } }));
    expect(s.ignored).toEqual({ a: true, c: true });
    expect(s.rewrites).toEqual({ x: { itemId: 'i', targetPath: 'p', evidence: '', originalText: 'o', replacementText: 'r', updatedAt: '' } });
  });
});
