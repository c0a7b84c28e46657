import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { resetFileServiceForTests, type DirEntryInfo } from './fs';
import { refreshProjectFileTree, refreshProjectState } from './file-tree-refresh';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from './test-support/fake-files';
import {
  initialWikiState,
  normalizeSidebarNavConfig,
  parseWikiLink,
  readSidebarNavConfig,
  readUiFontSizeScale,
  reasoningDepthFromSlider,
  resolveSourceReference,
  resolveWikiLink,
  useWikiStore,
} from './wiki-store';

const dialog = vi.hoisted(() => ({ confirm: vi.fn(async (_text: string) => true) }));
vi.mock('../platform/dialog', () => dialog);

let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState(initialWikiState());
  window.localStorage.clear();
});

afterEach(() => vi.restoreAllMocks());


describe('normalisation of stored preferences', () => {
  it('navigation keeps known views once, fills the rest in default order and puts wiki first', () => {
    expect(normalizeSidebarNavConfig({ order: ['graph', 'graph', 'nope'], hidden: ['trash', 3] })).toEqual({
      order: ['wiki', 'graph', 'sources', 'lint', 'soul', 'skillLibrary', 'bookAnalysis', 'reviewCenter', 'storySimulation', 'search', 'trash'],
      hidden: ['trash'],
    });
    expect(readSidebarNavConfig('{broken').order[0]).toBe('wiki');
    expect(normalizeSidebarNavConfig({ order: 'x', hidden: null }).hidden).toEqual([]);
  });

  it.each([
    ['2', 1.3],
    ['abc', 1],
    [null, 1],
    ['0.5', 0.85],
    ['1.126', 1.13],
    ['', 1],
  ])('font scale %j reads as %d', (raw, want) => {
    expect(readUiFontSizeScale(raw)).toBe(want);
  });

  it('the font scale setter bounds, rounds and stores', () => {
    useWikiStore.getState().setUiFontSizeScale(1.004);
    expect(useWikiStore.getState().uiFontSizeScale).toBe(1);
    useWikiStore.getState().setUiFontSizeScale(9);
    expect(window.localStorage.getItem('kavi-ui-font-size-scale')).toBe('1.3');
  });

  it.each([
    [2.4, 'low'],
    [-3, 'auto'],
    [99, 'max'],
    [Number.NaN, 'auto'],
  ])('slider %d gives depth %s', (n, depth) => {
    expect(reasoningDepthFromSlider(n)).toBe(depth);
  });
});

describe('store actions', () => {
  it('selecting a file clears the trash selection and back', () => {
    const s = useWikiStore.getState();
    s.setSelectedTrashItem({ id: 'a', name: 'a', originalPath: '', trashPath: '', deletedAt: 0, expiresAt: 0, kind: 'chapter' });
    s.setSelectedFile('/p/a.md');
    expect(useWikiStore.getState().selectedTrashItem).toBeNull();
    s.setSelectedTrashItem({ id: 'b', name: 'b', originalPath: '', trashPath: '', deletedAt: 0, expiresAt: 0, kind: 'chapter' });
    expect(useWikiStore.getState().selectedFile).toBeNull();
  });

  it('leaving the skill library with unsaved edits asks first; declining keeps view and draft', async () => {
    const confirm = dialog.confirm.mockResolvedValue(false);
    useWikiStore.setState({ activeView: 'skillLibrary', skillLibraryDraftDirty: true });
    await useWikiStore.getState().setActiveView('wiki');
    expect(confirm).toHaveBeenCalledWith('当前 Skill 还有未保存修改，确定放弃修改吗？');
    expect(useWikiStore.getState()).toMatchObject({ activeView: 'skillLibrary', skillLibraryDraftDirty: true });
    confirm.mockResolvedValue(true);
    await useWikiStore.getState().setActiveView('wiki');
    expect(useWikiStore.getState()).toMatchObject({ activeView: 'wiki', skillLibraryDraftDirty: false });
  });

  it('runs are finished only by their own id; the outline model counts its changes', () => {
    const s = useWikiStore.getState();
    s.setLintRun({ runId: 'r1', status: 'running' });
    s.finishLintRun('r0', { status: 'done' });
    expect(useWikiStore.getState().lintRun?.status).toBe('running');
    s.finishLintRun('r1', { status: 'done' });
    expect(useWikiStore.getState().lintRun?.status).toBe('done');
    s.setAiOutlineModel('a');
    s.setAiOutlineModel('b');
    expect(useWikiStore.getState().aiOutlineModelRevision).toBe(2);
    s.setNovelConfig({ defaultLlmModel: 'deepseek/x' });
    expect(useWikiStore.getState().defaultLlmModel).toBe('deepseek/x');
    s.setLlmConfig({ provider: 'openai', maxContextSize: 8000 });
    expect(useWikiStore.getState().llmConfig.maxContextSize).toBe(8000);
  });
});

describe('wiki links and source references', () => {
  const tree: DirEntryInfo[] = [
    {
      name: 'raw',
      path: '/p/raw',
      is_dir: true,
      children: [{ name: 'sources', path: '/p/raw/sources', is_dir: true, children: [{ name: 'a.pdf', path: '/p/raw/sources/a.pdf', is_dir: false }] }],
    },
    {
      name: 'wiki',
      path: '/p/wiki',
      is_dir: true,
      children: [
        { name: 'entities', path: '/p/wiki/entities', is_dir: true, children: [{ name: '林.md', path: '/p/wiki/entities/林.md', is_dir: false }] },
        { name: 'sources', path: '/p/wiki/sources', is_dir: true, children: [{ name: '林.md', path: '/p/wiki/sources/林.md', is_dir: false }] },
      ],
    },
    { name: 'outside.md', path: '/p/outside.md', is_dir: false },
  ];

  it.each([
    ['[[ 林 | 林中人 ]]', { slug: '林', label: '林中人' }],
    ['[[林|]]', { slug: '林', label: '林' }],
    ['see [[林]]', { slug: 'see [[林]]', label: 'see [[林]]' }],
  ])('parses %s', (text, want) => {
    expect(parseWikiLink(text)).toEqual(want);
  });

  it('a bare slug finds the first file of that name under the wiki folder, a path only inside it', () => {
    useWikiStore.getState().setFileTree(tree);
    const index = useWikiStore.getState().projectPathIndex;
    expect(resolveWikiLink(index, '林', '/p/wiki')).toBe('/p/wiki/entities/林.md');
    expect(resolveWikiLink(tree, 'wiki/sources/林.md', '/p/wiki')).toBe('/p/wiki/sources/林.md');
    expect(resolveWikiLink(tree, '../outside.md', '/p/wiki')).toBeNull();
    expect(resolveWikiLink(tree, 'outside.md', '/p/wiki')).toBeNull();
    expect(resolveSourceReference(tree, 'a.pdf', '/p/raw/sources')).toBe('/p/raw/sources/a.pdf');
    expect(resolveSourceReference(tree, '林.md', '/p/raw/sources')).toBe('/p/wiki/sources/林.md');
    expect(resolveSourceReference(tree, '/raw/sources/a.pdf', '/p/raw/sources')).toBe('/p/raw/sources/a.pdf');
  });
});

describe('file-tree refresh', () => {
  // The tree takes the novel's pages from its catalogue, as the back end gives it.
  beforeEach(() => {
    bridge.catalogueFacts = catalogueRowFacts;
  });

  it('a refresh for project A finishing after B opened leaves B untouched', async () => {
    bridge.put('/A/wiki/chapters/a.md', 'a');
    bridge.put('/B/wiki/chapters/b.md', 'b');
    useWikiStore.getState().setProject({ id: 'a', name: 'A', path: '/A' });
    bridge.holdCommands.add('list_directory');
    const refreshing = refreshProjectFileTree('/A', { bumpDataVersion: true });
    await vi.waitFor(() => expect(bridge.count('list_directory')).toBe(1));
    const bTree: DirEntryInfo[] = [{ name: 'b-tree', path: '/B/x', is_dir: false }];
    useWikiStore.getState().setProject({ id: 'b', name: 'B', path: '/B' });
    useWikiStore.getState().setFileTree(bTree);
    bridge.release();
    await refreshing;
    expect(useWikiStore.getState().fileTree).toBe(bTree);
    expect(useWikiStore.getState().dataVersion).toBe(0);
  });

  it('retries a failing listing and bumps the version for the open project', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.put('/A/wiki/x.md', 'x');
    useWikiStore.getState().setProject({ id: 'a', name: 'A', path: '/A/' });
    let failures = 2;
    bridge.failWhen('list_directory', () => (failures-- > 0 ? 'Failed to read directory' : null));
    await refreshProjectState('/A');
    expect(bridge.count('list_directory')).toBe(3);
    expect(useWikiStore.getState().fileTree[0].name).toBe('wiki');
    expect(useWikiStore.getState().projectPathIndex.byPath.has('/A/wiki/x.md')).toBe(true);
    expect(useWikiStore.getState().dataVersion).toBe(1);
  });
});
