// The Markdown editor of the preview panel: for chapters the immersive editor alone; for other
// documents reading and editing modes with an Edit/Done switch. `onSave` always receives the
// front-matter block followed by the edited body.
import { forwardRef, lazy, Suspense, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import { parseFrontmatter } from '../lib/frontmatter';
import { buttonClassName } from '../lib/ui/button';
import { splitDocument } from './document-text';
import { FrontMatterCard } from './FrontMatterCard';
import { ImmersiveEditor, type HighlightRequest, type ImmersiveEditorHandle } from './ImmersiveEditor';
import { MarkdownView } from './MarkdownView';
import type { SelectionAction, SelectionInfo } from './SelectionToolbar';

const CrepeEditor = lazy(() => import('./CrepeEditor'));

export type EditorMode = 'read' | 'edit';

export interface MarkdownEditorProps {
  content: string;
  onSave: (text: string) => void;
  defaultMode?: EditorMode;
  immersiveWriting?: boolean;
  onSelectionAction?: (kind: SelectionAction, selection: SelectionInfo) => void;
  highlightRequest?: HighlightRequest | null;
  onHighlightHandled?: () => void;
  /** Outlines: the formatting toolbar over a selection in editing mode. */
  formatToolbar?: boolean;
}

export interface MarkdownEditorHandle {
  /** The whole live text of the immersive editor; null for the other modes. */
  getCurrentMarkdown: () => string | null;
  /** The immersive editor holds typing it has not reported yet. */
  hasUnreportedChange: () => boolean;
}

export const MarkdownEditor = forwardRef<MarkdownEditorHandle, MarkdownEditorProps>(function MarkdownEditor(props, ref) {
  const { content, onSave, defaultMode = 'read', immersiveWriting } = props;
  const [mode, setMode] = useState<EditorMode>(defaultMode);
  useEffect(() => setMode(defaultMode), [defaultMode]);
  const split = useMemo(() => splitDocument(content), [content]);
  // The immersive chapter editor shows no card; its frame reads the front matter itself.
  const front = useMemo(() => (immersiveWriting ? null : parseFrontmatter(content).frontmatter), [content, immersiveWriting]);
  const block = useRef(split.block);
  block.current = split.block;
  const immersive = useRef<ImmersiveEditorHandle>(null);
  useImperativeHandle(ref, () => ({
    getCurrentMarkdown: () => (immersive.current ? block.current + immersive.current.getLiveBodyMarkdown() : null),
    hasUnreportedChange: () => immersive.current?.hasUnreportedChange() ?? false,
  }));
  const save = (body: string) => onSave(block.current + body);

  if (immersiveWriting) {
    return (
      <div className="kv-immersive-scroll">
        <ImmersiveEditor
          ref={immersive}
          content={split.body}
          onSave={save}
          autoFocus
          onSelectionAction={props.onSelectionAction}
          highlightRequest={props.highlightRequest}
          onHighlightHandled={props.onHighlightHandled}
        />
      </div>
    );
  }
  return (
    <div className="kv-md-editor" data-mode={mode}>
      <div className="kv-md-editor-bar">
        <button
          type="button"
          className={buttonClassName('outline', 'xs')}
          title={mode === 'read' ? '编辑 Markdown 原文' : '完成编辑'}
          onClick={() => setMode(mode === 'read' ? 'edit' : 'read')}
        >
          {mode === 'read' ? '编辑' : '完成'}
        </button>
      </div>
      <FrontMatterCard data={front} />
      {mode === 'read' ? (
        <MarkdownView body={split.body} highlightHandcraftZones />
      ) : (
        <Suspense fallback={<div className="kv-view-loading">正在打开编辑器…</div>}>
          <CrepeEditor body={split.body} onChange={save} formatToolbar={props.formatToolbar} />
        </Suspense>
      )}
    </div>
  );
});
