import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { ExportCenterPanel } from './ExportCenterPanel';
import { defaultExportOutput, exportWorksToFiles, type ExportOutput } from './export-run';
import type { ExportWork, GatheredWorks } from './gather';

const w = (title: string, paragraphs = ['正文']): ExportWork => ({ title, source: 'chapters', blocks: [{ title: '节', paragraphs }] });

function recordingOutput(answers: Array<string | null>, fail?: (path: string) => boolean) {
  const dialogs: Array<{ defaultPath?: string; filters?: unknown }> = [];
  const written: string[] = [];
  const output: ExportOutput = {
    saveFile: async (o) => {
      dialogs.push(o);
      return answers.shift() ?? null;
    },
    writeBinary: async (path) => {
      if (fail?.(path)) throw new Error('磁盘 /secret/path 已满');
      written.push(path);
    },
  };
  return { output, dialogs, written };
}

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});
afterEach(cleanup);

describe('exportWorksToFiles', () => {
  it('cancelling the second of three dialogs writes one file and ends cancelled', async () => {
    const r = recordingOutput(['/out/a.txt', null, '/out/c.txt']);
    expect(await exportWorksToFiles([w('甲'), w('乙'), w('丙')], 'txt', r.output, () => true)).toEqual({ status: 'cancelled', exportedCount: 1 });
    expect(r.written).toEqual(['/out/a.txt']);
    expect(r.dialogs.map((d) => d.defaultPath)).toEqual(['甲.txt', '乙.txt']);
    expect(r.dialogs[0].filters).toEqual([{ name: 'UTF-8 文本', extensions: ['txt'] }]);
  });

  it('proposes safe names with the format and its filter', async () => {
    const r = recordingOutput(['/o/1', '/o/2']);
    expect(await exportWorksToFiles([w('???'), w('CON')], 'docx', r.output, () => true)).toEqual({ status: 'success', exportedCount: 2 });
    expect(r.dialogs.map((d) => d.defaultPath)).toEqual(['未命名作品.docx', '_CON.docx']);
    expect(r.dialogs[1].filters).toEqual([{ name: 'Word 文档', extensions: ['docx'] }]);
  });

  it('a work over 64 MiB fails after its dialog, writing nothing for it and keeping the earlier files', async () => {
    const huge = w('巨', ['x'.repeat(67_108_864)]);
    const r = recordingOutput(['/o/a', '/o/b']);
    await expect(exportWorksToFiles([w('小'), huge], 'txt', r.output, () => true)).rejects.toThrow('导出文件超过 64 MiB 限制，请缩小导出范围。');
    expect(r.dialogs).toHaveLength(2);
    expect(r.written).toEqual(['/o/a']);
  });

  it('a failed write shows the fixed text, never the back end message', async () => {
    const r = recordingOutput(['/o/a'], () => true);
    await expect(exportWorksToFiles([w('甲')], 'txt', r.output, () => true)).rejects.toThrow(/^导出文件写入失败，请检查保存位置和磁盘空间。$/);
  });

  it('stops before the next work when told to', async () => {
    let left = 1;
    const r = recordingOutput(['/o/a', '/o/b']);
    expect(await exportWorksToFiles([w('甲'), w('乙')], 'txt', r.output, () => left-- > 0)).toEqual({ status: 'cancelled', exportedCount: 1 });
  });

  it('the default writer sends the bytes as base64 through write_export_file', async () => {
    bridge.on('write_export_file', () => null);
    await defaultExportOutput.writeBinary('/o/a.txt', new TextEncoder().encode('章'));
    expect(bridge.commands('write_export_file')[0].args).toEqual({ path: '/o/a.txt', contentsBase64: '56ug' });
  });
});

function gathered(over: Partial<GatheredWorks>): GatheredWorks {
  return { chapters: [], outlines: [], 'book-analysis': [], 'story-simulation': [], 'soul-works': [], ...over };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

describe('ExportCenterPanel', () => {
  it('drops the gathering of a project that is no longer selected', async () => {
    bridge.store.set('projectRegistry', {
      a: { id: 'a', name: '甲书', path: '/a', lastOpened: 2 },
      b: { id: 'b', name: '乙书', path: '/b', lastOpened: 1 },
    });
    const pending = new Map<string, ReturnType<typeof deferred<GatheredWorks>>>();
    const collect = (p: { id: string }) => {
      const d = deferred<GatheredWorks>();
      pending.set(p.id, d);
      return d.promise;
    };
    render(<ExportCenterPanel currentProject={null} collect={collect} output={recordingOutput([]).output} />);
    await waitFor(() => expect(pending.has('a')).toBe(true));
    fireEvent.change(screen.getByLabelText('选择项目'), { target: { value: 'b' } });
    await waitFor(() => expect(pending.has('b')).toBe(true));
    await act(async () => pending.get('b')!.resolve(gathered({ outlines: [w('乙纲')] })));
    await act(async () => pending.get('a')!.resolve(gathered({ chapters: [w('甲章'), w('甲章二')] })));
    const row = (id: string) => document.querySelector(`[data-export-category="${id}"]`)!;
    expect(row('outlines').textContent).toContain('1 个文件');
    expect(row('chapters').textContent).toContain('无内容');
    expect((row('chapters').querySelector('input') as HTMLInputElement).disabled).toBe(true);
  });

  it('exports the ticked category and reports a cancelled second dialog', async () => {
    const r = recordingOutput(['/o/1.txt', null]);
    render(
      <ExportCenterPanel
        currentProject={{ id: 'c', name: '丙书', path: '/c' }}
        collect={async () => gathered({ 'soul-works': [w('魂一'), w('魂二'), w('魂三')], chapters: [w('章')] })}
        output={r.output}
      />,
    );
    const start = await screen.findByRole('button', { name: '开始导出' });
    await waitFor(() => expect(document.querySelector('[data-export-category="soul-works"]')!.textContent).toContain('3 个文件'));
    expect((start as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByRole('status').textContent).toBe('请选择要导出的内容。');
    fireEvent.click(document.querySelector('[data-export-category="soul-works"] input')!);
    expect(screen.getByRole('status').textContent).toBe('将导出 3 个文件。');
    fireEvent.click(start);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('已取消导出，未继续写入文件。'));
    expect(r.written).toEqual(['/o/1.txt']);
  });
});
