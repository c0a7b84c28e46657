// The two questions a chat header asks before conversations go: stop and delete a running one,
// and clean up the old ones. Each chat says which conversations it removes and how.
import { t } from '../lib/i18n';
import { ConfirmDialog } from './RunBadge';

export type ConversationAsking = null | { kind: 'delete'; id: string } | { kind: 'clear' };

export interface ConversationDialogsProps {
  asking: ConversationAsking;
  /** How many conversations "清理旧会话" removes. */
  clearCount: number;
  onDelete: (id: string) => void;
  onClear: () => void;
  /** Called after either answer, yes or no. */
  onDone: () => void;
}

export function ConversationDialogs({ asking, clearCount, onDelete, onClear, onDone }: ConversationDialogsProps) {
  return (
    <>
      <ConfirmDialog
        open={asking?.kind === 'delete'}
        title="停止并删除会话？"
        description="该会话仍在生成。确认后将先停止任务，再删除会话。"
        cancel="取消"
        confirm="停止并删除"
        onAnswer={(yes) => {
          if (yes && asking?.kind === 'delete') onDelete(asking.id);
          onDone();
        }}
      />
      <ConfirmDialog
        open={asking?.kind === 'clear'}
        title={t('chat.clearHistoryTitle')}
        description={t('chat.clearHistoryDescription', { count: clearCount })}
        cancel={t('chat.clearHistoryCancel')}
        confirm={t('chat.clearHistoryConfirm')}
        onAnswer={(yes) => {
          if (yes) onClear();
          onDone();
        }}
      />
    </>
  );
}
