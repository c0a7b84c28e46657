import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests } from '../project/fs';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { useImportProgressStore } from '../project/import-progress-store';
import { installWorkspaceModelSettings } from '../project/model-settings';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices, type IngestChapterResult } from '../project/workspace-services';
import { commitChapterTitle } from './chapter-write';
import { writeChapterBody, registerOpenUpdate } from './open-update';
import { saveAsFinalChapter } from './final-save';
import { PreviewController } from './preview-controller';
import { onLeaveFlushFailed } from './preview-controller-flushes';
import { asFinalChapterSave } from './save-phases';

const P = '/books/雪夜';
const CH = `${P}/wiki/chapters`;
const I = '\u3000\u3000';
const chapter = (n: number | null, title: string, body: string, extra = '') =>
  `---\ntype: chapter\n${n === null ? '' : `chapter_number: ${n}\n`}${extra}title: "${title}"\n---\n# ${title}\n\n${I}${body}`;

let bridge: FakeBridge;
let c: PreviewController;

async function settle(ms = 0) {
  await vi.advanceTimersByTimeAsync(ms);
}

async function openFile(path: string) {
  useWikiStore.getState().setSelectedFile(path);
  await c.open(path);
}

beforeEach(() => {
  vi.useFakeTimers();
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  installWorkspaceModelSettings();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '雪夜', path: P } });
  c = new PreviewController();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('auto-save and disk changes', () => {
  it('saves an edit after a second, in the normal form', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    await openFile(`${CH}/第1章.md`);
    c.onEditorSave(chapter(1, '第1章', '新的一段。\n\n第二段。'));
    expect(c.snapshot().saveState?.phase).toBe('pending');
    await settle(999);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('旧。');
    await settle(1);
    expect(bridge.text(`${CH}/第1章.md`)).toBe(chapter(1, '第1章', `新的一段。\n${I}第二段。`));
    expect(c.snapshot().saveState?.phase).toBe('saved');
  });

  it('an edit that only normalises back to the saved text waits for its timer, then writes nothing', async () => {
    const saved = chapter(1, '第1章', `新的一段。\n${I}第二段。`);
    bridge.put(`${CH}/第1章.md`, saved);
    await openFile(`${CH}/第1章.md`);
    const writes = bridge.commands().length;
    c.onEditorSave(chapter(1, '第1章', '新的一段。\n\n第二段。'));
    expect(c.snapshot().saveState?.phase).toBe('pending');
    await settle(1000);
    expect(c.snapshot().saveState?.phase).toBe('saved');
    expect(bridge.commands().slice(writes).filter((x) => x.command.startsWith('write'))).toEqual([]);
    expect(bridge.text(`${CH}/第1章.md`)).toBe(saved);
  });

  it('ends in conflict and leaves the disk alone when the file changed behind an edit', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    await openFile(`${CH}/第1章.md`);
    c.onEditorSave(chapter(1, '第1章', '我的修改。'));
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '外部修改。'));
    await settle(1000);
    expect(c.snapshot().saveState?.phase).toBe('conflict');
    expect(bridge.text(`${CH}/第1章.md`)).toContain('外部修改。');
    expect(c.snapshot().live).toContain('我的修改。');
  });

  it('a clean editor adopts the disk text and remounts', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    await openFile(`${CH}/第1章.md`);
    const key = c.snapshot().editorKey;
    const keepScroll = vi.fn();
    c.keepScroll = keepScroll;
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '外部修改。'));
    await c.syncFromDisk();
    expect(c.snapshot().live).toContain('外部修改。');
    expect(c.snapshot().editorKey).toBe(key + 1);
    expect(keepScroll).toHaveBeenCalled();
  });

  it('typing the editor has not reported yet keeps the disk away and skips the read, then the disk is taken', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    await openFile(`${CH}/第1章.md`);
    const key = c.snapshot().editorKey;
    let typing = true;
    c.setEditorText(() => chapter(1, '第1章', '旧。'), () => typing);
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '外部修改。'));
    const reads = bridge.count('read_file');
    await c.syncFromDisk();
    expect(bridge.count('read_file')).toBe(reads);
    expect(c.snapshot().editorKey).toBe(key);
    expect(c.snapshot().live).toContain('旧。');
    typing = false;
    await c.syncFromDisk();
    expect(c.snapshot().live).toContain('外部修改。');
    expect(c.snapshot().editorKey).toBe(key + 1);
  });

  it('a read failure before saving is an error and writes nothing', async () => {
    bridge.put(`${P}/wiki/notes.md`, 'a');
    await openFile(`${P}/wiki/notes.md`);
    c.onEditorSave('b');
    bridge.failWhen('read_file', () => 'disk gone');
    await settle(1000);
    expect(c.snapshot().saveState?.phase).toBe('error');
    expect(bridge.text(`${P}/wiki/notes.md`)).toBe('a');
  });
});

describe('leaving a chapter', () => {
  it('switching within a second still writes the first chapter', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    await openFile(`${CH}/第1章.md`);
    c.onEditorSave(chapter(1, '第1章', '刚写的。'));
    await settle(300);
    await openFile(`${CH}/第2章.md`);
    await Promise.all(c.flushes);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('刚写的。');
  });

  it('a write that fails as the chapter is left is told by path and reason, and nothing else is said', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    bridge.put(`${CH}/第3章.md`, chapter(3, '第3章', '三。'));
    const heard: Array<{ path: string; reason: string }> = [];
    const stop = onLeaveFlushFailed((f) => heard.push(f));
    try {
      bridge.failWhen('write_file_atomic', (a: Record<string, unknown>) => (String(a.path).endsWith('第1章.md') ? '磁盘已满' : null));
      await openFile(`${CH}/第1章.md`);
      c.onEditorSave(chapter(1, '第1章', '刚写的。'));
      await openFile(`${CH}/第2章.md`);
      // A chapter left whose write lands says nothing.
      c.onEditorSave(chapter(2, '第2章', '二改。'));
      await openFile(`${CH}/第3章.md`);
      await Promise.all(c.flushes);
      expect(heard).toEqual([{ path: `${CH}/第1章.md`, reason: expect.stringContaining('磁盘已满') }]);
      expect(bridge.text(`${CH}/第1章.md`)).toContain('旧。');
      expect(bridge.text(`${CH}/第2章.md`)).toContain('二改。');
    } finally {
      stop();
    }
  });

  it('does not flush a buffer whose front-matter number disagrees with its name', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    await openFile(`${CH}/第1章.md`);
    c.onEditorSave(chapter(5, '第1章', '刚写的。'));
    await openFile(`${CH}/第2章.md`);
    await Promise.all(c.flushes);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('旧。');
  });

  it('never flushes a chapter that failed to load', async () => {
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    bridge.failWhen('read_file', (a: Record<string, unknown>) => (String(a.path).endsWith('第1章.md') ? 'permission denied' : null));
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '珍贵的原文。'));
    await openFile(`${CH}/第1章.md`);
    expect(c.snapshot().saveState?.phase).toBe('load-error');
    expect(useWikiStore.getState().fileContent).toBe('读取文件失败：permission denied');
    c.onEditorSave('读取文件失败：permission denied');
    await settle(1000);
    await openFile(`${CH}/第2章.md`);
    await Promise.all(c.flushes);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('珍贵的原文。');
  });

  it("shows the back end's refusal of a file too large to open as text", async () => {
    const refusal = '文件过大，无法作为文本打开「巨.md」：400.0 MB，超过 64 MB 上限';
    bridge.put(`${CH}/巨.md`, 'x');
    bridge.failWhen('read_file', (a: Record<string, unknown>) => (String(a.path).endsWith('巨.md') ? refusal : null));
    await openFile(`${CH}/巨.md`);
    expect(c.snapshot().saveState).toMatchObject({ phase: 'load-error', message: refusal });
    expect(useWikiStore.getState().fileContent).toBe(`读取文件失败：${refusal}`);
  });

  it('an update written by another feature survives a later leave-flush of the old buffer', async () => {
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '旧。'));
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    await openFile(`${CH}/第1章.md`);
    const unregister = registerOpenUpdate((path, body) => c.requestOpenUpdate(path, body));
    c.onEditorSave(chapter(1, '第1章', '旧的编辑。'));
    // The old buffer is what the leave-flush would see if the editor had not been remounted.
    const stale = c.snapshot().live;
    await writeChapterBody(`${CH}/第1章.md`, '改写后的正文。');
    expect(bridge.text(`${CH}/第1章.md`)).toContain('改写后的正文。');
    expect(bridge.text(`${CH}/第1章.md`)).toContain('# 第1章');
    // Simulate the stale editor reporting its old text once more before the switch.
    c.onEditorSave(stale);
    c.guard.markEditorSession(`${CH}/第1章.md`, 0);
    await openFile(`${CH}/第2章.md`);
    await Promise.all(c.flushes);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('改写后的正文。');
    unregister();
  });

  it('writes a closed chapter body through a merge that keeps its front matter and heading', async () => {
    bridge.put(`${CH}/第3章.md`, chapter(3, '第3章-夜', '旧。'));
    await writeChapterBody(`${CH}/第3章.md`, '# 模型的标题\n新正文。');
    expect(bridge.text(`${CH}/第3章.md`)).toBe(chapter(3, '第3章-夜', '新正文。'));
  });
});

describe('coming back to the chapter from another view', () => {
  const path = `${CH}/第1章.md`;
  /** The panel unmounts (another view opens) and a new one opens the same chapter. */
  async function leaveAndReturn(between: () => void | Promise<void> = () => undefined) {
    c.dispose();
    await between();
    const next = new PreviewController();
    // Whether the chapter was shown before any read of it was asked for.
    let readsWhenShown = -1;
    const stop = next.subscribe(() => {
      if (readsWhenShown < 0 && next.snapshot().loadedPath === path) readsWhenShown = bridge.commands('read_file').filter((r) => r.args.path === path).length;
    });
    bridge.calls = [];
    await next.open(path);
    stop();
    return { next, readsWhenShown };
  }

  it.each([
    ['nothing changed', () => undefined, chapter(1, '第1章', '旧。'), chapter(1, '第1章', '旧。')],
    ['the leave wrote the edits', () => c.onEditorSave(chapter(1, '第1章', '刚写的。')), chapter(1, '第1章', '刚写的。'), chapter(1, '第1章', '刚写的。')],
  ])('shows the chapter at once with the text it left on disk: %s', async (_case, edit, shown, onDisk) => {
    bridge.put(path, chapter(1, '第1章', '旧。'));
    await openFile(path);
    edit();
    const { next, readsWhenShown } = await leaveAndReturn();
    expect(readsWhenShown).toBe(0);
    expect(next.snapshot().live).toBe(shown);
    await settle();
    await vi.waitFor(() => expect(bridge.commands('read_file').some((r) => r.args.path === path)).toBe(true));
    expect(bridge.text(path)).toBe(onDisk);
    expect(next.snapshot().live).toBe(shown);
    expect(next.snapshot().saveState?.phase).toBe('loaded');
    next.dispose();
  });

  it('a chapter another program changed meanwhile shows its new text', async () => {
    bridge.put(path, chapter(1, '第1章', '旧。'));
    await openFile(path);
    const { next } = await leaveAndReturn(() => bridge.put(path, chapter(1, '第1章', '别处改过的。')));
    await settle();
    await vi.waitFor(() => expect(next.snapshot().live).toBe(chapter(1, '第1章', '别处改过的。')));
    // The writer's next edit is measured against the text on disk, not the one shown first.
    next.onEditorSave(chapter(1, '第1章', '别处改过的。再写一句。'));
    await settle(1000);
    expect(bridge.text(path)).toContain('再写一句。');
    expect(next.snapshot().saveState?.phase).toBe('saved');
    next.dispose();
  });

  it('only the chapter just left is kept: another chapter, or the same one opened later, is read', async () => {
    bridge.put(path, chapter(1, '第1章', '旧。'));
    bridge.put(`${CH}/第2章.md`, chapter(2, '第2章', '二。'));
    await openFile(path);
    c.dispose();
    const other = new PreviewController();
    await other.open(`${CH}/第2章.md`);
    other.dispose();
    bridge.put(path, chapter(1, '第1章', '后来改的。'));
    bridge.calls = [];
    const later = new PreviewController();
    await later.open(path);
    expect(bridge.commands('read_file').filter((r) => r.args.path === path)).toHaveLength(1);
    expect(later.snapshot().live).toBe(chapter(1, '第1章', '后来改的。'));
    later.dispose();
  });
});

describe('title commit and canonical rename', () => {
  it('renames to the canonical name, takes a free suffix and trashes a stale legacy file', async () => {
    bridge.put(`${CH}/第12章.md`, chapter(12, '第12章', '正文。'));
    bridge.put(`${CH}/第12章-风起.md`, 'another chapter');
    bridge.put(`${CH}/chapter-012.md`, 'an older version');
    await openFile(`${CH}/第12章.md`);
    await commitChapterTitle(c, `${CH}/第12章.md`, '第12章 风起');
    const target = `${CH}/第12章-风起-2.md`;
    expect(bridge.text(target)).toContain('# 第12章-风起');
    expect(bridge.text(target)).toContain('title: "第12章-风起"');
    expect(bridge.exists(`${CH}/第12章.md`)).toBe(false);
    expect(bridge.text(`${CH}/第12章-风起.md`)).toBe('another chapter');
    expect(bridge.exists(`${CH}/chapter-012.md`)).toBe(false);
    const trash = JSON.parse(bridge.text(`${P}/.trash/items.json`) ?? '[]');
    expect(trash.map((e: { name: string }) => e.name)).toEqual(['chapter-012.md']);
    expect(useWikiStore.getState().selectedFile).toBe(target);
    expect(c.snapshot().path).toBe(target);
    expect(c.snapshot().saveState?.phase).toBe('saved');
  });
});

describe('save as final chapter', () => {
  const usable = () =>
    useWikiStore.setState({
      defaultLlmModel: 'deepseek/deepseek-v4-pro',
      providerConfigs: { deepseek: { apiKey: 'k1', savedModels: [{ id: 's0', name: 'ds', model: 'deepseek-v4-pro', createdAt: 1 }] } },
    });

  const finalPhase = () => asFinalChapterSave(useWikiStore.getState().finalChapterSave)?.phase;

  it('refuses an empty chapter', async () => {
    bridge.put(`${CH}/第1章.md`, '---\ntype: chapter\nchapter_number: 1\n---\n');
    await openFile(`${CH}/第1章.md`);
    c.onEditorSave('  ');
    await saveAsFinalChapter(c, `${CH}/第1章.md`);
    expect(c.snapshot().statusText).toBe('章节内容为空，无法保存为正式章节');
  });

  it.each([
    ['no model configured', false, null, 'ingest_no_llm'],
    ['no chapter_number', true, { failReason: 'invalid_chapter_number' }, 'ingest_no_chapter_number'],
    ['extraction failed', true, { failReason: 'extract_failed', error: '超时' }, 'ingest_extract_failed'],
    ['snapshot made', true, { snapshot: { chapterNumber: 1 } }, 'ingested'],
    ['ingest not available yet', true, undefined, 'ingest_failed'],
  ] as const)('%s → %s', async (_name, model, answer, phase) => {
    if (model) usable();
    useImportProgressStore.setState({ tasks: [] });
    if (answer !== undefined) registerWorkspaceServices({ ingestChapter: async () => answer as IngestChapterResult });
    bridge.put(`${CH}/第1章.md`, chapter(1, '第1章', '正文。'));
    await openFile(`${CH}/第1章.md`);
    const run = saveAsFinalChapter(c, `${CH}/第1章.md`);
    await settle(200);
    await run;
    expect(finalPhase()).toBe(phase);
    expect(bridge.text(`${CH}/第1章.md`)).toContain('chapter_status: final');
    const tasks = useImportProgressStore.getState().tasks;
    expect(tasks).toHaveLength(model ? 1 : 0);
    if (model) expect(tasks[0]).toMatchObject({ kind: 'chapter', status: phase === 'ingested' ? 'done' : 'error', completed: phase === 'ingested' ? 1 : 0 });
    if (answer === undefined && model) expect(tasks[0].message).toBe('第1章 提取失败：章节记忆提取暂不可用');
  });
});
