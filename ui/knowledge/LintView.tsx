// The knowledge check: run it (with the model's semantic check when ticked), read the warnings and
// hints, open, fix or delete each finding, and in novel mode browse the earlier checks.
import './lint.css';
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { Button } from '../lib/ui/button';
import { confirm } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { subscribeWorkspaceServices, workspaceServices, type GenerationHistoryRecord } from '../project/workspace-services';
import { knowledgePagePath, LINT_TYPE_LABEL, type LintResult } from './lint';
import { deleteLintHistory, deleteOrphan, fixLintResult, openLintPage, runLint, type LintRun } from './lint-run';

function ResultRow({ result, run, fixing, onFix, onDelete }: { result: LintResult; run: LintRun; fixing: boolean; onFix: () => void; onDelete: () => void }) {
  const open = (page: string) => void openLintPage(run.projectPath, page);
  return (
    <li className="kv-lint-row" data-type={result.type} data-ui="lint-result">
      <div className="kv-lint-row-head">
        <span className="kv-lint-type">{LINT_TYPE_LABEL[result.type]}</span>
        <span className="kv-lint-page">{result.page}</span>
        <span className="kv-lint-actions">
          <Button size="xs" variant="ghost" onClick={() => open(result.page)}>
            打开
          </Button>
          <Button size="xs" variant="outline" disabled={fixing} onClick={onFix}>
            {fixing ? '修复中...' : '修复'}
          </Button>
          {result.type === 'orphan' && (
            <Button size="xs" variant="ghost" className="kv-lint-delete" onClick={onDelete}>
              删除
            </Button>
          )}
        </span>
      </div>
      <p className="kv-lint-detail">{result.detail}</p>
      {!!result.affectedPages?.length && (
        <div className="kv-lint-pages">
          {result.affectedPages.map((p) =>
            knowledgePagePath(run.projectPath, p) ? (
              <button key={p} type="button" className="kv-lint-chip" onClick={() => open(p)}>
                {p}
              </button>
            ) : (
              // A name the model wrote that would leave the knowledge folder is shown, never opened.
              <span key={p} className="kv-lint-chip" data-outside="true">
                {p}
              </span>
            ),
          )}
        </div>
      )}
    </li>
  );
}

function History({ projectPath, version }: { projectPath: string; version: number }) {
  const { listGenerationHistory } = useSyncExternalStore(subscribeWorkspaceServices, workspaceServices);
  const [records, setRecords] = useState<GenerationHistoryRecord[]>([]);
  const [open, setOpen] = useState<string | null>(null);
  const reload = useCallback(() => {
    if (!listGenerationHistory) return;
    void listGenerationHistory(projectPath, 'lint').then(setRecords, () => setRecords([]));
  }, [listGenerationHistory, projectPath]);
  useEffect(reload, [reload, version]);
  if (!listGenerationHistory || !records.length) return null;
  const remove = async (r: GenerationHistoryRecord) => {
    try {
      if (!(await deleteLintHistory(projectPath, r, confirm))) return;
      setOpen(null);
      reload();
    } catch (err) {
      console.error('删除历史记录失败:', err);
    }
  };
  return (
    <section className="kv-lint-history" aria-label="历史检查记录">
      <h2>历史检查记录</h2>
      <ul>
        {records.map((r) => {
          const results = (r.results ?? []) as LintResult[];
          const warnings = results.filter((x) => x.severity === 'warning').length;
          return (
            <li key={r.filePath}>
              <div className="kv-lint-history-head">
                <button type="button" className="kv-lint-history-toggle" aria-expanded={open === r.filePath} onClick={() => setOpen(open === r.filePath ? null : r.filePath)}>
                  <strong>{r.title}</strong>
                  <span>{r.createdAt.slice(0, 10)}</span>
                  <span>{`${warnings} 个警告，${results.length - warnings} 个提示`}</span>
                </button>
                <Button size="xs" variant="ghost" onClick={() => void remove(r)}>
                  删除
                </Button>
              </div>
              {open === r.filePath &&
                (results.length ? (
                  <ul className="kv-lint-history-results">
                    {results.map((x, i) => (
                      <li key={i}>
                        <span className="kv-lint-page">{x.page}</span> {x.detail}
                      </li>
                    ))}
                  </ul>
                ) : (
                  <p className="kv-lint-muted">本次没有发现问题</p>
                ))}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function LintView({ onBack }: { onBack?: () => void }) {
  const project = useWikiStore((s) => s.project);
  const novel = useWikiStore((s) => s.novelMode);
  const stored = useWikiStore((s) => s.lintRun) as unknown as LintRun | null;
  const [semantic, setSemantic] = useState(false);
  const [fixing, setFixing] = useState<LintResult | null>(null);
  const [historyVersion, setHistoryVersion] = useState(0);
  const run = stored && project && stored.projectPath === project.path ? stored : null;
  const results = run?.results ?? [];
  const warnings = results.filter((r) => r.severity === 'warning');
  const infos = results.filter((r) => r.severity !== 'warning');

  const start = () => {
    if (!project || run?.running) return;
    void runLint({ semantic, onHistorySaved: () => setHistoryVersion((v) => v + 1) });
  };
  const fix = async (r: LintResult) => {
    if (!run) return;
    setFixing(r);
    try {
      await fixLintResult(run.projectPath, run.runId, r);
    } finally {
      setFixing(null);
    }
  };
  const remove = (r: LintResult) => run && void deleteOrphan(run.projectPath, run.runId, r, confirm);

  const section = (label: string, list: LintResult[]) =>
    list.length > 0 && run ? (
      <section className="kv-lint-section" aria-label={label}>
        <h2>{`${label} (${list.length})`}</h2>
        <ul>
          {list.map((r, i) => (
            <ResultRow key={`${r.type}:${r.page}:${i}`} result={r} run={run} fixing={fixing === r} onFix={() => void fix(r)} onDelete={() => remove(r)} />
          ))}
        </ul>
      </section>
    ) : null;

  return (
    <div className="kv-lint" data-ui="lint-view">
      <header className="kv-lint-head">
        <div>
          <h1>{novel ? '连贯性检查' : '资料库检查'}</h1>
          {run?.hasRun && <p className="kv-lint-muted">{`${results.length} 个问题`}</p>}
        </div>
        <div className="kv-lint-controls">
          <label className="kv-lint-check">
            <input type="checkbox" checked={semantic} onChange={(e) => setSemantic(e.target.checked)} />
            语义检查 (LLM)
          </label>
          <Button size="sm" disabled={!project || !!run?.running} onClick={start}>
            {run?.running ? '检查中...' : '开始检查'}
          </Button>
          {onBack && (
            <Button size="sm" variant="outline" onClick={onBack}>
              返回记忆中心
            </Button>
          )}
        </div>
      </header>
      <div className="kv-lint-scroll">
        {run?.error && (
          <p className="kv-lint-error" role="alert">
            {run.error}
          </p>
        )}
        {!run?.hasRun ? (
          <div className="kv-lint-empty">
            <p>{novel ? '检查人设、时间线、伏笔等连贯性' : '运行检查以诊断资料库健康状况'}</p>
            <p className="kv-lint-muted">检查孤立页面、失效链接等问题</p>
          </div>
        ) : results.length === 0 ? (
          <div className="kv-lint-empty">
            <p>{novel ? '连贯性良好！' : '一切正常！'}</p>
            <p className="kv-lint-muted">未发现问题。</p>
          </div>
        ) : (
          <>
            {section('警告', warnings)}
            {section('提示', infos)}
          </>
        )}
        {novel && project && <History projectPath={project.path} version={historyVersion} />}
      </div>
    </div>
  );
}
