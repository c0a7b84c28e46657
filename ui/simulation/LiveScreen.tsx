// The live screen of a run: progress and cancel, and the tabs 时间线 (grouped, filtered and
// virtualised, so a run of thousands of events stays as quick as a short one), 过程观察, 传闻, 线索
// and 分支管理.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useEffect, useMemo, useRef, useState } from 'react';
import { BranchPanel } from './BranchPanel';
import { actConnector, actPhrase, panelActLabel } from './clues';
import { ClueBoard, ProcessOverview, RumorTree } from './ObservationPanels';
import type { StoryNode, TimelineEvent } from './records';
import { simulationController } from './run-controller';
import { useSimulationStore } from './simulation-store';
import { chooseInterviewCharacter } from './view-actions';

export type TimelineRow = { kind: 'group'; nodeIndex: number; count: number } | { kind: 'event'; event: TimelineEvent };

/** The rows of the grouped timeline: a header per node (ascending) and, unless collapsed, its events. */
export function timelineRows(events: readonly TimelineEvent[], collapsed: ReadonlySet<number>): TimelineRow[] {
  const groups = new Map<number, TimelineEvent[]>();
  for (const e of events) {
    const g = groups.get(e.nodeIndex);
    if (g) g.push(e);
    else groups.set(e.nodeIndex, [e]);
  }
  const rows: TimelineRow[] = [];
  for (const idx of [...groups.keys()].sort((a, b) => a - b)) {
    const list = groups.get(idx)!;
    rows.push({ kind: 'group', nodeIndex: idx, count: list.length });
    if (!collapsed.has(idx)) for (const event of list) rows.push({ kind: 'event', event });
  }
  return rows;
}

export function filterEvents(events: readonly TimelineEvent[], actor: string, act: string): TimelineEvent[] {
  if (!actor && !act) return events as TimelineEvent[];
  return events.filter((e) => (!actor || e.actorName === actor) && (!act || e.actionType === act));
}

/** The engine's random events are told by "system": a narrator, not a character to interview. */
export const SYSTEM_ACTOR_ID = 'system';

function Name({ id, name }: { id: string; name: string }) {
  if (!id || id === SYSTEM_ACTOR_ID) return <span className="kv-sim-system-name">{name}</span>;
  return (
    <button type="button" className="kv-sim-name" onClick={() => chooseInterviewCharacter(id, name)}>
      {name}
    </button>
  );
}

export function EventLine({ event }: { event: TimelineEvent }) {
  return (
    <div className="kv-sim-event">
      <span className="kv-sim-round">R{event.round + 1}</span> <Name id={event.actorId} name={event.actorName} />{' '}
      {event.targetName && event.targetId ? (
        <>
          {actConnector(event.actionType)} <Name id={event.targetId} name={event.targetName} />
        </>
      ) : (
        actPhrase(event.actionType, event.targetName)
      )}
      ：<span className="kv-sim-content">{event.content}</span>
    </div>
  );
}

export function GroupedTimeline({ nodes }: { nodes: readonly StoryNode[] }) {
  const events = useSimulationStore((s) => s.timelineEvents);
  const [actor, setActor] = useState('');
  const [act, setAct] = useState('');
  const [collapsed, setCollapsed] = useState<Set<number>>(new Set());
  const shown = useMemo(() => filterEvents(events, actor, act), [events, actor, act]);
  const rows = useMemo(() => timelineRows(shown, collapsed), [shown, collapsed]);
  const actors = useMemo(() => [...new Set(events.map((e) => e.actorName))].sort(), [events]);
  const acts = useMemo(() => [...new Set(events.map((e) => e.actionType))].sort(), [events]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: (i) => (rows[i]?.kind === 'group' ? 34 : 48), overscan: 12 });

  useEffect(() => {
    if (rows.length > 0) virtual.scrollToIndex(rows.length - 1, { align: 'end' });
    // The list follows the run: it scrolls to its end whenever the number shown changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [shown.length]);

  if (events.length === 0) return <p className="kv-sim-empty">等待角色行动...</p>;
  const nodeOf = (i: number) => nodes.find((n) => n.index === i);
  const items = virtual.getVirtualItems();
  // Where layout is not measured (tests), the first rows are drawn plainly.
  const drawn = items.length > 0 ? items.map((v) => ({ index: v.index, start: v.start })) : rows.slice(0, 50).map((_, index) => ({ index, start: -1 }));
  return (
    <div className="kv-sim-timeline">
      <div className="kv-sim-filters">
        <span>筛选：</span>
        <select aria-label="角色筛选" value={actor} onChange={(e) => setActor(e.target.value)}>
          <option value="">全部角色</option>
          {actors.map((a) => (
            <option key={a} value={a}>
              {a}
            </option>
          ))}
        </select>
        <select aria-label="行为筛选" value={act} onChange={(e) => setAct(e.target.value)}>
          <option value="">全部行为</option>
          {acts.map((a) => (
            <option key={a} value={a}>
              {panelActLabel(a)}
            </option>
          ))}
        </select>
        {actor || act ? (
          <button type="button" onClick={() => (setActor(''), setAct(''))}>
            清除筛选
          </button>
        ) : null}
        <button type="button" onClick={() => setCollapsed(new Set())}>
          全部展开
        </button>
        <button type="button" onClick={() => setCollapsed(new Set(shown.map((e) => e.nodeIndex)))}>
          全部折叠
        </button>
        <span className="kv-sim-muted">
          显示 {shown.length}/{events.length} 条
        </span>
      </div>
      {shown.length === 0 ? (
        <p className="kv-sim-empty">没有符合筛选条件的事件</p>
      ) : (
        <div className="kv-sim-scroll" ref={scroller} style={{ overflow: 'auto', maxHeight: '60vh', minHeight: 240 }}>
          <div style={{ height: items.length > 0 ? virtual.getTotalSize() : undefined, position: 'relative' }}>
            {drawn.map(({ index, start }) => {
              const row = rows[index];
              const style = start >= 0 ? { position: 'absolute' as const, top: 0, left: 0, right: 0, transform: `translateY(${start}px)` } : undefined;
              if (row.kind === 'group') {
                const node = nodeOf(row.nodeIndex);
                return (
                  <button
                    key={`g${row.nodeIndex}`}
                    type="button"
                    data-index={index}
                    ref={start >= 0 ? virtual.measureElement : undefined}
                    className="kv-sim-group"
                    style={style}
                    onClick={() =>
                      setCollapsed((c) => {
                        const next = new Set(c);
                        if (next.has(row.nodeIndex)) next.delete(row.nodeIndex);
                        else next.add(row.nodeIndex);
                        return next;
                      })
                    }
                  >
                    <span className="kv-sim-phase-tag">{node?.phase || '起'}</span> 节点 {row.nodeIndex + 1}：{node?.title || `节点 ${row.nodeIndex + 1}`} <small>{row.count} 条事件</small>
                  </button>
                );
              }
              return (
                <div key={row.event.id} data-index={index} ref={start >= 0 ? virtual.measureElement : undefined} style={style}>
                  <EventLine event={row.event} />
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}

export function LiveScreen() {
  const progress = useSimulationStore((s) => s.progress);
  const label = useSimulationStore((s) => s.progressLabel);
  const nodes = useSimulationStore((s) => s.currentFramework?.nodes ?? []);
  const [tab, setTab] = useState('时间线');
  const [cancelling, setCancelling] = useState(false);
  const pct = Math.max(0, Math.min(100, Math.round(progress)));
  const tabs = ['时间线', '过程观察', '传闻', '线索', '分支管理'];
  return (
    <div className="kv-sim-live" data-testid="sim-live">
      <div className="kv-sim-live-head">
        <span>{label || '正在推演...'}</span>
        <div className="kv-sim-bar">
          <div style={{ width: `${pct}%` }} />
        </div>
        <span>{pct}%</span>
        <button
          type="button"
          disabled={cancelling}
          onClick={() => {
            setCancelling(true);
            simulationController.cancel();
          }}
        >
          {cancelling ? '正在取消...' : '取消推演'}
        </button>
      </div>
      <div className="kv-sim-tabs" role="tablist">
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={tab === t} className={tab === t ? 'is-active' : ''} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      <div className="kv-sim-tab-body">
        {tab === '时间线' ? <GroupedTimeline nodes={nodes} /> : tab === '过程观察' ? <ProcessOverview /> : tab === '传闻' ? <RumorTree /> : tab === '线索' ? <ClueBoard /> : <BranchPanel />}
      </div>
    </div>
  );
}
