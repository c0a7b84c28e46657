import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeFiles } from '../project/test-support/fake-files';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { useWikiStore } from '../project/wiki-store';
import { clearSearchCache } from '../memory/search';
import { ChapterPages, createDataSources, sharedReaders, type SourceContext } from './data-sources';

const P = '/books/长夜';
let bridge: FakeBridge;

const chapter = (n: number, status = 'draft') => `---\nchapter_number: ${n}\nchapter_status: ${status}\n---\n第${n}章正文`;

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(`${P}/wiki/chapters`);
});

describe('numbered chapter pages', () => {
  it('answers the first chapters with a number in chapter order, passing over pages it cannot use', async () => {
    for (const n of [1, 2, 4, 5, 6]) bridge.put(`${P}/wiki/chapters/第${n}章.md`, chapter(n, n === 2 ? 'final' : 'draft'));
    bridge.put(`${P}/wiki/chapters/第3章.md`, '没有前言的第三章');
    const reads: string[] = [];
    let inFlight = 0;
    let most = 0;
    const pages = new ChapterPages(P, async (path) => {
      reads.push(path);
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setTimeout(r, 1));
      inFlight--;
      // Chapter 4 cannot be read.
      if (path.endsWith('第4章.md')) throw new Error('读取失败');
      return bridge.text(path)!;
    });
    const got = await pages.numbered(3);
    expect(got.map((p) => [p.number, p.status])).toEqual([
      [1, 'draft'],
      [2, 'final'],
      [5, 'draft'],
    ]);
    // The page without a number is known from the catalogue and never read; the pages wanted are read together.
    expect(reads.some((p) => p.endsWith('第3章.md'))).toBe(false);
    expect(reads.some((p) => p.endsWith('第6章.md'))).toBe(false);
    expect(most).toBeGreaterThan(1);
  });

  it('reads the pages it wants in one answer from the back end, a page by name or by number alike', async () => {
    for (const n of [1, 2, 3, 4]) bridge.put(`${P}/wiki/chapters/第${n}章.md`, chapter(n));
    // A page whose name says 5 but whose front matter says 6 stands for chapter 6, not 5.
    bridge.put(`${P}/wiki/chapters/第5章.md`, chapter(6));
    const chapterReads = () => bridge.calls.filter((c) => c.command === 'read_file' && String((c.args as { path?: string }).path).includes('/wiki/chapters/'));
    bridge.calls.length = 0;
    const pages = new ChapterPages(P);
    expect((await pages.numbered(3)).map((p) => [p.number, p.text])).toEqual([1, 2, 3].map((n) => [n, chapter(n)]));
    expect(bridge.commands('read_files')).toHaveLength(1);
    expect(chapterReads()).toHaveLength(0);

    bridge.calls.length = 0;
    const found = await new ChapterPages(P).byNumbers([2, 4, 5, 6, 7]);
    expect(found.map((p) => p && p.path.slice(p.path.lastIndexOf('/') + 1))).toEqual(['第2章.md', '第4章.md', null, '第5章.md', null]);
    expect(found[1]!.text).toBe(chapter(4));
    expect(bridge.commands('read_files')).toHaveLength(1);
    expect(chapterReads()).toHaveLength(0);
  });

  it.each([
    ['nothing asked', 0, []],
    ['more asked than there are', 10, [1, 2]],
  ])('%s', async (_, limit, want) => {
    for (const n of [1, 2]) bridge.put(`${P}/wiki/chapters/第${n}章.md`, chapter(n));
    const pages = new ChapterPages(P, async (path) => bridge.text(path)!);
    expect((await pages.numbered(limit)).map((p) => p.number)).toEqual(want);
  });

  // A long novel's chapter order is kept from one catalogue state to the next while no chapter's
  // name or number changed: a change of either must still be seen by the next turn.
  it.each([
    ['a chapter that lost its number', (b: FakeBridge) => b.put(`${P}/wiki/chapters/第2章.md`, '没有前言了'), [1, 3], ['第1章.md', '第3章.md']],
    [
      'a chapter renamed',
      (b: FakeBridge) => {
        b.put(`${P}/wiki/chapters/第9章.md`, b.text(`${P}/wiki/chapters/第1章.md`)!);
        b.files.delete(`${P}/wiki/chapters/第1章.md`);
      },
      [2, 3, 1],
      ['第2章.md', '第3章.md', '第9章.md'],
    ],
    ['a chapter only written again', (b: FakeBridge) => b.put(`${P}/wiki/chapters/第2章.md`, `${chapter(2)}，又写了一句`), [1, 2, 3], ['第1章.md', '第2章.md', '第3章.md']],
  ])('follows %s since the last turn', async (_, change, numbers, read) => {
    for (const n of [1, 2, 3]) bridge.put(`${P}/wiki/chapters/第${n}章.md`, chapter(n));
    expect((await new ChapterPages(P, async (path) => bridge.text(path)!).numbered(3)).map((p) => p.number)).toEqual([1, 2, 3]);
    change(bridge);
    bridge.emitCatalogueChange(P);
    const reads: string[] = [];
    const pages = new ChapterPages(P, async (path) => {
      reads.push(path.slice(path.lastIndexOf('/') + 1));
      return bridge.text(path)!;
    });
    expect((await pages.numbered(3)).map((p) => p.number)).toEqual(numbers);
    expect(reads).toEqual(read);
  });
});

describe('pages the knowledge searches find', () => {
  it('reads a page several sources find once per pack, and each source still has its text', async () => {
    clearSearchCache();
    useWikiStore.setState({ novelMode: true });
    // Found by the searches for foreshadowing, the timeline, the settings and the canon alike.
    bridge.put(`${P}/wiki/index.md`, '# 索引\n伏笔 foreshadowing；timeline 时间线；setting 设定 location 地点；canon 正史 rule 规则。');
    bridge.put(`${P}/wiki/memory/伏笔.md`, '# 伏笔 foreshadowing\n守门老人的灯。timeline 时间线：第三夜。');
    bridge.put(`${P}/wiki/settings/山门.md`, '# 设定 setting\n山门 location 地点，rule 规则：夜不开门。');
    const names = ['fallbackForeshadowingStates', 'fallbackTimeline', 'relatedSettings', 'canonRules'];
    const ctx = { projectPath: P, task: '请写第3章', chapterNumber: 3, config: {} as SourceContext['config'] };
    const pageReads = (path: string) =>
      bridge.calls.flatMap((c) => (c.command === 'read_files' ? (c.args.paths as string[]) : c.command === 'read_file' ? [String(c.args.path)] : [])).filter((p) => p === path).length;

    // Each source with readers of its own (a pack each) reads the index page for itself ...
    bridge.calls.length = 0;
    const apart = await Promise.all(names.map((name) => createDataSources(sharedReaders(P)).find((s) => s.name === name)!.load(ctx)));
    expect(pageReads(`${P}/wiki/index.md`)).toBeGreaterThan(1);
    // ... the sources of one pack share one read.
    bridge.calls.length = 0;
    const sources = createDataSources(sharedReaders(P));
    const together = await Promise.all(names.map((name) => sources.find((s) => s.name === name)!.load(ctx)));
    expect(pageReads(`${P}/wiki/index.md`)).toBe(1);
    expect(pageReads(`${P}/wiki/settings/山门.md`)).toBe(1);
    expect(together).toEqual(apart);
    expect(together.filter((t) => String(t).includes('# 索引')).length).toBeGreaterThan(1);
  });
});
