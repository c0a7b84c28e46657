// 过程观察 (from the debug traces), the rumour tree and the clue board of the run on screen; the
// board can play the run back round by round and show how its clues relate.
import { useMemo, useState } from 'react';
import { ClueMap } from './ClueMap';
import { PLAYBACK_SPEEDS, nextPosition, previousPosition, runAtPosition, startPlayback, usePlaybackTimer } from './playback';
import { useSimulationWorker, type WorkerFactory } from './simulation-worker';
import { buildClues, distortionColor, filterClues, filterRumors, rumorFamilyTree, type ClueFilter, type RumorFilter, type RumorTreeNode } from './clues';
import { panelActLabel } from './clues';
import type { Rumor } from './records';
import { useSimulationStore } from './simulation-store';

export function ProcessOverview() {
  const traces = useSimulationStore((s) => s.debugTraces);
  const agents = useSimulationStore((s) => s.currentAgents);
  if (traces.length === 0) return <p className="kv-sim-empty">等待推演过程数据...</p>;
  const latest = traces[traces.length - 1];
  const recent = traces.slice(-50).reverse();
  return (
    <div className="kv-sim-overview">
      <div className="kv-sim-figures">
        <Figure label="全量角色" value={latest.blackboard.allAgentCount} />
        <Figure label="活跃角色" value={latest.blackboard.activeAgentCount} />
        <Figure label="总事件" value={latest.blackboard.totalEventCount} />
        <Figure label="公共事件" value={latest.blackboard.publicEventCount} />
      </div>
      {agents.size === 0 && latest.blackboard.allAgentCount === 0 ? (
        <div className="kv-sim-note">
          <strong>💡 当前推演没有角色参与</strong>
          <p>可能原因：故事框架的节点未指定涉及角色，或提取的角色未匹配到框架节点。请在框架编辑器中为每个节点设置"涉及角色"，让角色参与推演。</p>
        </div>
      ) : null}
      <ol className="kv-sim-traces">
        {recent.map((t) => (
          <li key={t.id} className="kv-sim-trace">
            <div>
              <strong>{t.type === 'round-plan' ? '轮次计划' : '事件写入'}</strong> 节点 {t.nodeIndex + 1}：{t.nodeTitle} <span className="kv-sim-round">R{t.round + 1}</span>
            </div>
            {t.type === 'round-plan' ? <div>策略：{t.strategy === 'all-agents' ? '全部角色' : t.strategy === 'subset' ? '部分角色' : '无角色'}</div> : null}
            <div className="kv-sim-boxes">
              <div>
                <small>候选 Agent</small>
                <div>{t.candidateAgents.length > 0 ? t.candidateAgents.map((a) => <span key={a.agentId}>{a.agentName} </span>) : '无'}</div>
              </div>
              <div>
                <small>本轮行动 Agent</small>
                <div>
                  {t.selectedAgents.length > 0
                    ? t.selectedAgents.map((a) => (
                        <span key={a.agentId} title={a.reason}>
                          {a.agentName}{' '}
                        </span>
                      ))
                    : '无'}
                </div>
              </div>
            </div>
            {t.latestEvent ? (
              <div>
                最近事件：{t.latestEvent.actorName} / {panelActLabel(t.latestEvent.actionType)}：{t.latestEvent.content}
              </div>
            ) : null}
            <div>
              <small>Blackboard 可见事件</small>
              {t.visibilityByAgent.map((v) => (
                <div key={v.agentId}>
                  {v.agentName} 可见事件 {v.visibleEventCount} 条 {v.recentEvents.map((e) => e.id).join('、')}
                </div>
              ))}
            </div>
          </li>
        ))}
      </ol>
    </div>
  );
}

function Figure({ label, value }: { label: string; value: number | string }) {
  return (
    <div className="kv-sim-figure">
      <strong>{value}</strong>
      <small>{label}</small>
    </div>
  );
}

const pct = (d: number) => `${Math.round(d * 100)}%`;

function Badge({ d }: { d: number }) {
  return (
    <span className="kv-sim-distortion" style={{ background: distortionColor(d) }}>
      失真 {pct(d)}
    </span>
  );
}

function TreeCard({ node, chosen, names }: { node: RumorTreeNode; chosen: string; names: Map<string, string> }) {
  const r = node.rumor;
  return (
    <li>
      <div className={`kv-sim-tree-card${r.id === chosen ? ' is-chosen' : ''}`}>
        <div>
          <strong>{r.parentId ? `第 ${r.generation} 代` : '原始传闻'}</strong> <Badge d={r.distortion} /> 第 {r.round + 1} 轮
        </div>
        <p>{r.content}</p>
        <small>
          传播者：{r.spreadBy ? (names.get(r.spreadBy) ?? r.spreadBy) : r.sourceId ? (names.get(r.sourceId) ?? r.sourceId) : '—'} · {r.observableBy.length} 人可见 · {r.believedBy.length} 人相信
        </small>
      </div>
      {node.children.length > 0 ? (
        <ul className="kv-sim-tree">
          {node.children.map((c) => (
            <TreeCard key={c.rumor.id} node={c} chosen={chosen} names={names} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

export function RumorTree() {
  const rumors = useSimulationStore((s) => s.currentRumors);
  const agents = useSimulationStore((s) => s.currentAgents);
  const [filter, setFilter] = useState<RumorFilter>('all');
  const [chosen, setChosen] = useState<string | null>(null);
  const names = useMemo(() => new Map([...agents.entries()].map(([id, a]) => [id, a.name])), [agents]);
  if (rumors.length === 0) return <p className="kv-sim-empty">暂无传闻数据</p>;
  const shown = filterRumors(rumors, filter);
  const pick: Rumor | undefined = rumors.find((r) => r.id === chosen);
  const tree = pick ? rumorFamilyTree(rumors, pick.id) : null;
  return (
    <div className="kv-sim-rumors">
      <div className="kv-sim-rumor-list">
        <select aria-label="传闻筛选" value={filter} onChange={(e) => setFilter(e.target.value as RumorFilter)}>
          <option value="all">全部传闻</option>
          <option value="unverified">未验证</option>
          <option value="verified">已验证</option>
          <option value="debunked">已证伪</option>
        </select>
        {shown.length === 0 ? <p className="kv-sim-empty">暂无符合条件的传闻</p> : null}
        {shown.map((r) => (
          <button key={r.id} type="button" className={`kv-sim-rumor${r.id === chosen ? ' is-chosen' : ''}`} onClick={() => setChosen(r.id)}>
            <Badge d={r.distortion} /> 第 {r.round + 1} 轮
            <span>{r.content}</span>
            <small>
              {r.believedBy.length} 人相信 · {r.verifiedBy.length} 人验证
            </small>
          </button>
        ))}
      </div>
      <div className="kv-sim-rumor-detail">
        {pick ? (
          <>
            <h4>传闻详情</h4>
            <p>{pick.content}</p>
            <h4>传播家谱</h4>
            {tree ? (
              <ul className="kv-sim-tree">
                <TreeCard node={tree} chosen={pick.id} names={names} />
              </ul>
            ) : (
              <p>暂无传播链数据</p>
            )}
            <div className="kv-sim-figures">
              <div className="kv-sim-figure">
                <strong style={{ color: distortionColor(pick.distortion) }}>{pct(pick.distortion)}</strong>
                <small>失真度</small>
              </div>
              <Figure label="可见人数" value={pick.observableBy.length} />
              <Figure label="验证人数" value={pick.verifiedBy.length} />
            </div>
          </>
        ) : (
          <p className="kv-sim-empty">选择左侧传闻查看传播链</p>
        )}
      </div>
    </div>
  );
}

/** 回放: steps through the run's rounds; the board shows the run as it stood when a round began. */
export function PlaybackBar() {
  const history = useSimulationStore((s) => s.history);
  const index = useSimulationStore((s) => s.historyIndex);
  const playing = useSimulationStore((s) => s.isPlaying);
  const speed = useSimulationStore((s) => s.playbackSpeed);
  usePlaybackTimer();
  if (history.length === 0) return null;
  const s = useSimulationStore.getState();
  const entry = index >= 0 ? history[index] : undefined;
  const at = entry ? `节点 ${entry.nodeIndex + 1}：${entry.nodeTitle || `节点 ${entry.nodeIndex + 1}`} · 第 ${entry.round + 1} 轮开始时（${index + 1}/${history.length}）` : `实时（共 ${history.length} 轮可回放）`;
  return (
    <div className="kv-sim-playback" role="group" aria-label="回放">
      <strong>回放</strong>
      <button type="button" aria-label="上一轮" disabled={index === 0} onClick={() => s.setHistoryIndex(previousPosition(index, history.length))}>
        ◀ 上一轮
      </button>
      <button type="button" onClick={startPlayback}>
        {playing ? '⏸ 暂停' : '▶ 播放'}
      </button>
      <button type="button" aria-label="下一轮" disabled={index < 0} onClick={() => s.setHistoryIndex(nextPosition(index, history.length))}>
        下一轮 ▶
      </button>
      <input type="range" aria-label="回放位置" min={0} max={history.length} value={index < 0 ? history.length : index} onChange={(e) => s.setHistoryIndex(Number(e.target.value) >= history.length ? -1 : Number(e.target.value))} />
      <select aria-label="回放速度" value={speed} onChange={(e) => s.setPlaybackSpeed(Number(e.target.value))}>
        {PLAYBACK_SPEEDS.map((v) => (
          <option key={v} value={v}>
            {v}×
          </option>
        ))}
      </select>
      {index >= 0 ? (
        <button type="button" onClick={() => s.setHistoryIndex(-1)}>
          回到实时
        </button>
      ) : null}
      <span className="kv-sim-muted" data-testid="sim-playback-at">
        {at}
      </span>
      {entry ? (
        <span className="kv-sim-muted">
          · 已发生 {entry.eventCount} 件事、{entry.rumorCount} 条传闻
        </span>
      ) : null}
    </div>
  );
}

export function ClueBoard({ workerFactory }: { workerFactory?: WorkerFactory } = {}) {
  const allEvents = useSimulationStore((s) => s.timelineEvents);
  const allRumors = useSimulationStore((s) => s.currentRumors);
  const currentAgents = useSimulationStore((s) => s.currentAgents);
  const history = useSimulationStore((s) => s.history);
  const historyIndex = useSimulationStore((s) => s.historyIndex);
  const worker = useSimulationWorker(workerFactory);
  const [filter, setFilter] = useState<ClueFilter>({ type: 'all', agentId: null, nodeIndex: null, onlyUnknown: false });
  const [view, setView] = useState<'list' | 'map'>('list');
  // During a playback the agents are those of that round, rebuilt from its history entry.
  const agents = useMemo(() => (historyIndex < 0 ? currentAgents : useSimulationStore.getState().getDisplayAgents()), [historyIndex, history, currentAgents]);
  const { events, rumors } = useMemo(() => runAtPosition(history, historyIndex, allEvents, allRumors), [history, historyIndex, allEvents, allRumors]);
  const clues = useMemo(() => buildClues(events, rumors, agents), [events, rumors, agents]);
  const shown = useMemo(() => filterClues(clues, filter), [clues, filter]);
  if (clues.length === 0 && historyIndex < 0) return <p className="kv-sim-empty">暂无线索数据，开始推演后会自动生成</p>;
  const nodeIndices = [...new Set([...events.map((e) => e.nodeIndex), ...rumors.map((r) => r.nodeIndex)])].sort((a, b) => a - b);
  const name = (id: string) => agents.get(id)?.name ?? id;
  const groups = new Map<number, typeof shown>();
  for (const c of shown) groups.set(c.nodeIndex, [...(groups.get(c.nodeIndex) ?? []), c]);
  return (
    <div className="kv-sim-clues">
      <PlaybackBar />
      <div className="kv-sim-filters">
        <span>筛选</span>
        <select aria-label="线索类型" value={filter.type} onChange={(e) => setFilter({ ...filter, type: e.target.value as ClueFilter['type'] })}>
          <option value="all">全部</option>
          <option value="event">事件</option>
          <option value="rumor">传闻</option>
        </select>
        <select aria-label="线索角色" value={filter.agentId ?? ''} onChange={(e) => setFilter({ ...filter, agentId: e.target.value || null })}>
          <option value="">全部角色</option>
          {[...agents.entries()].map(([id, a]) => (
            <option key={id} value={id}>
              {a.name}
            </option>
          ))}
        </select>
        <select aria-label="线索节点" value={filter.nodeIndex ?? ''} onChange={(e) => setFilter({ ...filter, nodeIndex: e.target.value === '' ? null : Number(e.target.value) })}>
          <option value="">全部节点</option>
          {nodeIndices.map((i) => (
            <option key={i} value={i}>
              节点 {i + 1}
            </option>
          ))}
        </select>
        {filter.agentId ? (
          <label className="kv-sim-check">
            <input type="checkbox" checked={filter.onlyUnknown} onChange={(e) => setFilter({ ...filter, onlyUnknown: e.target.checked })} />
            只看不知道的
          </label>
        ) : null}
        <span className="kv-sim-muted">共 {shown.length} 条线索</span>
        <span className="kv-sim-toggle" role="group" aria-label="线索显示方式">
          <button type="button" aria-pressed={view === 'list'} className={view === 'list' ? 'is-active' : ''} onClick={() => setView('list')}>
            列表
          </button>
          <button type="button" aria-pressed={view === 'map'} className={view === 'map' ? 'is-active' : ''} onClick={() => setView('map')}>
            关系图
          </button>
        </span>
      </div>
      {shown.length === 0 ? <p className="kv-sim-empty">{clues.length === 0 ? '这一轮开始时还没有线索' : '没有符合筛选条件的线索'}</p> : null}
      {view === 'map' && shown.length > 0 ? <ClueMap clues={shown} worker={worker} /> : null}
      {view === 'map' ? null : [...groups.entries()].map(([idx, list]) => (
        <section key={idx} className="kv-sim-clue-group">
          <h4>
            节点 {idx + 1} <small>{list.length} 条线索</small>
          </h4>
          {list.map((c) => (
            <div key={c.id} className={`kv-sim-clue${c.isSecret ? ' is-secret' : ''}`} data-testid="sim-clue">
              <small className="kv-sim-clue-head">
                {c.type === 'event' ? '事件' : '传闻'} · 第 {c.round + 1} 轮{c.isSecret ? ' · 秘密' : ''}
              </small>
              <strong>
                {c.actorName}
                {c.targetName ? ` → ${c.targetName}` : ''}
              </strong>
              <p>{c.content}</p>
              <small>
                {c.knowAgents.length === 0 ? '无人知晓' : c.unknowAgents.length === 0 ? '所有人都知道' : c.knowAgents.map(name).join('、')}
                {c.knowAgents.length > 0 && c.unknowAgents.length > 0 ? ` · 不知道：${c.unknowAgents.slice(0, 5).map(name).join('、')}${c.unknowAgents.length > 5 ? ` +${c.unknowAgents.length - 5}人` : ''}` : ''}
              </small>
            </div>
          ))}
        </section>
      ))}
    </div>
  );
}
