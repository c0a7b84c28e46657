// A conversation's run state as a small badge (running, finished unread, failed, interrupted) and
// the confirmation both chats ask before deleting conversations.
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from '../lib/ui/dialog';
import type { RunState } from '../project/conversation-runs';
import { Spinner } from './AgentTimeline';

export function RunBadge({ state }: { state?: RunState }) {
  if (!state || state.status === 'idle') return null;
  const text =
    state.status === 'running' ? '正在生成' : state.status === 'completed_unread' ? '已完成，点击查看' : state.status === 'failed' ? `生成失败：${state.error || '未知错误'}` : '任务已中断，可重新发送';
  return (
    <span className="kv-chat-run-badge" data-status={state.status} title={text} aria-label={text}>
      {state.status === 'running' ? <Spinner /> : state.status === 'completed_unread' ? '●' : state.status === 'failed' ? '!' : '⏸'}
    </span>
  );
}

/** The chats' yes-or-no question before something is lost (a running conversation, old history). */
export function ConfirmDialog({ open, title, description, cancel, confirm, onAnswer }: { open: boolean; title: string; description: string; cancel: string; confirm: string; onAnswer: (yes: boolean) => void }) {
  return (
    <Dialog open={open} onOpenChange={(o) => !o && onAnswer(false)}>
      <DialogContent showCloseButton={false}>
        <DialogTitle>{title}</DialogTitle>
        <DialogDescription>{description}</DialogDescription>
        <DialogFooter>
          <button type="button" onClick={() => onAnswer(false)}>
            {cancel}
          </button>
          <button type="button" className="kv-button-danger" onClick={() => onAnswer(true)}>
            {confirm}
          </button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
