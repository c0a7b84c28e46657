import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';
import { resetFileServiceForTests, upsertProjectRegistry, type DirEntryInfo } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { ReviewSidebar } from './ReviewSidebar';

const P = '/books/长夜';
const project = { id: 'proj-a', name: '长夜', path: P };
const chapterPath = (n: number) => `${P}/wiki/chapters/第${n}章.md`;
const file = (n: number): DirEntryInfo => ({ name: `第${n}章.md`, path: chapterPath(n), is_dir: false });
const tree: DirEntryInfo[] = [{ name: 'wiki', path: `${P}/wiki`, is_dir: true, children: [{ name: 'chapters', path: `${P}/wiki/chapters`, is_dir: true, children: [file(1), file(2), file(3)] }] }];

const actEnvironment = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  bridge.catalogueFacts = catalogueRowFacts;
  setTransport(bridge);
  resetFileServiceForTests();
  for (const n of [1, 2, 3]) bridge.put(chapterPath(n), `---\ntitle: "第${n}章"\n---\n\n正文${n}\n`);
  await upsertProjectRegistry(project.id, P, project.name);
  useWikiStore.setState({ ...initialWikiState(), project, fileTree: tree });
});

afterEach(() => {
  cleanup();
  actEnvironment.IS_REACT_ACT_ENVIRONMENT = true;
});

describe('the review chapter selector', () => {
  it('keeps a chapter the writer chose as the list appeared', async () => {
    // The browser's own timing: the list's render and its effects run as separate tasks, and the
    // writer's choice falls between them, as a quick click on a busy machine does.
    actEnvironment.IS_REACT_ACT_ENVIRONMENT = false;
    const view = render(<ReviewSidebar />);
    const chosen = new Promise<void>((resolve) => {
      const watch = new MutationObserver(() => {
        if (!view.container.querySelector('option')) return;
        watch.disconnect();
        useWikiStore.getState().setSelectedReviewFilePath(chapterPath(3));
        resolve();
      });
      watch.observe(view.container, { childList: true, subtree: true });
    });
    await chosen;
    await new Promise((r) => setTimeout(r, 50));
    expect(useWikiStore.getState().selectedReviewFilePath).toBe(chapterPath(3));
    expect((screen.getByRole('combobox', { name: '审查章节' }) as HTMLSelectElement).value).toBe(chapterPath(3));
  });

  it('chooses the first chapter when nothing was chosen, and the open chapter over the stored one', async () => {
    const view = render(<ReviewSidebar />);
    await waitFor(() => expect(useWikiStore.getState().selectedReviewFilePath).toBe(chapterPath(1)));
    useWikiStore.setState({ selectedFile: chapterPath(2) });
    view.rerender(<ReviewSidebar />);
    await waitFor(() => expect(useWikiStore.getState().selectedReviewFilePath).toBe(chapterPath(2)));
    expect((screen.getByRole('combobox', { name: '审查章节' }) as HTMLSelectElement).value).toBe(chapterPath(2));
  });

  it('holds the chapter the writer picks over the open one, until another chapter is opened', async () => {
    useWikiStore.setState({ selectedFile: chapterPath(2) });
    const view = render(<ReviewSidebar />);
    const select = () => screen.getByRole('combobox', { name: '审查章节' }) as HTMLSelectElement;
    await waitFor(() => expect(select().value).toBe(chapterPath(2)));
    fireEvent.change(select(), { target: { value: chapterPath(3) } });
    await new Promise((r) => setTimeout(r, 20));
    expect(select().value).toBe(chapterPath(3));
    expect(useWikiStore.getState().selectedReviewFilePath).toBe(chapterPath(3));
    act(() => useWikiStore.setState({ selectedFile: chapterPath(1) }));
    view.rerender(<ReviewSidebar />);
    await waitFor(() => expect(select().value).toBe(chapterPath(1)));
  });

  it('labels the chapters from the catalogue in chapter order, reading no chapter', async () => {
    bridge.put(`${P}/wiki/chapters/第10章-归来.md`, '# 第10章 归来\n正文');
    bridge.put(`${P}/wiki/chapters/卷二/第4章-无题.md`, '正文没有标题');
    render(<ReviewSidebar />);
    const select = (await screen.findByRole('combobox', { name: '审查章节' })) as HTMLSelectElement;
    await waitFor(() => expect(select.options.length).toBe(5));
    expect([...select.options].map((o) => o.textContent)).toEqual(['第1章', '第2章', '第3章', '第4章 无题', '第10章 归来']);
    expect(bridge.count('read_file') + bridge.count('read_files')).toBe(0);
  });

  it('follows the catalogue: a chapter retitled or added elsewhere is in the list of the next open', async () => {
    const labels = async (count: number) => {
      const select = (await screen.findByRole('combobox', { name: '审查章节' })) as HTMLSelectElement;
      await waitFor(() => expect(select.options.length).toBe(count));
      return [...select.options].map((o) => o.textContent);
    };
    const first = render(<ReviewSidebar />);
    expect(await labels(3)).toEqual(['第1章', '第2章', '第3章']);
    first.unmount();
    bridge.put(chapterPath(2), '---\ntitle: "第2章 夜雨"\n---\n\n正文2\n');
    bridge.put(chapterPath(4), '# 第4章 破晓\n正文');
    bridge.emitCatalogueChange(P);
    const second = render(<ReviewSidebar />);
    await waitFor(async () => expect(await labels(4)).toEqual(['第1章', '第2章 夜雨', '第3章', '第4章 破晓']));
    second.unmount();
    bridge.put(chapterPath(2), '---\ntitle: "第2章 晨光"\n---\n\n正文2\n');
    bridge.emitCatalogueChange(P);
    render(<ReviewSidebar />);
    await waitFor(async () => expect(await labels(4)).toEqual(['第1章', '第2章 晨光', '第3章', '第4章 破晓']));
  });
});
