// The search view: searches the open novel (mixed search with source chips in novel mode, the
// knowledge search otherwise), lists the matching pages and the images in them, and opens a page,
// or an image's place in its source, in the editor.
import { useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { Button } from '../lib/ui/button';
import { Input } from '../lib/ui/form';
import { normalizePath } from '../lib/path-utils';
import { readFile } from '../project/fs';
import { resolveRawSourceForMedia, resolveWikiRelativePath } from '../project/media-source';
import { useWikiStore } from '../project/wiki-store';
import { ImageDialog, ImageCard } from './SearchImages';
import { Highlight } from './Highlight';
import { useKeywordIndexProgress } from './keyword-index';
import { imageHits, INITIAL_TOGGLES, rememberQuery, resultCountLine, runViewSearch, type ImageHit, type ResultRow, type SourceToggles } from './search-view-model';
import './memory.css';

export interface SearchViewProps {
  onClose?: () => void;
  onOpenFile?: (target: { path: string; scrollImageSrc?: string }) => void;
}

const CHIPS: Array<{ key: keyof SourceToggles; label: string }> = [
  { key: 'includeKeyword', label: '关键词' },
  { key: 'includeVector', label: '向量' },
  { key: 'includeGraph', label: '图谱' },
  { key: 'includeRecentChapters', label: '最近章节' },
  { key: 'includeCanon', label: '正史库' },
];

type Phase = 'idle' | 'searching' | 'done';

export async function openInEditor(target: { path: string; scrollImageSrc?: string }): Promise<void> {
  const content = await readFile(target.path);
  const s = useWikiStore.getState();
  await s.setActiveView('wiki');
  s.setSearchPanelOpen(false);
  s.setSelectedFile(target.path);
  s.setFileContent(content);
  if (target.scrollImageSrc) s.setPendingScrollImageSrc(target.scrollImageSrc);
}

/** The picture's source document when an import made it (scrolled to the picture's address taken
 * against the wiki folder), else the page that holds the picture. */
export async function jumpToImageSource(
  target: { path: string; scrollImageSrc: string },
  projectPath: string | null,
): Promise<{ path: string; scrollImageSrc: string }> {
  if (!projectPath) return target;
  const raw = await resolveRawSourceForMedia(target.scrollImageSrc, projectPath).catch(() => null);
  return raw ? { path: raw, scrollImageSrc: resolveWikiRelativePath(target.scrollImageSrc, projectPath) } : target;
}

function relativeToWiki(path: string): string {
  const i = path.indexOf('/wiki/');
  return i >= 0 ? path.slice(i + 6) : path;
}

export function SearchView({ onClose, onOpenFile }: SearchViewProps) {
  const project = useWikiStore((s) => s.project);
  const novelMode = useWikiStore((s) => s.novelMode);
  // The first search of a large novel waits for its keyword index: the writer sees how far it is.
  const indexing = useKeywordIndexProgress((s) => (project && s.projectPath && normalizePath(project.path) === s.projectPath ? `${s.done}/${s.total}` : null));
  const trigger = useWikiStore((s) => s.searchTrigger) as { query: string; ts: number } | null;
  const [query, setQuery] = useState('');
  const [toggles, setToggles] = useState<SourceToggles>(INITIAL_TOGGLES);
  const [rows, setRows] = useState<ResultRow[]>([]);
  const [phase, setPhase] = useState<Phase>('idle');
  const [searched, setSearched] = useState('');
  const [showAll, setShowAll] = useState(false);
  const [preview, setPreview] = useState<ImageHit | null>(null);
  const run = useRef(0);

  const search = useCallback(
    async (text: string) => {
      const q = text.trim();
      const id = ++run.current;
      if (!project || !q) {
        setRows([]);
        setPhase('idle');
        return;
      }
      rememberQuery(project.id, q);
      setPhase('searching');
      setSearched(q);
      setShowAll(false);
      let found: ResultRow[] = [];
      try {
        found = await runViewSearch(project.path, q, novelMode, toggles);
      } catch (err) {
        console.warn('[Search] 搜索失败', err);
      }
      if (id !== run.current) return;
      setRows(found);
      setPhase('done');
    },
    [project, novelMode, toggles],
  );

  useEffect(() => {
    if (!trigger || !trigger.query) return;
    useWikiStore.getState().setSearchTrigger(null);
    setQuery(trigger.query);
    void search(trigger.query);
  }, [trigger, search]);

  const images = useMemo(() => imageHits(rows, query), [rows, query]);
  const matching = images.filter((i) => i.altMatchesQuery);
  const supporting = images.length - matching.length;
  const shownImages = showAll ? images : matching;
  const open = onOpenFile ?? ((t) => void openInEditor(t).catch((err) => console.warn('[Search] 打开文件失败', err)));

  const onKeyDown = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    e.preventDefault();
    void search(query);
  };

  return (
    <section className="kv-search" aria-label="剧情搜索">
      <header className="kv-search-head">
        <nav className="kv-search-crumb" aria-label="位置">
          <span>{project?.name ?? '未选择项目'}</span>
          <span aria-hidden="true">/</span>
          <span>搜索</span>
        </nav>
        {onClose && (
          <Button variant="ghost" size="sm" onClick={onClose}>
            关闭
          </Button>
        )}
      </header>
      <h1 className="kv-search-title">找到故事的线索。</h1>
      <label className="kv-search-field">
        <span className="kv-sr-only">搜索书内内容</span>
        <Input
          type="search"
          aria-label="搜索书内内容"
          placeholder={novelMode ? '搜索人物、事件、伏笔...' : '搜索资料库页面...'}
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={onKeyDown}
        />
      </label>
      {novelMode && (
        <div className="kv-search-chips" role="group" aria-label="搜索来源">
          {CHIPS.map((c) => (
            <button key={c.key} type="button" className="kv-search-chip" aria-pressed={toggles[c.key]} onClick={() => setToggles((t) => ({ ...t, [c.key]: !t[c.key] }))}>
              {c.label}
            </button>
          ))}
        </div>
      )}
      {indexing && (
        <p className="kv-search-state" role="status">
          正在建立关键词索引（{indexing}）…
        </p>
      )}
      {phase === 'idle' && <p className="kv-search-state">按回车键搜索</p>}
      {phase === 'searching' && <p className="kv-search-state" role="status">正在搜索...</p>}
      {phase === 'done' && rows.length === 0 && (
        <p className="kv-search-state">
          {novelMode ? '未找到相关剧情' : '未找到相关结果'} “{searched}”
        </p>
      )}
      {phase === 'done' && rows.length > 0 && (
        <div className="kv-search-results">
          <p className="kv-search-count">
            {resultCountLine(rows.length)}{matching.length > 0 ? ` · ${matching.length} 张图片匹配` : ''}
            {supporting > 0 ? ` · 已匹配页面关联 +${supporting}` : ''}
          </p>
          {images.length > 0 && (
            <section aria-label="图片">
              <h2 className="kv-search-section">
                图片 <span>{shownImages.length}</span>
              </h2>
              <div className="kv-search-images">
                {shownImages.map((img) => (
                  <ImageCard key={img.url} hit={img} query={query} projectPath={project?.path ?? ''} onOpen={() => setPreview(img)} />
                ))}
              </div>
              {supporting > 0 && (
                <Button variant="link" size="sm" onClick={() => setShowAll((v) => !v)}>
                  {showAll ? '隐藏附属' : `显示全部 (+${supporting})`}
                </Button>
              )}
            </section>
          )}
          <section aria-label="页面">
            <h2 className="kv-search-section">
              页面 <span>{rows.length}</span>
            </h2>
            <ul className="kv-search-rows">
              {rows.map((r) => (
                <li key={r.path}>
                  <button type="button" className="kv-search-row" onClick={() => open({ path: r.path })}>
                    <span className="kv-search-row-title">
                      <Highlight text={r.title} query={query} />
                    </span>
                    <span className="kv-search-row-path">{relativeToWiki(r.path)}</span>
                    <span className="kv-search-row-snippet">
                      <Highlight text={r.snippet} query={query} />
                    </span>
                  </button>
                </li>
              ))}
            </ul>
          </section>
        </div>
      )}
      <ImageDialog hit={preview} query={query} projectPath={project?.path ?? ''} onClose={() => setPreview(null)} onJump={(target) => (setPreview(null), void jumpToImageSource(target, project?.path ?? null).then(open))} />
    </section>
  );
}
