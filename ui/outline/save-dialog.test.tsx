import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { clearSaveFailures, showSaveFailure } from './outline-notices';
import { OutlineSaveDialog } from './OutlineSaveDialog';
import { editedFileName, saveConfirmedDialog, type ConfirmSaveEnv } from './save-confirm';
import type { OutlineSaveDialogRequest } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';
import { plannedReplacements } from './save-writer';

afterEach(cleanup);

const req = (fileName: string, over: Partial<OutlineSaveRequest> = {}): OutlineSaveRequest => ({
  targetFolder: '大纲',
  fileName,
  fileType: 'outline',
  writeMode: 'create',
  referencedSkills: [],
  sourceIntent: '',
  content: '# 正文',
  ...over,
});

describe('OutlineSaveDialog', () => {
  it('saves the checked files with the edited name and folder; HTML is off without a page', async () => {
    const onSave = vi.fn();
    const item: OutlineSaveDialogRequest = { title: '请确认要保存的大纲文件', mode: 'normal', requests: [req('总纲.md'), req('设定.md')], characterDrafts: [] };
    render(<OutlineSaveDialog item={item} onClose={vi.fn()} onSave={onSave} />);
    expect(screen.getByText('请确认文件分类和保存位置。')).toBeTruthy();
    expect(screen.getAllByText('本轮未生成 HTML 版本，无法保存 HTML。').length).toBeGreaterThan(0);
    fireEvent.click(screen.getByLabelText('保存 设定.md'));
    fireEvent.change(screen.getAllByLabelText('文件名')[0], { target: { value: '长夜:总纲?' } });
    fireEvent.change(screen.getAllByLabelText('保存文件夹')[0], { target: { value: '卷纲' } });
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '确认保存' })));
    expect(onSave).toHaveBeenCalledWith([expect.objectContaining({ fileName: '长夜总纲.md', targetFolder: '卷纲' })], { md: true, html: false });
  });

  it('turns save off when nothing is checked or no format is chosen', () => {
    const item: OutlineSaveDialogRequest = { title: 't', mode: 'normal', requests: [req('a.md')], characterDrafts: [] };
    render(<OutlineSaveDialog item={item} onClose={vi.fn()} onSave={vi.fn()} />);
    const save = screen.getByRole('button', { name: '确认保存' });
    fireEvent.click(screen.getByLabelText(/MD 形式/));
    expect(save).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByLabelText(/MD 形式/));
    fireEvent.click(screen.getByLabelText('保存 a.md'));
    expect(save).toHaveProperty('disabled', true);
  });

  it('lists characters with the low-confidence warning and counts the selection', () => {
    const item: OutlineSaveDialogRequest = {
      title: '请确认要保存的人物角色',
      mode: 'character',
      requests: [],
      characterDrafts: [{ id: 'd', role: '男主', name: '林风', fileName: '角色-男主-林风.md', content: '# 林风', selected: true, confidence: 'low' }],
    };
    render(<OutlineSaveDialog item={item} onClose={vi.fn()} onSave={vi.fn()} />);
    expect(screen.getByText('已识别 1 个角色，已选择 1 个。')).toBeTruthy();
    expect(screen.getByText('识别置信度较低，请保存前检查角色名称和定位。')).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox'));
    expect(screen.getByText('已识别 1 个角色，已选择 0 个。')).toBeTruthy();
    expect(screen.getByRole('button', { name: '确认保存' })).toHaveProperty('disabled', true);
  });

  it('names every file the save would replace, the page beside an appended outline included, and follows the edits', async () => {
    const existing = new Set(['/p/wiki/outlines/大纲/总纲.md', '/p/wiki/outlines/大纲/总纲.html', '/p/wiki/outlines/伏笔/伏笔.html']);
    const findReplacements = vi.fn((requests: OutlineSaveRequest[], formats: { md: boolean; html: boolean }) =>
      plannedReplacements({ outlineRoot: '/p/wiki/outlines', requests, formats, fileExists: async (p) => existing.has(p) }),
    );
    const item: OutlineSaveDialogRequest = {
      title: 't',
      mode: 'normal',
      requests: [req('总纲.md', { writeMode: 'replace', htmlContent: '<p/>' }), req('伏笔.md', { targetFolder: '伏笔', writeMode: 'append', htmlContent: '<p/>' }), req('新.md')],
      characterDrafts: [],
    };
    render(<OutlineSaveDialog item={item} onClose={vi.fn()} onSave={vi.fn()} findReplacements={findReplacements} />);
    const listed = async () => {
      await act(async () => {});
      const note = screen.queryByRole('note', { name: '将被替换的文件' });
      return note ? [...note.querySelectorAll('li')].map((li) => li.textContent) : [];
    };
    expect(await listed()).toEqual(['大纲/总纲.md', '大纲/总纲.html', '伏笔/伏笔.html']);
    expect(screen.getByText('以下 3 个已有文件将被替换，替换前会先备份到 .kavi/outline-backups：')).toBeTruthy();
    fireEvent.click(screen.getByLabelText(/HTML 形式/));
    expect(await listed()).toEqual(['大纲/总纲.md']);
    fireEvent.change(screen.getAllByLabelText('文件名')[0], { target: { value: '总纲二' } });
    expect(await listed()).toEqual([]);
  });

  it('shows a model name with a line break on one line', () => {
    const item: OutlineSaveDialogRequest = { title: 't', mode: 'normal', requests: [req('总\n纲.md')], characterDrafts: [] };
    render(<OutlineSaveDialog item={item} onClose={vi.fn()} onSave={vi.fn()} />);
    expect(screen.getAllByLabelText('文件名')[0]).toHaveProperty('value', '总 纲');
  });
});

describe('saving a confirmed dialog', () => {
  function env(files: Map<string, string>, over: Partial<ConfirmSaveEnv> = {}): ConfirmSaveEnv {
    return {
      projectPath: '/p/',
      createFolder: async () => {},
      fileExists: async (p) => files.has(p),
      readFile: async (p) => files.get(p) ?? '',
      writeFile: async (p, t) => void files.set(p, t),
      realPath: async (p) => p,
      refreshProject: vi.fn(),
      operationNotice: vi.fn(),
      closeDialog: vi.fn(),
      ...over,
    };
  }

  it('writes under wiki/outlines, refreshes and shows the next dialog', async () => {
    const files = new Map<string, string>();
    const e = env(files);
    expect(await saveConfirmedDialog([req('总纲.md')], { md: true, html: true }, e)).toBe(true);
    expect(files.get('/p/wiki/outlines/大纲/总纲.md')).toBe('# 正文\n');
    expect(e.refreshProject).toHaveBeenCalled();
    expect(e.closeDialog).toHaveBeenCalled();
  });

  it('tells the writer the name a second 章纲 of the same name was saved under, and says nothing when the name was free', async () => {
    const files = new Map([['/p/wiki/outlines/章纲/章纲-第001章.md', '# 旧的\n']]);
    const e = env(files, { renamedNotice: vi.fn() });
    const chapter = req('章纲-第001章.md', { targetFolder: '章纲', fileType: 'chapter-outline' });
    expect(await saveConfirmedDialog([chapter], { md: true, html: false }, e)).toBe(true);
    expect(files.get('/p/wiki/outlines/章纲/章纲-第001章.md')).toBe('# 旧的\n');
    expect(files.get('/p/wiki/outlines/章纲/章纲-第001章-2.md')).toBe('# 正文\n');
    expect(e.renamedNotice).toHaveBeenCalledWith('同名文件已存在，原文件未改动：「章纲-第001章.md」已另存为「章纲-第001章-2.md」。');
    const fresh = env(new Map(), { renamedNotice: vi.fn() });
    await saveConfirmedDialog([chapter], { md: true, html: false }, fresh);
    expect(fresh.renamedNotice).not.toHaveBeenCalled();
  });

  it('takes back the "大纲保存失败" notice once an outline is saved, and keeps it when the save failed', async () => {
    const notify = vi.fn();
    const withdrawNotices = vi.fn();
    registerWorkspaceServices({ notify, withdrawNotices });
    try {
      showSaveFailure('卷纲内容仍不完整（2 项）');
      const shownKey = notify.mock.calls[0][2].dedupeKey as string;
      await saveConfirmedDialog([req('a.md')], { md: true, html: false }, env(new Map(), { writeFile: async () => Promise.reject(new Error('磁盘已满')), clearSaveFailures }));
      expect(withdrawNotices).not.toHaveBeenCalled();
      expect(await saveConfirmedDialog([req('a.md')], { md: true, html: false }, env(new Map(), { clearSaveFailures }))).toBe(true);
      expect(withdrawNotices).toHaveBeenCalledTimes(1);
      expect(shownKey.startsWith(withdrawNotices.mock.calls[0][0])).toBe(true);
    } finally {
      resetWorkspaceServices();
    }
  });

  it('stays open and reports a write failure or a refused target', async () => {
    const failing = env(new Map(), { writeFile: async () => Promise.reject(new Error('磁盘已满')) });
    expect(await saveConfirmedDialog([req('a.md')], { md: true, html: false }, failing)).toBe(false);
    expect(failing.operationNotice).toHaveBeenCalledWith('保存失败：磁盘已满');
    expect(failing.closeDialog).not.toHaveBeenCalled();
    const refused = env(new Map());
    await saveConfirmedDialog([req('a.md', { targetFolder: '../..' })], { md: true, html: false }, refused);
    expect(refused.operationNotice).toHaveBeenCalledWith('保存失败：目标文件夹不能包含上级目录。');
  });

  it.each([
    ['a/b', 'ab.md'],
    ['  ', '未命名.md'],
    ['名字.md', '名字.md'],
    ['名\n字\u0000', '名 字.md'],
  ])('file name %j → %j', (typed, name) => {
    expect(editedFileName(typed)).toBe(name);
  });
});

describe('outline notices', () => {
  it('show failures as persistent notices once per text and keep other operation notices quiet', async () => {
    const { registerWorkspaceServices, resetWorkspaceServices } = await import('../project/workspace-services');
    const { showOperationNotice, showSaveFailure } = await import('./outline-notices');
    const notify = vi.fn();
    registerWorkspaceServices({ notify });
    showOperationNotice('已保存 2 个文件');
    showOperationNotice('无法自动拆分角色，请在保存前检查文件名和内容。');
    showSaveFailure('卷纲内容仍不完整');
    expect(notify.mock.calls).toEqual([
      ['error', '无法自动拆分角色，请在保存前检查文件名和内容。', { title: '大纲操作失败', persistent: true, dedupeKey: 'outline-op:无法自动拆分角色，请在保存前检查文件名和内容。' }],
      ['error', '卷纲内容仍不完整', { title: '大纲保存失败', persistent: true, dedupeKey: 'outline-save:卷纲内容仍不完整' }],
    ]);
    resetWorkspaceServices();
  });
});
