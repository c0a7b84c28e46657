// An outline with an HTML twin: the twin as a read-only tree, or the outline's own editor frame.
import { useMemo, useState, type ReactNode } from 'react';
import { frameDocument } from '../project/html-frame';
import { useSkinVersion } from './use-skin-version';

export function DualFormatOutline({ htmlContent, mdEditor }: { htmlContent: string; mdEditor: ReactNode }) {
  const [format, setFormat] = useState<'html' | 'md'>('html');
  const skin = useSkinVersion();
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const doc = useMemo(() => frameDocument(htmlContent), [htmlContent, skin]);
  return (
    <div className="kv-dual-outline">
      <header className="kv-file-head">
        <strong>卷纲双格式</strong>
        <div role="tablist" className="kv-tabs">
          <button type="button" role="tab" aria-selected={format === 'html'} title="以 HTML 折叠树渲染" onClick={() => setFormat('html')}>
            HTML
          </button>
          <button type="button" role="tab" aria-selected={format === 'md'} title="以纯文字编辑（MD）" onClick={() => setFormat('md')}>
            MD
          </button>
        </div>
      </header>
      {format === 'html' ? <iframe className="kv-html-frame" title="卷纲 HTML 预览" sandbox="" srcDoc={doc} /> : mdEditor}
    </div>
  );
}
