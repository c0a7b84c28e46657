// The card of a page's front matter: type, title, dates, tags, description, origin, the sources
// and related pages as chips that open what they name, and every other field under "更多".
import type { FrontmatterValue } from '../lib/frontmatter';
import { parseWikiLink, resolveSourceReference, resolveWikiLink, useWikiStore } from '../project/wiki-store';

const TYPES: Record<string, [string, string]> = {
  entity: ['实体', '◆'],
  concept: ['概念', '◇'],
  query: ['问题', '？'],
  source: ['资料', '▤'],
  thesis: ['论点', '✦'],
  finding: ['发现', '✧'],
  event: ['事件', '◷'],
  overview: ['概览', '☰'],
  chapter: ['章节', '§'],
  outline: ['大纲', '▦'],
};

const OWN_KEYS = new Set(['title', 'type', 'tags', 'created', 'description', 'sources', 'related', 'origin', 'chapter_number', 'chapter_status', 'outline_type']);

const list = (v: FrontmatterValue | undefined): string[] => (Array.isArray(v) ? v : v ? [v] : []).filter((s) => s.trim());
const text = (v: FrontmatterValue | undefined): string => (Array.isArray(v) ? v.join(', ') : (v ?? '')).trim();

function sourceIcon(name: string): string {
  const ext = name.split('.').pop()?.toLowerCase() ?? '';
  if (['png', 'jpg', 'jpeg', 'gif', 'webp'].includes(ext)) return '▣';
  if (['pdf', 'doc', 'docx', 'epub'].includes(ext)) return '▤';
  return '▢';
}

export function FrontMatterCard({ data }: { data: Record<string, FrontmatterValue> | null | undefined }) {
  const project = useWikiStore((s) => s.project);
  const index = useWikiStore((s) => s.projectPathIndex);
  const tree = useWikiStore((s) => s.fileTree);
  if (!data) return null;
  const root = project ? project.path.replace(/\\/g, '/').replace(/\/$/, '') : '';
  const type = text(data.type);
  const [typeLabel, icon] = TYPES[type] ?? ['Page', '▢'];
  const tags = list(data.tags);
  const sources = list(data.sources);
  const related = list(data.related);
  const more = Object.entries(data).filter(([k, v]) => !OWN_KEYS.has(k) && text(v));
  const shown = [text(data.title), type, text(data.created), text(data.description), text(data.origin)].some(Boolean) || tags.length + sources.length + related.length + more.length > 0;
  if (!shown) return null;
  const open = (path: string | null) => path && useWikiStore.getState().setSelectedFile(path);
  return (
    <section className="kv-fm-card" aria-label="页面信息">
      <header className="kv-fm-head">
        <span className="kv-fm-chip" data-type={TYPES[type] ? type : 'page'} aria-hidden="true">
          {icon}
        </span>
        {text(data.title) && <strong className="kv-fm-title">{text(data.title)}</strong>}
        <span className="kv-fm-type">{typeLabel}</span>
        {text(data.created) && <span className="kv-fm-date">{text(data.created)}</span>}
      </header>
      {tags.length > 0 && (
        <div className="kv-fm-tags">
          {tags.map((t) => (
            <span key={t} className="kv-fm-tag">
              #{t}
            </span>
          ))}
        </div>
      )}
      {text(data.description) && <p className="kv-fm-description">{text(data.description)}</p>}
      {text(data.origin) && <p className="kv-fm-origin">来源：{text(data.origin)}</p>}
      {sources.length > 0 && (
        <div className="kv-fm-row">
          <span>资料 ({sources.length})</span>
          {sources.map((s) => {
            const name = parseWikiLink(s).slug;
            const path = root ? resolveSourceReference(index, name, `${root}/raw/sources`, tree) : null;
            return (
              <button key={s} type="button" className="kv-fm-ref" data-missing={path ? undefined : 'true'} title={path ? undefined : `未在 raw/sources/ 中找到资料：${name}`} onClick={() => open(path)}>
                {sourceIcon(name)} {name}
              </button>
            );
          })}
        </div>
      )}
      {related.length > 0 && (
        <div className="kv-fm-row">
          <span>关联 ({related.length})</span>
          {related.map((r) => {
            const link = parseWikiLink(r);
            const path = root ? resolveWikiLink(index, link.slug, `${root}/wiki`, tree) : null;
            return (
              <button key={r} type="button" className="kv-fm-ref" data-missing={path ? undefined : 'true'} title={path ? undefined : `未找到关联页面：${link.slug}`} onClick={() => open(path)}>
                {link.label}
              </button>
            );
          })}
        </div>
      )}
      {more.length > 0 && (
        <details className="kv-fm-more">
          <summary>更多</summary>
          {more.map(([k, v]) => (
            <div key={k}>
              {k}: {text(v)}
            </div>
          ))}
        </details>
      )}
    </section>
  );
}
