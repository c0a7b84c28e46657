// The actions of a chapter in its frame: the memory action with the draft hint, the snapshot
// view and the one-click extraction of every unextracted chapter when they are offered, and 一键排版.
import { Suspense, useContext, useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import type { FrontmatterValue } from '../lib/frontmatter';
import { buttonClassName } from '../lib/ui/button';
import { isChapterPage, isFinalChapter, readChapterMeta } from '../project/chapter-frontmatter';
import { chapterNumberFromPath, chapterNumbersInTree, normalizeChapterStatus } from '../project/chapter-naming';
import type { DirEntryInfo } from '../project/fs';
import { saveNovelConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { workspaceServices } from '../project/workspace-services';
import { DocNotesSlot } from './doc-notes';
import { DRAFT_HINT_TEXT, freshHint, hintVisible, noteWords, type DraftHint } from './draft-hint';
import type { PreviewSnapshot } from './preview-controller';

export const NO_SNAPSHOT_TEXT = '尚无可查看的章节记忆，请先确认章节编号并提取记忆。';

export interface ChapterActionsProps {
  path: string;
  snap: PreviewSnapshot;
  front: Record<string, FrontmatterValue> | null;
  words: number;
  saving: boolean;
  onMemory: () => void;
  onFormat: () => void;
  onStatus: (text: string) => void;
}

async function saveHintSettings(patch: { draftMemoryHintSeen?: boolean; draftMemoryHintEnabled?: boolean }, failure: string) {
  const s = useWikiStore.getState();
  s.setNovelConfig(patch);
  try {
    await saveNovelConfig({ ...useWikiStore.getState().novelConfig }, s.project?.id, s.project?.path);
  } catch (err) {
    console.error(failure, err);
  }
}

/** "查看记忆" of a chapter: its snapshot viewer, or a hint when its number is unknown. */
export function ViewMemoryButton({ front, onStatus }: { front: Record<string, FrontmatterValue> | null; onStatus: (text: string) => void }) {
  const novelMode = useWikiStore((s) => s.novelMode);
  const viewer = workspaceServices().openSnapshotViewer;
  if (!viewer) return null;
  const number = readChapterMeta(front)?.chapterNumber ?? null;
  return (
    <button type="button" className={buttonClassName('outline', 'sm')} onClick={() => (number !== null && number > 0 && novelMode ? viewer(number) : onStatus(NO_SNAPSHOT_TEXT))}>
      查看记忆
    </button>
  );
}

// The highest chapter number of each file tree seen: a novel's thousands of files are walked once
// per tree, not on every chapter opened or saved.
const highestChapters = new WeakMap<DirEntryInfo[], number>();

function highestChapterInTree(tree: DirEntryInfo[]): number {
  let highest = highestChapters.get(tree);
  if (highest === undefined) {
    highest = 0;
    for (const n of chapterNumbersInTree(tree)) if (n > highest) highest = n;
    highestChapters.set(tree, highest);
  }
  return highest;
}

export function ChapterActions({ path, snap, front, words, saving, onMemory, onFormat, onStatus }: ChapterActionsProps) {
  const novelMode = useWikiStore((s) => s.novelMode);
  const config = useWikiStore((s) => s.novelConfig);
  const tree = useWikiStore((s) => s.fileTree);
  const final = isFinalChapter(front);
  const [hint, setHint] = useState<DraftHint>(() => freshHint(path));
  const phase = snap.saveState?.phase;

  useEffect(() => setHint(freshHint(path)), [path]);
  useEffect(() => {
    if (snap.loadedPath !== path || (phase !== 'saved' && phase !== 'loaded')) return;
    setHint((h) => {
      const noted = noteWords(h.path === path ? h : freshHint(path), words, phase === 'saved');
      const number = chapterNumberFromPath(path) ?? 0;
      const visible = hintVisible(noted, {
        enabled: config.draftMemoryHintEnabled !== false,
        isDraftChapter: isChapterPage(front) && normalizeChapterStatus(front?.chapter_status) === 'draft',
        words,
        finalSaveRunning: saving,
        seenInBook: config.draftMemoryHintSeen === true,
        laterChapterExists: highestChapterInTree(tree) > number,
      });
      return { ...noted, visible };
    });
    // Words and phase drive the record; the other inputs are read as they are at that moment.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [path, phase, snap.loadedPath, words]);

  useEffect(() => {
    if (hint.visible && !config.draftMemoryHintSeen) void saveHintSettings({ draftMemoryHintSeen: true }, '记录草稿提取记忆提示失败:');
  }, [hint.visible, config.draftMemoryHintSeen]);

  const BulkConfirm = workspaceServices().BulkExtractionConfirm;
  const Cognition = workspaceServices().CognitionPanel;
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const [bulkOpen, setBulkOpen] = useState(false);
  const [cognitionOpen, setCognitionOpen] = useState(false);
  const label = saving ? '正在提取记忆…' : final ? '重新提取记忆' : '提取记忆';
  const notes = useContext(DocNotesSlot);
  const note = hint.visible && (
    <div className={notes ? 'kv-doc-note' : 'kv-hint-bubble'} role="note">
      <span>{DRAFT_HINT_TEXT}</span>
      <span className="kv-hint-buttons">
        <button type="button" className={buttonClassName('ghost', 'xs')} onClick={() => setHint({ ...hint, visible: false, dismissed: true })}>
          知道了
        </button>
        <button
          type="button"
          className={buttonClassName('ghost', 'xs')}
          onClick={() => {
            setHint({ ...hint, visible: false });
            void saveHintSettings({ draftMemoryHintEnabled: false }, '关闭草稿提取记忆提示失败:');
          }}
        >
          不再提醒
        </button>
      </span>
    </div>
  );
  return (
    <>
      <span className="kv-hint-anchor">
        <button type="button" className={buttonClassName('outline', 'sm')} disabled={!novelMode || !isChapterPage(front) || saving} onClick={onMemory}>
          {label}
        </button>
        {note && (notes ? createPortal(note, notes) : note)}
      </span>
      <ViewMemoryButton front={front} onStatus={onStatus} />
      {Cognition && novelMode && projectPath && (
        <>
          <button type="button" className={buttonClassName('outline', 'sm')} aria-expanded={cognitionOpen} onClick={() => setCognitionOpen((o) => !o)}>
            查看角色认知
          </button>
          {cognitionOpen && (
            <Suspense fallback={null}>
              <Cognition projectPath={projectPath} onClose={() => setCognitionOpen(false)} />
            </Suspense>
          )}
        </>
      )}
      {BulkConfirm && novelMode && (
        <span className="kv-hint-anchor">
          <button type="button" className={buttonClassName('outline', 'sm')} aria-expanded={bulkOpen} onClick={() => setBulkOpen((o) => !o)}>
            一键提取
          </button>
          {bulkOpen && (
            <span className="kv-bulk-anchor">
              <Suspense fallback={null}>
                <BulkConfirm kind="chapter" />
              </Suspense>
            </span>
          )}
        </span>
      )}
      <button type="button" className={buttonClassName('default', 'sm')} onClick={onFormat}>
        一键排版
      </button>
    </>
  );
}
