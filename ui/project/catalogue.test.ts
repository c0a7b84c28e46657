import { beforeEach, describe, expect, it, vi } from 'vitest';
import { forceSliceBudget } from '../lib/test-support/slices';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  catalogueBatch,
  catalogueEntry,
  catalogueFolder,
  catalogueFromSnapshot,
  catalogueFromSnapshotInSlices,
  chapterCharacterTotal,
  chapterEntries,
  catalogueUpToDate,
  closeCatalogue,
  ensureCatalogue,
  mergeCatalogueChanges,
  useCatalogueStore,
  type CatalogueChangesAnswer,
  type CatalogueData,
  type CatalogueEntry,
  type CatalogueSnapshotAnswer,
} from './catalogue';
import { CatalogueEntries } from './catalogue-entries';
import { deleteFile, writeFileAtomic, writeFilesAtomic } from './fs';
import { installFakeFiles } from './test-support/fake-files';

const P = '/书/长夜';
const FIELDS = ['path', 'size', 'mtimeMs', 'chars', 'title', 'chapterNumber', 'chapterStatus', 'type', 'tags', 'aliases', 'sources', 'links', 'relations', 'unreadable'];

function row(path: string, chars: number, title: string, extra: Partial<Record<string, unknown>> = {}): unknown[] {
  const base: Record<string, unknown> = { path, size: chars * 3, mtimeMs: 100, chars, title, chapterNumber: null, chapterStatus: null, type: null, tags: [], aliases: [], sources: [], links: [], relations: [], unreadable: false, ...extra };
  return FIELDS.map((f) => base[f]);
}

function base(): CatalogueData {
  return catalogueFromSnapshot(P, {
    version: 3,
    projectPath: P,
    fields: FIELDS,
    rows: [row('wiki/chapters/第1章.md', 10, '第1章'), row('wiki/chapters/第2章.md', 20, '第2章'), row('KZ/人物/林风.md', 5, '林风', { aliases: ['小林'] })],
  });
}

const change = (c: Partial<CatalogueChangesAnswer>): CatalogueChangesAnswer => ({ version: 4, reset: false, fields: FIELDS, upserts: [], removed: [], ...c });

describe('merging the changes of the catalogue', () => {
  it('reads the rows by field name, the knowledge folder as "wiki", paths absolute', () => {
    const data = base();
    expect(catalogueEntry(data, `${P}/wiki/人物/林风.md`)).toMatchObject({ rel: 'wiki/人物/林风.md', aliases: ['小林'], chars: 5 });
    expect(catalogueEntry(data, 'KZ/人物/林风.md')?.path).toBe(`${P}/wiki/人物/林风.md`);
    // A reordered field list reads the same.
    const reordered = catalogueFromSnapshot(P, { version: 1, projectPath: P, fields: [...FIELDS].reverse(), rows: [[...row('wiki/chapters/a.md', 7, 'A')].reverse()] });
    expect(catalogueEntry(reordered, 'wiki/chapters/a.md')).toMatchObject({ chars: 7, title: 'A' });
  });

  it.each<[string, Partial<CatalogueChangesAnswer>, (d: CatalogueData) => void]>([
    ['add', { upserts: [row('wiki/chapters/第3章.md', 30, '第3章')] }, (d) => expect(chapterEntries(d).map((e) => e.title)).toEqual(['第1章', '第2章', '第3章'])],
    ['change', { upserts: [row('wiki/chapters/第2章.md', 25, '第2章 新')] }, (d) => expect(catalogueEntry(d, 'wiki/chapters/第2章.md')).toMatchObject({ chars: 25, title: '第2章 新' })],
    [
      'rename',
      { removed: ['wiki/chapters/第2章.md'], upserts: [row('wiki/chapters/卷一/第2章.md', 20, '第2章')] },
      (d) => {
        expect(catalogueEntry(d, 'wiki/chapters/第2章.md')).toBeUndefined();
        expect(catalogueEntry(d, 'wiki/chapters/卷一/第2章.md')?.chars).toBe(20);
      },
    ],
    ['delete', { removed: ['KZ/人物/林风.md'] }, (d) => expect(catalogueEntry(d, 'wiki/人物/林风.md')).toBeUndefined()],
    [
      'unreadable',
      { upserts: [[...row('wiki/chapters/第1章.md', 0, ''), ...[]].map((v, i) => (FIELDS[i] === 'unreadable' ? true : FIELDS[i] === 'chars' || FIELDS[i] === 'title' ? null : v))] },
      (d) => {
        // Listed under its file name and counted as nothing, never dropped.
        expect(catalogueEntry(d, 'wiki/chapters/第1章.md')).toMatchObject({ unreadable: true, title: '第1章', chars: 0 });
        expect(chapterEntries(d)).toHaveLength(2);
      },
    ],
  ])('%s', (_name, answer, check) => {
    const before = base();
    const after = mergeCatalogueChanges(before, change(answer));
    expect(after).not.toBeNull();
    expect(after!.version).toBe(4);
    check(after!);
    // The catalogue held before is left as it was (views made from it stay right).
    expect(chapterCharacterTotal(before)).toBe(30);
  });

  it('a change of pages already listed keeps the folder views in order with the new entries; a new page is put in its place', () => {
    const data = base();
    expect(chapterEntries(data).map((e) => e.chars)).toEqual([10, 20]);
    const saved = mergeCatalogueChanges(data, change({ upserts: [row('wiki/chapters/第1章.md', 15, '第1章')] }))!;
    expect(chapterEntries(saved).map((e) => e.chars)).toEqual([15, 20]);
    const added = mergeCatalogueChanges(saved, change({ version: 5, upserts: [row('wiki/chapters/第0章.md', 1, '第0章')] }))!;
    expect(chapterEntries(added).map((e) => e.rel)).toEqual(['wiki/chapters/第0章.md', 'wiki/chapters/第1章.md', 'wiki/chapters/第2章.md']);
  });

  it('keeps every folder view in order through a run of additions, removals and renames, as a fresh listing would', () => {
    let data = base();
    chapterEntries(data);
    const fresh = (d: CatalogueData) => [...d.entries.values()].filter((e) => e.rel.startsWith('wiki/chapters/')).map((e) => e.rel).sort();
    const steps: Array<Partial<CatalogueChangesAnswer>> = [
      { upserts: [row('wiki/chapters/第10章.md', 1, '第10章'), row('wiki/chapters/第0章.md', 1, '第0章'), row('KZ/人物/苏晴.md', 1, '苏晴')] },
      { removed: ['wiki/chapters/第1章.md'], upserts: [row('wiki/chapters/卷一/第1章.md', 1, '第1章')] },
      { removed: ['wiki/chapters/第2章.md'], upserts: [row('wiki/chapters/第2章.md', 99, '第2章 改')] },
      { removed: ['wiki/chapters/第0章.md', 'wiki/chapters/不在.md'] },
    ];
    for (const [i, step] of steps.entries()) {
      data = mergeCatalogueChanges(data, change({ version: 5 + i, ...step }))!;
      expect(chapterEntries(data).map((e) => e.rel)).toEqual(fresh(data));
    }
    expect(catalogueEntry(data, 'wiki/chapters/第2章.md')?.chars).toBe(99);
    expect(chapterEntries(data).find((e) => e.rel === 'wiki/chapters/第2章.md')?.chars).toBe(99);
  });

  it('a reset answers null so the caller takes a new snapshot; an empty answer keeps the same catalogue', () => {
    const data = base();
    expect(mergeCatalogueChanges(data, change({ reset: true }))).toBeNull();
    expect(mergeCatalogueChanges(data, change({ version: 3 }))).toBe(data);
  });

  it('a snapshot read a slice of rows per task is the catalogue read in one go', async () => {
    const rows = [
      row('wiki/chapters/第1章.md', 10, '第1章'),
      row('KZ/人物/林风.md', 5, '林风', { aliases: ['小林'], links: ['苏晴'], relations: [['苏晴', '盟友']] }),
      [42, 'no path'],
      row('wiki/chapters/第2章.md', 0, '', { unreadable: true, title: null }),
      // The same page listed twice keeps its later row, as in one go.
      row('KZ/人物/林风.md', 6, '林风二'),
      row('wiki/chapters/第3章.md', 30, '第3章'),
    ];
    const answer: CatalogueSnapshotAnswer = { version: 7, projectPath: P, fields: FIELDS, rows };
    const whole = catalogueFromSnapshot(P, answer);
    // Every budget spent at once: a task ends at each look at the clock, every 1, 2, 4 or 100 rows.
    forceSliceBudget(0);
    try {
      for (const checkEvery of [1, 2, 4, 100]) {
        let read = false;
        const reading = catalogueFromSnapshotInSlices(P, answer, checkEvery).then((c) => ((read = true), c));
        await Promise.resolve();
        // Rows past the first look are left for a later task.
        if (checkEvery < rows.length) expect(read).toBe(false);
        const sliced = await reading;
        expect(sliced.version).toBe(7);
        expect(sliced.projectPath).toBe(whole.projectPath);
        expect([...sliced.entries]).toEqual([...whole.entries]);
      }
    } finally {
      forceSliceBudget(null);
    }
    expect(catalogueEntry(whole, 'wiki/人物/林风.md')?.chars).toBe(6);
    expect(whole.entries.size).toBe(4);
  });

  describe('in a folder of thousands of pages', () => {
    const N = 10_000;
    const rel = (i: number) => `wiki/chapters/第${String(i).padStart(5, '0')}章.md`;
    /** A catalogue whose rows count every read of their path, which a folder view sorts and searches by. */
    function counted(): { data: CatalogueData; reads: () => number; reset: () => void } {
      let reads = 0;
      const entries = new Map<string, CatalogueEntry>();
      const plain = catalogueFromSnapshot(P, { version: 3, projectPath: P, fields: FIELDS, rows: Array.from({ length: N }, (_, i) => row(rel(i * 2), 1, `第${i * 2}章`)) });
      for (const [k, e] of plain.entries) {
        const { rel: r, ...rest } = e;
        entries.set(
          k,
          Object.defineProperty({ ...rest } as CatalogueEntry, 'rel', {
            get: () => (reads++, r),
            enumerable: true,
          }),
        );
      }
      return { data: { ...plain, entries }, reads: () => reads, reset: () => (reads = 0) };
    }

    it.each<[string, Partial<CatalogueChangesAnswer>, number]>([
      ['a save', { upserts: [row(rel(5000), 9, '改')] }, 0],
      ['a new page', { upserts: [row(rel(5001), 9, '新')] }, 1],
      ['a removal', { removed: [rel(5000)] }, -1],
      ['a rename', { removed: [rel(5000)], upserts: [row(rel(7777), 9, '移')] }, 0],
    ])('%s touches a few of its rows, not the folder', (_case, answer, grows) => {
      const { data, reads, reset } = counted();
      const before = [...chapterEntries(data)];
      reset();
      const after = mergeCatalogueChanges(data, change(answer))!;
      const view = chapterEntries(after);
      // A binary search per changed row and view: about fourteen looks in ten thousand.
      expect(reads()).toBeLessThan(60);
      expect((after.entries as CatalogueEntries<CatalogueEntry>).layered).toBeLessThanOrEqual(2);
      const fresh = [...after.entries.values()].filter((e) => e.rel.startsWith('wiki/chapters/')).sort((a, b) => (a.rel < b.rel ? -1 : 1));
      expect(view).toEqual(fresh);
      expect(view.length - before.length).toBe(grows);
    });

    it('a run of small changes mended in place lists the folder as a fresh listing would', () => {
      let data = counted().data;
      chapterEntries(data);
      const steps: Array<Partial<CatalogueChangesAnswer>> = [
        { upserts: [row(rel(1), 1, 'a'), row(rel(N * 2 + 1), 1, '末'), row('wiki/chapters/0.md', 1, '首')] },
        { removed: [rel(0), rel(N * 2 - 2)], upserts: [row(rel(0), 5, '再')] },
        { removed: [rel(1), 'wiki/chapters/不在.md', 'wiki/人物/不在.md'], upserts: [row('KZ/人物/林风.md', 1, '林风'), row(rel(3), 1, 'b'), row(rel(3), 2, 'b 改')] },
        { removed: ['wiki/chapters/0.md', rel(N * 2 + 1)] },
      ];
      for (const [i, step] of steps.entries()) {
        data = mergeCatalogueChanges(data, change({ version: 5 + i, ...step }))!;
        const fresh = [...data.entries.values()].filter((e) => e.rel.startsWith('wiki/chapters/')).sort((a, b) => (a.rel < b.rel ? -1 : 1));
        expect(chapterEntries(data)).toEqual(fresh);
      }
      expect(catalogueEntry(data, rel(3))?.chars).toBe(2);
      expect(chapterEntries(data).find((e) => e.rel === rel(0))?.chars).toBe(5);
    });
  });

  it('totals the chapters only, unreadable ones as nothing', () => {
    const data = mergeCatalogueChanges(base(), change({ upserts: [row('wiki/chapters/坏.md', 99, '坏', { unreadable: true })] }))!;
    expect(chapterCharacterTotal(data)).toBe(30);
  });
});

describe('following the open novel', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    bridge.put(`${P}/wiki/chapters/第1章.md`, '# 第1章\n一二三');
    bridge.put(`${P}/wiki/人物/林风.md`, '---\naliases: [小林]\n---\n# 林风\n[[苏晴]]');
  });

  const total = () => chapterCharacterTotal(useCatalogueStore.getState().data!);

  it('takes one snapshot, then only the changes: its own writes at once, other programs by the event', async () => {
    await ensureCatalogue(P);
    expect(total()).toBe(3);
    await writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五');
    await expect.poll(total).toBe(5);
    // Another program renames a chapter and deletes a page; the back end announces it.
    bridge.put(`${P}/wiki/chapters/卷一/第2章.md`, bridge.text(`${P}/wiki/chapters/第2章.md`)!);
    bridge.files.delete(`${P}/wiki/chapters/第2章.md`);
    bridge.files.delete(`${P}/wiki/人物/林风.md`);
    bridge.emitCatalogueChange(P);
    await expect.poll(() => catalogueEntry(useCatalogueStore.getState().data!, 'wiki/人物/林风.md')).toBeUndefined();
    expect(chapterEntries(useCatalogueStore.getState().data!).map((e) => e.rel)).toEqual(['wiki/chapters/卷一/第2章.md', 'wiki/chapters/第1章.md']);
    await deleteFile(`${P}/wiki/chapters/第1章.md`);
    await expect.poll(total).toBe(2);
    expect(bridge.count('catalogue_snapshot')).toBe(1);
    expect(bridge.count('read_file')).toBe(0);
  });

  it('an event for another novel or an older version asks nothing', async () => {
    await ensureCatalogue(P);
    const version = useCatalogueStore.getState().data!.version;
    bridge.emit('catalogue-changed', { projectPath: '/书/别的', version: version + 5 });
    bridge.emit('catalogue-changed', { projectPath: P, version });
    await new Promise((r) => setTimeout(r, 10));
    expect(bridge.count('catalogue_changes')).toBe(0);
  });

  it('takes a new snapshot when the back end no longer keeps the changes since its version', async () => {
    await ensureCatalogue(P);
    bridge.on('catalogue_changes', () => ({ version: 99, reset: true, fields: FIELDS, upserts: [], removed: [] }));
    bridge.put(`${P}/wiki/chapters/第9章.md`, '# 第9章\n九九九九');
    bridge.emit('catalogue-changed', { projectPath: P, version: 99 });
    await expect.poll(total).toBe(7);
    expect(bridge.count('catalogue_snapshot')).toBe(2);
  });

  it.each<[string, (b: FakeBridge) => Promise<unknown>, number, number]>([
    ['nothing written meanwhile: every caller shares the pull in flight', async () => undefined, 1, 4],
    [
      "the keyword index's shards and another novel's pages written meanwhile: every caller shares it still",
      async () => {
        for (const shard of ['00', '01', '02']) await writeFileAtomic(`${P}/.kavi/keyword-index/${shard}.json`, '{}');
        await writeFileAtomic('/书/别的/wiki/chapters/第1章.md', '# 第1章\n别');
      },
      1,
      4,
    ],
    ['a page written meanwhile: the callers after it share one more pull', async () => writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五'), 2, 6],
    [
      'an event of a version the answer does not reach: one more pull',
      // The held answer reaches the version of the write that started the pull, one past the page's.
      async (b) => b.emit('catalogue-changed', { projectPath: P, version: useCatalogueStore.getState().data!.version + 2 }),
      2,
      4,
    ],
  ])('up-to-date calls made while a pull is in flight: %s', async (_case, meanwhile, pulls, chars) => {
    await ensureCatalogue(P);
    bridge.holdCommands.add('catalogue_changes');
    // The page's own write starts the pull the calls find in flight.
    await writeFileAtomic(`${P}/wiki/chapters/第3章.md`, '# 第3章\n六');
    const first = catalogueUpToDate(P);
    await vi.waitFor(() => expect(bridge.count('catalogue_changes')).toBe(1));
    const during = meanwhile(bridge);
    const later = [catalogueUpToDate(P), catalogueUpToDate(P), catalogueUpToDate(P)];
    bridge.holdCommands.clear();
    bridge.release();
    await during;
    await Promise.all([first, ...later]);
    expect(bridge.count('catalogue_changes')).toBe(pulls);
    expect(total()).toBe(chars);
  });

  it.each<[string, (b: FakeBridge) => Promise<unknown>]>([
    ['a page the page itself writes', async () => writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五')],
    [
      'a page another program writes, announced by the event',
      async (b) => {
        b.put(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五');
        b.emitCatalogueChange(P);
      },
    ],
  ])('%s after the back end took the snapshot, before the page read it, is pulled once the snapshot is in', async (_case, meanwhile) => {
    // The back end's answer as it stood when it was taken; the change comes while it is on its way.
    const taken = await bridge.invoke<CatalogueSnapshotAnswer>('catalogue_snapshot', { projectPath: P });
    bridge.on('catalogue_snapshot', async () => {
      await meanwhile(bridge);
      return taken;
    });
    await ensureCatalogue(P);
    await expect.poll(total).toBe(5);
    expect(bridge.count('catalogue_changes')).toBeGreaterThan(0);
  });

  it('a batch of writes, with the back end announcing them meanwhile, is one pull and one merge when it ends', async () => {
    await ensureCatalogue(P);
    const merges: CatalogueData[] = [];
    const stop = useCatalogueStore.subscribe((s, was) => s.data !== was.data && s.data && merges.push(s.data));
    try {
      const files = Array.from({ length: 300 }, (_, i) => ({ path: `${P}/book-analysis/books/b/chapters/ch-${i}.md`, contents: `# 第${i}章\n正文` }));
      await catalogueBatch(async () => {
        await writeFilesAtomic(P, files.slice(0, 256));
        bridge.emitCatalogueChange(P);
        await writeFilesAtomic(P, files.slice(256));
        bridge.emitCatalogueChange(P);
        await new Promise((r) => setTimeout(r, 5));
        expect(bridge.count('catalogue_changes')).toBe(0);
      });
      await expect.poll(() => catalogueFolder(useCatalogueStore.getState().data!, 'book-analysis').length).toBe(300);
      await new Promise((r) => setTimeout(r, 5));
      expect(bridge.count('catalogue_changes')).toBe(1);
      expect(merges).toHaveLength(1);
      // Outside a batch a write is pulled at once, as before.
      await writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五');
      await expect.poll(total).toBe(5);
      expect(bridge.count('catalogue_changes')).toBe(2);
    } finally {
      stop();
    }
  });

  it('nested batches and a failing one pull once, when the last of them ends', async () => {
    await ensureCatalogue(P);
    const outer = catalogueBatch(async () => {
      await catalogueBatch(async () => writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五'));
      await expect(catalogueBatch(async () => Promise.reject(new Error('写入失败')))).rejects.toThrow('写入失败');
      await new Promise((r) => setTimeout(r, 5));
      expect(bridge.count('catalogue_changes')).toBe(0);
      return 7;
    });
    await expect(outer).resolves.toBe(7);
    await expect.poll(total).toBe(5);
    expect(bridge.count('catalogue_changes')).toBe(1);
  });

  describe('going back to the novel left before', () => {
    const Q = '/书/短歌';
    const snapshotsOf = (root: string) => bridge.commands('catalogue_snapshot').filter((c) => c.args.projectPath === root).length;
    const chapterRels = () => chapterEntries(useCatalogueStore.getState().data!).map((e) => e.rel);
    beforeEach(() => bridge.put(`${Q}/wiki/chapters/第1章.md`, '# 第1章\n短'));

    it('shows its kept catalogue at once and asks only for the changes made meanwhile', async () => {
      await ensureCatalogue(P);
      await ensureCatalogue(Q);
      // Another program adds a chapter to the novel left while the other is open.
      bridge.put(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五');
      const back = ensureCatalogue(P);
      expect(useCatalogueStore.getState()).toMatchObject({ projectPath: P, status: 'ready' });
      expect(chapterRels()).toEqual(['wiki/chapters/第1章.md']);
      const data = await back;
      expect(chapterEntries(data).map((e) => e.rel)).toEqual(['wiki/chapters/第1章.md', 'wiki/chapters/第2章.md']);
      expect(chapterRels()).toEqual(['wiki/chapters/第1章.md', 'wiki/chapters/第2章.md']);
      expect(snapshotsOf(P)).toBe(1);
      // Back to the small one: it was kept in turn.
      await ensureCatalogue(Q);
      expect(snapshotsOf(Q)).toBe(1);
      expect(chapterRels()).toEqual(['wiki/chapters/第1章.md']);
    });

    it('takes a snapshot when the back end no longer holds the changes since the kept version', async () => {
      await ensureCatalogue(P);
      await ensureCatalogue(Q);
      bridge.put(`${P}/wiki/chapters/第3章.md`, '# 第3章\n七');
      bridge.on('catalogue_changes', () => ({ version: 50, reset: true, fields: FIELDS, upserts: [], removed: [] }));
      const data = await ensureCatalogue(P);
      expect(snapshotsOf(P)).toBe(2);
      expect(chapterEntries(data).map((e) => e.rel)).toEqual(['wiki/chapters/第1章.md', 'wiki/chapters/第3章.md']);
    });

    // The open asks for the catalogue up to date; the call that starts following the novel is
    // answered by the snapshot or pull it set off, not by a second round trip after it.
    it.each<[string, boolean, (b: FakeBridge) => Promise<unknown> | void, { snapshots: number; pulls: number; chars: number }]>([
      ['first open: the snapshot alone', false, () => undefined, { snapshots: 1, pulls: 0, chars: 3 }],
      ['back to the kept novel: one pull', true, () => undefined, { snapshots: 1, pulls: 1, chars: 3 }],
      [
        'back to the kept novel, another program having added a chapter meanwhile: one pull, which brings it',
        true,
        (b) => b.put(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五'),
        { snapshots: 1, pulls: 1, chars: 5 },
      ],
      [
        'the page writing a chapter while the snapshot is on its way: the follow-up pull brings it, shared',
        false,
        async (b) => {
          b.holdCommands.add('catalogue_snapshot');
        },
        { snapshots: 1, pulls: 1, chars: 5 },
      ],
    ])('up to date on open: %s', async (_case, kept, before, want) => {
      if (kept) {
        await ensureCatalogue(P);
        await ensureCatalogue(Q);
      }
      const pullsBefore = bridge.count('catalogue_changes');
      await before(bridge);
      const held = bridge.holdCommands.has('catalogue_snapshot');
      const open = catalogueUpToDate(P);
      if (held) {
        await vi.waitFor(() => expect(bridge.commands('catalogue_snapshot').filter((c) => c.args.projectPath === P)).toHaveLength(1));
        await writeFileAtomic(`${P}/wiki/chapters/第2章.md`, '# 第2章\n四五');
        bridge.holdCommands.clear();
        bridge.release();
      }
      const data = await open;
      expect(chapterCharacterTotal(data)).toBe(want.chars);
      expect(snapshotsOf(P)).toBe(want.snapshots);
      expect(bridge.count('catalogue_changes') - pullsBefore).toBe(want.pulls);
      // A later call still asks the back end: something it wrote for the page may not be announced yet.
      await catalogueUpToDate(P);
      expect(bridge.count('catalogue_changes') - pullsBefore).toBe(want.pulls + 1);
    });

    it('keeps one novel only, and none once the catalogue is closed', async () => {
      const R = '/书/第三部';
      bridge.put(`${R}/wiki/chapters/第1章.md`, '# 第1章\n三');
      await ensureCatalogue(P);
      await ensureCatalogue(Q);
      await ensureCatalogue(R);
      const back = ensureCatalogue(P);
      expect(useCatalogueStore.getState()).toMatchObject({ projectPath: P, status: 'loading', data: null });
      await back;
      expect(snapshotsOf(P)).toBe(2);
      closeCatalogue();
      await ensureCatalogue(R);
      expect(snapshotsOf(R)).toBe(2);
    });
  });

  it('a failed snapshot is shown in Chinese and the next call tries again', async () => {
    bridge.failWhen('catalogue_snapshot', () => 'Permission denied');
    await expect(ensureCatalogue(P)).rejects.toBe('Permission denied');
    expect(useCatalogueStore.getState()).toMatchObject({ status: 'error', error: '作品目录读取失败，请稍后重试。' });
    bridge.clearFailures();
    await ensureCatalogue(P);
    expect(total()).toBe(3);
  });
});
