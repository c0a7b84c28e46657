import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useWikiStore } from '../../project/wiki-store';
import { keepContextHubWarm, type HubWarmDeps } from './hub-warm';

const novel = (name: string) => ({ id: name, name, path: `/书/${name}` });

let warmed: Array<[string, number | undefined]>;
let finishWarm: Array<() => void>;
let stop: (() => void) | undefined;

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
  stop = undefined;
  vi.useRealTimers();
  useWikiStore.setState(useWikiStore.getInitialState());
});

describe("making the open novel's Context Hub ready for the chat's next send", () => {
  it('warms the novel open with the chat for the chapter open in the editor, and the next novel when it changes', async () => {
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

  it('prepares nothing while the chat is closed, warms when it opens, and not again for a chapter switch or an edit', async () => {
    useWikiStore.setState({ project: novel('长夜'), chatExpanded: false });
    stop = keepContextHubWarm(deps());
    await vi.advanceTimersByTimeAsync(1000);
    expect(warmed).toEqual([]);
    useWikiStore.setState({ chatExpanded: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([['/书/长夜', undefined]]);
    useWikiStore.setState({ selectedFile: '/书/长夜/wiki/chapters/第3章.md' });
    await vi.advanceTimersByTimeAsync(5000);
    expect(warmed).toHaveLength(1);
  });

  it('runs one warm-up at a time: one asked for meanwhile follows it', async () => {
    useWikiStore.setState({ project: novel('长夜') });
    stop = keepContextHubWarm(deps(true));
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toHaveLength(1);
    useWikiStore.setState({ chatExpanded: false });
    useWikiStore.setState({ chatExpanded: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toHaveLength(1);
    finishWarm.shift()!();
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toHaveLength(2);
  });

  it('warms nothing once stopped, nor outside novel mode', async () => {
    useWikiStore.setState({ project: novel('长夜'), novelMode: false });
    stop = keepContextHubWarm(deps());
    await vi.advanceTimersByTimeAsync(0);
    expect(warmed).toEqual([]);
    stop();
    useWikiStore.setState({ project: novel('短歌'), novelMode: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(warmed).toEqual([]);
  });
});
