// The cards under an outline reply: the writer answers the agent's questions by choosing, not by
// typing. Every card sends at most one action at a time — a double click sends once — and comes
// back to life when the action returns.
import { useCallback, useRef, useState, type ReactNode } from 'react';
import { Button } from '../lib/ui/button';
import { Textarea } from '../lib/ui/form';
import { allAnswered, customChosen, EMPTY_SELECTION, selectionValue, toggleOption, type CardSelection } from './card-selection';
import { formatOutlinePlan } from './protocol-prompts';
import { findRequirementField, requirementFieldsFor } from './requirement-fields';
import type { IntentClarityResult, OutlineDiscussProtocol, OutlinePlanProtocol, ProtocolOption } from './protocols';
import './outline.css';

/** A busy flag for the view plus a synchronous guard, so a second click before React renders is ignored. */
export function useSingleSubmit(): { busy: boolean; run: (action: () => Promise<unknown> | unknown) => Promise<void> } {
  const [busy, setBusy] = useState(false);
  const guard = useRef(false);
  const run = useCallback(async (action: () => Promise<unknown> | unknown) => {
    if (guard.current) return;
    guard.current = true;
    setBusy(true);
    try {
      await action();
    } finally {
      guard.current = false;
      setBusy(false);
    }
  }, []);
  return { busy, run };
}

interface CardBase {
  disabled?: boolean;
  disabledReason?: string;
}

function Card({ title, children, note }: { title: ReactNode; children: ReactNode; note?: string }) {
  return (
    <section className="kv-outline-card" aria-label={typeof title === 'string' ? title : undefined}>
      <h4 className="kv-outline-card-title">{title}</h4>
      {note && <p className="kv-outline-card-note">{note}</p>}
      {children}
    </section>
  );
}

function OptionButtons({
  options,
  selection,
  multiple,
  disabled,
  reason,
  preferredId,
  onToggle,
}: {
  options: readonly ProtocolOption[];
  selection: CardSelection;
  multiple: boolean;
  disabled: boolean;
  reason?: string;
  preferredId?: string;
  onToggle: (id: string) => void;
}) {
  return (
    <div className="kv-outline-card-options">
      {options.map((o) => (
        <button
          key={o.id}
          type="button"
          className="kv-outline-option"
          aria-pressed={selection.optionIds.includes(o.id)}
          disabled={disabled}
          title={disabled ? reason : undefined}
          onClick={() => onToggle(o.id)}
        >
          <span className="kv-outline-option-label">{o.label}</span>
          {preferredId && o.id === preferredId && <span className="kv-outline-tag">AI 倾向</span>}
          {o.description && <span className="kv-outline-option-desc">{o.description}</span>}
        </button>
      ))}
      {multiple && <span className="kv-outline-tag">可多选</span>}
    </div>
  );
}

// --- intent options ---------------------------------------------------------------------------

export function IntentOptionsCard({
  result,
  onChoose,
  disabled = false,
  disabledReason,
}: CardBase & { result: IntentClarityResult; onChoose: (option: { id: string; label: string; description?: string }) => Promise<unknown> | unknown }) {
  const { busy, run } = useSingleSubmit();
  const off = disabled || busy;
  return (
    <Card title={result.question || '请选择生成范围：'}>
      {result.analysis && <p className="kv-outline-card-text">{result.analysis}</p>}
      <div className="kv-outline-card-options">
        {result.options.map((o) => (
          <button
            key={o.id}
            type="button"
            className="kv-outline-option"
            disabled={off}
            title={disabled ? disabledReason : undefined}
            onClick={() => void run(() => onChoose({ id: o.id, label: o.label, description: o.description || undefined }))}
          >
            <span className="kv-outline-option-label">{o.label}</span>
            {o.description && <span className="kv-outline-option-desc">{o.description}</span>}
          </button>
        ))}
      </div>
    </Card>
  );
}

// --- plan questions ---------------------------------------------------------------------------

export interface PlanAnswer {
  key: string;
  label: string;
  question: string;
  value: string;
}

export function PlanQuestionsCard({
  protocol,
  decided = false,
  onSubmit,
  disabled = false,
  disabledReason,
}: CardBase & { protocol: OutlinePlanProtocol; decided?: boolean; onSubmit: (answers: PlanAnswer[]) => Promise<unknown> | unknown }) {
  const [selections, setSelections] = useState<CardSelection[]>(() => protocol.questions.map(() => EMPTY_SELECTION));
  const { busy, run } = useSingleSubmit();
  const off = disabled || decided || busy;
  const reason = decided ? '该轮追问已提交，请在最新消息里继续。' : disabledReason;
  const complete = allAnswered(selections, protocol.questions.map((q) => q.options));
  const fields = requirementFieldsFor(protocol.module);
  const update = (i: number, next: CardSelection) => setSelections((s) => s.map((x, j) => (j === i ? next : x)));
  const submit = () =>
    run(() =>
      onSubmit(
        protocol.questions.map((q, i) => {
          const key = q.key || q.id;
          return { key, label: findRequirementField(fields, key)?.label ?? key, question: q.question, value: selectionValue(selections[i], q.options) };
        }),
      ),
    );
  return (
    <Card title={`生成「${protocol.module}」还缺少要素，请补齐后再生成计划`} note={decided ? '该轮追问已提交，请在最新消息里继续。' : undefined}>
      {protocol.missing.length > 0 && <p className="kv-outline-card-text">待补要素：{protocol.missing.join('、')}</p>}
      {protocol.questions.map((q, i) => (
        <div key={q.id || i} className="kv-outline-card-question">
          <p className="kv-outline-card-text">{q.question}</p>
          <OptionButtons
            options={q.options}
            selection={selections[i]}
            multiple={q.multiple}
            disabled={off}
            reason={reason}
            onToggle={(id) => update(i, toggleOption(selections[i], id, q.multiple))}
          />
          {customChosen(selections[i]) && (
            <Textarea
              aria-label={`${q.question} 自定义补充`}
              placeholder="请补充你的具体要求"
              value={selections[i].custom}
              disabled={off}
              onChange={(e) => update(i, { ...selections[i], custom: e.target.value })}
            />
          )}
        </div>
      ))}
      {!complete && !decided && <p className="kv-outline-card-hint">每个问题都要选一项或填写补充说明</p>}
      <Button size="sm" aria-label="提交补充要素" disabled={off || !complete} title={off ? reason : undefined} onClick={() => void submit()}>
        {busy ? '提交中...' : '提交并继续'}
      </Button>
    </Card>
  );
}

// --- plan confirmation ------------------------------------------------------------------------

export function PlanConfirmCard({
  protocol,
  decided = false,
  onConfirm,
  onCancel,
  onSupplement,
  disabled = false,
  disabledReason,
}: CardBase & {
  protocol: OutlinePlanProtocol;
  decided?: boolean;
  /** The edited plan text, or undefined for the plan as proposed. */
  onConfirm: (editedText?: string) => Promise<unknown> | unknown;
  onCancel: () => void;
  onSupplement: () => void;
}) {
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState('');
  const { busy, run } = useSingleSubmit();
  const off = disabled || decided || busy;
  const reason = decided ? '该计划已处理过，请在下方继续对话。' : disabledReason;
  const plan = protocol.plan;
  if (!plan) return null;
  const satisfied = protocol.elements.filter((e) => e.satisfied && e.value.trim() !== '');
  const startEditing = () => {
    setDraft(formatOutlinePlan(plan));
    setEditing(true);
  };
  const confirm = () =>
    run(() => {
      if (!editing) return onConfirm(undefined);
      // A plan edited down to nothing sends nothing.
      if (draft.trim() === '') return undefined;
      return onConfirm(draft.trim());
    });
  return (
    <Card title={`「${protocol.module}」生成计划，确认后才开始写`} note={decided ? '该计划已处理过，请在下方继续对话。' : undefined}>
      {satisfied.length > 0 && (
        <div className="kv-outline-card-section">
          <h5>已确认要素</h5>
          <ul>
            {satisfied.map((e) => (
              <li key={e.key}>
                {e.key}：{e.value}
                <span className="kv-outline-tag">{e.source}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {editing ? (
        <Textarea aria-label="编辑生成计划" value={draft} rows={10} disabled={off} onChange={(e) => setDraft(e.target.value)} />
      ) : (
        <div className="kv-outline-card-section">
          {plan.summary && <p className="kv-outline-card-text">{plan.summary}</p>}
          {plan.steps.length > 0 && (
            <>
              <h5>生成步骤</h5>
              <ol>
                {plan.steps.map((s, i) => (
                  <li key={s.id || i}>
                    {s.title}
                    {s.detail && `：${s.detail}`}
                  </li>
                ))}
              </ol>
            </>
          )}
          {plan.files.length > 0 && (
            <>
              <h5>待写文件</h5>
              <ul>
                {plan.files.map((f, i) => (
                  <li key={i}>
                    {f.targetFolder}/{f.fileName}
                    <span className="kv-outline-tag">
                      {f.fileType} · {f.writeMode}
                    </span>
                  </li>
                ))}
              </ul>
            </>
          )}
          {plan.order && <p className="kv-outline-card-text">生成顺序：{plan.order}</p>}
          {plan.risks.length > 0 && (
            <>
              <h5>风险</h5>
              <ul>{plan.risks.map((r, i) => <li key={i}>{r}</li>)}</ul>
            </>
          )}
          {plan.openQuestions.length > 0 && (
            <>
              <h5>遗留问题</h5>
              <ul>{plan.openQuestions.map((q, i) => <li key={i}>{q}</li>)}</ul>
            </>
          )}
        </div>
      )}
      <div className="kv-outline-card-actions">
        <Button size="sm" aria-label="确认生成计划" disabled={off} title={off ? reason : undefined} onClick={() => void confirm()}>
          {busy ? '生成中...' : editing ? '按修改后的计划生成' : '确认，按此计划生成'}
        </Button>
        {!editing && (
          <Button size="sm" variant="outline" aria-label="修改生成计划" disabled={off} title={off ? reason : undefined} onClick={startEditing}>
            修改计划
          </Button>
        )}
        <Button size="sm" variant="outline" aria-label="补充生成要素" disabled={off} title={off ? reason : undefined} onClick={onSupplement}>
          补充信息
        </Button>
        <Button size="sm" variant="ghost" aria-label="取消生成计划" disabled={off} title={off ? reason : undefined} onClick={onCancel}>
          取消
        </Button>
      </div>
    </Card>
  );
}

// --- discussion -------------------------------------------------------------------------------

export function DiscussionCard({
  protocol,
  decided = false,
  onSubmitDecisions,
  onFinalize,
  onContinue,
  disabled = false,
  disabledReason,
}: CardBase & {
  protocol: OutlineDiscussProtocol;
  decided?: boolean;
  onSubmitDecisions: (answers: Array<{ id: string; question: string; value: string }>) => Promise<unknown> | unknown;
  onFinalize: () => Promise<unknown> | unknown;
  onContinue: () => void;
}) {
  const [selections, setSelections] = useState<CardSelection[]>(() => protocol.decisions.map(() => EMPTY_SELECTION));
  const { busy, run } = useSingleSubmit();
  const off = disabled || decided || busy;
  const reason = decided ? '该轮讨论已处理过，请在最新消息里继续。' : disabledReason;
  const note = decided ? '该轮讨论已处理过，请在最新消息里继续。' : undefined;

  if (protocol.status === 'ready') {
    return (
      <Card title={`「${protocol.module}」可以定稿，确认后才开始写`} note={note}>
        {protocol.judgment && <p className="kv-outline-card-text">{protocol.judgment}</p>}
        {protocol.agreed.length > 0 && (
          <div className="kv-outline-card-section">
            <h5>已拍板</h5>
            <ul>
              {protocol.agreed.map((a) => (
                <li key={a.id}>
                  {a.question}：{a.value}
                </li>
              ))}
            </ul>
          </div>
        )}
        {protocol.nextStep && <p className="kv-outline-card-text">{protocol.nextStep}</p>}
        <div className="kv-outline-card-actions">
          <Button size="sm" aria-label="定稿开始生成" disabled={off} title={off ? reason : undefined} onClick={() => void run(onFinalize)}>
            {busy ? '生成中...' : '定稿，开始生成'}
          </Button>
          <Button size="sm" variant="outline" disabled={off} title={off ? reason : undefined} onClick={onContinue}>
            继续讨论
          </Button>
        </div>
      </Card>
    );
  }

  const complete = allAnswered(selections, protocol.decisions.map((d) => d.options));
  const update = (i: number, next: CardSelection) => setSelections((s) => s.map((x, j) => (j === i ? next : x)));
  return (
    <Card title={`需要你拍板「${protocol.module}」的分歧`} note={note}>
      {protocol.judgment && <p className="kv-outline-card-text">{protocol.judgment}</p>}
      {protocol.decisions.map((d, i) => {
        const preferred = d.options.find((o) => o.id === d.preferenceId);
        return (
          <div key={d.id || i} className="kv-outline-card-question">
            <p className="kv-outline-card-text">{d.question}</p>
            {preferred && d.preferenceReason && (
              <p className="kv-outline-card-hint">
                倾向「{preferred.label}」：{d.preferenceReason}
              </p>
            )}
            <OptionButtons
              options={d.options}
              selection={selections[i]}
              multiple={false}
              disabled={off}
              reason={reason}
              preferredId={d.preferenceId}
              onToggle={(id) => update(i, toggleOption(selections[i], id, false))}
            />
            {customChosen(selections[i]) && (
              <Textarea
                aria-label={`${d.question} 自定义补充`}
                placeholder="请补充你的具体方案"
                value={selections[i].custom}
                disabled={off}
                onChange={(e) => update(i, { ...selections[i], custom: e.target.value })}
              />
            )}
          </div>
        );
      })}
      {!complete && !decided && <p className="kv-outline-card-hint">每个分歧都要选一项或填写补充说明</p>}
      <Button
        size="sm"
        aria-label="选定继续讨论"
        disabled={off || !complete}
        title={off ? reason : undefined}
        onClick={() => void run(() => onSubmitDecisions(protocol.decisions.map((d, i) => ({ id: d.id, question: d.question, value: selectionValue(selections[i], d.options) }))))}
      >
        {busy ? '提交中...' : '选定，继续讨论'}
      </Button>
    </Card>
  );
}

// --- next step --------------------------------------------------------------------------------

export function NextStepCard({
  recommendations,
  onChoose,
  disabled = false,
  disabledReason,
}: CardBase & { recommendations: ReadonlyArray<{ id: string; label: string; reason?: string }>; onChoose: (id: string, label: string) => Promise<unknown> | unknown }) {
  const { busy, run } = useSingleSubmit();
  const off = disabled || busy;
  return (
    <Card title="接下来想做什么？">
      <div className="kv-outline-card-options">
        {recommendations.map((r) => (
          <button
            key={r.id}
            type="button"
            className="kv-outline-option"
            disabled={off}
            title={disabled ? disabledReason : undefined}
            onClick={() => void run(() => onChoose(r.id, r.label))}
          >
            <span className="kv-outline-option-label">{r.label}</span>
            {r.reason && <span className="kv-outline-option-desc">{r.reason}</span>}
          </button>
        ))}
      </div>
    </Card>
  );
}

// --- workflow card ----------------------------------------------------------------------------

export interface WorkflowCallSummary {
  status: 'running' | 'done' | 'error' | string;
}

export function workflowStatus(replyRunning: boolean, calls: readonly WorkflowCallSummary[]): '运行中' | '失败' | '完成' {
  if (replyRunning || calls.some((c) => c.status === 'running')) return '运行中';
  const failed = calls.filter((c) => c.status === 'error').length;
  const done = calls.filter((c) => c.status === 'done').length;
  return failed > 0 && done === 0 ? '失败' : '完成';
}

/** The tool activity of a workflow turn; the tool call list itself (with approvals) is the chat kit's, passed in. */
export function OutlineWorkflowCard({
  intentAnalysis,
  replyRunning,
  calls,
  children,
}: {
  intentAnalysis: boolean;
  replyRunning: boolean;
  calls: readonly WorkflowCallSummary[];
  children?: ReactNode;
}) {
  const status = workflowStatus(replyRunning, calls);
  const done = calls.filter((c) => c.status === 'done').length;
  const failed = calls.filter((c) => c.status === 'error').length;
  return (
    <section className="kv-outline-card kv-outline-workflow" aria-label={intentAnalysis ? '意图分析工作流' : '大纲生成工作流'}>
      <h4 className="kv-outline-card-title">
        {intentAnalysis ? '意图分析工作流' : '大纲生成工作流'}
        <span className="kv-outline-tag" data-status={status}>
          {status}
        </span>
      </h4>
      {calls.length > 0 && (
        <p className="kv-outline-card-hint">
          完成：{done}/{calls.length}
          {failed > 0 && `　失败：${failed}`}
        </p>
      )}
      <div className="kv-outline-workflow-tools">
        <h5>工具执行</h5>
        {children}
      </div>
    </section>
  );
}
