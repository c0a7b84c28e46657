import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { listDirectory, resetFileServiceForTests, writeFile, type DirEntryInfo } from '../project/fs';
import { clearSearchCache, readPage, readPages, searchWiki } from './search';

const P = '/books/长夜';
let bridge: FakeBridge;

async function pages(): Promise<DirEntryInfo[]> {
  return (await listDirectory(`${P}/wiki/entities`)).filter((e) => !e.is_dir);
}

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  clearSearchCache();
  for (let i = 1; i <= 30; i++) bridge.put(`${P}/wiki/entities/人物${String(i).padStart(2, '0')}.md`, `# 人物${i}\n第${i}号人物`);
});

describe('reading many knowledge pages', () => {
  it('reads what the cache lacks in one batched read, and a page it holds unchanged not at all', async () => {
    const first = await readPages(P, await pages());
    expect(first[0]).toBe('# 人物1\n第1号人物');
    expect(first.every((t) => t !== null)).toBe(true);
    expect([bridge.count('read_files'), bridge.count('read_file')]).toEqual([1, 0]);

    await writeFile(`${P}/wiki/entities/人物02.md`, '# 人物2\n改过了');
    const second = await readPages(P, await pages());
    expect(second[1]).toBe('# 人物2\n改过了');
    expect(bridge.commands('read_files').map((c) => (c.args.paths as string[]).map((p) => p.split('/').pop()))).toEqual([expect.any(Array), ['人物02.md']]);
  });

  it('answers null for a page that cannot be read, and single reads when the batch is refused', async () => {
    bridge.failWhen('read_file', (a) => (String(a.path).endsWith('人物03.md') ? '无法读取' : null));
    const texts = await readPages(P, await pages());
    expect(texts[2]).toBeNull();
    expect(texts.filter((t) => t === null)).toHaveLength(1);

    clearSearchCache();
    bridge.failWhen('read_files', () => '未知命令');
    const again = await readPages(P, await pages());
    expect(again[0]).toBe('# 人物1\n第1号人物');
    expect(again[2]).toBeNull();
    expect(bridge.count('read_file')).toBe(30);
  });

  it('readers at the same time share one read, and share its failures', async () => {
    bridge.failWhen('read_file', (a) => (String(a.path).endsWith('人物03.md') ? '无法读取' : null));
    const list = await pages();
    const [a, b, one, bad, twice] = await Promise.all([
      readPages(P, list),
      readPages(P, [list[4], list[2], list[0]]),
      readPage(list[4]),
      readPage(list[2]).catch((err: unknown) => `失败：${String(err)}`),
      readPages(P, [list[29], list[29]]),
    ]);
    expect(a[4]).toBe('# 人物5\n第5号人物');
    expect(b).toEqual([a[4], null, a[0]]);
    expect([one, bad]).toEqual([a[4], expect.stringContaining('失败：')]);
    expect(twice).toEqual([a[29], a[29]]);
    expect(a.filter((t) => t === null)).toHaveLength(1);
    expect([bridge.count('read_files'), bridge.count('read_file')]).toEqual([1, 0]);
  });

  it('a page changed while its older version is being read is read again, not joined', async () => {
    const before = await pages();
    bridge.holdCommands.add('read_files');
    const first = readPages(P, before.slice(0, 3));
    await Promise.resolve();
    bridge.put(`${P}/wiki/entities/人物02.md`, '# 人物2\n改过了，长了一些');
    const after = await pages();
    const second = readPages(P, after.slice(0, 3));
    while (bridge.count('read_files') < 2) await new Promise((r) => setTimeout(r, 0));
    bridge.holdCommands.delete('read_files');
    bridge.release();
    await first;
    expect(await second).toEqual(['# 人物1\n第1号人物', '# 人物2\n改过了，长了一些', '# 人物3\n第3号人物']);
    expect(bridge.commands('read_files').map((c) => (c.args.paths as string[]).map((p) => p.split('/').pop()))).toEqual([
      ['人物01.md', '人物02.md', '人物03.md'],
      ['人物02.md'],
    ]);
  });

  it('a repeated query answers from its kept hits until a page changes', async () => {
    const before = await searchWiki(P, '人物12', { includeVector: false });
    expect(before[0].title).toBe('人物12');
    expect(await searchWiki(P, '人物12', { includeVector: false })).toEqual(before);
    await writeFile(`${P}/wiki/entities/人物07.md`, '# 人物12\n同名的人物12');
    const after = await searchWiki(P, '人物12', { includeVector: false });
    expect(after.map((h) => h.path.split('/').pop())).toContain('人物07.md');
    expect(after).not.toEqual(before);
  });
});
