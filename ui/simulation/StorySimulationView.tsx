// 剧情推演室: configure a run, extract and generate a framework, confirm it, watch the run live,
// read the report, draft chapters and interview characters. Everything shown is text: reports,
// drafts, interviews and rumours come from a model and are never rendered as HTML.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { chatLlmConfig } from './chat-model';
import { confirm as confirmDialog } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices } from '../project/workspace-services';
import { deleteSimulationResult, listSimulationResults, saveStoryFramework, type SimulationResultRecord } from '../context/story-framework';
import { BranchPanel } from './BranchPanel';
import { CompareScreen } from './CompareScreen';
import { FrameworkEditor } from './FrameworkEditor';
import { InterviewChatPanel, InterviewHistoryOverlay } from './InterviewPanels';
import { LiveScreen } from './LiveScreen';
import { ClueBoard, ProcessOverview, RumorTree } from './ObservationPanels';
import { DraftPanel, ReportPanel } from './ReportPanels';
import { actIcon, panelActLabel } from './clues';
import type { SimulationMode } from './records';
import { MODE_PRESENTATION } from './mode-presentation';
import { simulationController } from './run-controller';
import { useSimulationStore, type SimulationPhase } from './simulation-store';
import { VirtualRows } from './VirtualRows';
import { continueResult, showResult } from './view-actions';
import './simulation.css';

const MODES: SimulationMode[] = ['event-driven', 'free-emergence', 'decision-tree', 'hybrid'];


const projectPathNow = () => useWikiStore.getState().project?.path ?? null;

const PROGRESS_PHASES: Partial<Record<SimulationPhase, string>> = {
  extracting: '正在提取内容...',
  'framework-generating': '正在生成故事框架...',
  'report-generating': '正在生成推演报告...',
  'draft-generating': '正在生成故事草稿...',
};

function ConfigForm() {
  const s = useSimulationStore();
  const [custom, setCustom] = useState('');
  const detail = MODE_PRESENTATION[s.mode];
  return (
    <div className="kv-sim-config" data-testid="sim-config">
      <section>
        <h3>选择仿真模式</h3>
        <div className="kv-sim-modes">
          {MODES.map((m) => (
            <button key={m} type="button" className={`kv-sim-mode${s.mode === m ? ' is-active' : ''}`} style={s.mode === m ? { borderColor: MODE_PRESENTATION[m].color } : undefined} onClick={() => s.setMode(m)}>
              <strong>{MODE_PRESENTATION[m].name}</strong>
              <span style={{ color: MODE_PRESENTATION[m].color }}>{MODE_PRESENTATION[m].freedom}</span>
              <small>{MODE_PRESENTATION[m].short}</small>
            </button>
          ))}
        </div>
        <div className="kv-sim-mode-detail">
          <div>
            <strong>{detail.name}模式</strong>
            <span className="kv-sim-badge" style={{ background: detail.color }}>推荐</span>
          </div>
          <div className="kv-sim-figures">
            <span>轮数：{detail.rounds}</span>
            <span>随机性：{detail.randomness}</span>
            <span>自由度：{detail.freedom}</span>
          </div>
          <div>模式特点：</div>
          <ul>
            {detail.features.map((f) => (
              <li key={f}>{f}</li>
            ))}
          </ul>
          <div>适用场景：{detail.bestFor}</div>
        </div>
      </section>
      <section>
        <h3>你的思路（可选）</h3>
        <textarea rows={4} value={s.userIdea} placeholder="输入你对剧情走向的想法或约束..." onChange={(e) => s.setUserIdea(e.target.value)} />
      </section>
      <section>
        <h3>目标字数</h3>
        <div className="kv-sim-row">
          {[10000, 30000, 50000].map((w) => (
            <button key={w} type="button" className={s.targetWords === w && !custom ? 'is-active' : ''} onClick={() => (setCustom(''), s.setTargetWords(w))}>
              {w}字
            </button>
          ))}
          <span>自定义</span>
          <input
            type="number"
            min={1}
            value={custom}
            aria-label="自定义目标字数"
            onChange={(e) => {
              setCustom(e.target.value);
              const n = Number(e.target.value);
              if (Number.isInteger(n) && n > 0) s.setTargetWords(n);
            }}
          />
        </div>
      </section>
      <section>
        <h3>提取章节数量</h3>
        <select value={s.sourceChapters} aria-label="提取章节数量" onChange={(e) => s.setSourceChapters(Number(e.target.value))}>
          {[5, 10, 20, 30, 50].map((n) => (
            <option key={n} value={n}>
              最近 {n} 章
            </option>
          ))}
        </select>
      </section>
      <section>
        <h3>仿真深度（每节点轮次）</h3>
        <div className="kv-sim-row">
          {(
            [
              [0, '自动（按字数）'],
              [2, '快速（2轮）'],
              [3, '标准（3轮）'],
              [5, '深度（5轮）'],
              [8, '充分（8轮）'],
            ] as const
          ).map(([n, label]) => (
            <button key={n} type="button" className={s.simulationRounds === n ? 'is-active' : ''} onClick={() => s.setSimulationRounds(n)}>
              {label}
            </button>
          ))}
        </div>
        <small className="kv-sim-hint">轮次越多，角色互动越丰富，但消耗token越多。自动模式：1万字约1轮，至少2轮。</small>
      </section>
      <section>
        <h3>高级设置</h3>
        <label className="kv-sim-check">
          <input type="checkbox" checked={s.directorEnabled} onChange={(e) => s.setDirectorEnabled(e.target.checked)} />
          启用导演 Agent
        </label>
        <small className="kv-sim-hint">节点结束时自动评估剧情质量，张力不足时会在下一节点注入突发事件以提升戏剧性。（默认关闭）</small>
      </section>
      <button type="button" className="kv-sim-primary" onClick={() => void simulationController.start(projectPathNow(), chatLlmConfig())}>
        开始提取并生成框架
      </button>
    </div>
  );
}

function ProgressScreen({ phase }: { phase: SimulationPhase }) {
  const progress = useSimulationStore((s) => s.progress);
  const label = useSimulationStore((s) => s.progressLabel);
  const [cancelling, setCancelling] = useState(false);
  const pct = Math.max(0, Math.min(100, Math.round(progress)));
  return (
    <div className="kv-sim-progress" data-testid="sim-progress">
      <p>{label || PROGRESS_PHASES[phase]}</p>
      <div className="kv-sim-bar">
        <div style={{ width: `${pct}%` }} />
      </div>
      <span>{pct}%</span>
      {simulationController.cancellable ? (
        <button
          type="button"
          disabled={cancelling}
          onClick={() => {
            setCancelling(true);
            simulationController.cancel();
          }}
        >
          {cancelling ? '正在取消...' : '取消'}
        </button>
      ) : null}
    </div>
  );
}

const shortTime = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
};

function ResultsDialog({ onClose, onTimelineTab }: { onClose: () => void; onTimelineTab: () => void }) {
  const framework = useSimulationStore((s) => s.currentFramework);
  const [results, setResults] = useState<SimulationResultRecord[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  useEffect(() => {
    if (!projectPath || !framework) return;
    listSimulationResults(projectPath, framework.id).then(setResults, (e) => setError(e instanceof Error && e.message ? e.message : '加载失败'));
  }, [projectPath, framework]);
  return (
    <div className="kv-sim-overlay" role="dialog" aria-label="历史推演结果">
      <div className="kv-sim-dialog">
        <header>
          <h3>
            历史推演结果 <small>({results?.length ?? 0})</small>
          </h3>
          <button type="button" onClick={onClose} aria-label="关闭">
            ×
          </button>
        </header>
        {error ? <p className="kv-sim-error-text">{error}</p> : results === null ? <p>加载中...</p> : results.length === 0 ? <p>暂无历史推演结果</p> : null}
        <ul className="kv-sim-result-list">
          {(results ?? []).map((r) => (
            <li key={r.id}>
              <button
                type="button"
                className="kv-sim-result"
                onClick={() => {
                  showResult(r, { timelineTab: onTimelineTab });
                  onClose();
                }}
              >
                <span>{shortTime(String(r.report.createdAt ?? ''))}</span>
                {r.draft ? <span className="kv-sim-tag">草稿</span> : null}
                {r.status !== 'complete' ? <span className="kv-sim-tag is-warn">未完成</span> : null}
                <span>{String(r.report.recommendation ?? '').slice(0, 40) || '查看推演结果'}</span>
              </button>
              {r.status !== 'complete' && r.resume ? (
                <button
                  type="button"
                  onClick={() => {
                    onClose();
                    void continueResult(r, projectPathNow(), chatLlmConfig());
                  }}
                >
                  继续推演
                </button>
              ) : null}
              <button
                type="button"
                onClick={async () => {
                  if (!projectPath || !framework) return;
                  if (!(await confirmDialog('确定要删除这个推演结果吗？此操作不可撤销。'))) return;
                  await deleteSimulationResult(projectPath, framework.id, r.id).catch(() => undefined);
                  setResults((list) => (list ?? []).filter((x) => x.id !== r.id));
                }}
              >
                删除此结果
              </button>
            </li>
          ))}
        </ul>
      </div>
    </div>
  );
}

function FlatTimeline() {
  const events = useSimulationStore((s) => s.timelineEvents);
  if (events.length === 0) return <p className="kv-sim-empty">暂无事件</p>;
  return (
    <div className="kv-sim-flat">
      <p>共 {events.length} 条事件</p>
      <VirtualRows
        count={events.length}
        estimate={30}
        row={(i) => {
          const e = events[i];
          return (
            <div className="kv-sim-event">
              <span className="kv-sim-muted">
                节点{e.nodeIndex + 1} · 第{e.round + 1}轮
              </span>{' '}
              <strong>{e.actorName || '系统'}</strong> · {actIcon(e.actionType)} {panelActLabel(e.actionType)} <span>{e.content || '(无内容)'}</span>
            </div>
          );
        }}
      />
    </div>
  );
}

function Tabs({ tabs, active, onChange }: { tabs: string[]; active: string; onChange: (t: string) => void }) {
  return (
    <div className="kv-sim-tabs" role="tablist">
      {tabs.map((t) => (
        <button key={t} type="button" role="tab" aria-selected={active === t} className={active === t ? 'is-active' : ''} onClick={() => onChange(t)}>
          {t}
        </button>
      ))}
    </div>
  );
}

function ReportScreens({ phase, tab, setTab }: { phase: SimulationPhase; tab: string; setTab: (t: string) => void }) {
  const activeChat = useSimulationStore((s) => s.activeChatAgent);
  const draft = phase === 'draft-viewing';
  const tabs = draft ? ['故事草稿', '推演报告', '时间线', '过程观察', '传闻', '线索'] : ['推演报告', '时间线', '概览', '传闻', '线索'];
  const current = tabs.includes(tab) ? tab : tabs[0];
  const body =
    current === '故事草稿' ? (
      <DraftPanel />
    ) : current === '推演报告' ? (
      <ReportPanel />
    ) : current === '时间线' ? (
      <FlatTimeline />
    ) : current === '概览' || current === '过程观察' ? (
      <ProcessOverview />
    ) : current === '传闻' ? (
      <RumorTree />
    ) : (
      <ClueBoard />
    );
  return (
    <div className="kv-sim-report-screen">
      <div className="kv-sim-main-col">
        <Tabs tabs={tabs} active={current} onChange={setTab} />
        <div className="kv-sim-tab-body">{body}</div>
      </div>
      {draft ? null : <aside className="kv-sim-right-col">{activeChat ? <InterviewChatPanel /> : <BranchPanel />}</aside>}
    </div>
  );
}

export function StorySimulationView() {
  const phase = useSimulationStore((s) => s.phase);
  const error = useSimulationStore((s) => s.error);
  const info = useSimulationStore((s) => s.infoMessage);
  const compare = useSimulationStore((s) => s.isCompareMode);
  const binding = useSimulationStore((s) => s.binding);
  const frameworks = useSimulationStore((s) => s.frameworks);
  const current = useSimulationStore((s) => s.currentFramework);
  const projectName = useWikiStore((s) => s.project?.name ?? null);
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const services = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const Title = services.TitleWithHelp;
  const [showResults, setShowResults] = useState(false);
  const [tab, setTab] = useState('推演报告');

  // The writing chat opens the editor for its bound framework without choosing one: the bound
  // framework becomes current as soon as the list holds it.
  useEffect(() => {
    if (phase !== 'framework-confirming' || current || !binding) return;
    const bound = frameworks.find((f) => f.id === binding.frameworkId);
    if (bound) useSimulationStore.getState().setCurrentFramework(bound);
  }, [phase, current, binding, frameworks]);

  const title = phase === 'report-viewing' ? '推演报告' : phase === 'draft-viewing' ? '故事草稿' : phase === 'framework-confirming' ? '确认故事框架' : '让角色先走一步。';
  const s = useSimulationStore.getState();

  let screen;
  if (PROGRESS_PHASES[phase]) screen = <ProgressScreen phase={phase} />;
  else if (phase === 'simulating') screen = compare ? <CompareScreen /> : <LiveScreen />;
  else if (phase === 'framework-confirming')
    screen = current ? (
      <FrameworkEditor
        onConfirm={() => void simulationController.run(projectPathNow(), chatLlmConfig())}
        onRegenerate={() => void simulationController.start(projectPathNow(), chatLlmConfig())}
        onSave={async () => {
          const fw = useSimulationStore.getState().currentFramework;
          if (!projectPath || !fw) return;
          try {
            await saveStoryFramework(projectPath, fw);
            useSimulationStore.getState().bumpListRefresh();
          } catch (e) {
            useSimulationStore.getState().setError(e instanceof Error ? e.message : String(e));
            throw e;
          }
        }}
        onViewHistory={() => setShowResults(true)}
      />
    ) : (
      <p className="kv-sim-empty">请在左侧选择一个故事框架，或新建框架。</p>
    );
  else if (phase === 'report-viewing') screen = compare ? <CompareScreen /> : <ReportScreens phase={phase} tab={tab} setTab={setTab} />;
  else if (phase === 'draft-viewing') screen = <ReportScreens phase={phase} tab={tab === '推演报告' ? '故事草稿' : tab} setTab={setTab} />;
  else screen = <ConfigForm />;

  return (
    <div className="kv-sim-view" data-testid="story-simulation">
      <header className="kv-sim-header">
        <div className="kv-sim-crumb">
          {projectName ?? '未选择项目'} / 故事推演
        </div>
        {Title ? <Title title={title} helpKey="storySimulation" className="kv-sim-heading" /> : <h2 className="kv-sim-heading">{title}</h2>}
      </header>
      {error ? (
        <div className="kv-sim-banner is-error" role="alert">
          <span>错误: {error}</span>
          <button type="button" onClick={() => s.setError(null)}>
            返回
          </button>
        </div>
      ) : info ? (
        <div className="kv-sim-banner is-info" role="status">
          <span>{info}</span>
          <button type="button" onClick={() => s.setInfoMessage(null)}>
            关闭
          </button>
        </div>
      ) : null}
      <div className="kv-sim-body">{screen}</div>
      {showResults ? <ResultsDialog onClose={() => setShowResults(false)} onTimelineTab={() => setTab('时间线')} /> : null}
      <InterviewHistoryOverlay />
    </div>
  );
}

export default StorySimulationView;
