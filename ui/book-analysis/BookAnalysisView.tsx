// The reference-book library view: the header with the import entry, the chosen book's panel, the
// analysis tasks of each skill with their progress and controls, what the analyses found, and what
// of it constrains the AI conversations now. Tasks and progress live in the analysis store, results
// on disk; the view keeps only selection and dialogs, and reads the library again after each change.
import { useMemo, useState } from 'react';
import { Button } from '../lib/ui/button';
import { confirm as confirmDialog } from '../platform/dialog';
import { setEvidencePinned } from '../project/book-analysis/evidence';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import type { AnalysisSkill } from './analysis-records';
import { useBookAnalysisTaskStore } from './analysis-task-store';
import { SKILL_TAB_LABELS, taskForSkill } from './analysis-view-model';
import { AwaitingTaskCard } from './AwaitingTaskCard';
import { deleteBookCharacter, deleteBookStyle, deleteStoryMapEntry, toggleBookStyle, type Confirm, type Notify } from './book-actions';
import { useBookAnalysisUiStore } from './book-analysis-ui-store';
import { BookPanel, ConstraintsPanel, HeadTitle } from './BookViewPanels';
import { CharacterSelectionDialog, SkillDialog } from './CharacterDialogs';
import { ImportTaskRow } from './ImportTaskRow';
import { ModuleSection } from './ModuleSection';
import { NovelImportDialog } from './NovelImportDialog';
import { canResumeImport, useNovelImportStore } from './novel-import-store';
import { RangeDialog } from './RangeDialog';
import { CharacterPanel, EvidencePanel, StoryMapsPanel, StylePanel } from './ResultPanels';
import { moduleSectionState } from './task-card-state';
import { TaskCard } from './TaskCard';
import { useBookLibrary } from './use-book-library';
import { useBookViewActions } from './use-book-view-actions';
import { useTaskAnnouncements } from './use-task-announcements';
import './book-analysis.css';

type Tab = AnalysisSkill | 'evidence';

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));
const notify: Notify = (kind, message) => workspaceServices().notify?.(kind, message);
const ask: Confirm = (question) => confirmDialog(question);
const TABS: Tab[] = ['characters', 'story', 'style', 'evidence'];

export function BookAnalysisView() {
  const project = useWikiStore((s) => s.project);
  const projectPath = project?.path ?? null;
  const tasks = useBookAnalysisTaskStore((s) => s.tasks);
  const chunks = useBookAnalysisTaskStore((s) => s.chunks);
  const progresses = useBookAnalysisTaskStore((s) => s.progresses);
  const { book, constraints, detail, setDetail, reloadLibrary, importTasks, batches } = useBookLibrary(projectPath, notify);
  const [tab, setTab] = useState<Tab>('characters');
  const [characterId, setCharacterId] = useState<string | null>(null);
  const [mapRefresh, setMapRefresh] = useState(0);

  const bookTasks = useMemo(() => (book ? tasks.filter((t) => t.bookId === book.id) : []), [tasks, book]);
  const latestTask = useMemo(() => [...bookTasks].sort((a, b) => b.updatedAt - a.updatedAt)[0] ?? null, [bookTasks]);
  const { dialog, setDialog, adding, openRange, reExtract, submitRange, confirmCharacters, openSkillDialog, generateSkills, addToSouls, taskActions: actions } = useBookViewActions({ projectPath, book, detail, latestTask, characterId, notify, reloadLibrary });

  useTaskAnnouncements(projectPath, tasks, {
    openCharacters: (t) => {
      useBookAnalysisUiStore.getState().setSelectedLibraryBookId(t.bookId);
      setTab('characters');
      void openSkillDialog();
    },
    showResult: (t, skill) => {
      useBookAnalysisUiStore.getState().setSelectedLibraryBookId(t.bookId);
      setTab(skill);
    },
    storyPublished: () => setMapRefresh((n) => n + 1),
  });

  const skillTab = tab === 'evidence' ? null : tab;
  const shownTask = book && skillTab ? taskForSkill(tasks, book.id, skillTab) : null;
  const shownModule = shownTask && skillTab ? (shownTask.selectedSkills.includes(skillTab) ? shownTask.modules[skillTab] : detail?.analysisManifest?.modules?.[skillTab]) : skillTab ? detail?.analysisManifest?.modules?.[skillTab] : undefined;
  const recognition = shownTask ? progresses[`${shownTask.id}:characters:recognition`] : undefined;
  const moduleState = skillTab ? moduleSectionState(shownTask, skillTab, shownModule, chunks, progresses) : null;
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
              {shownTask && <AwaitingTaskCard task={shownTask} recognition={recognition} onChooseRange={() => void openRange(shownTask)} onChooseCharacters={() => setDialog({ kind: 'select', taskId: shownTask.id })} onCancel={() => void actions.cancel(shownTask.id).catch((err) => notify('error', `取消失败：${errorText(err)}`))} />}
              {skillTab && moduleState && <ModuleSection skill={skillTab} state={moduleState} task={shownTask} chunks={chunks} progresses={progresses} actions={actions} onReExtract={(skill) => void reExtract(skill)} />}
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
                  refresh={`${mapRefresh}:${moduleState?.publishedKey ?? ''}`}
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
          onConfirm={(ids) => confirmCharacters(dialog.taskId, ids)}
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
