import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DrawEdge, DrawNode } from './graph-draw';
import { holdLayoutHelpers, layoutIfChanged } from './layout';

// The novel's closing, as the graph source announces it.
const dropped = vi.hoisted(() => [] as Array<() => void>);
vi.mock('../graph-source', () => ({ onGraphModelDropped: (listener: () => void) => dropped.push(listener) }));
const dropGraphModel = () => dropped.forEach((l) => l());

/** What the page sent the layout worker, in order. */
const sent: Array<{ type: string; payload?: unknown }> = [];
class RecordingWorker {
  onmessage: ((ev: MessageEvent) => void) | null = null;
  onerror: ((ev: ErrorEvent) => void) | null = null;
  postMessage(m: { type: string; payload?: unknown }) {
    sent.push(m);
  }
  terminate() {}
}

const node = (key: string, x: number): DrawNode => ({ key, x, y: 0, size: 1, color: '#000', label: key, showLabel: false }) as DrawNode;
const edges: DrawEdge[] = [];
const said = () => sent.map((m) => (m.type === 'hold' ? `hold ${m.payload}` : m.type));

afterEach(() => {
  dropGraphModel();
  vi.unstubAllGlobals();
  sent.splice(0);
});

describe('holding the layout helpers back', () => {
  it('tells the worker before its first layout, once for overlapping holds, and only the last release lets go', async () => {
    vi.stubGlobal('Worker', RecordingWorker);
    const first = holdLayoutHelpers();
    // The worker is made by the layout: the hold reaches it before the request does.
    const layout = layoutIfChanged('a', [node('a', 0), node('b', 1)], edges).catch((e: Error) => e.message);
    const second = holdLayoutHelpers();
    first();
    first();
    expect(said()).toEqual(['hold true', 'layout']);
    second();
    expect(said()).toEqual(['hold true', 'layout', 'hold false']);
    holdLayoutHelpers();
    expect(said()).toEqual(['hold true', 'layout', 'hold false', 'hold true']);
    dropGraphModel();
    expect(await layout).toBe('图谱已关闭。');
  });

  it('takes a release from before the novel closed as done', async () => {
    vi.stubGlobal('Worker', RecordingWorker);
    const stale = holdLayoutHelpers();
    dropGraphModel();
    const fresh = holdLayoutHelpers();
    const layout = layoutIfChanged('b', [node('a', 0), node('b', 1)], edges).catch((e: Error) => e.message);
    stale();
    expect(said()).toEqual(['hold true', 'layout']);
    fresh();
    expect(said()).toEqual(['hold true', 'layout', 'hold false']);
    dropGraphModel();
    expect(await layout).toBe('图谱已关闭。');
  });
});
