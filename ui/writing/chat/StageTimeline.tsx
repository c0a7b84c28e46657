// The chapter workflow's stages under a reply: the first running (else waiting, else failed) stage
// open, each with its status, summary and, when open, its events with their sources.
import { useState } from 'react';
import { pathOnDisk } from '../../project/disk-path';
import { useWikiStore } from '../../project/wiki-store';
import { orderStages, stageSummary, type StageRecord } from '../../chat/agent-records';

const STATUS_LABEL: Record<string, string> = { running: '进行中', approval_required: '待确认', error: '失败', cancelled: '已取消', pending: '待处理' };
const EVENT_ICON: Record<string, string> = { read_source: '📄', extract_goal: '📄', extract_result: '📄', web_search: '🌐', tool_call: '🔧', skill_used: '🔧', error: '⚠' };

function defaultOpen(stages: StageRecord[]): string | null {
  return (stages.find((s) => s.status === 'running') ?? stages.find((s) => s.status === 'approval_required') ?? stages.find((s) => s.status === 'error'))?.id ?? null;
}

export function StageTimeline({ stages: raw }: { stages: StageRecord[] }) {
  const stages = orderStages(raw);
  const projectPath = useWikiStore((s) => s.project?.path);
  const [opened, setOpened] = useState<Set<string> | null>(null);
  const open = opened ?? new Set([defaultOpen(stages)].filter((x): x is string => !!x));
  const allOpen = stages.length > 0 && stages.every((s) => open.has(s.id));
  const toggle = (id: string) => {
    const next = new Set(open);
    if (next.has(id)) next.delete(id);
    else next.add(id);
    setOpened(next);
  };
  if (stages.length === 0) return null;
  return (
    <section className="kv-chat-stages" aria-label="生成过程">
      <div className="kv-chat-stages-head">
        <span>生成过程 ({stages.length})</span>
        <button type="button" onClick={() => setOpened(allOpen ? new Set() : new Set(stages.map((s) => s.id)))}>
          {allOpen ? '全部折叠' : '展开全部'}
        </button>
      </div>
      <ol>
        {stages.map((s) => (
          <li key={s.id} className="kv-chat-stage" data-status={s.status}>
            <button type="button" className="kv-chat-stage-head" aria-expanded={open.has(s.id)} onClick={() => toggle(s.id)}>
              <span className="kv-chat-stage-status">{STATUS_LABEL[s.status] ?? '完成'}</span>
              <span className="kv-chat-stage-title">{s.title}</span>
            </button>
            <div className="kv-chat-stage-summary">{stageSummary(s)}</div>
            {open.has(s.id) && (
              <ul className="kv-chat-stage-events">
                {s.events.map((e) => (
                  <li key={e.id}>
                    <span aria-hidden="true">{EVENT_ICON[e.kind] ?? '•'}</span> <strong>{e.title}</strong>
                    <div className="kv-chat-stage-event-body">{e.content}</div>
                    {e.sourceRefs && e.sourceRefs.length > 0 && (
                      <div className="kv-chat-source-chips">
                        {e.sourceRefs.map((r) => (
                          <span key={r.path} className="kv-chat-source-chip" title={pathOnDisk(r.path, projectPath)}>
                            {r.title}
                          </span>
                        ))}
                      </div>
                    )}
                  </li>
                ))}
              </ul>
            )}
          </li>
        ))}
      </ol>
    </section>
  );
}
