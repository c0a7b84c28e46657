// What an AI panel shows before its first message: the writing chat's invitation or the outline
// agent's, and, where the panel offers it, the "生成小说大纲" button (disabled with its reason).
// A novel that has an outline but no chapter yet is past that step: the writing chat offers to
// write the first chapter from the outline instead.
import { chapterEntries, outlineEntries, useCatalogue } from '../project/catalogue';
import { useWikiStore } from '../project/wiki-store';

/** The request the first-chapter button sends: the opening route reads it as chapter 1. */
export const WRITE_FIRST_CHAPTER_REQUEST = '写第一章';

export interface ChatEmptyStateProps {
  variant?: 'writing' | 'outline';
  onGenerateOutline?: () => void;
  /** Why the outline cannot be generated now; the button is then disabled with this as its title. */
  generateOutlineBlockedReason?: string | null;
  /** Sends the first-chapter request; offered only while the novel has an outline and no chapter. */
  onWriteFirstChapter?: () => void;
}

const TEXTS = {
  writing: ['一起写下一段故事', '输入写作想法，或用 @ 引用章节、大纲和记忆。'],
  outline: ['从一个想法开始', '聊聊故事方向，或用 @ 引用已有大纲和章节。'],
} as const;

/** Whether the open novel holds an outline page and not yet a chapter, from its catalogue. */
function useOutlineBeforeFirstChapter(asked: boolean): boolean {
  const projectPath = useWikiStore((s) => (asked ? (s.project?.path ?? null) : null));
  const data = useCatalogue(projectPath);
  if (!data) return false;
  return outlineEntries(data).some((e) => /\.md$/i.test(e.rel)) && !chapterEntries(data).some((e) => /\.md$/i.test(e.rel));
}

export function ChatEmptyState({ variant = 'writing', onGenerateOutline, generateOutlineBlockedReason, onWriteFirstChapter }: ChatEmptyStateProps) {
  const [title, hint] = TEXTS[variant];
  const blocked = !!generateOutlineBlockedReason;
  const firstChapter = useOutlineBeforeFirstChapter(!!onWriteFirstChapter) && !!onWriteFirstChapter;
  return (
    <div className="kv-chat-empty">
      <h3>{title}</h3>
      <p>{hint}</p>
      {firstChapter ? (
        <button type="button" className="kv-chat-empty-action" onClick={onWriteFirstChapter}>
          按大纲写第一章
        </button>
      ) : (
        onGenerateOutline && (
          <button type="button" className="kv-chat-empty-action" disabled={blocked} title={blocked ? generateOutlineBlockedReason! : undefined} onClick={onGenerateOutline}>
            生成小说大纲
          </button>
        )
      )}
    </div>
  );
}
