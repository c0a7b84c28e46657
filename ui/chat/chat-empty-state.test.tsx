import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { useCatalogueStore } from '../project/catalogue';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { ChatEmptyState } from './ChatEmptyState';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(`${P}/wiki/chapters`);
  bridge.mkdirs(`${P}/wiki/outlines`);
  useWikiStore.setState({ project: { id: 'p', name: '长夜', path: P } as never });
});
afterEach(cleanup);

describe("the writing chat's empty state", () => {
  it.each([
    ['a novel with neither outline nor chapter is offered the outline', [], '生成小说大纲'],
    ['a novel with an outline and no chapter is offered its first chapter', ['wiki/outlines/总纲.md'], '按大纲写第一章'],
    ['a novel with an outline in a volume folder and no chapter too', ['wiki/outlines/第一卷/卷纲.md'], '按大纲写第一章'],
    ['a novel that has chapters keeps the outline button', ['wiki/outlines/总纲.md', 'wiki/chapters/第1章-开端.md'], '生成小说大纲'],
  ])('%s', async (_name, files, offered) => {
    for (const f of files) bridge.put(`${P}/${f}`, `# ${f}\n正文`);
    const write = vi.fn();
    const outline = vi.fn();
    render(<ChatEmptyState onGenerateOutline={outline} onWriteFirstChapter={write} />);
    // The offer is decided once the novel's catalogue is in.
    await waitFor(() => expect(useCatalogueStore.getState().status).toBe('ready'));
    await act(async () => undefined);
    fireEvent.click(screen.getByRole('button', { name: offered }));
    expect(screen.getAllByRole('button')).toHaveLength(1);
    expect(write).toHaveBeenCalledTimes(offered === '按大纲写第一章' ? 1 : 0);
    expect(outline).toHaveBeenCalledTimes(offered === '生成小说大纲' ? 1 : 0);
  });
});
