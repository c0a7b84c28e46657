// The question asked before chapters or an outline folder are imported: import only, import and
// extract their memory, or cancel (also by Escape or the close button).
import { useEffect } from 'react';
import { Button } from '../lib/ui/button';

export type ImportAnswer = 'cancel' | 'import-only' | 'extract';

export interface ImportQuestion {
  kind: 'chapter' | 'outline';
  count: number;
}

export function ImportQuestionDialog({ question, onAnswer }: { question: ImportQuestion; onAnswer: (answer: ImportAnswer) => void }) {
  useEffect(() => {
    const onKey = (e: globalThis.KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      onAnswer('cancel');
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onAnswer]);
  return (
    <div role="dialog" aria-modal="true" aria-label="是否提取记忆" className="kv-dialog-content kv-sidebar-question">
      <h3 className="kv-dialog-title">是否提取记忆</h3>
      <button type="button" className="kv-dialog-close" aria-label="关闭" title="关闭" onClick={() => onAnswer('cancel')}>
        ×
      </button>
      <p className="kv-dialog-description">
        {question.kind === 'chapter'
          ? `本次将导入 ${question.count} 个章节文档。提取记忆会增加 token 消耗，速度也会比较慢，请耐心等待。`
          : `本次将导入 ${question.count} 个 AI 大纲文档。提取记忆会增加 token 消耗，速度也会比较慢，请耐心等待。`}
      </p>
      <p className="kv-dialog-description">点击“提取记忆”会在导入后逐个提取并同步到记忆库；点击“只导入”不会提取记忆；点击“取消导入”或关闭弹窗将取消本次导入。</p>
      <div className="kv-dialog-footer">
        <Button variant="ghost" size="sm" onClick={() => onAnswer('cancel')}>
          取消导入
        </Button>
        <Button variant="outline" size="sm" onClick={() => onAnswer('import-only')}>
          只导入
        </Button>
        <Button size="sm" onClick={() => onAnswer('extract')}>
          提取记忆
        </Button>
      </div>
    </div>
  );
}
