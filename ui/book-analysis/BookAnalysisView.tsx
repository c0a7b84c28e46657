// The reference-book library view: the header with the import entry, the chosen book's panel, the
// analysis tasks of each skill with their progress and controls, what the analyses found, and what
// of it constrains the AI conversations now. Tasks and progress live in the analysis store, results
// on disk; the view keeps only selection and dialogs, and reads the library again after each change.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '../lib/ui/button';
import { confirm as confirmDialog } from '../platform/dialog';
import { setEvidencePinned } from '../project/book-analysis/evidence';
import { loadChapterList } from '../project/book-analysis/library';
import { refreshProjectState } from '../project/file-tree-refresh';
import { generateSkillsForCharacters, skillCandidatesFor } from './book-skills';
import { addSkillsToSoulLibrary } from './book-souls';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import type { AnalysisSkill, AnalysisTask } from './analysis-records';
import { needsCharacterRecognition, resolveAnalysisModel, useBookAnalysisTaskStore } from './analysis-task-store';
import { scoreCharacterCandidates } from './characters-merge';
import { MODULE_STATUS_LABELS, SKILL_LABELS, SKILL_TAB_LABELS, taskForSkill } from './analysis-view-model';
import { deleteBookCharacter, deleteBookStyle, deleteStoryMapEntry, recognizeRangeCharacters, skillOf, toggleBookStyle, type Confirm, type Notify } from './book-actions';
import { loadBookDetail, loadLibraryConstraints, type BookDetail, type LibraryConstraints } from './book-detail';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { CharacterSelectionDialog, SkillDialog, type SkillCandidateRow } from './CharacterDialogs';
import { loadLibraryBooks, type LibraryBook } from './library-books';
import { ImportTaskRow } from './ImportTaskRow';
import { NovelImportDialog } from './NovelImportDialog';
import { canResumeImport, setImportRevisionListener, useNovelImportStore } from './novel-import-store';
import { RangeDialog, type RangeChapter, type RangeChoice } from './RangeDialog';
import { CharacterPanel, EvidencePanel, StoryMapsPanel, StylePanel } from './ResultPanels';
import { ChunkList, TaskCard, type TaskActions } from './TaskCard';
import './book-analysis.css';


type Tab = AnalysisSkill | 'evidence';
type OpenDialog =
  | { kind: 'range'; taskId: string; locked?: AnalysisSkill[]; chapters: RangeChapter[]; initial: { skills: AnalysisSkill[]; range?: { startOrder: number; endOrder: number } | null; modelKey?: string; styleDepth?: 'full' | 'fast' } }
  | { kind: 'select'; taskId: string }
  | { kind: 'skills'; candidates: SkillCandidateRow[]; fromRecognition: boolean }
  | { kind: 'import' };

const grouped = new Intl.NumberFormat('zh-CN');
const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const notify: Notify = (kind, message) => workspaceServices().notify?.(kind, message);
const ask: Confirm = (question) => confirmDialog(question);
const TABS: Tab[] = ['characters', 'story', 'style', 'evidence'];

function HeadTitle() {
  const HelpTitle = workspaceServices().TitleWithHelp;
  return <h1>{HelpTitle ? <HelpTitle title="读懂一个故事的构成。" helpKey="bookAnalysis" /> : '读懂一个故事的构成。'}</h1>;
}

function BookPanel({ book }: { book: LibraryBook }) {
  const openStoryMap = () => {
    const store = useWikiStore.getState();
    store.setSelectedFile(null);
    void store.setActiveView('wiki');
    store.setSelectedFile(`${book.path}/story-map.html`);
  };
  return (
    <section className="kv-book-panel" aria-label="作品">
      <span className="kv-book-panel-label">拆书库</span>
      <h2>{book.title}</h2>
      <p className="kv-book-panel-counts">{`${book.totalChapters} 章 · ${grouped.format(book.totalWords)} 字`}</p>
      <Button variant="outline" size="sm" onClick={openStoryMap}>
        打开故事导图
      </Button>
    </section>
  );
}

function ConstraintsPanel({ constraints }: { constraints: LibraryConstraints }) {
  return (
    <aside className="kv-ba-constraints" aria-label="当前 AI 会话约束">
      <h3>当前 AI 会话约束</h3>
      <p className="kv-ba-muted">显示当前项目生成时实际生效的拆书资源。</p>
      <h4>启用文风</h4>
      {constraints.enabledStyle ? (
        <>
          <p>{`${constraints.enabledStyle.sourceBook} · 文风`}</p>
          <p className="kv-ba-muted">单选规则：启用其他文风会自动替换当前文风。</p>
        </>
      ) : (
        <p className="kv-ba-muted">当前未启用拆书文风。</p>
      )}
      <h4>角色绑定</h4>
      {constraints.bindings.length ? (
        <ul>
          {constraints.bindings.map((b, i) => (
            <li key={i}>{`${b.characterName} → ${b.auraName || '未知角色 Skill'}`}</li>
          ))}
        </ul>
      ) : (
        <p className="kv-ba-muted">当前没有小说人物绑定拆书角色 Skill。</p>
      )}
    </aside>
  );
}

export function BookAnalysisView() {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? null;
  const selectedId = useBookAnalysisUiStore((s) => s.selectedLibraryBookId);
  const refreshCounter = useBookAnalysisUiStore((s) => s.sidebarRefreshCounter);
  const importTasks = useNovelImportStore((s) => s.tasks);
  const batches = useNovelImportStore((s) => s.batches);
  const tasks = useBookAnalysisTaskStore((s) => s.tasks);
  const chunks = useBookAnalysisTaskStore((s) => s.chunks);
  const progresses = useBookAnalysisTaskStore((s) => s.progresses);
  const [books, setBooks] = useState<LibraryBook[]>([]);
  const [constraints, setConstraints] = useState<LibraryConstraints>({ enabledStyle: null, bindings: [] });
  const [detail, setDetail] = useState<BookDetail | null>(null);
  const [reload, setReload] = useState(0);
  const [tab, setTab] = useState<Tab>('characters');
  const [characterId, setCharacterId] = useState<string | null>(null);
  const [dialog, setDialog] = useState<OpenDialog | null>(null);
  const [mapRefresh, setMapRefresh] = useState(0);
  const [adding, setAdding] = useState(false);
  const announced = useRef(new Set<string>());
  // After a change both the view and the sidebar's counts read the library again.
  const reloadLibrary = useCallback(() => {
    setReload((n) => n + 1);
    useBookAnalysisUiStore.getState().triggerSidebarRefresh();
  }, []);

  useEffect(() => {
    if (!projectPath) return;
    announced.current = new Set();
    useBookAnalysisTaskStore
      .getState()
      .initializeProject(projectPath)
      .catch((err) => console.error('加载拆书分析任务失败', err));
    setImportRevisionListener(() => useBookAnalysisUiStore.getState().triggerSidebarRefresh());
    useNovelImportStore
      .getState()
      .initializeProject(projectPath)
      .catch((err) => {
        if (useWikiStore.getState().project?.path !== projectPath) return;
        console.error('加载批量导入任务失败', err);
        notify('error', '加载批量导入任务失败，请稍后重试。');
      });
    return () => setImportRevisionListener(null);
  }, [projectPath]);

  useEffect(() => {
    if (!projectPath) return;
    let live = true;
    void Promise.all([loadLibraryBooks(projectPath), loadLibraryConstraints(projectPath)]).then(([list, c]) => {
      if (!live) return;
      setBooks(list);
      setConstraints(c);
    });
    return () => {
      live = false;
    };
  }, [projectPath, refreshCounter, reload]);

  const book = books.find((b) => b.id === selectedId) ?? books[0] ?? null;

  useEffect(() => {
    if (!projectPath || !book) {
      setDetail(null);
      return;
    }
    let live = true;
    // The book paints first; its skills and evidence follow.
    void loadBookDetail(projectPath, book, constraints, 'first').then((d) => {
      if (!live) return;
      setDetail((prev) => (prev && prev.id === d?.id ? prev : d));
      void loadBookDetail(projectPath, book, constraints).then((full) => live && setDetail(full));
    });
    return () => {
      live = false;
    };
  }, [projectPath, book, constraints]);

  // An import batch that asked for analyses gets one task per book, waiting for its range.
  useEffect(() => {
    if (!projectPath) return;
    for (const t of importTasks) {
      if (t.status !== 'completed' || !t.bookId) continue;
      const batch = batches.find((b) => b.id === t.batchId);
      if (!batch?.analysisSkills?.length) continue;
      void useBookAnalysisTaskStore
        .getState()
        .createAwaitingRangeTask({ batchId: batch.id, bookId: t.bookId, bookPath: `${projectPath}/book-analysis/${t.bookId}`, selectedSkills: batch.analysisSkills })
        .catch((err) => console.warn('[book-analysis] 准备批量分析任务失败', err));
    }
  }, [projectPath, importTasks, batches]);

  // Each finished task is announced once in this view.
  useEffect(() => {
    for (const t of tasks) {
      if ((t.status !== 'completed' && t.status !== 'failed') || announced.current.has(t.id)) continue;
      announced.current.add(t.id);
      // The sidebar's counts change too; its counter reloads the view's library as well.
      useBookAnalysisUiStore.getState().triggerSidebarRefresh();
      if (t.status === 'completed' && t.selectedSkills.includes('story')) setMapRefresh((n) => n + 1);
      if (t.batchId) continue;
      if (t.status === 'failed') {
        notify('error', `分析失败：${t.error || '未知错误'}`);
        continue;
      }
      const onlyCharacters = t.selectedSkills.length === 1 && t.selectedSkills[0] === 'characters';
      const select = () => useBookAnalysisUiStore.getState().setSelectedLibraryBookId(t.bookId);
      workspaceServices().notify?.('success', onlyCharacters ? '角色信息已提取完成，可选择角色生成 Skill。' : '拆书任务已完成，结果已更新。', {
        persistent: true,
        action: onlyCharacters
          ? { label: '打开角色信息', onClick: () => (select(), setTab('characters'), void openSkillDialog()) }
          : { label: '查看结果', onClick: () => (select(), setTab(t.selectedSkills.includes('story') ? 'story' : t.selectedSkills.includes('style') ? 'style' : 'characters')) },
      });
    }
    // openSkillDialog reads the latest detail through its ref.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tasks]);

  const detailRef = useRef(detail);
  detailRef.current = detail;

  const bookTasks = useMemo(() => (book ? tasks.filter((t) => t.bookId === book.id) : []), [tasks, book]);
  const latestTask = useMemo(() => [...bookTasks].sort((a, b) => b.updatedAt - a.updatedAt)[0] ?? null, [bookTasks]);

  const openRange = async (task: AnalysisTask, locked?: AnalysisSkill[]) => {
    const list = await loadChapterList(task.bookPath);
    setDialog({
      kind: 'range',
      taskId: task.id,
      locked,
      chapters: list.map((c) => ({ chapterId: c.chapterId, order: c.order, title: c.title, wordCount: c.wordCount })),
      initial: { skills: task.selectedSkills, range: task.range, modelKey: task.modelKey, styleDepth: task.styleDepth },
    });
  };

  const reExtract = async (skill: AnalysisSkill) => {
    if (!book || !projectPath) return;
    try {
      const task = await useBookAnalysisTaskStore.getState().createAwaitingRangeTask({ bookId: book.id, bookPath: book.path, selectedSkills: [skill], forceNew: true, forceRefresh: true });
      if (!task) return;
      const lastRange = detail?.analysisManifest?.modules?.[skill]?.range ?? null;
      const list = await loadChapterList(book.path);
      setDialog({
        kind: 'range',
        taskId: task.id,
        locked: [skill],
        chapters: list.map((c) => ({ chapterId: c.chapterId, order: c.order, title: c.title, wordCount: c.wordCount })),
        initial: { skills: [skill], range: lastRange, modelKey: latestTask?.modelKey, styleDepth: latestTask?.styleDepth },
      });
    } catch (err) {
      notify('error', `分析失败：${errorText(err)}`);
    }
  };

  const runRecognition = async (taskId: string, chapters: RangeChapter[]) => {
    const store = useBookAnalysisTaskStore.getState();
    const task = store.tasks.find((t) => t.id === taskId);
    if (!task?.range) return;
    const key = `${taskId}:characters:recognition`;
    notify('info', '正在识别角色，完成后请勾选要深度分析的角色…');
    try {
      const choice = resolveRecognitionModel(task);
      const found = await recognizeRangeCharacters({
        bookPath: task.bookPath,
        chapters,
        range: task.range,
        llmConfig: choice,
        forceRefresh: task.forceRefresh,
        onProgress: (p) => store.setRuntimeProgress(key, p),
        onRequestTrace: (trace) => {
          try {
            store.recordTaskRequestTrace(taskId, { ...trace, stage: 'recognition' });
          } catch (err) {
            console.warn('角色识别用量保存失败', err);
          }
        },
      });
      await store.setTaskRecognizedCharacters(taskId, found);
      setDialog({ kind: 'select', taskId });
      notify('success', `识别完成：共 ${found.length} 个角色，请选择后开始深度分析`);
    } catch (err) {
      await store.failTask(taskId, errorText(err)).catch(() => undefined);
      notify('error', `角色识别失败：${errorText(err)}`);
    } finally {
      store.setRuntimeProgress(key, null);
    }
  };

  const submitRange = async (taskId: string, choice: RangeChoice, chapters: RangeChapter[]) => {
    const store = useBookAnalysisTaskStore.getState();
    try {
      await store.configureTaskRange(taskId, choice.range, choice.skills, { modelKey: choice.modelKey || undefined, styleDepth: choice.styleDepth });
      setDialog(null);
      if (choice.skills.includes('characters')) await runRecognition(taskId, chapters);
      else await store.startTask(taskId);
    } catch (err) {
      notify('error', `分析失败：${errorText(err)}`);
    }
  };

  const openSkillDialog = async () => {
    const d = detailRef.current;
    if (!d) return;
    const fromRecognition = d.recognizedCharacters.length > 0;
    const rows: SkillCandidateRow[] = fromRecognition
      ? [...d.recognizedCharacters]
          .sort((a, b) => b.importanceScore - a.importanceScore)
          .map((r) => {
            const stored = d.characters.find((c) => c.id === r.id || c.name === r.name);
            return { id: r.id, name: r.name, category: r.category === '主角' || r.category === '配角' ? r.category : '次要配角', appearances: r.appearances, description: stored?.description ?? '', recognized: true, hasSkill: !!skillOf(d.skills, { id: r.id, name: r.name }) };
          })
      : scoreCharacterCandidates(d.characters).map((c) => ({
          id: c.id,
          name: c.name,
          category: c.category === 'protagonist' ? '主角' : c.category === 'supporting' ? '配角' : '次要配角',
          appearances: c.appearanceCount,
          description: c.description,
          recognized: false,
          hasSkill: !!skillOf(d.skills, c),
        }));
    setDialog({ kind: 'skills', candidates: rows, fromRecognition });
  };

  const generateSkills = async (ids: string[]) => {
    const d = detailRef.current;
    if (!d || !projectPath) return;
    try {
      const picked = await skillCandidatesFor({ path: d.path, recognizedCharacters: d.recognizedCharacters, characters: d.characters }, ids);
      if (!picked.length) {
        notify('info', '没有匹配到可生成的角色。');
        setDialog(null);
        return;
      }
      const task = latestTask;
      const config = resolveRecognitionModel(task);
      if (!config) throw new Error('未配置可用的模型，请先在设置中配置 LLM');
      const made = await generateSkillsForCharacters(picked, d.metadata, d.path, config, undefined, undefined, (trace) => {
        if (!task) return;
        try {
          useBookAnalysisTaskStore.getState().recordTaskRequestTrace(task.id, { ...trace, stage: 'skill-generation' });
        } catch (err) {
          console.warn('拆书附属请求用量保存失败', err);
        }
      });
      setDialog(null);
      reloadLibrary();
      notify('success', `已生成 ${made.length} 个角色 Skill，可在角色面板中查看并加入自定义灵魂库。`);
    } catch (err) {
      notify('error', `角色 Skill 生成失败：${errorText(err)}`);
    }
  };

  const addToSouls = async () => {
    const d = detail;
    if (!d || !projectPath) return;
    const character = d.characters.find((c) => c.id === characterId) ?? [...d.characters].sort((a, b) => b.importance - a.importance)[0];
    const skill = character ? skillOf(d.skills, character) : undefined;
    if (!character || !skill) return notify('error', '未找到当前角色的 Skill，请重新提取角色。');
    if (d.addedAuraCharacterIds.includes(character.id)) return notify('info', `「${character.name}」已加入自定义灵魂库，无需重复加入。`);
    setAdding(true);
    try {
      const added = await addSkillsToSoulLibrary(projectPath, d.metadata, d.characters, d.skills, [skill.id]);
      if (!added.length) notify('info', `「${character.name}」已加入自定义灵魂库，无需重复加入。`);
      else {
        await refreshProjectState(projectPath);
        notify('success', `已将「${character.name}」加入自定义灵魂库。`);
      }
      reloadLibrary();
    } catch (err) {
      notify('error', `添加失败：${errorText(err)}`);
    } finally {
      setAdding(false);
    }
  };

  const actions: TaskActions = {
    pause: (id) => useBookAnalysisTaskStore.getState().pauseTask(id),
    resume: (id) => useBookAnalysisTaskStore.getState().continueTask(id),
    retry: async (task) => {
      const store = useBookAnalysisTaskStore.getState();
      if (needsCharacterRecognition(task)) {
        await store.reopenCharacterRecognition(task.id);
        const list = await loadChapterList(task.bookPath);
        await runRecognition(task.id, list.map((c) => ({ chapterId: c.chapterId, order: c.order, title: c.title, wordCount: c.wordCount })));
        return;
      }
      // Every failed chunk of the step runs again: retrying only the first would publish the
      // step from that one chunk while the others were never tried a second time.
      await store.continueTask(task.id);
    },
    cancel: (id) => useBookAnalysisTaskStore.getState().cancelTask(id),
    retryChunk: (id, skill, chunkId) => useBookAnalysisTaskStore.getState().retryFailedChunk(id, skill, chunkId),
    notifyError: (message) => notify('error', message),
  };

  const skillTab = tab === 'evidence' ? null : tab;
  const shownTask = book && skillTab ? taskForSkill(tasks, book.id, skillTab) : null;
  const shownModule = shownTask && skillTab ? (shownTask.selectedSkills.includes(skillTab) ? shownTask.modules[skillTab] : detail?.analysisManifest?.modules?.[skillTab]) : skillTab ? detail?.analysisManifest?.modules?.[skillTab] : undefined;
  const recognition = shownTask ? progresses[`${shownTask.id}:characters:recognition`] : undefined;
  const skillChunks = shownTask && skillTab ? chunks.filter((c) => c.taskId === shownTask.id && c.skill === skillTab) : [];
  const currentChunk = skillChunks.find((c) => c.status === 'running') ?? skillChunks.find((c) => c.status === 'failed');
  const currentProgress = currentChunk && shownTask && skillTab ? progresses[`${shownTask.id}:${skillTab}:${currentChunk.id}`] : undefined;
  const rangeDialog = dialog?.kind === 'range' ? dialog : null;
  const latestImports = (() => {
    const batch = [...batches].sort((a, b) => b.createdAt - a.createdAt)[0];
    const ids = new Set(batch?.taskIds ?? []);
    // An import of an earlier batch that stopped before publishing stays in view to be continued.
    return importTasks.filter((t) => ids.has(t.id) || canResumeImport(t));
  })();

  return (
    <div className="kv-book-view" data-ui="book-analysis-view">
      <nav className="kv-book-crumbs" aria-label="位置">
        <span>拆书库</span>
        <span aria-hidden="true">/</span>
        <span>{book?.title ?? '作品'}</span>
      </nav>
      <header className="kv-book-view-head">
        <HeadTitle />
        <Button size="sm" onClick={() => setDialog({ kind: 'import' })}>
          导入作品
        </Button>
      </header>
      {!book ? (
        <p className="kv-book-empty">请在左侧作品列表导入或选择一本小说</p>
      ) : (
        <>
          <BookPanel book={book} />
          <div className="kv-ba-body">
            <main className="kv-ba-main">
              <div className="kv-ba-tabs" role="tablist" aria-label="分析结果">
                {TABS.map((t) => (
                  <button type="button" role="tab" key={t} aria-selected={tab === t} className="kv-ba-tab" onClick={() => setTab(t)}>
                    {t === 'evidence' ? '证据片段' : SKILL_TAB_LABELS[t]}
                  </button>
                ))}
              </div>
              {shownTask && ['queued', 'running', 'paused', 'failed'].includes(shownTask.status) && <TaskCard task={shownTask} chunks={chunks} progresses={progresses} onTab={setTab} actions={actions} />}
              {shownTask?.status === 'awaiting-range' && (
                <section className="kv-ba-task" aria-label="分析任务">
                  <h3>待选择章节</h3>
                  <p className="kv-ba-muted">{`已选择 ${shownTask.selectedSkills.length} 个提取项目`}</p>
                  <Button size="sm" onClick={() => void openRange(shownTask)}>
                    选择章节
                  </Button>
                </section>
              )}
              {shownTask?.status === 'awaiting-character-selection' && (
                <section className="kv-ba-task" aria-label="分析任务">
                  <h3>待选择角色</h3>
                  {shownTask.recognizedCharacters?.length ? (
                    <p className="kv-ba-muted">{`已识别 ${shownTask.recognizedCharacters.length} 个角色，请勾选后开始深度分析`}</p>
                  ) : (
                    <>
                      <p className="kv-ba-muted">正在识别角色</p>
                      {recognition?.currentItem && <p className="kv-ba-muted">{`范围：${recognition.currentItem}`}</p>}
                      <p className="kv-ba-muted">{recognition ? '识别进行中…' : '准备识别角色…'}</p>
                      <div className="kv-ba-bar" role="progressbar" aria-label="识别进度" aria-valuenow={recognition?.percentage ?? 0}>
                        <span style={{ width: `${recognition?.percentage ?? 0}%` }} />
                      </div>
                    </>
                  )}
                  <div className="kv-ba-actions">
                    <Button size="sm" disabled={!shownTask.recognizedCharacters?.length} onClick={() => setDialog({ kind: 'select', taskId: shownTask.id })}>
                      选择角色
                    </Button>
                    <Button size="sm" variant="outline" onClick={() => void actions.cancel(shownTask.id).catch((err) => notify('error', `取消失败：${errorText(err)}`))}>
                      取消任务
                    </Button>
                  </div>
                </section>
              )}
              {skillTab && (
                <section className="kv-ba-module" aria-label={`${SKILL_LABELS[skillTab]}状态`}>
                  <p>
                    <strong>{shownModule ? (MODULE_STATUS_LABELS[shownModule.status] ?? shownModule.status) : '尚未分析'}</strong>
                    {shownModule?.range && <span className="kv-ba-muted">{` 最近范围：第 ${shownModule.range.startOrder}～${shownModule.range.endOrder} 章 · 完成区块 ${shownModule.completedChunkIds?.length ?? 0}/${shownModule.chunkIds?.length ?? 0}`}</span>}
                  </p>
                  {shownModule?.summary && <p className="kv-ba-muted">{shownModule.summary}</p>}
                  {shownTask?.status === 'running' && shownTask.currentSkill && shownTask.currentSkill !== skillTab && <p className="kv-ba-muted">{`当前任务正在跑：${SKILL_LABELS[shownTask.currentSkill]}（本 Tab 显示本 Skill 状态，不含其他 Skill 区块详情）`}</p>}
                  {currentChunk && <p className="kv-ba-muted">{`当前区块：第 ${skillChunks.indexOf(currentChunk) + 1}/${skillChunks.length} 个（第 ${currentChunk.startOrder}～${currentChunk.endOrder} 章）`}</p>}
                  {currentProgress && <p className="kv-ba-muted">{`${currentProgress.stageLabel} · ${currentProgress.percentage}%`}</p>}
                  {skillTab !== 'style' && (
                    <Button size="sm" variant="outline" onClick={() => void reExtract(skillTab)}>
                      重新提取
                    </Button>
                  )}
                  {shownTask && <ChunkList task={shownTask} skill={skillTab} chunks={chunks} progresses={progresses} published={shownModule?.status === 'completed'} actions={actions} />}
                </section>
              )}
              {detail && tab === 'characters' && (
                <CharacterPanel
                  book={detail}
                  selectedId={characterId}
                  adding={adding}
                  onSelect={setCharacterId}
                  onGenerate={() => void openSkillDialog()}
                  onAddToSouls={() => void addToSouls()}
                  onDelete={async (c) => {
                    if (projectPath && (await deleteBookCharacter(projectPath, detail, c, ask, notify))) {
                      if (characterId === c.id) setCharacterId(null);
                      reloadLibrary();
                    }
                  }}
                />
              )}
              {detail && tab === 'story' && (
                <StoryMapsPanel
                  book={detail}
                  refresh={mapRefresh}
                  onDelete={async (entry) => {
                    const ok = await deleteStoryMapEntry(detail, entry, ask, notify);
                    if (ok) useBookAnalysisUiStore.getState().triggerSidebarRefresh();
                    return ok;
                  }}
                />
              )}
              {detail && tab === 'style' && (
                <StylePanel
                  book={detail}
                  extracting={!!latestTask && latestTask.status === 'running' && latestTask.currentSkill === 'style'}
                  onToggle={async () => {
                    if (projectPath && (await toggleBookStyle(projectPath, detail, constraints, ask, notify))) reloadLibrary();
                  }}
                  onExtract={() => void reExtract('style')}
                  onDelete={async () => {
                    if (projectPath && (await deleteBookStyle(projectPath, detail, ask, notify))) {
                      reloadLibrary();
                      useBookAnalysisUiStore.getState().triggerSidebarRefresh();
                    }
                  }}
                />
              )}
              {detail && tab === 'evidence' && (
                <EvidencePanel
                  book={detail}
                  onPin={(id, pinned) =>
                    void setEvidencePinned(detail.path, id, pinned).then(
                      (file) => setDetail((d) => (d && d.id === detail.id ? { ...d, evidence: file.snippets } : d)),
                      (err) => notify('error', `操作失败：${errorText(err)}`),
                    )
                  }
                />
              )}
            </main>
            <ConstraintsPanel constraints={constraints} />
          </div>
        </>
      )}
      {latestImports.length > 0 && (
        <section className="kv-book-tasks" aria-label="最近导入">
          <h3>最近导入</h3>
          <ul>
            {latestImports.map((t) => (
              <ImportTaskRow key={t.id} task={t} />
            ))}
          </ul>
        </section>
      )}
      {rangeDialog && (
        <RangeDialog
          open
          chapters={rangeDialog.chapters}
          initial={rangeDialog.initial}
          lockedSkills={rangeDialog.locked}
          onCancel={() => setDialog(null)}
          onSubmit={(choice) => submitRange(rangeDialog.taskId, choice, rangeDialog.chapters)}
        />
      )}
      {dialog?.kind === 'select' && (
        <CharacterSelectionDialog
          open
          characters={tasks.find((t) => t.id === dialog.taskId)?.recognizedCharacters ?? []}
          onBack={() => setDialog(null)}
          onConfirm={async (ids) => {
            try {
              await useBookAnalysisTaskStore.getState().confirmCharacterSelection(dialog.taskId, ids);
              setDialog(null);
              await useBookAnalysisTaskStore.getState().startTask(dialog.taskId);
            } catch (err) {
              notify('error', `启动深度分析失败：${errorText(err)}`);
            }
          }}
        />
      )}
      {dialog?.kind === 'skills' && <SkillDialog open candidates={dialog.candidates} fromRecognition={dialog.fromRecognition} onCancel={() => setDialog(null)} onGenerate={generateSkills} />}
      <NovelImportDialog
        open={dialog?.kind === 'import'}
        onOpenChange={(open) => setDialog(open ? { kind: 'import' } : null)}
        onSubmit={async (files, skills) => {
          await useNovelImportStore.getState().createBatch(files, skills);
          setDialog(null);
        }}
      />
    </div>
  );
}

/** The model a library action of the view asks: the task's own, else the project default. */
function resolveRecognitionModel(task: AnalysisTask | null | undefined) {
  const choice = resolveAnalysisModel(task?.modelKey);
  return choice.usable ? choice.config : null;
}
