import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const io = vi.hoisted(() => ({ confirm: vi.fn(), writeBody: vi.fn(), files: new Map<string, string>(), loadConfig: vi.fn() }));
vi.mock('../../platform/dialog', () => ({ confirm: io.confirm }));
vi.mock('../open-update', () => ({ writeChapterBody: io.writeBody }));
vi.mock('../../project/fs', async (orig) => ({
  ...(await orig<object>()),
  writeFileIfAbsent: async (p: string, t: string) => (io.files.has(p) ? false : (io.files.set(p, t), true)),
}));
vi.mock('../../project/skills/de-ai-library', async (orig) => ({ ...(await orig<object>()), loadDeAiSkillConfig: io.loadConfig }));

import { DeAiSkillConfigCorruptError, defaultDeAiSkillConfig } from '../../project/skills/de-ai-library';
import { registerWorkspaceServices, resetWorkspaceServices } from '../../project/workspace-services';
import { EditorView } from '@codemirror/view';
import { LONG_BODY_CHARS } from '../editor-rules';
import { ContentComparison } from './ContentComparison';
import { DeAiReviewDialog } from './DeAiReviewDialog';
import { useDeAiTaskStore } from './de-ai-tasks';
import { runPassageRewrite, type RewriteDeps } from './rewrite-runs';
import { loadSkillChoice, SkillPicker, INITIAL_SKILL_CHOICE } from './SkillPicker';
import { applyPassage } from './RewriteLayer';
import { pageScope } from '../../lib/scope';

const notify = vi.fn();
beforeEach(() => {
  useDeAiTaskStore.setState({ tasks: [], reviews: {} });
  pageScope.renew();
  registerWorkspaceServices({ notify });
  io.files.clear();
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
  vi.clearAllMocks();
});

describe('ContentComparison', () => {
  it('counts indentation-free lines and shows an empty original as additions', () => {
    render(<ContentComparison originalContent="" modifiedContent={'一\n二\n三'} />);
    expect(screen.getByText('+3').parentElement?.textContent).toBe('+3 / -0 行');
    expect(document.querySelectorAll('.kv-diff-row[data-type="add"]')).toHaveLength(3);
    cleanup();
    render(<ContentComparison originalContent={'甲。\n乙。'} modifiedContent={'\u3000\u3000甲。\n\u3000\u3000乙。'} />);
    expect(screen.getByText('+0').parentElement?.textContent).toBe('+0 / -0 行');
  });

  it('reports typing but takes a new value from outside quietly', () => {
    const onChange = vi.fn();
    const { rerender } = render(<ContentComparison originalContent="a" modifiedContent="b" onModifiedContentChange={onChange} />);
    const area = screen.getByLabelText('最新源码') as HTMLTextAreaElement;
    fireEvent.change(area, { target: { value: 'bc' } });
    expect(onChange).toHaveBeenCalledWith('bc');
    rerender(<ContentComparison originalContent="a" modifiedContent="外来" onModifiedContentChange={onChange} />);
    expect(area.value).toBe('外来');
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('draws the later rows of a long comparison when they are scrolled near, with the character marks of a change split across blocks', async () => {
    const observed: Array<{ el: Element; fire: () => void }> = [];
    vi.stubGlobal(
      'IntersectionObserver',
      class {
        constructor(private readonly cb: (e: Array<{ isIntersecting: boolean }>) => void) {}
        observe(el: Element) {
          observed.push({ el, fire: () => this.cb([{ isIntersecting: true }]) });
        }
        disconnect() {}
      },
    );
    try {
      const old = Array.from({ length: 1000 }, (_, i) => `第${i}行。`);
      // The change of lines 298–301 lists its removals at the end of the third block and its
      // additions in the fourth, which is drawn only when scrolled near.
      const next = old.map((l, i) => (i >= 298 && i < 302 ? l.replace('行', '段') : l));
      render(<ContentComparison originalContent={old.join('\n')} modifiedContent={next.join('\n')} />);
      expect(screen.getByText('+4').parentElement?.textContent).toBe('+4 / -4 行');
      await waitFor(() => expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(300));
      expect(document.querySelector('.kv-diff-row:nth-child(99) mark')?.textContent).toBe('行');
      expect(observed).toHaveLength(8);
      act(() => observed[0].fire());
      const rows = [...document.querySelectorAll('.kv-diff-row')];
      expect(rows).toHaveLength(400);
      expect(rows.slice(298, 306).map((r) => `${r.getAttribute('data-type')}:${r.querySelector('mark')?.textContent}`)).toEqual([
        ...Array(4).fill('remove:行'),
        ...Array(4).fill('add:段'),
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe('ContentComparison with a long candidate', () => {
  const longText = (word: string) => Array.from({ length: Math.ceil(LONG_BODY_CHARS / 10) + 1 }, (_, i) => `${word}${i}行，雪落在长夜城。`).join('\n');
  const sourceBox = async () => {
    const box = await screen.findByLabelText('最新源码');
    // The editor that lays out only the lines in view, not a text area holding the whole text.
    expect(box.tagName).not.toBe('TEXTAREA');
    return box as HTMLElement;
  };
  const editorOf = (box: HTMLElement) => EditorView.findFromDOM(box)!;

  it('holds the candidate without a text area, reports the writer\'s change whole and takes a value from outside quietly', async () => {
    const onChange = vi.fn();
    const before = longText('第');
    const after = longText('改');
    const { rerender } = render(<ContentComparison originalContent={before} modifiedContent={after} onModifiedContentChange={onChange} />);
    const box = await sourceBox();
    expect(document.querySelector('textarea')).toBeNull();
    const view = editorOf(box);
    expect(view.state.doc.toString()).toBe(after);
    expect(view.state.readOnly).toBe(false);
    act(() => view.dispatch({ changes: { from: 0, insert: '新' }, userEvent: 'input' }));
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith(`新${after}`);
    // The typed text handed back keeps the editor's own state (its undo history with it).
    rerender(<ContentComparison originalContent={before} modifiedContent={`新${after}`} onModifiedContentChange={onChange} />);
    expect(editorOf(box)).toBe(view);
    expect(view.state.doc.toString()).toBe(`新${after}`);
    const outside = longText('外');
    rerender(<ContentComparison originalContent={before} modifiedContent={outside} onModifiedContentChange={onChange} />);
    expect(editorOf(await sourceBox()).state.doc.toString()).toBe(outside);
    expect(onChange).toHaveBeenCalledTimes(1);
  });

  it('is read-only when the comparison is not editable', async () => {
    render(<ContentComparison originalContent="" modifiedContent={longText('改')} editable={false} />);
    const box = await sourceBox();
    expect(editorOf(box).state.readOnly).toBe(true);
    expect(box.getAttribute('contenteditable')).toBe('false');
  });

  it('moves to that editor when a long candidate arrives from outside, but not while the writer types', async () => {
    const onChange = vi.fn();
    const { rerender } = render(<ContentComparison originalContent="" modifiedContent="甲" onModifiedContentChange={onChange} />);
    const area = screen.getByLabelText('最新源码') as HTMLTextAreaElement;
    const typed = longText('写');
    fireEvent.change(area, { target: { value: typed } });
    rerender(<ContentComparison originalContent="" modifiedContent={typed} onModifiedContentChange={onChange} />);
    expect(screen.getByLabelText('最新源码')).toBe(area);
    const outside = longText('外');
    rerender(<ContentComparison originalContent="" modifiedContent={outside} onModifiedContentChange={onChange} />);
    expect(editorOf(await sourceBox()).state.doc.toString()).toBe(outside);
  });
});

describe('ContentComparison first paint', () => {
  const old = Array.from({ length: 400 }, (_, i) => `第${i}行。`);
  const changedAt = (lines: string[], at: number[], to: string) => lines.map((l, i) => (at.includes(i) ? l.replace('行', to) : l));

  it('paints the first screen of rows, then the rest of the first blocks with their marks; a new diff starts again', async () => {
    // A change on row 10 (first screen) and one on row 150 (second block).
    const next = changedAt(old, [10, 150], '段');
    const { rerender } = render(<ContentComparison originalContent={old.join('\n')} modifiedContent={next.join('\n')} />);
    expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(60);
    expect([...document.querySelectorAll('.kv-diff-row mark')].map((m) => m.textContent)).toEqual(['行', '段']);
    // The blocks not drawn yet keep their room, so the scroller's height does not jump.
    const blocks = () => [...document.querySelectorAll('.kv-diff > .kv-diff-block')].map((b) => (b.hasAttribute('aria-hidden') ? 'room' : b.children.length));
    expect(blocks()).toEqual([60, 'room', 'room', 'room', 'room']);
    await waitFor(() => expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(300));
    expect(blocks()).toEqual([100, 100, 100, 'room', 'room']);
    expect([...document.querySelectorAll('.kv-diff-row mark')].map((m) => m.textContent)).toEqual(['行', '段', '行', '段']);
    const rows = [...document.querySelectorAll('.kv-diff-row')];
    // Line 150's change sits one row down, after the change of line 10.
    expect(rows.slice(150, 154).map((r) => r.getAttribute('data-type'))).toEqual(['unchanged', 'remove', 'add', 'unchanged']);

    rerender(<ContentComparison originalContent={old.join('\n')} modifiedContent={changedAt(old, [300], '句').join('\n')} />);
    expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(60);
    expect(screen.getByText('+1').parentElement?.textContent).toBe('+1 / -1 行');
    await waitFor(() => expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(300));
  });

  it('draws a short comparison whole at once', () => {
    render(<ContentComparison originalContent={old.slice(0, 50).join('\n')} modifiedContent={changedAt(old.slice(0, 50), [49], '段').join('\n')} />);
    expect(document.querySelectorAll('.kv-diff-row')).toHaveLength(51);
    expect(document.querySelector('.kv-diff-row:last-child mark')?.textContent).toBe('段');
  });
});

describe('skill choice and picker', () => {
  it.each([
    ['damaged configuration', () => Promise.reject(new DeAiSkillConfigCorruptError('/p/de-ai-skills.json')), null, '配置损坏', '技能库配置文件损坏，请到技能库恢复配置'],
    ['other failure', () => Promise.reject(new Error('io')), null, '未启用', '读取去AI味技能失败'],
    ['no chapter skill picked yet', () => Promise.resolve(defaultDeAiSkillConfig()), null, '未启用', ''],
    ['a picked skill', () => Promise.resolve(defaultDeAiSkillConfig()), 'built-in:dialogue-natural', '对话口语化', ''],
  ])('%s', async (_n, load, chosen, name, error) => {
    io.loadConfig.mockImplementation(load);
    const state = await loadSkillChoice('/p', chosen, true);
    expect([state.effectiveName, state.loadError]).toEqual([name, error]);
  });

  it('moves with the arrows (wrapping), picks with Enter and closes with Escape', () => {
    const skills = ['甲', '乙', '丙'].map((name, i) => ({ id: `s${i}`, name, description: '', templateId: 'custom', content: 'x', source: 'project' as const }));
    const onPick = vi.fn();
    const onClose = vi.fn();
    render(<SkillPicker title="选择去AI味技能" choice={{ ...INITIAL_SKILL_CHOICE, loading: false, skills, currentSkillId: 's1', defaultSkillId: 's0' }} style={{}} onPick={onPick} onClose={onClose} />);
    const list = screen.getByRole('listbox');
    expect(screen.getByRole('option', { selected: true }).textContent).toContain('乙当前');
    for (const key of ['ArrowDown', 'ArrowDown']) fireEvent.keyDown(list, { key });
    fireEvent.keyDown(list, { key: 'Enter' });
    expect(onPick).toHaveBeenLastCalledWith('s0');
    fireEvent.keyDown(list, { key: 'ArrowUp' });
    fireEvent.keyDown(list, { key: 'Enter' });
    expect(onPick).toHaveBeenLastCalledWith('s2');
    fireEvent.keyDown(list, { key: 'Escape' });
    expect(onClose).toHaveBeenCalled();
  });
});

describe('passage rewrite', () => {
  const selection = { start: 0, end: 2, text: '雨夜', bodySnapshot: '雨夜里他走了。' };
  const deps = (answer: string | Error): RewriteDeps => ({
    model: () => ({ config: { provider: 'fake', model: 'm' } as never, usable: true, name: '测试模型' }),
    stream: async (_c, _m, cb) => (answer instanceof Error ? cb.onError(answer) : (cb.onToken(answer), cb.onDone())),
    notifyError: notify,
  });

  it.each([
    ['file switched while streaming', '改写', false, null, null],
    ['file switched, stream failed', new Error('断开'), false, null, null],
    ['same file', '先核对是否有风格文档，再按规则逐句处理正文。夜雨', true, '夜雨', null],
    ['empty answer', '  ', true, null, '去AI味失败：模型未返回正文'],
    ['stream error', new Error('断开'), true, null, '去AI味失败：断开'],
  ])('%s', async (_n, answer, open, candidate, toast) => {
    const openPreview = vi.fn();
    await runPassageRewrite({ kind: 'de-ai', selection, skill: { name: 'S', content: '' }, stillOpen: () => open, setStatus: vi.fn(), openPreview }, deps(answer));
    expect(openPreview.mock.calls[0]?.[0].candidate ?? null).toBe(candidate);
    expect(notify.mock.calls[0]?.[0] ?? null).toBe(toast);
  });

  it('without a usable model only the status text changes', async () => {
    const setStatus = vi.fn();
    const stream = vi.fn();
    await runPassageRewrite({ kind: 'polish', selection, stillOpen: () => true, setStatus, openPreview: vi.fn() }, { ...deps('x'), stream, model: () => ({ config: {} as never, usable: false, name: '' }) });
    expect(setStatus).toHaveBeenCalledWith('未配置可用的 AI 模型，无法处理选中文本');
    expect(stream).not.toHaveBeenCalled();
  });

  it('applying after an edit refuses; otherwise front matter and title stay', () => {
    const doc = '---\nchapter_number: 1\n---\n# 第1章 雨\n\n雨夜里他走了。';
    const preview = { kind: 'polish' as const, selection, source: '雨夜', candidate: '', skillName: '', modelName: '' };
    expect(applyPassage(doc, preview, '深夜')).toBe('---\nchapter_number: 1\n---\n# 第1章 雨\n\n深夜里他走了。');
    expect(applyPassage(doc.replace('走了', '跑了'), preview, '深夜')).toBeNull();
  });
});

describe('review dialog', () => {
  const start = (chapter: string, source = `${chapter}原文`) => {
    const s = useDeAiTaskStore.getState();
    const id = s.startTask({ projectPath: '/p', chapterPath: `/p/wiki/chapters/${chapter}.md`, chapterTitle: chapter, skillId: null, skillName: 'S', skillContent: '', modelName: 'm', sourceContent: source });
    s.finishTask(id, `${chapter}候选`);
    return id;
  };

  it('confirming writes, moves to the next chapter, then closes with the confirmed tasks dropped', async () => {
    start('第1章');
    start('第2章');
    render(<DeAiReviewDialog projectPath="/p" readCurrent={async (p) => (p.includes('第1章') ? '# 第1章\n\n第1章原文' : '第2章原文')} />);
    expect(screen.getByText('去AI味审查 · 第1章 · 待确认')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('最新源码'), { target: { value: '改过的候选' } });
    fireEvent.click(screen.getByText('确认当前章'));
    await waitFor(() => expect(io.writeBody).toHaveBeenCalledWith('/p/wiki/chapters/第1章.md', '改过的候选'));
    expect(await screen.findByText('去AI味审查 · 第2章 · 待确认')).toBeTruthy();
    fireEvent.click(screen.getByText('确认当前章'));
    await waitFor(() => expect(screen.queryByText('批量去 AI 味审核')).toBeNull());
    expect(useDeAiTaskStore.getState().tasks).toEqual([]);
  });

  it.each([
    ['返回', 0, 0, 'ready'],
    ['另存为草稿', 0, 1, 'ready'],
    ['仍然写入', 1, 0, undefined],
  ])('a chapter changed since the start asks first: %s', async (answer, writes, drafts, status) => {
    const id = start('第3章');
    render(<DeAiReviewDialog projectPath="/p" readCurrent={async () => '第3章原文\n又写了一段。'} />);
    fireEvent.click(screen.getByText('确认当前章'));
    fireEvent.click(await screen.findByText(answer));
    await waitFor(() => expect(io.writeBody).toHaveBeenCalledTimes(writes));
    await act(async () => {});
    expect(io.files.size).toBe(drafts);
    expect(useDeAiTaskStore.getState().tasks.find((t) => t.id === id)?.status).toBe(status);
  });

  it('cancelling asks; declining keeps the chapter ready', async () => {
    const id = start('第1章');
    io.confirm.mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    render(<DeAiReviewDialog projectPath="/p" readCurrent={async () => ''} />);
    fireEvent.click(screen.getByText('取消当前章'));
    await act(async () => {});
    expect(io.confirm).toHaveBeenCalledWith('确定取消“第1章”的本次处理吗？原文不会被修改。');
    expect(useDeAiTaskStore.getState().tasks[0].status).toBe('ready');
    fireEvent.click(screen.getByText('取消当前章'));
    await waitFor(() => expect(useDeAiTaskStore.getState().tasks.find((t) => t.id === id)?.status).toBe('cancelled'));
  });

  it('draft copies take the next free name', async () => {
    start('第3章');
    render(<DeAiReviewDialog projectPath="/p" readCurrent={async () => ''} />);
    fireEvent.click(screen.getByText('另存草稿'));
    await waitFor(() => expect(notify).toHaveBeenCalledWith('success', '已另存草稿：第3章-去AI味稿.md'));
    fireEvent.click(screen.getByText('另存草稿'));
    await waitFor(() => expect(notify).toHaveBeenCalledWith('success', '已另存草稿：第3章-去AI味稿-2.md'));
  });
});
