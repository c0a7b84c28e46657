// The report panel (key events, characters to interview, analyses, directions with 生成草稿, the
// recommendation, and a side-by-side comparison with another saved result) and the draft panel
// (edit, copy, export, and import into the novel's chapters).
import { useEffect, useMemo, useState } from 'react';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import { nextChapterNumber } from '../project/chapter-naming';
import { useWikiStore } from '../project/wiki-store';
import { importDraftToChapters, type ImportResult } from './chapter-import';
import { EventLine, timelineRows } from './LiveScreen';
import { VirtualRows } from './VirtualRows';
import type { SimulationMode, StoryDraft, TimelineEvent } from './records';
import { countWords, displayRecommendation, exportSimulationReport, exportStoryDraft, normalizeReport, PROBABILITY_LABEL, type FullReport } from './report';
import { simulationController } from './run-controller';
import { useSimulationStore } from './simulation-store';
import { chooseInterviewCharacter } from './view-actions';
import { chatLlmConfig } from './chat-model';
import { MODE_PRESENTATION } from './mode-presentation';

const shortTime = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString('zh-CN', { month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
};

function useTimedBanner(): [string | null, (text: string, seconds: number, kind: 'info' | 'error') => void] {
  return [
    null,
    (text, seconds, kind) => {
      const s = useSimulationStore.getState();
      if (kind === 'info') s.setInfoMessage(text);
      else s.setError(text);
      setTimeout(() => {
        const now = useSimulationStore.getState();
        if (kind === 'info' && now.infoMessage === text) now.setInfoMessage(null);
        if (kind === 'error' && now.error === text) now.setError(null);
      }, seconds * 1000);
    },
  ];
}

function splitSentences(text: string): string[] {
  return text.split(/(?<=[。！？])/u).filter((s) => s.trim());
}

function KeyEvents({ events, compact }: { events: readonly TimelineEvent[]; compact: boolean }) {
  const framework = useSimulationStore((s) => s.currentFramework);
  const [collapsed, setCollapsed] = useState<Set<number>>(new Set());
  const rows = useMemo(() => timelineRows(events, collapsed), [events, collapsed]);
  const nodeIndices = useMemo(() => [...new Set(events.map((e) => e.nodeIndex))], [events]);
  return (
    <section>
      <h4>
        关键剧情事件{' '}
        {compact ? null : (
          <>
            <button type="button" onClick={() => setCollapsed(new Set())}>
              全部展开
            </button>
            <button type="button" onClick={() => setCollapsed(new Set(nodeIndices))}>
              全部折叠
            </button>
          </>
        )}
      </h4>
      <VirtualRows
        count={rows.length}
        estimate={30}
        row={(i) => {
          const r = rows[i];
          if (r.kind === 'event') return <EventLine event={r.event} />;
          return (
            <button
              type="button"
              className="kv-sim-group"
              onClick={() =>
                setCollapsed((c) => {
                  const n = new Set(c);
                  if (n.has(r.nodeIndex)) n.delete(r.nodeIndex);
                  else n.add(r.nodeIndex);
                  return n;
                })
              }
            >
              节点 {r.nodeIndex + 1}：{framework?.nodes.find((n) => n.index === r.nodeIndex)?.title ?? ''} <small>{r.count} 条</small>
            </button>
          );
        }}
      />
    </section>
  );
}

function ReportBody({ report, events, other, compact, onDraft }: { report: FullReport; events: readonly TimelineEvent[]; other: FullReport | null; compact: boolean; onDraft?: (i: number) => void }) {
  const tint = (inOther: boolean, differs: boolean) => (!other ? '' : !inOther ? ' is-only-a' : differs ? ' is-differs' : '');
  const recommendation = displayRecommendation(report.recommendation);
  const otherSentences = other ? new Set(splitSentences(displayRecommendation(other.recommendation))) : null;
  return (
    <div className="kv-sim-report-body">
      <KeyEvents events={events} compact={compact} />
      {compact ? null : (
        <section>
          <h4>采访角色</h4>
          <div className="kv-sim-row">
            {report.characterAnalyses.map((a) => (
              <button key={a.characterId || a.name} type="button" onClick={() => chooseInterviewCharacter(a.characterId, a.name)}>
                与 {a.name} 对话
              </button>
            ))}
          </div>
        </section>
      )}
      <section>
        <h4>角色行为分析</h4>
        {report.characterAnalyses.map((a) => {
          const b = other?.characterAnalyses.find((x) => x.name === a.name);
          return (
            <div key={a.characterId || a.name} className={`kv-sim-card${tint(!!b, !!b && b.consistencyScore !== a.consistencyScore)}`}>
              <strong>{a.name}</strong> 一致性: {a.consistencyScore}
              {b && b.consistencyScore !== a.consistencyScore ? ` (B: ${b.consistencyScore})` : ''}
              {a.behaviors.length > 0 ? (
                <div>
                  行为：
                  {a.behaviors.map((x, i) => (
                    <div key={i}>
                      [{x.node}] {x.action} — 动机: {x.motivation}
                    </div>
                  ))}
                </div>
              ) : null}
              {a.stateChanges.length > 0 ? <div>状态变化：{a.stateChanges.join('；')}</div> : null}
            </div>
          );
        })}
      </section>
      <section>
        <h4>走向分支</h4>
        {report.branches.map((br, i) => {
          const b = other?.branches.find((x) => x.title === br.title);
          return (
            <div key={i} className={`kv-sim-card${tint(!!b, !!b && b.probability !== br.probability)}`} data-testid="sim-report-branch">
              <strong>{br.title}</strong> {br.recommendation ? <span className="kv-sim-tag">推荐</span> : null} <span>概率: {PROBABILITY_LABEL[br.probability]}</span>
              <p>{br.summary}</p>
              {br.keyEvents.length > 0 ? <div>关键事件：{br.keyEvents.join('；')}</div> : null}
              <div>利：{br.pros}</div>
              <div>弊：{br.cons}</div>
              {onDraft ? (
                <button type="button" onClick={() => onDraft(i)}>
                  生成草稿
                </button>
              ) : null}
            </div>
          );
        })}
      </section>
      <section>
        <h4>综合推荐</h4>
        <p className="kv-sim-pre">
          {otherSentences
            ? splitSentences(recommendation).map((s, i) =>
                otherSentences.has(s) ? (
                  <span key={i}>{s}</span>
                ) : (
                  <mark key={i} title="有差异">
                    {s}
                  </mark>
                ),
              )
            : recommendation}
        </p>
      </section>
    </div>
  );
}

export function ReportPanel() {
  const current = useSimulationStore((s) => s.currentReport);
  const timeline = useSimulationStore((s) => s.timelineEvents);
  const saved = useSimulationStore((s) => s.savedResults);
  const selectedId = useSimulationStore((s) => s.selectedResultId);
  const compareId = useSimulationStore((s) => s.compareWithResultId);
  const draft = useSimulationStore((s) => s.currentDraft);
  const framework = useSimulationStore((s) => s.currentFramework);
  const [shownId, setShownId] = useState<string>('');
  const [comparing, setComparing] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [, banner] = useTimedBanner();
  const shownResult = saved.find((r) => r.id === shownId) ?? null;
  const report = useMemo(() => normalizeReport(shownResult ? shownResult.report : current), [shownResult, current]);
  const events = shownResult ? (shownResult.timelineEvents as TimelineEvent[]) : timeline;
  const others = saved.filter((r) => r.id !== (shownResult?.id ?? selectedId) && r.report && r.report.createdAt);
  const compareResult = saved.find((r) => r.id === compareId) ?? null;
  const other = comparing && compareResult ? normalizeReport(compareResult.report) : null;
  if (!current && !shownResult) return <p className="kv-sim-empty">暂无推演报告</p>;
  const doExport = async () => {
    const projectPath = useWikiStore.getState().project?.path;
    if (!projectPath || !framework) return;
    setExporting(true);
    try {
      const path = await exportSimulationReport(projectPath, framework, report, events);
      banner(`报告已导出到：${path}`, 5, 'info');
    } catch (e) {
      banner(e instanceof Error && e.message ? e.message : '导出失败', 5, 'error');
    } finally {
      setExporting(false);
    }
  };
  const onDraft = (i: number) => void simulationController.draft(useWikiStore.getState().project?.path ?? null, chatLlmConfig(), report.branches[i]);
  return (
    <div className="kv-sim-report" data-testid="sim-report">
      <header className="kv-sim-row">
        <h3>推演报告</h3>
        {shownResult ? <small>{shortTime(String(shownResult.report.createdAt ?? ''))}</small> : null}
        <select aria-label="推演结果" value={shownId} onChange={(e) => setShownId(e.target.value)}>
          <option value="">最新推演</option>
          {saved.map((r) => (
            <option key={r.id} value={r.id}>
              {resultLabel(r)}
            </option>
          ))}
        </select>
        {others.length > 0 && !comparing ? (
          <button type="button" onClick={() => (setComparing(true), useSimulationStore.getState().setCompareWithResultId(others[0].id))}>
            对比结果
          </button>
        ) : null}
        {comparing ? (
          <>
            <select aria-label="对比结果" value={compareId ?? ''} onChange={(e) => useSimulationStore.getState().setCompareWithResultId(e.target.value)}>
              {others.map((r) => (
                <option key={r.id} value={r.id}>
                  对比: {shortTime(String(r.report.createdAt ?? ''))}
                </option>
              ))}
            </select>
            <button type="button" onClick={() => (setComparing(false), useSimulationStore.getState().setCompareWithResultId(null))}>
              关闭对比
            </button>
          </>
        ) : null}
        <button type="button" onClick={() => useSimulationStore.getState().setShowInterviewHistory(true)}>
          采访历史
        </button>
        <button type="button" disabled={exporting} onClick={() => void doExport()}>
          {exporting ? '导出中...' : '导出报告'}
        </button>
        {!shownResult && draft ? (
          <button type="button" onClick={() => useSimulationStore.getState().setPhase('draft-viewing')}>
            查看草稿
          </button>
        ) : null}
        {!shownResult ? (
          <button
            type="button"
            onClick={() => {
              const s = useSimulationStore.getState();
              s.setTimelineEvents([]);
              s.setDebugTraces([]);
              s.setCurrentReport(null);
              s.setPhase('framework-confirming');
            }}
          >
            重新推演
          </button>
        ) : null}
      </header>
      {other && compareResult ? (
        <div className="kv-sim-compare-reports">
          <div>
            <h4>{shownResult ? `结果 A (${shortTime(String(shownResult.report.createdAt ?? ''))})` : '结果 A (最新)'}</h4>
            <p>
              事件数量对比：A: {events.length} vs B: {compareResult.timelineEvents.length} 差异: {Math.abs(events.length - compareResult.timelineEvents.length)} 条
            </p>
            <ReportBody report={report} events={events} other={other} compact />
          </div>
          <div>
            <h4>结果 B ({shortTime(String(compareResult.report.createdAt ?? ''))})</h4>
            <ReportBody report={other} events={compareResult.timelineEvents as TimelineEvent[]} other={null} compact />
          </div>
        </div>
      ) : (
        <ReportBody report={report} events={events} other={null} compact={false} onDraft={shownResult ? undefined : onDraft} />
      )}
    </div>
  );
}

function ImportDialog({ draft, onClose }: { draft: StoryDraft; onClose: () => void }) {
  const framework = useSimulationStore((s) => s.currentFramework);
  const [selected, setSelected] = useState<number[]>(() => draft.chapters.map((_, i) => i));
  const [auto, setAuto] = useState(true);
  const [next, setNext] = useState<number | null>(null);
  const [start, setStart] = useState(1);
  const [overwrite, setOverwrite] = useState(false);
  const [progress, setProgress] = useState<{ current: number; total: number; title: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [done, setDone] = useState<ImportResult | null>(null);
  // The import belongs to the novel open when the dialog opened.
  const [projectPath] = useState(() => useWikiStore.getState().project?.path ?? null);

  useEffect(() => {
    if (auto && projectPath) nextChapterNumber(projectPath).then(setNext, () => setNext(1));
  }, [auto, projectPath]);

  const toggle = (i: number) => setSelected((s) => (s.includes(i) ? s.filter((x) => x !== i) : [...s, i]));
  const run = async () => {
    if (selected.length === 0) {
      setError('请至少选择一章导入');
      setTimeout(() => setError(null), 3000);
      return;
    }
    if (!projectPath || !framework) return;
    setError(null);
    try {
      const result = await importDraftToChapters(projectPath, framework, draft, {
        startChapter: auto ? undefined : start,
        overwrite,
        selectedIndices: selected,
        onProgress: (current, total, title) => setProgress({ current, total, title }),
      });
      setDone(result);
      if (useWikiStore.getState().project?.path === projectPath) {
        await refreshProjectFileTree(projectPath).catch(() => undefined);
        useWikiStore.getState().setSelectedFile(result.chapterPaths[0] ?? null);
      }
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : '导入失败');
    } finally {
      setProgress(null);
    }
  };

  return (
    <div className="kv-sim-overlay" role="dialog" aria-label="导入草稿到章节库">
      <div className="kv-sim-dialog">
        <header>
          <h3>导入草稿到章节库</h3>
        </header>
        {done ? (
          <div data-testid="sim-import-done">
            <h4>导入成功</h4>
            <p>✓ 成功导入 {done.importedCount} 章</p>
            <p>
              章节范围：第{done.startChapter}章 ~ 第{done.startChapter + done.importedCount - 1}章
            </p>
            {done.backedUpPaths.length > 0 ? <p>已自动备份 {done.backedUpPaths.length} 个原章节文件</p> : null}
            <div className="kv-sim-row">
              <button type="button" onClick={onClose}>
                留在当前页
              </button>
              <button
                type="button"
                onClick={() => {
                  onClose();
                  void useWikiStore.getState().setActiveView('wiki');
                }}
              >
                前往章节查看
              </button>
            </div>
          </div>
        ) : (
          <>
            <p className="kv-sim-muted">选择要导入的章节，配置起始章节号和覆盖选项。</p>
            <div className="kv-sim-row">
              <strong>选择导入章节</strong>
              <button type="button" onClick={() => setSelected(selected.length === draft.chapters.length ? [] : draft.chapters.map((_, i) => i))}>
                {selected.length === draft.chapters.length ? '取消全选' : '全选'}
              </button>
            </div>
            <ul className="kv-sim-import-list">
              {draft.chapters.map((c, i) => (
                <li key={i}>
                  <label className="kv-sim-check">
                    <input type="checkbox" checked={selected.includes(i)} onChange={() => toggle(i)} />
                    {i + 1}. {c.title} <small>~{countWords(c.content)}字</small>
                  </label>
                </li>
              ))}
            </ul>
            <p>
              已选 {selected.length} / {draft.chapters.length} 章
            </p>
            <label className="kv-sim-check">
              <input type="checkbox" checked={auto} onChange={(e) => setAuto(e.target.checked)} />
              自动选择起始章节号
            </label>
            {auto ? (
              <small>从下一个可用章节号（第{next ?? '…'}章）开始</small>
            ) : (
              <div>
                起始章节：
                <input type="number" min={1} value={start} aria-label="起始章节" onChange={(e) => setStart(Math.max(1, Math.floor(Number(e.target.value) || 1)))} />
                <small>将从第{start}章开始</small>
              </div>
            )}
            <label className="kv-sim-check">
              <input type="checkbox" checked={overwrite} onChange={(e) => setOverwrite(e.target.checked)} />
              覆盖已存在的章节文件
            </label>
            <small>{overwrite ? '✓ 覆盖前会自动备份原章节文件到 .kavi/chapter-backups/' : '⚠️ 如果目标章节号已存在，导入将失败并中止。'}</small>
            {progress ? (
              <div>
                正在导入：{progress.title} {progress.current}/{progress.total}
                <div className="kv-sim-bar">
                  <div style={{ width: `${Math.round((progress.current / progress.total) * 100)}%` }} />
                </div>
              </div>
            ) : null}
            {error ? <p className="kv-sim-error-text" role="alert">{error}</p> : null}
            <div className="kv-sim-row">
              <button type="button" onClick={onClose}>
                取消
              </button>
              <button type="button" className="kv-sim-primary" disabled={selected.length === 0 || progress !== null} onClick={() => void run()}>
                {progress ? `导入中 ${progress.current}/${progress.total}...` : `确认导入（${selected.length}章）`}
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}

function EditChapterDialog({ index, onClose }: { index: number; onClose: () => void }) {
  const draft = useSimulationStore((s) => s.currentDraft)!;
  const chapter = draft.chapters[index];
  const [title, setTitle] = useState(chapter.title);
  const [content, setContent] = useState(chapter.content);
  return (
    <div className="kv-sim-overlay" role="dialog" aria-label="编辑章节">
      <div className="kv-sim-dialog">
        <h3>编辑章节</h3>
        <p className="kv-sim-muted">编辑后的内容将用于导入到章节库。</p>
        <label>
          章节标题
          <input value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <label>
          章节内容
          <textarea rows={14} value={content} onChange={(e) => setContent(e.target.value)} />
        </label>
        <small>{countWords(content)} 字</small>
        <div className="kv-sim-row">
          <button type="button" onClick={onClose}>
            放弃
          </button>
          <button
            type="button"
            className="kv-sim-primary"
            onClick={() => {
              const chapters = draft.chapters.map((c, i) => (i === index ? { ...c, title: title.trim() || c.title, content } : c));
              useSimulationStore.getState().setCurrentDraft({ ...draft, chapters, totalWords: chapters.reduce((s, c) => s + countWords(c.content), 0) });
              onClose();
            }}
          >
            保存修改
          </button>
        </div>
      </div>
    </div>
  );
}

export function DraftPanel() {
  const draft = useSimulationStore((s) => s.currentDraft);
  const framework = useSimulationStore((s) => s.currentFramework);
  const [importing, setImporting] = useState(false);
  const [editing, setEditing] = useState<number | null>(null);
  const [exporting, setExporting] = useState(false);
  const [copied, setCopied] = useState(false);
  const [, banner] = useTimedBanner();
  if (!draft) return <p className="kv-sim-empty">暂无草稿</p>;
  const exportDraft = async () => {
    const projectPath = useWikiStore.getState().project?.path;
    if (!projectPath || !framework) return;
    setExporting(true);
    try {
      banner(`草稿已导出到：${await exportStoryDraft(projectPath, framework, draft)}`, 5, 'info');
    } catch (e) {
      banner(e instanceof Error && e.message ? e.message : '导出失败', 5, 'error');
    } finally {
      setExporting(false);
    }
  };
  const copyAll = async () => {
    const text = draft.chapters.map((c) => `${c.title}\n\n${c.content}`).join('\n\n---\n\n');
    await navigator.clipboard?.writeText(text).catch(() => undefined);
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };
  return (
    <div className="kv-sim-draft" data-testid="sim-draft">
      <header className="kv-sim-row">
        <button type="button" onClick={() => useSimulationStore.getState().setPhase('report-viewing')} aria-label="返回报告">
          ←
        </button>
        <h3>故事草稿</h3>
        <button type="button" onClick={() => setImporting(true)}>
          导入到章节库
        </button>
        <button type="button" disabled={exporting} onClick={() => void exportDraft()}>
          {exporting ? '导出中...' : '导出MD'}
        </button>
        <button type="button" onClick={() => void copyAll()}>
          {copied ? '已复制' : '复制全部'}
        </button>
      </header>
      <p>总字数: {draft.totalWords}</p>
      {draft.chapters.map((c, i) => (
        <article key={i} className="kv-sim-card">
          <header className="kv-sim-row">
            <h4>{c.title}</h4>
            <button type="button" onClick={() => setEditing(i)}>
              编辑章节
            </button>
          </header>
          <p className="kv-sim-pre">{c.content}</p>
          {c.content !== c.rawContent ? <small>✓ 已编辑（原始内容已备份）</small> : null}
        </article>
      ))}
      {importing ? <ImportDialog draft={draft} onClose={() => setImporting(false)} /> : null}
      {editing !== null ? <EditChapterDialog index={editing} onClose={() => setEditing(null)} /> : null}
    </div>
  );
}

/**
 * A saved result as the selector names it: its time and mode in the writer's words, and whether it
 * is unfinished, so two results of one minute can be told apart.
 */
export function resultLabel(r: { report: { createdAt?: unknown; mode?: unknown }; status?: string }): string {
  const mode = String(r.report.mode ?? '');
  const name = MODE_PRESENTATION[mode as SimulationMode]?.name ?? mode;
  const unfinished = r.status === 'partial' || r.status === 'cancelled' ? ' · 未完成' : '';
  return `${shortTime(String(r.report.createdAt ?? ''))} (${name})${unfinished}`;
}
