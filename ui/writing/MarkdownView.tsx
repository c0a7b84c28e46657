// A document body rendered for reading: tables, math, wiki links, diagrams, images through the
// project's file route and the writer's inline marks. Raw HTML is never interpreted, and links
// leave the window only through the system opener.
import { useMemo, type MouseEvent, type ReactNode } from 'react';
import Markdown, { type Components } from 'react-markdown';
import rehypeKatex from 'rehype-katex';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import 'katex/dist/katex.min.css';
import { openUrl } from '../platform/opener';
import { resolveWikiLink, useWikiStore } from '../project/wiki-store';
import { resolveImageSrc } from '../chat/image-src';
import { prepareMarkdown, safeLinkTarget } from './markdown-prepare';
import { MermaidBlock } from '../chat/MermaidBlock';
import { rehypeMarks } from './rehype-marks';

export interface MarkdownViewProps {
  body: string;
  highlightHandcraftZones?: boolean;
}

const HAN = /\p{Script=Han}/u;

function openWikiLink(slug: string): void {
  const s = useWikiStore.getState();
  if (!s.project) return;
  const path = resolveWikiLink(s.projectPathIndex, slug, `${s.project.path.replace(/\\/g, '/')}/wiki`, s.fileTree);
  if (path) s.setSelectedFile(path);
}

function Link({ href, children }: { href?: string; children?: ReactNode }) {
  const target = href ? safeLinkTarget(href) : null;
  if (!target) return <span className="kv-md-link-dropped">{children}</span>;
  const onClick = (e: MouseEvent) => {
    e.preventDefault();
    if (target.startsWith('#')) openWikiLink(decodeURIComponent(target.slice(1)));
    else void openUrl(target).catch((err) => console.error('[markdown] 打开链接失败:', err));
  };
  return (
    <a href={target} onClick={onClick} data-wiki-link={target.startsWith('#') ? 'true' : undefined} rel="noreferrer">
      {children}
    </a>
  );
}

function components(projectPath: string | null): Components {
  return {
    a: ({ href, children }) => <Link href={href}>{children}</Link>,
    img: ({ src, alt }) => {
      // The parser percent-encodes addresses; the writer wrote (and the file system holds) the plain text.
      const written = typeof src === 'string' ? safeDecode(src) : '';
      const resolved = resolveImageSrc(written, projectPath);
      return resolved ? <img src={resolved} alt={alt ?? ''} data-mdsrc={written} loading="lazy" /> : null;
    },
    code: ({ className, children }) => {
      const lang = /language-(\S+)/.exec(className ?? '')?.[1];
      if (lang === 'mermaid') return <MermaidBlock code={String(children).replace(/\n$/, '')} />;
      return <code className={className}>{children}</code>;
    },
    pre: ({ children }) => (
      <pre dir="ltr" className="kv-md-pre">
        {children}
      </pre>
    ),
  };
}

function safeDecode(url: string): string {
  try {
    return decodeURI(url);
  } catch {
    return url;
  }
}

// Every address is decided by the components above; nothing is dropped here that they need.
const keepUrl = (url: string) => url;

export function MarkdownView({ body, highlightHandcraftZones = false }: MarkdownViewProps) {
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const source = useMemo(() => prepareMarkdown(body, highlightHandcraftZones), [body, highlightHandcraftZones]);
  const parts = useMemo(() => components(projectPath), [projectPath]);
  return (
    <div className="kv-markdown" dir="auto" lang={HAN.test(body) ? 'zh-CN' : undefined}>
      <Markdown remarkPlugins={[remarkGfm, remarkMath]} rehypePlugins={[rehypeKatex, rehypeMarks]} urlTransform={keepUrl} components={parts}>
        {source}
      </Markdown>
    </div>
  );
}
