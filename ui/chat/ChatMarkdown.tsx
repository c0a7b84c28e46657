// A chat reply rendered as Markdown. Replies are untrusted text: raw HTML is never interpreted,
// links are shown but not followed, wiki links become buttons that open an existing page in the
// editor, and images load only through the project's file route.
import { useEffect, useMemo, useState, type ReactNode } from 'react';
import type { Components } from 'react-markdown';
import 'katex/dist/katex.min.css';
import { fileExists } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import { resolveImageSrc } from './image-src';
import { MermaidBlock } from './MermaidBlock';
import { prepareChatMarkdown } from './chat-markdown-prepare';
import { chatElements, chatTree } from './chat-markdown-render';
import { highlightCode } from './highlight';

const WIKI_FOLDERS = ['wiki/entities/', 'wiki/concepts/', 'wiki/sources/', 'wiki/queries/', 'wiki/comparisons/', 'wiki/synthesis/', 'wiki/'];

function WikiLinkButton({ page, children }: { page: string; children: ReactNode }) {
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const [target, setTarget] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let live = true;
    (async () => {
      if (!projectPath || page.split('/').includes('..')) return null;
      const root = projectPath.replace(/\\/g, '/').replace(/\/+$/, '');
      for (const folder of WIKI_FOLDERS) {
        const path = `${root}/${folder}${page}.md`;
        if (await fileExists(path).catch(() => false)) return path;
      }
      return null;
    })().then((found) => live && setTarget(found));
    return () => {
      live = false;
    };
  }, [projectPath, page]);
  if (!target) {
    return (
      <span className="kv-chat-wikilink-missing" title={`Page not found: ${page}`}>
        {children}
      </span>
    );
  }
  const open = () => {
    const s = useWikiStore.getState();
    s.setSelectedFile(target);
    if (s.activeView !== 'wiki') void s.setActiveView('wiki');
  };
  return (
    <button type="button" className="kv-chat-wikilink" title={`Open wiki page: ${page}`} onClick={open}>
      {children}
    </button>
  );
}

function safeDecode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/** A chat's own view of a tagged code block; undefined leaves the block to the default view. */
export type CodeBlockView = (lang: string, text: string) => ReactNode | undefined;

export function chatMarkdownComponents(projectPath: string | null, codeBlock?: CodeBlockView): Components {
  return {
    a: ({ href, children }) => {
      if (href?.startsWith('wikilink:')) return <WikiLinkButton page={safeDecode(href.slice('wikilink:'.length))}>{children}</WikiLinkButton>;
      // Shown as a link, never followed: a click must not take the window away from the chat.
      return (
        <span className="kv-chat-link" title={href}>
          {children}
        </span>
      );
    },
    img: ({ src, alt }) => {
      const written = typeof src === 'string' ? safeDecode(src) : '';
      const resolved = resolveImageSrc(written, projectPath);
      return resolved ? <img src={resolved} alt={alt ?? ''} data-mdsrc={written} loading="lazy" /> : null;
    },
    table: ({ children }) => (
      <div className="kv-chat-table-wrap">
        <table>{children}</table>
      </div>
    ),
    code: ({ className, children }) => {
      const lang = /language-(\S+)/.exec(className ?? '')?.[1];
      const text = String(children).replace(/\n$/, '');
      if (lang === 'mermaid') return <MermaidBlock code={text} />;
      if (!lang) return <code className={className}>{children}</code>;
      const own = codeBlock?.(lang, text);
      if (own !== undefined) return own;
      return <code className={className} dangerouslySetInnerHTML={{ __html: highlightCode(text, lang) }} />;
    },
    pre: ({ children }) => (
      <pre dir="ltr" className="kv-md-pre">
        {children}
      </pre>
    ),
  };
}

const HAN = /\p{Script=Han}/u;

/** `settled` says the text will not change again, so its tree is kept for the next time it is shown. */
export function ChatMarkdown({ text, codeBlock, settled = true }: { text: string; codeBlock?: CodeBlockView; settled?: boolean }) {
  const projectPath = useWikiStore((s) => s.project?.path ?? null);
  const tree = useMemo(() => chatTree(prepareChatMarkdown(text), settled), [text, settled]);
  const parts = useMemo(() => chatMarkdownComponents(projectPath, codeBlock), [projectPath, codeBlock]);
  const content = useMemo(() => chatElements(tree, parts), [tree, parts]);
  return (
    <div className="kv-markdown kv-chat-markdown" dir="auto" lang={HAN.test(text) ? 'zh-CN' : undefined}>
      {content}
    </div>
  );
}
