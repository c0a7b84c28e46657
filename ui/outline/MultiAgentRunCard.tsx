// The card above a multi-agent reply: each sub-agent's task, skills, result and error while the
// run goes on; after a fallback a short banner with the diagnosis folded away and, when results
// were kept, the button that resumes only the failed tasks. Every text shown passes the masking.
import { useState } from 'react';
import { explainModelError } from '../llm/model-error-text';
import { cardDetails, cardText, statusLabel, type AgentRecord, type MultiAgentRun } from './multi-agent-record';

interface Props {
  run: MultiAgentRun;
  /** The conversation is running: the resume button waits. */
  busy?: boolean;
  onResume?: () => void;
}

function agentLabel(a: AgentRecord): string {
  return a.status === 'retrying' ? `${statusLabel(a.status)}（${a.retryCount}/1）` : statusLabel(a.status);
}

function Row({ label, text, detail }: { label: string; text: string | undefined; detail?: string }) {
  const shown = cardText(text);
  if (!shown) return null;
  return (
    <div className="multi-agent-row">
      <span className="multi-agent-label">{label}</span>
      <span title={detail}>{shown}</span>
    </div>
  );
}

/** A failed call's raw HTTP or network text becomes the writer's Chinese sentence; the provider's
 * own (masked) answer stays on the row's tooltip. */
function ErrorRow({ text }: { text: string | undefined }) {
  const explained = text ? explainModelError(text) : null;
  return explained ? <Row label="错误" text={explained.lead} detail={cardText(explained.detail)} /> : <Row label="错误" text={text} />;
}

export function MultiAgentRunCard({ run, busy = false, onResume }: Props) {
  const [open, setOpen] = useState(false);
  const done = run.agents.filter((a) => a.status === 'done').length;
  const failed = run.agents.filter((a) => a.status === 'error').length;
  const details = cardDetails(run.failureDetails);
  const skills = (a: AgentRecord) => (a.skillNames.length > 0 ? a.skillNames.join('、') : '未指定');

  if (run.status === 'fallback') {
    return (
      <div className="multi-agent-card fallback" data-testid="multi-agent-card">
        <div className="multi-agent-banner">多 Agent 生成失败，已自动切换为普通生成。</div>
        <div className="multi-agent-actions">
          {run.resumeablePlan && (
            <button type="button" disabled={busy} onClick={onResume}>
              继续未完成的任务
            </button>
          )}
          <button type="button" aria-expanded={open} onClick={() => setOpen(!open)}>
            {open ? '收起详情' : '查看详情'}
          </button>
        </div>
        {open && (
          <div role="region" aria-label="多 Agent 失败诊断详情" className="multi-agent-details">
            <Row label="Agent 状态：" text={`完成 ${done}/${run.agents.length}，失败 ${failed}`} />
            <Row label="合并状态：" text={statusLabel(run.merge.status)} />
            {run.merge.status === 'error' && <Row label="合并失败原因：" text={run.merge.error} />}
            {run.agents.map((a) => (
              <div key={a.id} className="multi-agent-agent">
                <div className="multi-agent-name">
                  {cardText(a.name)} · {agentLabel(a)}
                </div>
                <Row label="任务摘要" text={a.summary || a.taskPrompt} />
                <Row label="Skill" text={skills(a)} />
                <Row label="失败原因" text={a.error} />
              </div>
            ))}
            <Row label="失败原因：" text={run.fallbackReason} />
            {details.map((d) => (
              <div key={d} className="multi-agent-detail">
                {d}
              </div>
            ))}
          </div>
        )}
      </div>
    );
  }

  return (
    <div className="multi-agent-card" data-testid="multi-agent-card">
      <div className="multi-agent-title">
        多 Agent 大纲生成 <span className="multi-agent-status">{statusLabel(run.status)}</span>
      </div>
      <div className="multi-agent-counts">
        <span>最大并发：{run.maxConcurrency}</span>
        <span>
          完成：{done}/{run.agents.length}
        </span>
        {failed > 0 && <span>失败：{failed}</span>}
      </div>
      {run.agents.map((a) => (
        <div key={a.id} className="multi-agent-agent">
          <div className="multi-agent-name">
            {cardText(a.name)} · {agentLabel(a)}
          </div>
          <Row label="任务" text={a.taskPrompt} />
          <Row label="Skill" text={skills(a)} />
          <Row label="结果" text={a.summary} />
          <ErrorRow text={a.error} />
        </div>
      ))}
      <div className="multi-agent-merge">
        <div className="multi-agent-name">合并 Agent · {statusLabel(run.merge.status)}</div>
        <Row label="结果" text={run.merge.summary} />
        <ErrorRow text={run.merge.error} />
      </div>
      {run.fallbackReason && (
        <div className="multi-agent-fallback">
          <Row label="回退原因：" text={run.fallbackReason} />
          {details.map((d) => (
            <div key={d}>{d}</div>
          ))}
        </div>
      )}
    </div>
  );
}
