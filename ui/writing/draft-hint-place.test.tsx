import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import type { FrontmatterValue } from '../lib/frontmatter';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { ChapterActions } from './ChapterActions';
import { DocumentFrame } from './DocumentFrame';
import { DRAFT_HINT_TEXT } from './draft-hint';

const P = '/home/writer/写作/长夜';
const path = `${P}/wiki/chapters/第3章.md`;

beforeEach(() => {
  setTransport(new FakeBridge());
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, novelMode: true });
});
afterEach(cleanup);

// The hint used to float under the memory button, over the chapter's first paragraph and the find
// box; it now takes its own line in the header, which pushes the text down.
it("the draft hint is a line of the chapter header's own flow, not a bubble over the text", async () => {
  const snap = { path, loadedPath: path, live: '# 第3章\n\n　　正文', saveState: { path, phase: 'loaded' }, statusText: '', editorKey: 0, htmlTwin: null };
  const front: Record<string, FrontmatterValue> = { type: 'chapter', chapter_number: '3', chapter_status: 'draft' };
  const none = () => undefined;
  const actions = <ChapterActions path={path} snap={snap as never} front={front} words={120} saving={false} onMemory={none} onFormat={none} onStatus={none} />;
  const frame = render(
    <DocumentFrame kind="chapter" path={path} snap={{ ...snap, live: '' } as never} editorRef={null} onSave={none} onCommitTitle={none} onRetry={none} onClose={none} actions={actions} taskStatus="" front={front} words={120} scrollRef={{ current: null }} />,
  );
  const note = await waitFor(() => screen.getByRole('note'));
  expect(note.textContent).toContain(DRAFT_HINT_TEXT);
  const header = frame.container.querySelector('.kv-doc-head')!;
  const notes = header.querySelector('.kv-doc-notes')!;
  expect(notes.contains(note)).toBe(true);
  expect(header.querySelector('.kv-doc-title-row')!.contains(note)).toBe(false);
  expect(note.classList.contains('kv-hint-bubble')).toBe(false);
  screen.getByRole('button', { name: '知道了' }).click();
  await waitFor(() => expect(screen.queryByRole('note')).toBeNull());
});

it('a draft returned to shows the hint once a later chapter is in the file tree, following the tree as it changes', async () => {
  const chapters = (numbers: number[]) => [
    { name: 'wiki', path: `${P}/wiki`, is_dir: true, children: [{ name: 'chapters', path: `${P}/wiki/chapters`, is_dir: true, children: numbers.map((n) => ({ name: `第${n}章.md`, path: `${P}/wiki/chapters/第${n}章.md`, is_dir: false })) }] },
  ];
  useWikiStore.setState({ fileTree: chapters([1, 2, 3]), novelConfig: { ...useWikiStore.getState().novelConfig, draftMemoryHintSeen: true } });
  const snap = { path, loadedPath: path, live: '# 第3章\n\n　　正文', saveState: { path, phase: 'loaded' }, statusText: '', editorKey: 0, htmlTwin: null };
  const front: Record<string, FrontmatterValue> = { type: 'chapter', chapter_number: '3', chapter_status: 'draft' };
  const none = () => undefined;
  const actions = (words: number) => <ChapterActions path={path} snap={snap as never} front={front} words={words} saving={false} onMemory={none} onFormat={none} onStatus={none} />;
  const view = render(actions(120));
  await new Promise((r) => setTimeout(r, 20));
  expect(screen.queryByRole('note')).toBeNull();
  // 第4章 written since: the chapter's next look at its words finds it in the new tree.
  useWikiStore.setState({ fileTree: chapters([1, 2, 3, 4]) });
  view.rerender(actions(121));
  await waitFor(() => expect(screen.getByRole('note').textContent).toContain(DRAFT_HINT_TEXT));
});
