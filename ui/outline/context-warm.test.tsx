import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ContextHubController, disposeAllContextHubs, getContextHub } from '../context';
import { installFakeFiles } from '../project/test-support/fake-files';
import { holdBackgroundTurns, type HeldTurns } from '../project/test-support/background-turns';
import { useWikiStore } from '../project/wiki-store';
import { OutlineChatPanel } from './OutlineChatPanel';
import { outlineStoreEnvironment, useOutlineChatStore } from './outline-chat-store';

const novel = (name: string) => ({ id: name, name, path: `/书/${name}` });
let held: HeldTurns;
let warmed: string[];

beforeEach(() => {
  installFakeFiles();
  outlineStoreEnvironment.pruneSnapshots = async () => undefined;
  useOutlineChatStore.getState().reset();
  held = holdBackgroundTurns();
  warmed = [];
  vi.spyOn(ContextHubController.prototype, 'warm').mockImplementation(async function (this: ContextHubController) {
    warmed.push(['/书/长夜', '/书/短歌'].find((p) => getContextHub(p) === this) ?? '?');
  });
});
afterEach(() => {
  cleanup();
  held.restore();
  vi.restoreAllMocks();
  disposeAllContextHubs();
  useOutlineChatStore.getState().reset();
  useWikiStore.setState(useWikiStore.getInitialState());
});

describe('the outline assistant, while open', () => {
  it("warms its novel's Context Hub in the page's background turn, and the next novel's when it changes", async () => {
    useWikiStore.setState({ project: novel('长夜') });
    const view = render(<OutlineChatPanel />);
    await held.release(0);
    // A busy page: nothing yet.
    expect(warmed).toEqual([]);
    await held.drain(5);
    expect(warmed).toEqual(['/书/长夜']);
    useWikiStore.setState({ project: novel('短歌') });
    view.rerender(<OutlineChatPanel />);
    await held.drain(5);
    expect(warmed).toEqual(['/书/长夜', '/书/短歌']);
  });

  it('warms nothing when it closes before its turn comes', async () => {
    useWikiStore.setState({ project: novel('长夜') });
    const view = render(<OutlineChatPanel />);
    view.unmount();
    await held.drain(5);
    expect(warmed).toEqual([]);
  });
});
