// What an AI panel shows before its first message: the writing chat's invitation or the outline
// agent's, and, where the panel offers it, the "生成小说大纲" button (disabled with its reason).
export interface ChatEmptyStateProps {
  variant?: 'writing' | 'outline';
  onGenerateOutline?: () => void;
  /** Why the outline cannot be generated now; the button is then disabled with this as its title. */
  generateOutlineBlockedReason?: string | null;
}

const TEXTS = {
  writing: ['一起写下一段故事', '输入写作想法，或用 @ 引用章节、大纲和记忆。'],
  outline: ['从一个想法开始', '聊聊故事方向，或用 @ 引用已有大纲和章节。'],
} as const;

export function ChatEmptyState({ variant = 'writing', onGenerateOutline, generateOutlineBlockedReason }: ChatEmptyStateProps) {
  const [title, hint] = TEXTS[variant];
  const blocked = !!generateOutlineBlockedReason;
  return (
    <div className="kv-chat-empty">
      <h3>{title}</h3>
      <p>{hint}</p>
      {onGenerateOutline && (
        <button type="button" className="kv-chat-empty-action" disabled={blocked} title={blocked ? generateOutlineBlockedReason! : undefined} onClick={onGenerateOutline}>
          生成小说大纲
        </button>
      )}
    </div>
  );
}
