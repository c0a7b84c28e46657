// The root of the page: restores the settings and the last novel, keeps the window title and the
// page-wide settings in step with the store, and takes the window's close requests first so the
// novel is saved before the window goes.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { t } from '../lib/i18n';
import { isDesktopShell } from '../lib/platform';
import { message } from '../platform/dialog';
import { announceFirstScreen, appWindow } from '../platform/window';
import { firstAvailableModelRef } from '../llm/model-resolver';
import type { ProviderConfig } from '../llm/types';
import { loadUserMemory, refreshRuleStatuses, saveUserMemory } from '../llm/user-memory';
import { flushAppStateStore, type OpenProjectRecord } from '../project/fs';
import { saveAiChatModel } from '../project/project-store';
import { applyUiFontFamily, useWikiStore } from '../project/wiki-store';
import { applyVisualStyle } from '../lib/visual-style-settings';
import { confirmLeaveAll, runCloseSteps, startMountedWork } from './area-host';
import type { BookshelfEntry } from './bookshelf-index';
import { chooseFolder } from './choose-folder';
import { activateProject, openProjectAt, runStartupSequence, switchAwayFromProject } from './project-activation';
import { applyTheme, watchSystemTheme } from './theme';
import { toast } from './toast';
import { UiTestShell } from './UiTestShell';
import { applyWindowTitle, buildWindowTitle } from './window-title';
import { chapterCharacterTotal, useCatalogue } from '../project/catalogue';


async function showOpenFailure(err: unknown): Promise<void> {
  const text = `打开项目失败：${err instanceof Error ? err.message : String(err)}`;
  try {
    await message(text, { title: '澜笺AI写作', kind: 'error' });
  } catch {
    toast.error(text);
  }
}

export interface CloseHandlerDeps {
  isClosing: () => boolean;
  setClosing: (closing: boolean) => void;
  /** The areas' leave guards (the model settings'); true lets the window close. */
  confirmLeave?: () => boolean | Promise<boolean>;
  flush: () => Promise<void>;
  /** The areas' saves after the flush (chat history, review items). */
  saveAreas?: () => Promise<void>;
  closeAgain: () => Promise<void>;
}

/** The page's part of a close request. The back end shows its exit question only for the close
 * the page asks for after saving, so each attempt asks once; when the writer then stays, the flag
 * is cleared so that the next attempt saves again. */
export async function handleCloseRequest(event: { preventDefault(): void }, deps: CloseHandlerDeps): Promise<void> {
  if (deps.isClosing()) return;
  event.preventDefault();
  if (deps.confirmLeave && !(await deps.confirmLeave())) return;
  deps.setClosing(true);
  try {
    await deps.flush();
  } catch (err) {
    console.error('关闭前保存应用配置失败:', err);
  }
  await deps.saveAreas?.();
  try {
    await deps.closeAgain();
  } finally {
    // The window is still here: the exit was declined (or the request failed).
    deps.setClosing(false);
  }
}

/** Statuses of the learned rules age with time; a change other than the stamp is saved once. */
export function refreshUserRulesAtStart(now = Date.now()): void {
  const memory = loadUserMemory();
  const refreshed = refreshRuleStatuses(memory, now);
  const { updatedAt: _a, ...before } = memory;
  const { updatedAt: _b, ...after } = refreshed;
  if (JSON.stringify(before) !== JSON.stringify(after)) saveUserMemory({ ...refreshed, updatedAt: now });
}

/** An empty chat model falls back to the first model any enabled provider has saved. */
export function ensureAiChatModel(): void {
  const s = useWikiStore.getState();
  if (s.aiChatModel.trim()) return;
  const ref = firstAvailableModelRef(s.providerConfigs as unknown as Record<string, ProviderConfig>);
  if (!ref) return;
  s.setAiChatModel(ref);
  saveAiChatModel(ref).catch((err) => console.error('[startup] 保存默认对话模型失败:', err));
}

export function App() {
  const [starting, setStarting] = useState(true);
  const closing = useRef(false);
  const project = useWikiStore((s) => s.project);
  const theme = useWikiStore((s) => s.theme);
  const uiFontSizeScale = useWikiStore((s) => s.uiFontSizeScale);
  const uiFontFamily = useWikiStore((s) => s.uiFontFamily);
  const visualStyle = useWikiStore((s) => s.visualStyle);
  const communitySummaryError = useWikiStore((s) => s.communitySummaryError);
  const aiChatModel = useWikiStore((s) => s.aiChatModel);
  const providerConfigs = useWikiStore((s) => s.providerConfigs);

  useEffect(() => {
    let done = false;
    void runStartupSequence().finally(() => {
      if (!done) setStarting(false);
    });
    return () => {
      done = true;
    };
  }, []);

  useEffect(() => startMountedWork(), []);

  useEffect(() => {
    if (!starting) announceFirstScreen();
  }, [starting]);

  useEffect(() => {
    try {
      refreshUserRulesAtStart();
    } catch (err) {
      console.error('[startup] 刷新用户规则失败:', err);
    }
  }, []);

  useEffect(() => ensureAiChatModel(), [aiChatModel, providerConfigs]);

  useEffect(() => {
    document.documentElement.style.fontSize = `${Math.round(uiFontSizeScale * 100)}%`;
  }, [uiFontSizeScale]);
  useEffect(() => applyUiFontFamily(uiFontFamily), [uiFontFamily]);
  // The stored visual style is kept for the settings view; the look is always the classic one.
  useEffect(() => applyVisualStyle('classic'), [visualStyle]);

  useEffect(() => {
    if (!communitySummaryError) return;
    toast.error(t('novel.settings.communitySummaryFailed', { message: communitySummaryError }));
    useWikiStore.getState().setCommunitySummaryError(null);
  }, [communitySummaryError]);

  useEffect(() => {
    applyTheme(theme);
    if (theme !== 'system') return;
    return watchSystemTheme(() => applyTheme('system'));
  }, [theme]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let stop: (() => void) | null = null;
    let live = true;
    void appWindow
      .onCloseRequested((event) =>
        handleCloseRequest(event, {
          isClosing: () => closing.current,
          setClosing: (v) => {
            closing.current = v;
          },
          confirmLeave: confirmLeaveAll,
          flush: flushAppStateStore,
          saveAreas: () => runCloseSteps(useWikiStore.getState().project),
          closeAgain: () => appWindow.close(),
        }),
      )
      .then((unlisten) => {
        if (live) stop = unlisten;
        else unlisten();
      });
    return () => {
      live = false;
      stop?.();
    };
  }, []);

  // The chapters' total for the title, from the open novel's catalogue.
  const catalogue = useCatalogue(project?.path);
  const total = useMemo(() => (catalogue ? chapterCharacterTotal(catalogue) : null), [catalogue]);

  useEffect(() => {
    void applyWindowTitle(buildWindowTitle(project?.name, total));
  }, [project?.name, total]);

  const onOpenProject = useCallback(async () => {
    let folder: string | null;
    try {
      folder = await chooseFolder();
    } catch (err) {
      await showOpenFailure(err);
      return;
    }
    if (!folder) return;
    try {
      await openProjectAt(folder);
    } catch (err) {
      await showOpenFailure(err);
    }
  }, []);

  const onSelectProject = useCallback(async (entry: BookshelfEntry) => {
    try {
      await openProjectAt(entry.path);
    } catch (err) {
      await showOpenFailure(err);
    }
  }, []);

  const onSwitchProject = useCallback(() => {
    void switchAwayFromProject();
  }, []);

  const onProjectOpened = useCallback((created: OpenProjectRecord) => activateProject(created), []);

  if (starting) {
    return (
      <div className="kv-starting" data-testid="app-starting">
        "正在打开…"
      </div>
    );
  }
  return (
    <UiTestShell
      project={project}
      onOpenExisting={() => void onOpenProject()}
      onSelectProject={(entry) => void onSelectProject(entry)}
      onSwitchProject={onSwitchProject}
      onProjectOpened={onProjectOpened}
    />
  );
}
