// The story graph's steps join ingest and sync for as long as they were installed: while the memory
// area is mounted, and never past the page that installed them.
import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { freshScopes } from '../project/test-support/fresh-scopes';
import { useWikiStore } from '../project/wiki-store';
import { memoryArea } from './index';
import { normalizeSnapshot, type ChapterSnapshot } from './snapshot';
import { syncSnapshotToMemory } from './snapshot-store';
import { installStoryGraph } from './story-graph';
import { setStoryGraphHooks, storyGraphHooks } from './story-graph-hooks';

const P = '/books/长夜';
let bridge: FakeBridge;

function snap(n: number, hero: string): ChapterSnapshot {
  return { ...normalizeSnapshot({ summary: `第${n}章摘要` }, `chapter-${n}`, n)!, characters: [hero] };
}

const entityPage = (name: string) => bridge.text(`${P}/wiki/entities/${name}.md`);

beforeEach(() => {
  freshScopes();
  bridge = installFakeFiles();
  bridge.mkdirs(`${P}/wiki/chapters`);
  useWikiStore.setState({ novelMode: true, project: null });
});

describe('the story graph in ingest and sync', () => {
  it('writes entity pages while the memory area is mounted, and none once it is gone', async () => {
    await syncSnapshotToMemory(P, snap(1, '林风'));
    expect(entityPage('林风')).toBeUndefined();
    const stop = memoryArea.whileMounted!() as () => void;
    await syncSnapshotToMemory(P, snap(2, '张三'));
    expect(entityPage('张三')).toContain('张三');
    stop();
    await syncSnapshotToMemory(P, snap(3, '李四'));
    expect(entityPage('李四')).toBeUndefined();
  });

  it('leaves its steps behind with the page that installed them', async () => {
    installStoryGraph();
    freshScopes();
    bridge = installFakeFiles();
    bridge.mkdirs(`${P}/wiki/chapters`);
    await syncSnapshotToMemory(P, snap(1, '林风'));
    expect(entityPage('林风')).toBeUndefined();
    expect(storyGraphHooks()).toEqual({});
  });

  it('taking steps back leaves those another installer put in their place', () => {
    const first = () => undefined;
    const second = () => undefined;
    const takeFirst = setStoryGraphHooks({ clearGraphCache: first });
    const read = storyGraphHooks();
    setStoryGraphHooks({ clearGraphCache: second });
    takeFirst();
    expect(storyGraphHooks().clearGraphCache).toBe(second);
    // A run that read the steps before keeps what it read.
    expect(read.clearGraphCache).toBe(first);
  });
});
