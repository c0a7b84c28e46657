import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { getAppStateStore, resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import type { AreaRegistration } from '../project/area';
import { resetStop } from '../project/area';
import { App, ensureAiChatModel, handleCloseRequest } from './App';
import { confirmLeaveAll, installAreas, runCloseSteps } from './area-host';
import { clampChatWidth, initialChatWidth } from './chat-width';
import { activateProject, LAST_CHAPTER_SESSION_KEY, resetProjectState, runStartupSequence } from './project-activation';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { holdBackgroundTurns } from '../project/test-support/background-turns';
import { afterOpening, isOpening } from '../project/opening';
import { useActivityStore } from '../project/activity-store';
import { buildWindowTitle } from './window-title';
import { saveWorkspaceLayout } from './workspace-layout';

// Every typed loader the start-up uses is recorded in call order; a test may replace one.
const spy = vi.hoisted(() => ({ calls: [] as string[], replace: {} as Record<string, (...args: unknown[]) => unknown> }));
vi.mock('../project/project-store', async (importOriginal) => {
  const real = await importOriginal<Record<string, unknown>>();
  const out: Record<string, unknown> = { ...real };
  for (const [name, value] of Object.entries(real)) {
    if (typeof value !== 'function' || !/^(load|get)/.test(name)) continue;
    out[name] = (...args: unknown[]) => {
      spy.calls.push(name);
      const replaced = spy.replace[name];
      return replaced ? replaced(...args) : (value as (...a: unknown[]) => unknown)(...args);
    };
  }
  return out;
});

let bridge: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  spy.calls = [];
  spy.replace = {};
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState(initialWikiState());
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  installAreas([]);
});

const STARTUP_ORDER = [
  'loadTheme',
  'loadVisualStyle',
  'loadUiFontFamily',
  'loadLlmConfig',
  'loadAiChatModel',
  'loadAiOutlineModel',
  'loadAiWorkflowMode',
  'loadOutlineWorkflowMode',
  'loadAiChatReasoningDepth',
  'loadAiOutlineReasoningDepth',
  'loadDefaultLlmModel',
  'loadProviderConfigs',
  'loadActivePresetId',
  'loadEmbeddingConfig',
  'loadSearchApiConfig',
  'loadProxyConfig',
  'loadNovelMode',
  'loadRevisionFeedbackWindowConfig',
  'getLastProject',
];

describe('start-up', () => {
  it('restores the settings in their order, then reopens the last project', async () => {
    const store = await getAppStateStore();
    await store.set('theme__uiTest', 'dark');
    await store.set('aiChatModel', 'deepseek-chat');
    await store.set('lastProject', { id: 'web-x', name: '长夜', path: '/书/长夜' });
    bridge.mkdirs('/书/长夜');
    await runStartupSequence();
    expect(spy.calls.slice(0, STARTUP_ORDER.length)).toEqual(STARTUP_ORDER);
    const s = useWikiStore.getState();
    expect(s.theme).toBe('dark');
    expect(s.aiChatModel).toBe('deepseek-chat');
    expect(s.project).toMatchObject({ name: '长夜', path: '/书/长夜' });
    expect(document.documentElement.classList.contains('dark')).toBe(true);
  });

  it('an outline model chosen while the stored one loads is kept', async () => {
    await (await getAppStateStore()).set('aiOutlineModel', 'stored-model');
    spy.replace.loadAiOutlineModel = async () => {
      useWikiStore.getState().setAiOutlineModel('picked-meanwhile');
      return 'stored-model';
    };
    await runStartupSequence();
    expect(useWikiStore.getState().aiOutlineModel).toBe('picked-meanwhile');
  });

  it('an active preset rebuilds the model configuration from its saved provider entry and saves it', async () => {
    const store = await getAppStateStore();
    await store.set('activePresetId', 'anthropic');
    await store.set('providerConfigs', { anthropic: { apiKey: 'sk-test', model: 'claude-opus-9' } });
    await runStartupSequence();
    const s = useWikiStore.getState();
    expect(s.activePresetId).toBe('anthropic');
    expect(s.llmConfig).toMatchObject({ provider: 'anthropic', model: 'claude-opus-9' });
    expect(await store.get('llmConfig')).toMatchObject({ provider: 'anthropic', model: 'claude-opus-9' });
  });

  it('an empty chat model takes the first saved model of an enabled provider', async () => {
    useWikiStore.setState({ aiChatModel: '  ', providerConfigs: { off: { enabled: false, model: 'x' }, anthropic: { apiKey: 'k', model: 'claude-opus-9' } } });
    ensureAiChatModel();
    expect(useWikiStore.getState().aiChatModel).toBe('anthropic/claude-opus-9');
    useWikiStore.setState({ aiChatModel: 'chosen/model' });
    ensureAiChatModel();
    expect(useWikiStore.getState().aiChatModel).toBe('chosen/model');
    useWikiStore.setState({ aiChatModel: '', providerConfigs: {} });
    ensureAiChatModel();
    expect(useWikiStore.getState().aiChatModel).toBe('');
  });

  it('a throwing loader is logged and the page still leaves the starting state', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    spy.replace.loadLlmConfig = () => Promise.reject(new Error('坏配置'));
    render(<App />);
    expect(screen.getByTestId('app-starting').textContent).toBe('"正在打开…"');
    await screen.findByRole('heading', { name: '这里还没有书' });
    expect(error).toHaveBeenCalledWith('应用初始化失败:', expect.any(Error));
    expect(spy.calls).not.toContain('getLastProject');
  });

  it('a last project whose folder is gone is dropped quietly and the bookshelf shows', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const store = await getAppStateStore();
    await store.set('lastProject', { id: 'gone', name: '旧书', path: '/不存在/旧书' });
    render(<App />);
    await screen.findByRole('heading', { name: '这里还没有书' });
    expect(error).not.toHaveBeenCalled();
    expect(useWikiStore.getState().project).toBeNull();
    expect(await store.get('lastProject')).toBeUndefined();
    expect(bridge.calls.some((c) => c.command === 'open_project')).toBe(false);
  });

  it('a last project that is there but cannot be opened is logged, kept, and the bookshelf shows', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.mkdirs('/书/坏书');
    bridge.failWhen('open_project', () => '无法读取项目');
    const store = await getAppStateStore();
    await store.set('lastProject', { id: 'bad', name: '坏书', path: '/书/坏书' });
    render(<App />);
    await screen.findByRole('heading', { name: '这里还没有书' });
    expect(error).toHaveBeenCalledWith('打开上次项目失败:', '无法读取项目');
    expect(useWikiStore.getState().project).toBeNull();
    expect(await store.get('lastProject')).toMatchObject({ path: '/书/坏书' });
  });
});

describe('activation', () => {
  const A = { id: 'a', name: '甲', path: '/书/甲' };
  const B = { id: 'b', name: '乙', path: '/书/乙' };

  it('opening B while A is still loading leaves only B in the stores', async () => {
    let releaseA!: (v: unknown) => void;
    spy.replace.loadNovelConfig = (id: unknown) =>
      id === 'a' ? new Promise((r) => (releaseA = r)) : Promise.resolve({ genre: '乙的类型' });
    const first = activateProject(A);
    await vi.waitFor(() => expect(releaseA).toBeTypeOf('function'));
    await activateProject(B);
    releaseA({ genre: '甲的类型' });
    await first;
    const s = useWikiStore.getState();
    expect(s.project).toEqual(B);
    expect(s.novelConfig.genre).toBe('乙的类型');
    expect(await (await getAppStateStore()).get('lastProject')).toEqual(B);
    expect(((await (await getAppStateStore()).get('recentProjects')) as unknown[]).length).toBe(1);
  });

  it("the novel becomes the open one with its own settings already in the store, and its last chapter is asked about on disk once", async () => {
    spy.replace.loadNovelConfig = () => Promise.resolve({ genre: '甲的类型' });
    spy.replace.loadRevisionFeedbackWindowConfig = () => Promise.resolve({ enabled: true, windowSize: 7 });
    const chapter = '/书/甲/wiki/chapters/第1章.md';
    bridge.put(chapter, '# 第1章');
    await (await getAppStateStore()).set('projectLastReadChapters', { a: chapter });
    saveWorkspaceLayout('a', { version: 1, files: { wiki: chapter } });
    const seen: Array<{ genre: unknown; feedback: unknown }> = [];
    const stop = useWikiStore.subscribe((st, prev) => {
      // What the page draws when the novel appears: the store once the step that opened it is over.
      if (st.project?.id === 'a' && prev.project?.id !== 'a')
        queueMicrotask(() => seen.push({ genre: useWikiStore.getState().novelConfig.genre, feedback: useWikiStore.getState().revisionFeedbackWindowConfig }));
    });
    await activateProject(A);
    stop();
    expect(seen).toEqual([{ genre: '甲的类型', feedback: { enabled: true, windowSize: 7 } }]);
    expect(useWikiStore.getState().selectedFile).toBe(chapter);
    expect(bridge.commands('file_exists').filter((c) => c.args.path === chapter)).toHaveLength(1);
  });

  // Work the catalogue sets off waits for the open: it holds until the last open under way has ended,
  // whether that open showed its novel, was overtaken by another or failed.
  it.each<[string, { overtaken?: boolean; fails?: boolean }]>([
    ['one open', {}],
    ['B opened while A is still loading', { overtaken: true }],
    ['an open that fails', { fails: true }],
  ])('background work waits for the open: %s', async (_case, { overtaken, fails }) => {
    let releaseA!: (v: unknown) => void;
    spy.replace.loadNovelConfig = (id: unknown) => (id === 'a' ? new Promise((r) => (releaseA = r)) : Promise.resolve({}));
    if (fails) bridge.failWhen('plugin:store|set', (a) => (a.key === 'lastProject' ? '磁盘已满' : null));
    const first = activateProject(A);
    await vi.waitFor(() => expect(releaseA).toBeTypeOf('function'));
    let waited = false;
    const during = afterOpening().then(() => (waited = true));
    const turn = () => new Promise((r) => setTimeout(r, 0));
    await turn();
    expect(waited).toBe(false);
    if (overtaken) {
      await activateProject(B);
      // B has shown, A is still reading its settings: the page is still opening.
      await turn();
      expect(waited).toBe(false);
      expect(isOpening()).toBe(true);
    }
    releaseA({});
    await first.catch(() => undefined);
    await during;
    expect(isOpening()).toBe(false);
    // Nothing under way: asked again, it answers at once.
    let again = false;
    void afterOpening().then(() => (again = true));
    await Promise.resolve();
    expect(again).toBe(true);
  });

  it('a novel whose shelf record cannot be written does not reopen its last chapter', async () => {
    const chapter = '/书/甲/wiki/chapters/第1章.md';
    bridge.put(chapter, '# 第1章');
    await (await getAppStateStore()).set('projectLastReadChapters', { a: chapter });
    bridge.failWhen('plugin:store|set', (a) => (a.key === 'lastProject' ? '磁盘已满' : null));
    await expect(activateProject(A)).rejects.toBeTruthy();
    expect(useWikiStore.getState().selectedFile).toBeNull();
  });

  it('selects the last-read chapter only inside the chapters folder, as Markdown, and still on disk', async () => {
    const cases: Array<[string, boolean, boolean]> = [
      ['/书/甲/wiki/chapters/第1章.md', true, true],
      ['/书/甲/wiki/chapters/第1章.txt', true, false],
      ['/书/甲/wiki/outlines/大纲.md', true, false],
      ['/书/乙/wiki/chapters/第1章.md', true, false],
      ['/书/甲/wiki/chapters/第9章.md', false, false],
    ];
    for (const [chapter, onDisk, selected] of cases) {
      bridge = new FakeBridge();
      setTransport(bridge);
      resetFileServiceForTests();
      useWikiStore.setState(initialWikiState());
      if (onDisk) bridge.put(chapter, '# 章');
      await (await getAppStateStore()).set('projectLastReadChapters', { a: chapter });
      await activateProject(A);
      expect(useWikiStore.getState().selectedFile).toBe(selected ? chapter : null);
    }
  });

  it('a writer who moves on while the novel opens keeps their view and file over the restored layout', async () => {
    const remembered = '/书/甲/wiki/chapters/第2章.md';
    const chosen = '/书/甲/wiki/chapters/第5章.md';
    bridge.put(remembered, '# 第2章');
    bridge.put(chosen, '# 第5章');
    saveWorkspaceLayout('a', { version: 1, files: { wiki: remembered }, assistant: { wiki: false } });
    // The writer's clicks land once activation has shown the chapters and is still loading.
    let moved = false;
    const startVersion = useWikiStore.getState().dataVersion;
    const off = useWikiStore.subscribe((s) => {
      if (!moved && s.project?.id === 'a' && s.dataVersion !== startVersion) {
        moved = true;
        useWikiStore.setState({ activeView: 'trash', selectedFile: chosen, chatExpanded: true });
      }
    });
    try {
      await activateProject(A);
    } finally {
      off();
    }
    expect(moved).toBe(true);
    expect(useWikiStore.getState()).toMatchObject({ activeView: 'trash', selectedFile: chosen });

    // Untouched, the same record is restored.
    useWikiStore.setState(initialWikiState());
    await activateProject(A);
    expect(useWikiStore.getState()).toMatchObject({ activeView: 'wiki', selectedFile: remembered, chatExpanded: false });
  });

  it('resetting clears the project-bound state and keeps going past a failing step', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    sessionStorage.setItem(LAST_CHAPTER_SESSION_KEY, '/书/甲/wiki/chapters/1.md');
    useActivityStore.getState().addItem({ title: '体检' });
    const sync = await import('../project/project-file-sync');
    const scheduled = await import('../project/scheduled-import');
    vi.spyOn(scheduled, 'stopScheduledImport').mockImplementation(() => {
      throw new Error('busy');
    });
    const stopSync = vi.spyOn(sync, 'stopProjectFileSync');
    await resetProjectState();
    expect(sessionStorage.getItem(LAST_CHAPTER_SESSION_KEY)).toBeNull();
    expect(useActivityStore.getState().items).toEqual([]);
    expect(warn).toHaveBeenCalledWith('[Reset Project State] stopScheduledImport failed:', expect.any(Error));
    expect(stopSync).toHaveBeenCalledTimes(1);
  });
});

describe('window title', () => {
  it.each([
    [null, 12345, '澜笺AI写作'],
    ['  ', 12345, '澜笺AI写作'],
    ['  长夜  ', 12345, '澜笺AI写作｜长夜｜总字数：12345字'],
    ['长夜', null, '澜笺AI写作｜长夜'],
    ['长夜', Number.NaN, '澜笺AI写作｜长夜'],
    ['长夜', 0, '澜笺AI写作｜长夜｜总字数：0字'],
    ['长夜', 1234567, '澜笺AI写作｜长夜｜总字数：1234567字'],
  ])('%j with %s', (name, total, title) => {
    expect(buildWindowTitle(name, total)).toBe(title);
  });
});

describe('chat width', () => {
  it.each([
    ['300', 1000, 500],
    ['900', 1000, 500],
    ['450', 1600, 450],
    ['360', 1600, 640],
    [null, 0, 520],
    ['abc', 400, 280],
  ])('stored %s in a window %s wide → %s', (stored, inner, want) => {
    expect(initialChatWidth(stored, inner)).toBe(want);
  });

  it('a drag to the far left is held at half the window, to the right at 280', () => {
    expect(clampChatWidth(5000, 1000)).toBe(500);
    expect(clampChatWidth(10, 1000)).toBe(280);
  });
});

describe('closing the window', () => {
  function closer(over: Partial<Parameters<typeof handleCloseRequest>[1]> = {}) {
    let closing = false;
    const log: string[] = [];
    const deps: Parameters<typeof handleCloseRequest>[1] = {
      isClosing: () => closing,
      setClosing: (v) => {
        closing = v;
      },
      flush: async () => {
        log.push('flush');
      },
      // The page's second close request comes back through the same handler before the window asks.
      closeAgain: async () => {
        const again = { prevented: false, preventDefault() { this.prevented = true; } };
        await handleCloseRequest(again, deps);
        log.push(again.prevented ? 'second close held' : 'second close let through');
      },
      ...over,
    };
    return { deps, log, closing: () => closing };
  }
  const event = () => ({ prevented: false, preventDefault() { this.prevented = true; } });

  it('saves, then lets its own second request through; after a declined exit the next close saves again', async () => {
    const c = closer();
    const first = event();
    await handleCloseRequest(first, c.deps);
    expect(first.prevented).toBe(true);
    expect(c.log).toEqual(['flush', 'second close let through']);
    expect(c.closing()).toBe(false);
    await handleCloseRequest(event(), c.deps);
    expect(c.log).toEqual(['flush', 'second close let through', 'flush', 'second close let through']);
  });

  it('a refusing leave guard keeps the window without saving', async () => {
    const c = closer({ confirmLeave: () => false });
    const e = event();
    await handleCloseRequest(e, c.deps);
    expect(e.prevented).toBe(true);
    expect(c.log).toEqual([]);
  });

  it('a failed flush is logged and the window is still asked to close', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const c = closer({ flush: () => Promise.reject(new Error('disk full')) });
    await handleCloseRequest(event(), c.deps);
    expect(error).toHaveBeenCalledWith('关闭前保存应用配置失败:', expect.any(Error));
    expect(c.log).toEqual(['second close let through']);
  });
});

describe("the areas' steps", () => {
  const A = { id: 'a', name: '甲', path: '/书/甲' };
  const B = { id: 'b', name: '乙', path: '/书/乙' };

  // Two areas that fill slots out of order; the log shows the order the shell runs them in.
  function twoAreas(log: string[]): AreaRegistration[] {
    const step = (name: string) => () => void log.push(name);
    return [
      {
        id: 'first',
        background: {
          loadFavoriteSkills: { run: (p) => void log.push(`skills ${p.name}`), failure: '[startup] 加载技能收藏失败:' },
          restoreDedupQueue: { run: step('dedup'), failure: '恢复去重队列失败:' },
        },
        resetStop: {
          clearGraphCache: resetStop('graph-relevance', async () => ({ clear: step('clearGraphCache') }), 'clearGraphCache', (m) => m.clear()),
          pauseDedup: resetStop('dedup-queue', async () => ({ pause: step('pauseDedup') }), 'dedup pauseQueue', (m) => m.pause()),
        },
        close: (p) => void log.push(`close first ${p?.name ?? '-'}`),
      },
      {
        id: 'second',
        startup: { loadMaxHistoryMessages: () => void spy.calls.push('area:loadMaxHistoryMessages') },
        activation: { openContextCache: (p) => void log.push(`context ${p.name} open=${useWikiStore.getState().project?.id === p.id}`) },
        background: {
          loadChatHistory: {
            run: () => {
              throw new Error('坏历史');
            },
            failure: '[startup] 加载聊天历史失败:',
          },
          restoreForeshadowingQueue: { run: step('foreshadowing'), failure: '恢复伏笔清理队列失败:' },
        },
        resetClear: { disposeContextHubs: step('disposeHubs'), clearStores: step('clearChat') },
        resetStop: {
          pauseSourceIngest: resetStop('source-ingest', async () => ({ pause: step('pauseSourceIngest') }), 'pauseQueue', (m) => m.pause()),
          pauseForeshadowingCleanup: resetStop(
            'foreshadowing-cleanup-queue',
            () => Promise.reject(new Error('chunk')),
            'foreshadowing cleanup pauseQueue',
            step('never'),
          ),
        },
        close: () => {
          throw new Error('写不下');
        },
      },
    ];
  }

  it('start-up runs them after the novel mode, before the revision-feedback window', async () => {
    installAreas(twoAreas([]));
    await runStartupSequence();
    const at = spy.calls.indexOf('area:loadMaxHistoryMessages');
    expect(spy.calls[at - 1]).toBe('loadNovelMode');
    expect(spy.calls[at + 1]).toBe('loadRevisionFeedbackWindowConfig');
  });

  it('activation resets, opens the context cache, then runs the background steps in slot order', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const log: string[] = [];
    installAreas(twoAreas(log));
    await activateProject(A);
    await vi.waitFor(() => expect(log).toContain('skills 甲'));
    expect(log).toEqual([
      'disposeHubs',
      'clearChat',
      'pauseSourceIngest',
      'pauseDedup',
      'clearGraphCache',
      'context 甲 open=false',
      'dedup',
      'foreshadowing',
      'skills 甲',
    ]);
    expect(warn).toHaveBeenCalledWith('[Reset Project State] Failed to load foreshadowing-cleanup-queue:', expect.any(Error));
    expect(error).toHaveBeenCalledWith('[startup] 加载聊天历史失败:', expect.any(Error));
  });

  it('background steps each wait for a turn the page has nothing else for, and all run in slot order once given; a novel left meanwhile runs none of its own', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const turns = holdBackgroundTurns();
    try {
      const log: string[] = [];
      installAreas(twoAreas(log));
      const background = () => log.filter((l) => ['dedup', 'foreshadowing'].includes(l) || l.startsWith('skills'));
      await activateProject(A);
      // Timers and the bridge's answers go on while the page is busy; no background step runs.
      await new Promise((r) => setTimeout(r, 20));
      expect(background()).toEqual([]);
      expect(turns.waiting).toBe(1);
      await turns.release();
      expect(background()).toEqual(['dedup']);
      await turns.drain();
      expect(background()).toEqual(['dedup', 'foreshadowing', 'skills 甲']);
      expect(error).toHaveBeenCalledWith('[startup] 加载聊天历史失败:', expect.any(Error));

      log.length = 0;
      await activateProject(A);
      await vi.waitFor(() => expect(turns.waiting).toBe(1));
      await activateProject(B);
      await turns.drain();
      expect(background()).toEqual(['dedup', 'foreshadowing', 'skills 乙']);
    } finally {
      turns.restore();
    }
  });

  it('background steps stop writing once another project is open', async () => {
    const log: string[] = [];
    let releaseDedup!: () => void;
    installAreas([
      {
        id: 'slow',
        background: {
          restoreDedupQueue: { run: (p) => (p.id === 'a' ? new Promise<void>((r) => (releaseDedup = r)) : undefined), failure: 'x' },
          loadFavoriteSkills: { run: (p, c) => void log.push(`skills ${p.name} ${c.isOpen()}`), failure: 'y' },
        },
      },
    ]);
    await activateProject(A);
    await vi.waitFor(() => expect(releaseDedup).toBeTypeOf('function'));
    await activateProject(B);
    releaseDedup();
    await vi.waitFor(() => expect(log).toContain('skills 乙 true'));
    expect(log).toEqual(['skills 乙 true']);
  });

  it('closing asks every guard, then saves each area after the settings even when one fails', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const log: string[] = [];
    let agree = false;
    installAreas([...twoAreas(log), { id: 'settings', leaveGuards: { settings: () => agree } }]);
    useWikiStore.setState({ project: A });
    const run = () =>
      handleCloseRequest(
        { preventDefault: () => undefined },
        {
          isClosing: () => false,
          setClosing: () => undefined,
          confirmLeave: confirmLeaveAll,
          flush: async () => void log.push('flush'),
          saveAreas: () => runCloseSteps(useWikiStore.getState().project),
          closeAgain: async () => void log.push('close again'),
        },
      );
    await run();
    expect(log).toEqual([]);
    agree = true;
    await run();
    expect(log).toEqual(['flush', 'close first 甲', 'close again']);
    expect(error).toHaveBeenCalledWith('[close] second:', expect.any(Error));
  });
});
