// What the agent did during a reply: the thinking box, one row per tool call (runs of reads folded
// into a group), approvals waiting for the writer, and a footer with the counts once done.
import { useEffect, useRef, useState } from 'react';
import { withoutFrontMatter } from '../lib/frontmatter';
import { describeToolCall, displayThinking, duplicateOutlineWrites, thinkingTail, timelineEntries, toolCategory, type ToolCallRecord } from './agent-records';

const SPINNER_FRAMES = ['⠋', '⠙', '⠹', '⠸', '⠼', '⠴', '⠦', '⠧', '⠇', '⠏'];

export function Spinner() {
  const [i, setI] = useState(0);
  useEffect(() => {
    const id = setInterval(() => setI((n) => (n + 1) % SPINNER_FRAMES.length), 100);
    return () => clearInterval(id);
  }, []);
  return (
    <span className="kv-chat-spinner" role="status" aria-label="正在生成">
      {SPINNER_FRAMES[i]}
    </span>
  );
}

const STATUS_TEXT: Record<string, string> = { running: '运行中', done: '已完成', error: '失败', approval_required: '等待确认', cancelled: '已取消' };
const CATEGORY_ICON: Record<string, string> = { write: '✎', read: '📖', action: '⚙', virtual: '◇' };

export function ThinkingBox({ text, streaming }: { text: string; streaming: boolean }) {
  const [open, setOpen] = useState(streaming);
  const touched = useRef(false);
  const wasStreaming = useRef(streaming);
  useEffect(() => {
    if (wasStreaming.current && !streaming && !touched.current) setOpen(false);
    wasStreaming.current = streaming;
  }, [streaming]);
  const shown = displayThinking(text);
  const count = Array.from(shown.replace(/\s/g, '')).length;
  const tail = thinkingTail(shown);
  const toggle = () => {
    touched.current = true;
    setOpen((o) => !o);
  };
  if (!streaming && !open) {
    return (
      <button type="button" className="kv-chat-thinking-folded" aria-label={`思考完成，${count}字，点击展开`} onClick={toggle}>
        思考完成 · {count}字
      </button>
    );
  }
  return (
    <div className="kv-chat-thinking" data-streaming={streaming || undefined}>
      <div className="kv-chat-thinking-head">
        <span>{streaming ? '思考中' : `思考完成 · ${count}字`}</span>
        {!streaming && (
          <button type="button" onClick={toggle}>
            收起
          </button>
        )}
      </div>
      {tail.cut && <div className="kv-chat-thinking-cut">…上文已省略</div>}
      <div className="kv-chat-thinking-body">{tail.text}</div>
    </div>
  );
}

function paramText(v: unknown): string {
  if (typeof v === 'string') return v;
  const s = JSON.stringify(v) ?? '';
  return s.length > 80 ? `${s.slice(0, 80)}…` : s;
}

function ToolRow({ record }: { record: ToolCallRecord }) {
  const [open, setOpen] = useState(false);
  const category = toolCategory(record.name);
  return (
    <li className="kv-chat-tool" data-status={record.status}>
      <button type="button" className="kv-chat-tool-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span aria-hidden="true">{CATEGORY_ICON[category]}</span>
        <span className="kv-chat-tool-desc">{describeToolCall(record)}</span>
        <span className="kv-chat-tool-status">{record.status === 'running' ? <Spinner /> : null}{STATUS_TEXT[record.status]}</span>
      </button>
      {record.status === 'error' && !open && record.result && <div className="kv-chat-tool-error">{withoutFrontMatter(record.result)}</div>}
      {open && (
        <div className="kv-chat-tool-detail">
          <div className="kv-chat-tool-label">参数</div>
          {Object.entries(record.params).map(([k, v]) => (
            <div key={k}>
              {k}: {paramText(v)}
            </div>
          ))}
          {record.result && (
            <>
              <div className="kv-chat-tool-label">{record.status === 'error' ? '错误' : '结果'}</div>
              <pre className="kv-chat-tool-result">{withoutFrontMatter(record.result)}</pre>
            </>
          )}
        </div>
      )}
    </li>
  );
}

function seconds(ms: number): string {
  return ms >= 1000 ? `${(ms / 1000).toFixed(1)}s` : `${ms}ms`;
}

export interface ApprovalActions {
  confirm: (callId: string) => void;
  reject: (callId: string) => void;
}

export interface AgentTimelineProps {
  records: ToolCallRecord[];
  thinking: string;
  streaming: boolean;
  loadingLine?: string | null;
  approvals?: ApprovalActions;
}

export function AgentTimeline({ records, thinking, streaming, loadingLine, approvals }: AgentTimelineProps) {
  const [openGroups, setOpenGroups] = useState<Set<number>>(new Set());
  const entries = timelineEntries(records);
  const pending = records.filter((r) => r.status === 'approval_required');
  const duplicates = duplicateOutlineWrites(records);
  const started = records.map((r) => r.startedAt).filter((n) => n > 0);
  const finished = records.map((r) => r.finishedAt).filter((n) => n > 0);
  const duration = started.length && finished.length ? Math.max(...finished) - Math.min(...started) : 0;
  const toolCount = entries.reduce((n, e) => n + (e.kind === 'group' ? e.records.length : 1), 0);
  return (
    <div className="kv-chat-timeline">
      {thinking ? <ThinkingBox text={thinking} streaming={streaming} /> : null}
      {streaming && !thinking && entries.length === 0 && (
        <div className="kv-chat-waiting">
          <span className="kv-chat-pulse" aria-hidden="true" />
          {loadingLine ?? '思考中...'}
        </div>
      )}
      <ul className="kv-chat-tools">
        {entries.map((e, i) =>
          e.kind === 'call' ? (
            <ToolRow key={e.record.id} record={e.record} />
          ) : (
            <li key={`g${i}`} className="kv-chat-tool-group">
              <button
                type="button"
                className="kv-chat-tool-head"
                aria-expanded={openGroups.has(i)}
                onClick={() =>
                  setOpenGroups((s) => {
                    const n = new Set(s);
                    if (n.has(i)) n.delete(i);
                    else n.add(i);
                    return n;
                  })
                }
              >
                <span aria-hidden="true">📚</span>
                <span className="kv-chat-tool-desc">
                  {e.title} {e.records.length}项
                </span>
                <span className="kv-chat-tool-status">{seconds(e.durationMs)}</span>
              </button>
              {openGroups.has(i) && (
                <ul className="kv-chat-tools">
                  {e.records.map((r) => (
                    <ToolRow key={r.id} record={r} />
                  ))}
                </ul>
              )}
            </li>
          ),
        )}
      </ul>
      {approvals && pending.length > 0 && (
        <div className="kv-chat-approvals" role="group" aria-label="等待确认">
          {duplicates.length > 0 && (
            <div className="kv-chat-approval-warning" role="alert">
              <div>⚠ 警告：以下文件有多个写入项指向同一文件名：</div>
              {duplicates.map((d) => (
                <div key={d.name}>
                  共 {d.count} 项写入「{d.name}」，确认前建议先在中部编辑区合并内容
                </div>
              ))}
            </div>
          )}
          {pending.map((r) => (
            <div key={r.id} className="kv-chat-approval">
              <span>{r.name === 'write_outline_node' ? '大纲写入需要确认' : '写入操作需要确认'}</span>
              <button type="button" onClick={() => approvals.confirm(r.id)}>
                确认保存
              </button>
              <button type="button" onClick={() => approvals.reject(r.id)}>
                放弃
              </button>
            </div>
          ))}
        </div>
      )}
      {!streaming && duration > 0 && (
        <div className="kv-chat-timeline-foot">
          思考 {thinking ? 1 : 0} 段 · 工具 {toolCount} 次
        </div>
      )}
    </div>
  );
}
