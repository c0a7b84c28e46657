import { beforeEach, describe, expect, it } from 'vitest';
import { parseFrontmatter } from '../lib/frontmatter';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { importDraftToChapters } from './chapter-import';

const P = '/books/长夜';
const CH = `${P}/wiki/chapters`;
const AT = () => Date.UTC(2030, 4, 6, 7, 8, 9);
let bridge: FakeBridge;

const chapter = (title: string, content = `${title}的正文`) => ({ title, content, correspondingNode: 0, rawContent: content });
const draft = (...titles: string[]) => ({ chapters: titles.map((t) => chapter(t)) });
const fw = { id: 'fw-1', title: '长夜' };
const files = () => Object.keys(bridge.snapshot(CH)).sort();

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(CH);
});

describe('importing a draft into chapters', () => {
  it('writes a plain title as 第N章 and keeps one that begins with 第', async () => {
    const r = await importDraftToChapters(P, fw, draft('夜袭', '第13章 归途'), { startChapter: 12, now: AT });
    expect(r).toMatchObject({ importedCount: 2, startChapter: 12, backedUpPaths: [] });
    const text = bridge.text(`${CH}/第12章-夜袭.md`)!;
    const fm = parseFrontmatter(text).frontmatter!;
    expect(fm).toMatchObject({ type: 'chapter', chapter_number: '12', chapter_status: 'draft', title: '第12章 夜袭', source: 'story-simulation', framework_id: 'fw-1', created: '2030-05-06' });
    expect(text).toContain('\n# 第12章 夜袭\n\n夜袭的正文\n');
    expect(parseFrontmatter(bridge.text(`${CH}/第13章-归途.md`)!).frontmatter!.title).toBe('第13章 归途');
    // New chapters are named as the novel's own chapters are, never chapter-NNN beside them.
    expect(files()).toEqual(['第12章-夜袭.md', '第13章-归途.md']);
  });

  it('follows the selection order and starts after the last chapter when no start is given', async () => {
    bridge.put(`${CH}/第1章-开端.md`, '# 第1章 开端\n');
    bridge.put(`${CH}/第2章-风起.md`, '# 第2章 风起\n');
    const r = await importDraftToChapters(P, fw, draft('一', '二', '三'), { selectedIndices: [2, 0], now: AT });
    expect(r.startChapter).toBe(3);
    expect(parseFrontmatter(bridge.text(`${CH}/第3章-三.md`)!).frontmatter!.title).toBe('第3章 三');
    expect(parseFrontmatter(bridge.text(`${CH}/第4章-一.md`)!).frontmatter!.title).toBe('第4章 一');
  });

  it('refuses an empty selection', async () => {
    await expect(importDraftToChapters(P, fw, draft('一'), { selectedIndices: [5] })).rejects.toThrow('未选择任何章节，请至少选择一章导入。');
  });

  it('stops at an existing chapter without overwrite and keeps the chapters written before', async () => {
    bridge.put(`${CH}/chapter-006.md`, '---\nchapter_number: 6\n---\n旧六');
    await expect(importDraftToChapters(P, fw, draft('五', '六', '七'), { startChapter: 5, now: AT })).rejects.toThrow('章节文件已存在：chapter-006.md。请先删除已有章节或选择覆盖模式。');
    expect(bridge.text(`${CH}/第5章-五.md`)).toContain('五的正文');
    expect(bridge.text(`${CH}/chapter-006.md`)).toContain('旧六');
    expect(files()).toEqual(['chapter-006.md', '第5章-五.md']);
  });

  it('backs an overwritten chapter up under its number and the UTC time', async () => {
    bridge.put(`${CH}/chapter-005.md`, '---\nchapter_number: 5\n---\n旧五');
    const r = await importDraftToChapters(P, fw, draft('新五'), { startChapter: 5, overwrite: true, now: AT });
    expect(r.backedUpPaths).toEqual([`${P}/.kavi/chapter-backups/chapter-005-20300506-070809-000.md`]);
    expect(bridge.text(r.backedUpPaths[0])).toContain('旧五');
    expect(bridge.text(`${CH}/chapter-005.md`)).toContain('新五的正文');
  });

  it('two imports over one chapter within one millisecond keep the original and the first import', async () => {
    bridge.put(`${CH}/chapter-005.md`, '---\nchapter_number: 5\n---\n写作者的五');
    const first = await importDraftToChapters(P, fw, draft('甲'), { startChapter: 5, overwrite: true, now: AT });
    const second = await importDraftToChapters(P, fw, draft('乙'), { startChapter: 5, overwrite: true, now: AT });
    expect([...first.backedUpPaths, ...second.backedUpPaths]).toEqual([
      `${P}/.kavi/chapter-backups/chapter-005-20300506-070809-000.md`,
      `${P}/.kavi/chapter-backups/chapter-005-20300506-070809-000-2.md`,
    ]);
    expect(bridge.text(first.backedUpPaths[0])).toContain('写作者的五');
    expect(bridge.text(second.backedUpPaths[0])).toContain('甲的正文');
    expect(bridge.text(`${CH}/chapter-005.md`)).toContain('乙的正文');
  });

  it('does not write through a chapter file that links out of the novel', async () => {
    bridge.put(`${CH}/chapter-005.md`, '---\nchapter_number: 5\n---\n五');
    bridge.links.set(`${CH}/chapter-005.md`, '/home/writer/notes.md');
    await expect(importDraftToChapters(P, fw, draft('新五'), { startChapter: 5, overwrite: true, now: AT })).rejects.toThrow('章节文件 chapter-005.md 指向本书之外（可能是链接），未做替换。');
    expect(bridge.text(`${CH}/chapter-005.md`)).toBe('---\nchapter_number: 5\n---\n五');
    expect(bridge.exists(`${P}/.kavi/chapter-backups`)).toBe(false);
  });

  it('finds the chapter of that number by its 第N章 name and replaces that file', async () => {
    bridge.put(`${CH}/第12章-夜袭.md`, '# 第12章 夜袭\n旧稿');
    await expect(importDraftToChapters(P, fw, draft('夜袭'), { startChapter: 12, now: AT })).rejects.toThrow('第12章-夜袭.md');
    const r = await importDraftToChapters(P, fw, draft('夜袭'), { startChapter: 12, overwrite: true, now: AT });
    expect(r.chapterPaths).toEqual([`${CH}/第12章-夜袭.md`]);
    expect(files()).toEqual(['第12章-夜袭.md']);
    expect(bridge.text(`${CH}/第12章-夜袭.md`)).toContain('夜袭的正文');
    expect(bridge.text(r.backedUpPaths[0])).toContain('旧稿');
  });

  it('replaces nothing when the old chapter cannot be read', async () => {
    bridge.put(`${CH}/chapter-002.md`, '旧二');
    bridge.failWhen('read_file', (a) => (String(a.path).endsWith('chapter-002.md') ? '读取失败' : null));
    await expect(importDraftToChapters(P, fw, draft('一', '二'), { startChapter: 1, overwrite: true, now: AT })).rejects.toThrow(/无法读取原章节 chapter-002\.md/);
    bridge.clearFailures();
    expect(bridge.text(`${CH}/chapter-002.md`)).toBe('旧二');
    expect(bridge.exists(`${P}/.kavi/chapter-backups`)).toBe(false);
  });

  it('reads back a title and framework title holding a backslash and double quotes', async () => {
    const title = '夜\\袭"终"';
    const r = await importDraftToChapters(P, { id: 'fw-1', title: 'C:\\长"夜"' }, draft(title), { startChapter: 1, now: AT });
    // The name keeps neither the backslash nor the quotes; the title keeps both.
    expect(r.chapterPaths).toEqual([`${CH}/第1章-夜-袭-终.md`]);
    const fm = parseFrontmatter(bridge.text(r.chapterPaths[0])!).frontmatter!;
    expect(fm.title).toBe(`第1章 ${title}`);
    expect(fm.framework_title).toBe('C:\\长"夜"');
    expect(fm.chapter_number).toBe('1');
  });
});
