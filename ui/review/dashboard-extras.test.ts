import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { loadDashboardExtras } from './dashboard-extras';

const P = '/books/长夜';
let bridge: FakeBridge;

const snapshotPath = (n: number) => `${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`;
const put = (n: number, over: Record<string, unknown> = {}) => bridge.put(snapshotPath(n), JSON.stringify({ chapterNumber: n, chapterId: `chapter-${n}`, ...over }));

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(`${P}/wiki/chapters`);
});

describe('the dashboard extras of a long novel', () => {
  it('checks every snapshot and scores the tracker against the last chapter, reading the snapshots in a few batched calls', async () => {
    for (let n = 1; n <= 450; n++) put(n);
    put(200, { characterStateChanges: ['林渊：健康'] });
    put(201, { characterStateChanges: ['林渊：重伤'] });
    bridge.put(snapshotPath(451), '{ broken');
    bridge.put(`${P}/.novel/snapshots/outline-001.snapshot.json`, JSON.stringify({ chapterNumber: -1, chapterId: 'outline-1' }));
    bridge.put(`${P}/.novel/foreshadowing-tracker.json`, JSON.stringify({ items: [{ id: 'f1', name: '玉佩', description: '', status: 'planted', plantedChapter: 3, advancedChapters: [] }] }));
    bridge.calls.length = 0;
    const extras = await loadDashboardExtras(P);
    expect(extras.facts.checkedChapterCount).toBe(450);
    expect(extras.facts.results.map((r) => [r.severity, r.type, r.chapters])).toEqual([['blocking', 'character_jump', [200, 201]]]);
    expect(extras.debt.entries.map((e) => [e.name, e.chaptersSincePlanted, e.debtLevel])).toEqual([['玉佩', 447, 'critical']]);
    const snapshotReads = bridge.calls.filter((c) => c.command === 'read_file' && String(c.args.path).includes('/.novel/snapshots/'));
    expect(snapshotReads).toHaveLength(0);
    expect(bridge.count('read_files')).toBeLessThanOrEqual(2);
  });

  it('a project without snapshots checks nothing and reads no snapshot', async () => {
    const extras = await loadDashboardExtras(P);
    expect(extras.facts).toMatchObject({ results: [], checkedChapterCount: 0 });
    expect(extras.debt.entries).toEqual([]);
    expect(bridge.count('read_files')).toBe(0);
  });
});
