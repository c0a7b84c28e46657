import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useCatalogueStore, type CatalogueData } from '../../project/catalogue';
import { useWikiStore } from '../../project/wiki-store';
import { keepContextHubWarm, WARM_AFTER_CHANGE_MS, type HubWarmDeps } from './hub-warm';

const novel = (name: string) => ({ id: name, name, path: `/书/${name}` });
const catalogue = (version: number): CatalogueData => ({ projectPath: '/书/长夜', version, entries: new Map() });

let warmed: Array<[string, number | undefined]>;
let finishWarm: Array<() => void>;
let stop: () => void;

function deps(hold = false): HubWarmDeps {
  return {
    warm: (path, chapter) => {
      warmed.push([path, chapter]);
      return hold ? new Promise<void>((resolve) => finishWarm.push(resolve)) : Promise.resolve();
    },
    chapterOf: async (file) => Number(/第(\d+)章/.exec(file)?.[1]) || undefined,
    idle: () => Promise.resolve(),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  warmed = [];
  finishWarm = [];
  useWikiStore.setState({ novelMode: true, chatExpanded: true });
});
afterEach(() => {
  stop?.();
  vi.useRealTimers();
  useWikiStore.setState(useWikiStore.getInitialState());
  useCatalogueStore.setState({ data: null, projectPath: null, status: 'idle', error: null });
});

describe("keeping the open novel's Context Hub ready for the next send", () => {
  it('warms the novel that opens for the chapter open in the editor, and the next novel when it changes', async () => {
    useWikiStore.setState({ project: novel('长夜'), selectedFile: '/书/长夜/wiki/chapters/第12章.md' });
    stop = keepContextHubWarm(deps());
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([['/书/长夜', 12]]);
    useWikiStore.setState({ project: novel('短歌'), selectedFile: null });
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([
      ['/书/长夜', 12],
      ['/书/短歌', undefined],
    ]);
  });

  it('warms again once the pages have stood still after a change, once for a run of changes', async () => {
    useWikiStore.setState({ project: novel('长夜') });
    useCatalogueStore.setState({ data: catalogue(1) });
    stop = keepContextHubWarm(deps());
    await vi.advanceTimersByTimeAsync(0);
    warmed = [];
    for (let v = 2; v <= 5; v++) {
      useCatalogueStore.setState({ data: catalogue(v) });
      await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS / 2);
    }
    expect(warmed).toEqual([]);
    await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS);
    expect(warmed).toEqual([['/书/长夜', undefined]]);
  });

  it('runs one warm-up at a time: a change during one asks for one more after it', async () => {
    useWikiStore.setState({ project: novel('长夜') });
    useCatalogueStore.setState({ data: catalogue(1) });
    stop = keepContextHubWarm(deps(true));
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toHaveLength(1);
    useCatalogueStore.setState({ data: catalogue(2) });
    await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS);
    useCatalogueStore.setState({ data: catalogue(3) });
    await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS);
    expect(warmed).toHaveLength(1);
    finishWarm.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toHaveLength(2);
  });

  it('prepares nothing while the chat is closed, and warms when it opens', async () => {
    useWikiStore.setState({ project: novel('长夜'), chatExpanded: false });
    useCatalogueStore.setState({ data: catalogue(1) });
    stop = keepContextHubWarm(deps());
    useCatalogueStore.setState({ data: catalogue(2) });
    await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS * 2);
    expect(warmed).toEqual([]);
    useWikiStore.setState({ chatExpanded: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([['/书/长夜', undefined]]);
  });

  it('warms nothing once stopped, nor outside novel mode', async () => {
    useWikiStore.setState({ project: novel('长夜'), novelMode: false });
    stop = keepContextHubWarm(deps());
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([]);
    stop();
    useWikiStore.setState({ project: novel('短歌'), novelMode: true });
    await vi.advanceTimersByTimeAsync(WARM_AFTER_CHANGE_MS * 2);
    expect(warmed).toEqual([]);
  });
});
