// "统一导出中心": one project's finished writing as plain files — chapters, outlines, analysed
// books, simulations and soul works — as UTF-8 text or Word documents, without touching the sources.
import { useEffect, useMemo, useRef, useState } from 'react';
import { Button } from '../../lib/ui/button';
import { loadProjectRegistry } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import '../backup/backup.css';
import { defaultExportOutput, exportWorksToFiles, type ExportFormat, type ExportOutput } from './export-run';
import { collectExportWorks, EXPORT_CATEGORIES, type ExportCategory, type ExportProject, type GatheredWorks } from './gather';

const NEWEST = Number.MAX_SAFE_INTEGER;

interface ListedProject extends ExportProject {
  lastOpened: number;
}

/** The registry's projects with the open one among them, newest first. */
export async function exportProjectList(current: ExportProject | null, load = loadProjectRegistry): Promise<ListedProject[]> {
  const registry = await load();
  const byId = new Map<string, ListedProject>();
  for (const e of Object.values(registry)) {
    if (e && typeof e.id === 'string') byId.set(e.id, { id: e.id, name: e.name, path: e.path, lastOpened: typeof e.lastOpened === 'number' ? e.lastOpened : 0 });
  }
  if (current) {
    const known = byId.get(current.id);
    byId.set(current.id, { id: current.id, name: current.name, path: current.path, lastOpened: known ? known.lastOpened : NEWEST });
  }
  return [...byId.values()].sort((a, b) => b.lastOpened - a.lastOpened);
}

const FORMATS: Array<[ExportFormat, string]> = [
  ['txt', 'UTF-8 TXT'],
  ['docx', 'Word DOCX'],
];

export function ExportCenterPanel({
  currentProject,
  collect = collectExportWorks,
  output = defaultExportOutput,
}: {
  currentProject: ExportProject | null;
  collect?: typeof collectExportWorks;
  output?: ExportOutput;
}) {
  const [projects, setProjects] = useState<ListedProject[]>(() => (currentProject ? [{ ...currentProject, lastOpened: NEWEST }] : []));
  const [selectedId, setSelectedId] = useState<string | null>(currentProject?.id ?? null);
  const [listVersion, setListVersion] = useState(0);
  const [works, setWorks] = useState<GatheredWorks | null>(null);
  const [ticked, setTicked] = useState<Set<ExportCategory>>(new Set());
  const [format, setFormat] = useState<ExportFormat>('txt');
  const [reading, setReading] = useState(false);
  const [exporting, setExporting] = useState(false);
  const [status, setStatus] = useState('');
  const shown = useRef(true);
  const gatherToken = useRef(0);

  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);

  const currentKey = currentProject ? `${currentProject.id}\n${currentProject.name}\n${currentProject.path}` : '';
  useEffect(() => {
    let live = true;
    exportProjectList(currentProject)
      .then((list) => {
        if (!live) return;
        setProjects(list);
        setSelectedId((sel) => sel ?? list[0]?.id ?? null);
        setListVersion((v) => v + 1);
      })
      .catch(() => live && setStatus('读取项目列表失败，请稍后重试。'));
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [currentKey]);

  const selected = projects.find((p) => p.id === selectedId) ?? null;
  useEffect(() => {
    setTicked(new Set());
    setWorks(null);
    setStatus('');
    const token = ++gatherToken.current;
    if (!selected) {
      setReading(false);
      return;
    }
    setReading(true);
    void collect({ id: selected.id, name: selected.name, path: selected.path }).then((got) => {
      // A project chosen meanwhile owns the panel now.
      if (token !== gatherToken.current) return;
      setWorks(got);
      setReading(false);
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [selected?.id, selected?.path, listVersion]);

  const chosenWorks = useMemo(() => (works ? EXPORT_CATEGORIES.filter((c) => ticked.has(c.id)).flatMap((c) => works[c.id]) : []), [works, ticked]);
  const locked = reading || exporting;

  const start = async () => {
    if (!chosenWorks.length) {
      setStatus('请先选择至少一类可导出内容。');
      return;
    }
    setExporting(true);
    setStatus('');
    try {
      const r = await exportWorksToFiles(chosenWorks, format, output, () => shown.current);
      if (!shown.current) return;
      setStatus(r.status === 'cancelled' ? '已取消导出，未继续写入文件。' : `已成功导出 ${r.exportedCount} 个文件。`);
    } catch (err) {
      if (!shown.current) return;
      const msg = err instanceof Error && err.message ? err.message : typeof err === 'string' && err ? err : '未知错误';
      setStatus(`导出失败：${msg}`);
    } finally {
      if (shown.current) setExporting(false);
    }
  };

  const statusLine = status || (chosenWorks.length > 0 ? `将导出 ${chosenWorks.length} 个文件。` : '请选择要导出的内容。');

  return (
    <div className="kv-backup" data-ui="export-center">
      <header className="kv-backup-header">
        <h2 className="kv-backup-title">统一导出中心</h2>
        <p className="kv-settings-hint">只读汇总项目内容，导出为 UTF-8 TXT 或真实 Word DOCX，不会修改源文件。</p>
      </header>
      <section className="kv-backup-card">
        <label className="kv-settings-field">
          <span className="kv-settings-label">选择项目</span>
          <select className="kv-input" aria-label="选择项目" value={selectedId ?? ''} disabled={locked || projects.length === 0} onChange={(e) => setSelectedId(e.target.value || null)}>
            {projects.length === 0 ? (
              <option value="">暂无可用项目</option>
            ) : (
              projects.map((p) => (
                <option key={p.id} value={p.id}>
                  {p.name}
                </option>
              ))
            )}
          </select>
        </label>
        <fieldset className="kv-backup-group">
          <legend>选择导出内容</legend>
          <p className="kv-settings-hint">没有内容的类别不可选择；每部作品保存为独立文件。</p>
          <div className="kv-export-categories">
            {EXPORT_CATEGORIES.map((c) => {
              const n = works?.[c.id].length ?? 0;
              const empty = !reading && n === 0;
              return (
                <label key={c.id} className="kv-export-category" data-export-category={c.id} data-empty={empty}>
                  <input
                    type="checkbox"
                    checked={ticked.has(c.id)}
                    disabled={locked || empty}
                    onChange={() =>
                      setTicked((s) => {
                        const next = new Set(s);
                        if (next.has(c.id)) next.delete(c.id);
                        else next.add(c.id);
                        return next;
                      })
                    }
                  />
                  <span>{c.label}</span>
                  <span className="kv-export-count">{reading ? '读取中' : n === 0 ? '无内容' : `${n} 个文件`}</span>
                </label>
              );
            })}
          </div>
        </fieldset>
        <fieldset className="kv-backup-group">
          <legend>导出格式</legend>
          <div className="kv-segmented" role="radiogroup" aria-label="导出格式">
            {FORMATS.map(([id, label]) => (
              <button key={id} type="button" role="radio" aria-checked={format === id} aria-pressed={format === id} disabled={locked} onClick={() => setFormat(id)}>
                {label}
              </button>
            ))}
          </div>
        </fieldset>
        <p className="kv-export-status" role="status" data-ui="export-status">
          {statusLine}
        </p>
        <div className="kv-settings-actions kv-backup-actions">
          <Button disabled={locked || !selected || chosenWorks.length === 0} onClick={() => void start()}>
            {exporting ? (
              <>
                <span className="kv-backup-spinner" aria-hidden="true" />
                正在导出…
              </>
            ) : (
              '开始导出'
            )}
          </Button>
        </div>
      </section>
    </div>
  );
}

/** The settings category page: the panel for whichever project is open. */
export default function ExportCenterSection() {
  const project = useWikiStore((s) => s.project);
  const current = useMemo(() => (project ? { id: project.id, name: project.name, path: project.path } : null), [project]);
  return <ExportCenterPanel currentProject={current} />;
}
