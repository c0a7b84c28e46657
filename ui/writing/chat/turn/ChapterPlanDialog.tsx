// The confirmation of a chapter plan: read it, edit it, let the model check and revise it, or
// write, skip or cancel. Only the answer of the latest self-check is shown.
import { useEffect, useRef, useState } from 'react';
import { Button } from '../../../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../../lib/ui/dialog';
import type { PlanAnswer } from './chapter-plan';

export interface ChapterPlanDialogProps {
  open: boolean;
  plan: string;
  workflowMode: string;
  onAnswer: (answer: PlanAnswer) => void;
  selfCheck: (text: string) => Promise<string>;
  revise: (text: string, check: string) => Promise<string>;
}

const modeLabel = (mode: string) => (mode === 'fast' ? '快速' : mode === 'strict' ? '严格' : '标准');

type CheckState = { kind: 'idle' } | { kind: 'running' } | { kind: 'done'; text: string } | { kind: 'failed'; text: string } | { kind: 'reviseFailed'; text: string; check: string };

export function ChapterPlanDialog({ open, plan, workflowMode, onAnswer, selfCheck, revise }: ChapterPlanDialogProps) {
  const [editing, setEditing] = useState(false);
  const [editText, setEditText] = useState(plan);
  const [check, setCheck] = useState<CheckState>({ kind: 'idle' });
  const [revising, setRevising] = useState(false);
  const latest = useRef(0);

  // A new plan starts with a clean self-check.
  useEffect(() => {
    setEditing(false);
    setEditText(plan);
    setCheck({ kind: 'idle' });
    setRevising(false);
    latest.current += 1;
  }, [plan, open]);

  const current = editing ? editText : plan;
  const checkText = check.kind === 'done' ? check.text : check.kind === 'reviseFailed' ? check.check : '';

  const runCheck = async () => {
    const request = ++latest.current;
    setCheck({ kind: 'running' });
    try {
      const text = await selfCheck(current);
      if (request === latest.current) setCheck({ kind: 'done', text });
    } catch (err) {
      if (request === latest.current) setCheck({ kind: 'failed', text: `自检失败：${err instanceof Error ? err.message : String(err)}` });
    }
  };

  const runRevise = async () => {
    if (!checkText) return;
    setRevising(true);
    try {
      const revised = await revise(current, checkText);
      setEditText(revised);
      setEditing(true);
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      setCheck({ kind: 'reviseFailed', check: checkText, text: message.startsWith('修订失败：') ? message : `修订失败：${message}` });
    } finally {
      setRevising(false);
    }
  };

  return (
    <Dialog open={open} onOpenChange={(o) => !o && onAnswer('cancel')}>
      <DialogContent className="kv-plan-dialog" showCloseButton={false}>
        <DialogHeader>
          <DialogTitle>章节创作计划</DialogTitle>
          <DialogDescription>{modeLabel(workflowMode)}模式 · 请确认 AI 的创作计划</DialogDescription>
          <button type="button" className="kv-plan-close" aria-label="关闭" title="关闭" onClick={() => onAnswer('cancel')}>
            ×
          </button>
        </DialogHeader>
        <div className="kv-plan-body">
          {editing ? (
            <textarea aria-label="编辑章节计划" className="kv-plan-edit" value={editText} onChange={(e) => setEditText(e.target.value)} />
          ) : (
            <pre className="kv-plan-text">{plan}</pre>
          )}
          {check.kind !== 'idle' && (
            <section className="kv-plan-check" aria-live="polite">
              <h4>计划自检结果</h4>
              <pre>{check.kind === 'running' ? '正在自检计划...' : check.text}</pre>
            </section>
          )}
        </div>
        <DialogFooter className="kv-plan-actions">
          <Button variant="ghost" onClick={() => onAnswer('cancel')}>
            取消生成
          </Button>
          <Button variant="outline" onClick={() => onAnswer('skip')}>
            跳过计划，直接写
          </Button>
          <Button variant="outline" disabled={check.kind === 'running'} onClick={() => void runCheck()}>
            {check.kind === 'running' ? '自检中...' : '自检计划'}
          </Button>
          {checkText && (
            <Button variant="outline" disabled={revising} onClick={() => void runRevise()}>
              {revising ? '修订中...' : '按自检建议修正'}
            </Button>
          )}
          {editing ? (
            <Button onClick={() => onAnswer({ modify: editText })}>按修改后的计划写正文</Button>
          ) : (
            <>
              <Button
                variant="outline"
                onClick={() => {
                  setEditText(plan);
                  setEditing(true);
                }}
              >
                修改计划
              </Button>
              <Button onClick={() => onAnswer('confirm')}>确认，按此计划写正文</Button>
            </>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
