// An HTML file: a preview in a frame that runs no script, and its source as editable text.
import { useEffect, useMemo, useState } from 'react';
import { buttonClassName } from '../lib/ui/button';
import { pathOnDisk } from '../project/disk-path';
import { useWikiStore } from '../project/wiki-store';
import { frameDocument } from '../project/html-frame';
import { useSkinVersion } from './use-skin-version';

export interface HtmlDocumentViewProps {
  filePath: string;
  content: string;
  onSave?: (text: string) => Promise<void>;
}

export function HtmlDocumentView({ filePath, content, onSave }: HtmlDocumentViewProps) {
  const [tab, setTab] = useState<'preview' | 'source'>('preview');
  const [draft, setDraft] = useState(content);
  const [saving, setSaving] = useState(false);
  const [note, setNote] = useState('');
  const skin = useSkinVersion();
  const projectPath = useWikiStore((s) => s.project?.path);
  useEffect(() => {
    setDraft(content);
    setNote('');
  }, [content, filePath]);
  const changed = draft !== content;
  // Rebuilt on a skin change or a change of the source's length, as the writer edits.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const doc = useMemo(() => frameDocument(draft), [skin, draft.length]);
  const save = async () => {
    if (!onSave) return;
    setSaving(true);
    try {
      await onSave(draft);
      setNote('已保存');
    } catch (err) {
      console.error('保存 HTML 失败:', err);
      setNote('保存失败，请重试');
    } finally {
      setSaving(false);
    }
  };
  return (
    <div className="kv-html-view">
      <header className="kv-file-head">
        <code className="kv-file-path">{pathOnDisk(filePath, projectPath)}</code>
        <span className="kv-file-tag">HTML</span>
        <div role="tablist" className="kv-tabs">
          <button type="button" role="tab" aria-selected={tab === 'preview'} title="渲染预览" onClick={() => setTab('preview')}>
            预览
          </button>
          <button type="button" role="tab" aria-selected={tab === 'source'} title="查看并编辑源码" onClick={() => setTab('source')}>
            源码
          </button>
        </div>
        {onSave && (
          <button type="button" className={buttonClassName('default', 'sm')} title="保存修改到文件" disabled={!changed || saving} onClick={() => void save()}>
            {saving ? '保存中…' : changed ? '保存' : '无修改'}
          </button>
        )}
        {note && <span className="kv-file-note">{note}</span>}
      </header>
      {tab === 'preview' ? (
        <iframe className="kv-html-frame" title="HTML 预览" sandbox="allow-same-origin" srcDoc={doc} />
      ) : (
        <textarea
          className="kv-html-source"
          dir="ltr"
          aria-label="HTML 源码"
          spellCheck={false}
          value={draft}
          onChange={(e) => {
            setDraft(e.target.value);
            setNote('');
          }}
        />
      )}
    </div>
  );
}
