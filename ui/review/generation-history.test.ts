import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  deleteGenerationHistory,
  historyId,
  listGenerationHistory,
  onGenerationHistoryChange,
  resolveRawSourceForMedia,
  resolveWikiRelativePath,
  saveGenerationHistory,
} from './generation-history';

const P = '/书/长夜';
const H = `${P}/.kavi/generation-history/review`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

describe('generation history', () => {
  it('names a record after the UTC time of saving and writes it pretty-printed', async () => {
    const at = new Date(Date.UTC(2026, 2, 5, 14, 7, 9));
    expect(historyId(at, () => 0.5)).toBe('20260305-140709-iiiiii');
    const r = await saveGenerationHistory(P, { kind: 'review', title: '第3章审稿', chapterNumber: 3, sourcePath: 'C:\\书\\第3章.md', results: [{ message: 'x' }] }, at);
    expect(r.id).toMatch(/^20260305-140709-[0-9a-z]{6}$/);
    expect(r).toMatchObject({ kind: 'review', sourcePath: 'C:/书/第3章.md', createdAt: '2026-03-05T14:07:09.000Z', filePath: `${H}/${r.id}.json` });
    expect(bridge.text(r.filePath)).toBe(JSON.stringify(r, null, 2));
  });

  it('lists valid records of the kind newest first, skipping corrupt and foreign ones', async () => {
    const a = await saveGenerationHistory(P, { kind: 'review', title: 'A', results: [] }, new Date(Date.UTC(2026, 0, 1)));
    const b = await saveGenerationHistory(P, { kind: 'review', title: 'B', results: [] }, new Date(Date.UTC(2026, 0, 2)));
    bridge.put(`${H}/broken.json`, '{ not json');
    bridge.put(`${H}/wrong-kind.json`, JSON.stringify({ ...a, kind: 'lint' }));
    bridge.put(`${H}/no-results.json`, JSON.stringify({ ...a, results: 'x' }));
    bridge.put(`${H}/notes.txt`, JSON.stringify(a));
    const list = await listGenerationHistory(P, 'review');
    expect(list.map((r) => r.title)).toEqual(['B', 'A']);
    expect(list[0].filePath).toBe(b.filePath);
    expect(await listGenerationHistory(P, 'lint')).toEqual([]);
  });

  it('lists the hundreds of records of a long novel from a few batched reads, none a file at a time', async () => {
    for (let i = 0; i < 450; i++) {
      const at = new Date(Date.UTC(2026, 0, 1, 0, 0, i));
      bridge.put(`${H}/r${i}.json`, JSON.stringify({ id: `r${i}`, kind: 'review', title: `第${i}章审稿`, createdAt: at.toISOString(), filePath: 'x', results: [] }));
    }
    bridge.calls.length = 0;
    const list = await listGenerationHistory(P, 'review');
    expect(list).toHaveLength(450);
    expect(list.slice(0, 2).map((r) => [r.title, r.filePath])).toEqual([['第449章审稿', `${H}/r449.json`], ['第448章审稿', `${H}/r448.json`]]);
    expect(bridge.count('read_file')).toBe(0);
    expect(bridge.count('read_files')).toBeLessThanOrEqual(2);
  });

  it('deletes the listed file into the trash, never the path a record claims', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, '正文');
    const r = await saveGenerationHistory(P, { kind: 'review', title: 'A', results: [] });
    bridge.put(r.filePath, JSON.stringify({ ...r, filePath: `${P}/wiki/chapters/第1章.md` }));
    const [listed] = await listGenerationHistory(P, 'review');
    expect(listed.filePath).toBe(r.filePath);
    await deleteGenerationHistory(P, listed.filePath);
    expect(bridge.exists(r.filePath)).toBe(false);
    expect(bridge.exists(`${P}/wiki/chapters/第1章.md`)).toBe(true);
    const trash = JSON.parse(bridge.text(`${P}/.trash/items.json`)!);
    expect(trash[0]).toMatchObject({ kind: 'history', originalPath: r.filePath.slice(P.length + 1) });
    for (const outside of [`${P}/wiki/chapters/第1章.md`, `${H}/../../../wiki/x.json`, `/etc/passwd.json`]) {
      await expect(deleteGenerationHistory(P, outside)).rejects.toThrow('历史记录路径不在项目的审阅历史目录中');
    }
  });

  it('tells listeners of each stored and deleted record with its kind, and of nothing refused', async () => {
    const heard: string[] = [];
    const off = onGenerationHistoryChange((kind) => heard.push(kind));
    const r = await saveGenerationHistory(P, { kind: 'review', title: 'A', results: [] });
    await saveGenerationHistory(P, { kind: 'lint', title: 'B', results: [] });
    await deleteGenerationHistory(P, r.filePath);
    await expect(deleteGenerationHistory(P, '/etc/passwd.json')).rejects.toThrow();
    off();
    await saveGenerationHistory(P, { kind: 'review', title: 'C', results: [] });
    expect(heard).toEqual(['review', 'lint', 'review']);
  });
});

describe('raw sources and relative links', () => {
  it('finds the imported source of a media folder anywhere below raw/sources', async () => {
    bridge.put(`${P}/raw/sources/卷/其他.docx`, 'x');
    bridge.put(`${P}/raw/sources/卷/深/第一卷.docx`, 'x');
    expect(await resolveRawSourceForMedia('wiki/media/第一卷/img-1.png', P)).toBe(`${P}/raw/sources/卷/深/第一卷.docx`);
    expect(await resolveRawSourceForMedia('wiki\\media\\第一卷\\img-1.png', P)).toBe(`${P}/raw/sources/卷/深/第一卷.docx`);
    expect(await resolveRawSourceForMedia('wiki/media/第二卷/img-1.png', P)).toBeNull();
    expect(await resolveRawSourceForMedia('wiki/images/img-1.png', P)).toBeNull();
  });

  it.each([
    ['./chapters/第1章.md', `${P}/wiki/chapters/第1章.md`],
    ['entities/林渊.md', `${P}/wiki/entities/林渊.md`],
    ['/abs/a.md', '/abs/a.md'],
    ['C:/书/a.md', 'C:/书/a.md'],
    ['\\\\server\\a.md', '\\\\server\\a.md'],
  ])('%s → %s', (input, expected) => {
    expect(resolveWikiRelativePath(input, `${P}//`)).toBe(expected);
  });
});
