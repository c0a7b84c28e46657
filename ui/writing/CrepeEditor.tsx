// The WYSIWYG Markdown editor of outlines and other pages (tables, math, history), started once
// with the body. The editor rewrites the loaded text in its own Markdown form; a report of just
// that form is not a change of the writer's and is not saved. It shares the chapter editor's
// context menu and find bar; outlines also get the formatting toolbar over a selection.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { Crepe } from '@milkdown/crepe';
import { editorViewCtx } from '@milkdown/kit/core';
import { toggleEmphasisCommand, toggleStrongCommand, wrapInHeadingCommand } from '@milkdown/kit/preset/commonmark';
import { toggleStrikethroughCommand } from '@milkdown/kit/preset/gfm';
import { redo, undo } from '@milkdown/kit/prose/history';
import { AllSelection } from '@milkdown/kit/prose/state';
import type { EditorView } from '@milkdown/kit/prose/view';
import { $prose, callCommand } from '@milkdown/kit/utils';
import '@milkdown/crepe/theme/common/style.css';
import '@milkdown/crepe/theme/frame.css';
import { copyText, readClipboardText } from './clipboard';
import { EditorContextMenu, type ContextCommand } from './EditorContextMenu';
import { FindBar } from './FindBar';
import { positionLabel } from './find-model';
import { FormatToolbar, type FormatCommand } from './FormatToolbar';
import { findInDoc, replaceInDoc } from './prose-find';
import { toggleUnderline, underlinePlugin } from './prose-underline';

export interface CrepeEditorProps {
  body: string;
  onChange: (markdown: string) => void;
  onReady?: (getMarkdown: () => string) => void;
  /** Outlines: bold, italic, strikethrough, underline and headings over a selection. */
  formatToolbar?: boolean;
}

const TOOLBAR_HEIGHT = 32;

/** Where the toolbar floats: centred 8 px above a selection of non-blank text while the editor has focus. */
function toolbarPlace(view: EditorView | null): { left: number; top: number } | null {
  if (!view || !view.hasFocus()) return null;
  const { from, to, empty } = view.state.selection;
  if (empty || !view.state.doc.textBetween(from, to, '\n').trim()) return null;
  const a = view.coordsAtPos(from);
  const b = view.coordsAtPos(to);
  const box = view.dom.getBoundingClientRect();
  const left = a.top === b.top ? (a.left + b.right) / 2 : box.left + box.width / 2;
  return { left, top: Math.min(a.top, b.top) - TOOLBAR_HEIGHT - 8 };
}

export default function CrepeEditor({ body, onChange, onReady, formatToolbar }: CrepeEditorProps) {
  const root = useRef<HTMLDivElement>(null);
  const latest = useRef(onChange);
  latest.current = onChange;
  const initial = useRef(body);
  const crepeRef = useRef<Crepe | null>(null);
  const viewRef = useRef<EditorView | null>(null);
  // Bumped on every editor update and scroll so the toolbar and the match count follow.
  const [, setTick] = useState(0);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [find, setFind] = useState<{ replace: boolean } | null>(null);
  const [query, setQuery] = useState('');
  const [replacement, setReplacement] = useState('');
  const findInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!root.current) return;
    let loadedForm: string | null = null;
    const crepe = new Crepe({
      root: root.current,
      defaultValue: initial.current,
      features: { [Crepe.Feature.AI]: false, [Crepe.Feature.TopBar]: false, [Crepe.Feature.ImageBlock]: false, [Crepe.Feature.Toolbar]: !formatToolbar },
    });
    crepe.editor.use(
      $prose(() =>
        underlinePlugin((view) => {
          viewRef.current = view;
          setTick((n) => n + 1);
        }),
      ),
    );
    crepe.on((api) =>
      api.markdownUpdated((_ctx, markdown) => {
        if (loadedForm === null || markdown === loadedForm) return;
        loadedForm = '\u0000';
        latest.current(markdown);
      }),
    );
    crepeRef.current = crepe;
    let alive = true;
    void crepe.create().then((editor) => {
      loadedForm = crepe.getMarkdown();
      viewRef.current = editor.ctx.get(editorViewCtx);
      if (alive) onReady?.(() => crepe.getMarkdown());
    });
    const onScroll = () => setTick((n) => n + 1);
    window.addEventListener('scroll', onScroll, true);
    return () => {
      alive = false;
      window.removeEventListener('scroll', onScroll, true);
      crepeRef.current = null;
      viewRef.current = null;
      void crepe.destroy();
    };
    // Started once per mount; the panel remounts the editor (by key) for new content.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const view = viewRef.current;
  const selectedText = () => {
    const v = viewRef.current;
    return v ? v.state.doc.textBetween(v.state.selection.from, v.state.selection.to, '\n') : '';
  };

  const openFind = useCallback((replace: boolean, selected: string) => {
    setFind({ replace });
    if (selected && !selected.includes('\n')) setQuery(selected);
    requestAnimationFrame(() => findInput.current?.focus());
  }, []);

  const format = (command: FormatCommand) => {
    const crepe = crepeRef.current;
    const v = viewRef.current;
    if (!crepe || !v) return;
    if (command === 'underline') {
      const tr = toggleUnderline(v.state);
      if (tr) v.dispatch(tr);
    } else if (command === 'bold') crepe.editor.action(callCommand(toggleStrongCommand.key));
    else if (command === 'italic') crepe.editor.action(callCommand(toggleEmphasisCommand.key));
    else if (command === 'strike') crepe.editor.action(callCommand(toggleStrikethroughCommand.key));
    else crepe.editor.action(callCommand(wrapInHeadingCommand.key, Number(command.slice('heading-'.length))));
    v.focus();
  };

  const runCommand = async (command: ContextCommand) => {
    const v = viewRef.current;
    if (!v) return;
    v.focus();
    const selected = selectedText();
    if (command === 'undo') undo(v.state, v.dispatch);
    else if (command === 'redo') redo(v.state, v.dispatch);
    else if (command === 'selectAll') v.dispatch(v.state.tr.setSelection(new AllSelection(v.state.doc)));
    else if (command === 'copy') await copyText(selected);
    else if (command === 'cut') {
      await copyText(selected);
      v.dispatch(v.state.tr.deleteSelection());
    } else if (command === 'paste') {
      const text = await readClipboardText();
      if (text) v.dispatch(v.state.tr.insertText(text));
    } else openFind(command === 'replace', selected);
  };

  const replace = (all: boolean) => {
    const v = viewRef.current;
    const tr = v && replaceInDoc(v.state, query, replacement, all);
    if (v && tr) v.dispatch(tr);
  };

  const onKeyDownCapture = (e: KeyboardEvent) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      e.stopPropagation();
      openFind(false, selectedText());
    }
  };

  const onContextMenu = (e: MouseEvent) => {
    if (!view) return;
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const count = find && view ? findInDoc(view.state.doc, query).length : 0;
  const place = formatToolbar && !menu ? toolbarPlace(view) : null;

  return (
    <div className="kv-crepe-shell" onKeyDownCapture={onKeyDownCapture}>
      {find && (
        <FindBar
          ref={findInput}
          query={query}
          replacement={replacement}
          replaceMode={find.replace}
          position={positionLabel(count ? 0 : -1, count)}
          canStep={false}
          onQuery={setQuery}
          onReplacement={setReplacement}
          onNext={() => undefined}
          onPrevious={() => undefined}
          onReplace={() => replace(false)}
          onReplaceAll={() => replace(true)}
          onClose={() => {
            setFind(null);
            viewRef.current?.focus();
          }}
        />
      )}
      <div ref={root} className="kv-crepe" aria-label="文档编辑器" onContextMenu={onContextMenu} />
      {menu && <EditorContextMenu x={menu.x} y={menu.y} hasSelection={!!selectedText()} onCommand={(c) => void runCommand(c)} onClose={() => setMenu(null)} />}
      {place && <FormatToolbar left={place.left} top={place.top} onCommand={format} />}
    </div>
  );
}
