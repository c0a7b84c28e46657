import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { newImportTask, taskFolder, type ImportTask } from './import-tasks';
import { ImportTaskRow } from './ImportTaskRow';
import { useNovelImportStore } from './novel-import-store';
import { freshNovelImports } from './test-support/fresh-imports';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(async () => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  await freshNovelImports();
});
afterEach(async () => {
  cleanup();
  resetWorkspaceServices();
  await freshNovelImports();
});

const base = newImportTask(P, 'batch-1', { sourcePath: '/in/长夜.txt', fileName: '长夜.txt' }, 1);
const cached = (over: Partial<ImportTask>): ImportTask => ({ ...base, cachedSourcePath: `${taskFolder(P, base.id)}/source.txt`, sourceSha256: 'ab', finalTitle: '长夜', ...over });

describe('an import task in the view', () => {
  it.each<[string, ImportTask, string[], boolean]>([
    ['a run shows the chapters written so far', cached({ status: 'splitting', completed: 120, total: 2000 }), ['正在拆分章节', '已写入 120/2000 章'], false],
    ['an interrupted import can be continued', cached({ status: 'interrupted', error: '软件上次关闭时任务尚未完成' }), ['已中断', '软件上次关闭时任务尚未完成'], true],
    ['an import cut short before its file was cached cannot', { ...base, status: 'interrupted', error: '软件上次关闭时任务尚未完成' }, ['已中断'], false],
    ['a refused file says why, and a guessed encoding is told', cached({ status: 'completed', total: 12, notice: '文件不是 UTF-8 编码，已按 GBK（简体中文）编码读出' }), ['已完成', '12 章', '文件不是 UTF-8 编码，已按 GBK（简体中文）编码读出'], false],
  ])('%s', (_name, task, texts, offered) => {
    render(<ImportTaskRow task={task} />);
    for (const text of texts) expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryAllByRole('button', { name: '继续导入' })).toHaveLength(offered ? 1 : 0);
  });

  it('继续导入 that cannot go on tells the writer why', async () => {
    const notices: string[] = [];
    registerWorkspaceServices({ notify: (_kind, message) => void notices.push(message) });
    bridge.mkdirs(P);
    await useNovelImportStore.getState().initializeProject(P);
    const task = cached({ status: 'interrupted' });
    useNovelImportStore.setState({ tasks: [task] });
    render(<ImportTaskRow task={task} />);
    fireEvent.click(screen.getByRole('button', { name: '继续导入' }));
    await waitFor(() => expect(notices).toEqual(['这个导入任务缓存的源文件已不存在，无法继续，请重新导入该文件。']));
    expect(screen.getByRole('button', { name: '继续导入' })).toBeTruthy();
  });
});
