import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { ReferencePicker } from '../chat/ReferencePicker';
import { makeToken, type ReferenceProvider } from '../chat/reference-providers';
import { DocumentFrame } from './DocumentFrame';
import { FilePreview } from './FilePreview';
import { TrashHeader } from './PlainHeader';

const P = '/home/writer/写作/长夜';

describe('paths shown to the writer name the folder on disk', () => {
  beforeEach(() => {
    setTransport(new FakeBridge());
    resetFileServiceForTests();
    useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P } });
  });
  afterEach(cleanup);

  it('the @ picker', async () => {
    const provider: ReferenceProvider = { category: 'chapter', fetchItems: async () => [makeToken('chapter', '第1章 密信', { path: `${P}/wiki/chapters/第1章.md` })] };
    render(<ReferencePicker open providers={[provider]} projectPath={P} onConfirm={() => undefined} onClose={() => undefined} />);
    expect(await screen.findByText(`${P}/KZ/chapters/第1章.md`)).toBeTruthy();
    expect(screen.queryByText(/\/wiki\//)).toBeNull();
  });

  it('the preview of a trashed page', () => {
    const entry = { id: 'a1', name: '第1章.md', originalPath: `${P}/wiki/chapters/第1章.md`, trashPath: `${P}/.trash/files/a1.md`, deletedAt: Date.now(), expiresAt: Date.now() + 5 * 86_400_000, kind: 'chapter' };
    render(<TrashHeader item={entry as never} />);
    expect(screen.getByText(`原路径: ${P}/KZ/chapters/第1章.md`)).toBeTruthy();
  });

  it('a chapter that cannot be read', () => {
    const path = `${P}/wiki/chapters/第9章.md`;
    const snap = { path, loadedPath: path, live: '', saveState: { path, phase: 'load-error', message: '文件不存在' }, statusText: '', htmlTwin: null };
    const none = () => undefined;
    render(<DocumentFrame kind="chapter" path={path} snap={snap as never} editorRef={null} onSave={none} onCommitTitle={none} onRetry={none} onClose={none} actions={null} taskStatus="" front={null} words={0} scrollRef={{ current: null }} />);
    expect(screen.getByRole('alert').textContent).toContain('读取文件失败');
    expect(screen.getByText(`${P}/KZ/chapters/第9章.md`)).toBeTruthy();
  });

  it('the preview of a file', () => {
    render(<FilePreview filePath={`${P}/wiki/sources/附录.xyz`} textContent="" />);
    expect(screen.getByText(`${P}/KZ/sources/附录.xyz`)).toBeTruthy();
  });
});
