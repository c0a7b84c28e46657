// Files that are not the workspace's Markdown documents: media of the project, code and data as
// text, plain text rendered as Markdown, HTML with its preview, and everything else by name only.
import { useEffect, useRef } from 'react';
import { parseFrontmatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { assetUrl } from '../platform';
import { pathOnDisk } from '../project/disk-path';
import { useWikiStore } from '../project/wiki-store';
import { extensionOf, fileKindOf, highlightLanguageOf } from './file-kinds';
import { FrontMatterCard } from './FrontMatterCard';
import { HtmlDocumentView } from './HtmlDocumentView';
import { MarkdownView } from './MarkdownView';

export interface FilePreviewProps {
  filePath: string;
  textContent: string;
  onSave?: (text: string) => Promise<void>;
}

const CATEGORY_ICON: Record<string, string> = { document: '▤', unknown: '▢' };

function Header({ path, label }: { path: string; label?: string }) {
  const projectPath = useWikiStore((s) => s.project?.path);
  return (
    <header className="kv-file-head">
      <code className="kv-file-path">{pathOnDisk(path, projectPath)}</code>
      {label && <span className="kv-file-tag">{label}</span>}
    </header>
  );
}

function TextView({ filePath, text }: { filePath: string; text: string }) {
  const { frontmatter, body } = parseFrontmatter(text);
  const holder = useRef<HTMLDivElement>(null);
  const pending = useWikiStore((s) => s.pendingScrollImageSrc);
  useEffect(() => {
    if (!pending) return;
    const img = [...(holder.current?.querySelectorAll('img') ?? [])].find((i) => i.getAttribute('data-mdsrc') === pending);
    useWikiStore.getState().setPendingScrollImageSrc(null);
    if (!img) return;
    img.scrollIntoView({ block: 'center' });
    if (!img.complete) img.addEventListener('load', () => img.scrollIntoView({ block: 'center', behavior: 'smooth' }), { once: true });
    img.classList.add('kv-image-flash');
    setTimeout(() => img.classList.remove('kv-image-flash'), 1800);
  }, [pending]);
  return (
    <div className="kv-file-text" ref={holder}>
      <Header path={filePath} label="Text" />
      <FrontMatterCard data={frontmatter} />
      <MarkdownView body={frontmatter ? body : text} />
    </div>
  );
}

export function FilePreview({ filePath, textContent, onSave }: FilePreviewProps) {
  const projectPath = useWikiStore((s) => s.project?.path);
  const kind = fileKindOf(filePath);
  const name = normalizePath(filePath).split('/').pop() ?? filePath;
  const ext = extensionOf(filePath);
  if ((kind === 'code' || kind === 'data') && (ext === 'html' || ext === 'htm')) return <HtmlDocumentView filePath={filePath} content={textContent} onSave={onSave} />;
  switch (kind) {
    case 'image':
      return (
        <div className="kv-file-media">
          <Header path={filePath} />
          <img src={assetUrl(filePath)} alt={name} />
        </div>
      );
    case 'video':
      return (
        <div className="kv-file-media">
          <Header path={filePath} />
          <video src={assetUrl(filePath)} controls>
            <track kind="captions" label={name} />
          </video>
        </div>
      );
    case 'audio':
      return (
        <div className="kv-file-media kv-file-audio">
          <span aria-hidden="true">♪</span>
          <strong>{name}</strong>
          <audio src={assetUrl(filePath)} controls />
        </div>
      );
    case 'code':
    case 'data':
      return (
        <div className="kv-file-code">
          <Header path={filePath} label={highlightLanguageOf(filePath)} />
          <pre dir="ltr">{textContent}</pre>
        </div>
      );
    case 'text':
      return <TextView filePath={filePath} text={textContent} />;
    default:
      return (
        <div className="kv-file-unsupported">
          <span aria-hidden="true" className="kv-file-icon">
            {CATEGORY_ICON[kind] ?? '▢'}
          </span>
          <strong>{name}</strong>
          <code>{pathOnDisk(filePath, projectPath)}</code>
          <p>暂不支持预览该类型文件</p>
        </div>
      );
  }
}
