import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { useActivityStore } from '../project/activity-store';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import type { GenerationHistoryRecord } from '../project/workspace-services';
import { wikiLinkTargets } from '../project/wiki-page';
import { addOrphanToIndex, knowledgePagePath, lintReviewItem, parseLintBlocks, scanLinkTargets, structuralFindings, structuralLint, type LintResult } from './lint';
import { deleteLintHistory, deleteOrphan, fixLintResult, openChapterNumber, openLintPage, runLint, type LintRun } from './lint-run';

const P = '/书/长夜';
const W = `${P}/wiki`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: P }, lintRun: null, novelMode: false, selectedFile: null, fileContent: '', activeView: 'lint' });
});

const kinds = (results: LintResult[]) => results.map((r) => `${r.type}:${r.page}`).sort();

describe('the structural check', () => {
  it('counts links by file name, tolerates a wrong folder prefix and never reports index or log', async () => {
    bridge.put(`${W}/entities/林风.md`, '见[[苏晴]]与[[concepts/灰门]]。');
    bridge.put(`${W}/entities/苏晴.md`, '师从[[entities/林风]]，去过[[北境]]。');
    bridge.put(`${W}/places/灰门.md`, '通往[[林风]]');
    bridge.put(`${W}/log.md`, '- [[无名]]');
    bridge.put(`${W}/sub/index.md`, '');
    const got = await structuralLint(P);
    expect(kinds(got)).toEqual(['broken-link:entities/苏晴.md', 'orphan:places/灰门.md']);
    expect(got.find((r) => r.type === 'broken-link')).toMatchObject({ severity: 'warning', detail: '断链：[[北境]] — 目标页面不存在。' });
  });

  it('takes every page’s links from the catalogue: the findings of reading the pages, and no page read', async () => {
    const pages: Record<string, string> = {
      'entities/林风.md': '---\nrelated: ["[[苏晴]]"]\n---\n见[[苏晴]]与[[concepts/灰门|门]]，`[[代码]]`。',
      'entities/苏晴.md': '师从[[ 林风 ]]，去过[[北境]]。\r\n',
      'places/灰门.md': '\ufeff通往[[林风]]',
      'places/空.md': '',
      'concepts/孤.md': '# 孤\n\n[[不存在|x]] [[[坏]]',
    };
    for (const [rel, text] of Object.entries(pages)) bridge.put(`${W}/${rel}`, text);
    bridge.put(`${W}/index.md`, '- [[空]]');
    bridge.calls.length = 0;
    const got = await structuralLint(P);
    const byReading = structuralFindings(
      Object.entries(pages).map(([rel, text]) => ({ rel, text: text.replace(/^\ufeff/, '') })),
      ['空'],
    );
    expect(kinds(got)).toEqual(kinds(byReading));
    expect(got.map((r) => r.detail).sort()).toEqual(byReading.map((r) => r.detail).sort());
    expect(bridge.count('read_file') + bridge.count('read_files') + bridge.count('list_directory')).toBe(0);
  });

  it('reports a page without links and an unlisted folder as none', async () => {
    bridge.put(`${W}/a.md`, '没有链接');
    expect(kinds(await structuralLint(P))).toEqual(['no-outlinks:a.md', 'orphan:a.md']);
    expect(await structuralLint('/没有这个项目')).toEqual([]);
  });

  it('an orphan fixed into the index stays fixed, and fixing twice adds one entry', async () => {
    bridge.put(`${W}/entities/孤儿.md`, '提到[[别人]]');
    bridge.put(`${W}/entities/别人.md`, '提到[[孤儿]]');
    bridge.put(`${W}/concepts/落单.md`, '提到[[别人]]');
    const orphan = (await structuralLint(P)).find((r) => r.type === 'orphan')!;
    expect(orphan.page).toBe('concepts/落单.md');
    expect(await addOrphanToIndex(P, orphan.page)).toBe(true);
    expect(await addOrphanToIndex(P, orphan.page)).toBe(false);
    expect(bridge.text(`${W}/index.md`)).toBe('# Wiki 索引\n- [[落单]]\n');
    expect((await structuralLint(P)).filter((r) => r.type === 'orphan')).toEqual([]);
  });

  it('appends to an existing index after trimming its trailing space', async () => {
    bridge.put(`${W}/index.md`, '# 索引\n\n- [[a]]\n\n\n');
    await addOrphanToIndex(P, 'b.md');
    expect(bridge.text(`${W}/index.md`)).toBe('# 索引\n\n- [[a]]\n- [[b]]\n');
  });
});

describe('finding link targets', () => {
  it.each(['[[a]] [[ b |标签]] [[c|x|y]]', '[[[a]] [[]] [[|a]] [[a|]] [[a]b]] [[ok]]', '[[多\n行]] [[a', '[[a|b]c]] ]] [[ 末尾 ]]', '没有链接', '[[x]][[y]]'])('%j reads as the shared reader does', (text) => {
    expect(scanLinkTargets(text)).toEqual(wikiLinkTargets(text));
  });
});

describe('reading the model’s blocks', () => {
  it.each([
    ['a warning with pages', '---LINT: Contradiction | WARNING | 年龄矛盾---\n林风的年龄前后不一。\nPAGES: a.md, b.md ,\n---END LINT---', [{ type: 'semantic', severity: 'warning', page: '年龄矛盾', detail: '[contradiction] 林风的年龄前后不一。', affectedPages: ['a.md', 'b.md'] }]],
    ['another severity becomes info', '---LINT: stale | critical | 过时---\n旧设定。\n---END LINT---', [{ type: 'semantic', severity: 'info', page: '过时', detail: '[stale] 旧设定。', affectedPages: [] }]],
    ['a title with "-" is not recognised', '---LINT: stale | info | 北-境---\n说明\n---END LINT---', []],
    ['two blocks among prose', '前言\n---LINT: suggestion | info | 补页---\n补一页。\n---END LINT---\n中间\n---LINT: missing-page | warning | 缺页---\n缺。\nPAGES: 当前章节\n---END LINT---', [
      { type: 'semantic', severity: 'info', page: '补页', detail: '[suggestion] 补一页。', affectedPages: [] },
      { type: 'semantic', severity: 'warning', page: '缺页', detail: '[missing-page] 缺。', affectedPages: ['当前章节'] },
    ]],
  ])('%s', (_n, answer, expected) => {
    expect(parseLintBlocks(answer)).toEqual(expected);
  });
});

describe('pages a model names', () => {
  it.each([
    ['entities/a.md', `${W}/entities/a.md`],
    ['./a', `${W}/a`],
    ['../../soul', null],
    ['a/../../b.md', null],
    ['/etc/passwd', null],
    ['C:\\Windows\\x.md', null],
  ])('%s', (page, expected) => {
    expect(knowledgePagePath(P, page)).toBe(expected);
  });

  it('opens a page with or without ".md" and never one outside the folder', async () => {
    bridge.put(`${W}/entities/a.md`, '甲');
    bridge.put(`${P}/soul.md`, '秘密');
    expect(await openLintPage(P, 'entities/a')).toBe(true);
    expect(useWikiStore.getState()).toMatchObject({ selectedFile: `${W}/entities/a.md`, fileContent: '甲', activeView: 'wiki' });
    useWikiStore.setState({ selectedFile: null, fileContent: '', activeView: 'lint' });
    expect(await openLintPage(P, '../../soul')).toBe(false);
    expect(useWikiStore.getState()).toMatchObject({ selectedFile: null, activeView: 'lint' });
    expect(await openLintPage(P, '缺页')).toBe(true);
    expect(useWikiStore.getState().fileContent).toBe('无法加载：缺页');
  });

  it('keeps only safe pages in a semantic review item', () => {
    const item = lintReviewItem(P, { type: 'semantic', severity: 'warning', page: 't', detail: '  [stale] 内容  ', affectedPages: ['../../soul', 'a.md'] });
    expect(item).toMatchObject({ type: 'confirm', title: '[stale] 内容', affectedPages: ['a.md'], options: [{ label: '打开编辑', action: 'open:a.md' }, { label: '跳过', action: 'Skip' }] });
    expect(lintReviewItem(P, { type: 'semantic', severity: 'info', page: '../x', detail: '' })?.options).toEqual([{ label: '跳过', action: 'Skip' }]);
  });
});

describe('fixes, deletions and the run', () => {
  const seedRun = (results: LintResult[]) => {
    useWikiStore.getState().setLintRun({ runId: 'r1', projectPath: P, running: false, hasRun: true, results, error: null } as never);
  };
  const results = () => (useWikiStore.getState().lintRun as unknown as LintRun | null)?.results ?? [];

  it('declined confirmations leave the page and the history entry alone', async () => {
    bridge.put(`${W}/a.md`, '孤儿');
    const orphan: LintResult = { type: 'orphan', severity: 'info', page: 'a.md', detail: '' };
    seedRun([orphan]);
    const no = vi.fn(async () => false);
    expect(await deleteOrphan(P, 'r1', orphan, no)).toBe(false);
    expect(no).toHaveBeenCalledWith('删除孤立页面「a.md」？');
    expect(bridge.text(`${W}/a.md`)).toBe('孤儿');
    expect(results()).toEqual([orphan]);
    const remove = vi.fn(async () => undefined);
    const record = { id: 'h', kind: 'lint', title: 't', results: [], createdAt: '', filePath: `${P}/.kavi/generation-history/lint/h.json` } as GenerationHistoryRecord;
    expect(await deleteLintHistory(P, record, no, remove)).toBe(false);
    expect(remove).not.toHaveBeenCalled();
  });

  it('an agreed orphan deletion trashes the page and drops the result', async () => {
    bridge.put(`${W}/a.md`, '孤儿');
    const orphan: LintResult = { type: 'orphan', severity: 'info', page: 'a.md', detail: '' };
    seedRun([orphan]);
    expect(await deleteOrphan(P, 'r1', orphan, async () => true)).toBe(true);
    expect(bridge.exists(`${W}/a.md`)).toBe(false);
    expect(results()).toEqual([]);
  });

  it('hands a broken link to the review queue and drops it from the list', async () => {
    const broken: LintResult = { type: 'broken-link', severity: 'warning', page: 'a.md', detail: '断链：[[x]] — 目标页面不存在。' };
    seedRun([broken]);
    const add = vi.fn();
    expect(await fixLintResult(P, 'r1', broken, add)).toBe(true);
    expect(add).toHaveBeenCalledWith([
      { type: 'confirm', title: '修复 a.md 中的失效链接', description: broken.detail, affectedPages: ['a.md'], options: [{ label: '打开编辑', action: 'open:a.md' }, { label: '删除页面', action: `delete:${W}/a.md` }, { label: '跳过', action: 'Skip' }] },
    ]);
    expect(results()).toEqual([]);
    seedRun([broken]);
    expect(await fixLintResult(P, 'r1', broken, null)).toBe(false);
    expect(results()).toEqual([broken]);
  });

  it('a novel-mode run checks the open chapter, keeps history and feedback, and reports on the activity item', async () => {
    bridge.put(`${W}/a.md`, '[[b]]');
    bridge.put(`${W}/b.md`, '[[a]]');
    const chapter = '---\ntitle: 第3章\nchapter_number: 3\n---\n\n林风出城。';
    useWikiStore.setState({ novelMode: true, selectedFile: `${P}/KZ/chapters/第3章.md`, fileContent: chapter });
    expect(openChapterNumber(chapter)).toBe(3);
    const callModel = vi.fn(async (_m: unknown, prompt: string) => {
      expect(prompt).toContain('上下文包内容');
      expect(prompt).toContain('章节正文：\n' + chapter);
      return '---LINT: contradiction | warning | 出城---\n与大纲冲突。\nPAGES: 当前章节\n---END LINT---';
    });
    const saveHistory = vi.fn(async () => undefined);
    const recordFeedback = vi.fn(async () => undefined);
    await runLint({
      semantic: true,
      deps: { callModel, saveHistory, recordFeedback, chapterPackPrompt: async () => '上下文包内容' },
      model: { provider: 'fake', model: 'm' } as never,
    });
    const run = useWikiStore.getState().lintRun as unknown as LintRun;
    expect(run).toMatchObject({ running: false, hasRun: true, error: null });
    expect(run.results.map((r) => r.type)).toEqual(['semantic']);
    expect(saveHistory).toHaveBeenCalledWith(P, expect.objectContaining({ kind: 'lint', title: '第3章连贯性检查', chapterNumber: 3 }));
    expect(recordFeedback).toHaveBeenCalledWith(P, 3, run.results);
    expect(useActivityStore.getState().items[0]).toMatchObject({ type: 'lint', status: 'done', detail: '发现 1 个语义问题。' });
  });

  it('a model error is reported on the activity item and the structural results stay', async () => {
    bridge.put(`${W}/a.md`, '');
    await runLint({ semantic: true, deps: { callModel: async () => Promise.reject(new Error('HTTP 500')) }, model: { provider: 'fake', model: 'm' } as never });
    const run = useWikiStore.getState().lintRun as unknown as LintRun;
    expect(run.results.map((r) => r.type)).toEqual(['orphan', 'no-outlinks']);
    expect(useActivityStore.getState().items[0]).toMatchObject({ status: 'error', detail: 'LLM error: HTTP 500' });
  });
});
