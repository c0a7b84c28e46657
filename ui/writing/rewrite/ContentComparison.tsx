// The comparison of an old text and a model's candidate: a unified character-level source diff
// beside the editable candidate, or both rendered side by side with their scrolling kept in step.
import { diffChars } from 'diff';
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { computeLineDiff, indentationFree, type LineDiffEntry } from '../../lib/line-diff';
import { changeCounts } from './compare-count';
import { MarkdownView } from '../MarkdownView';
import { usesLongEditor } from '../editor-rules';

export interface SourceDiffProps {
  originalValue: string;
  modifiedValue: string;
  onChange?: (value: string) => void;
  originalLabel: string;
  modifiedLabel: string;
  readOnly?: boolean;
  /** The line diff of the two texts when the caller has made it already. */
  entries?: LineDiffEntry[];
}

// Character marks inside a changed line pair cost time quadratic in the line's length.
const CHAR_DIFF_LIMIT = 2000;

function charMarks(oldLine: string, newLine: string): { old: ReactNode[]; new: ReactNode[] } | null {
  if (oldLine.length > CHAR_DIFF_LIMIT || newLine.length > CHAR_DIFF_LIMIT) return null;
  const o: ReactNode[] = [];
  const n: ReactNode[] = [];
  diffChars(oldLine, newLine).forEach((part, i) => {
    if (part.added) n.push(<mark key={i}>{part.value}</mark>);
    else if (part.removed) o.push(<mark key={i}>{part.value}</mark>);
    else {
      o.push(part.value);
      n.push(part.value);
    }
  });
  return { old: o, new: n };
}

/** For each entry, the entry it pairs with for character marks (a removal and an addition of one change, line by line), or -1. */
function partnersOf(entries: LineDiffEntry[]): Int32Array {
  const partner = new Int32Array(entries.length).fill(-1);
  for (let k = 0; k < entries.length; ) {
    if (entries[k].type !== 'remove') {
      k++;
      continue;
    }
    let r = k;
    while (r < entries.length && entries[r].type === 'remove') r++;
    let a = r;
    while (a < entries.length && entries[a].type === 'add') a++;
    for (let p = 0; p < Math.min(r - k, a - r); p++) {
      partner[k + p] = r + p;
      partner[r + p] = k + p;
    }
    k = a;
  }
  return partner;
}

// Two long chapters give thousands of wrapped rows. They are drawn in blocks: the first blocks at
// once, the others when scrolled near, and a drawn block off screen is skipped by layout and paint.
const BLOCK_ROWS = 100;
const FIRST_BLOCKS = 3;
// The first paint draws only the rows that fill a tall pane (each row is at least one 1.7em line);
// the rest of the first blocks follows once that paint is on screen and the page is idle.
const FIRST_PAINT_ROWS = 60;

/** Runs `step` after the next paint, when the page has no other task waiting; answers its cancel. */
function afterPaint(step: () => void): () => void {
  let idle: number | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    if (typeof requestIdleCallback === 'function') idle = requestIdleCallback(step, { timeout: 200 });
    else timer = setTimeout(step, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (idle !== undefined) cancelIdleCallback(idle);
    if (timer !== undefined) clearTimeout(timer);
  };
}

interface BlockProps {
  entries: LineDiffEntry[];
  partner: Int32Array;
  first: number;
  end: number;
}

const DiffBlock = memo(function DiffBlock({ entries, partner, first, end }: BlockProps) {
  const rows: ReactNode[] = [];
  for (let k = first; k < end; k++) {
    const entry = entries[k];
    const other = partner[k];
    let marked: ReactNode[] | undefined;
    if (other >= 0) {
      const marks = entry.type === 'remove' ? charMarks(entry.content, entries[other].content) : charMarks(entries[other].content, entry.content);
      marked = marks ? (entry.type === 'remove' ? marks.old : marks.new) : undefined;
    }
    rows.push(
      <div key={k} className="kv-diff-row" data-type={entry.type} role="row">
        <span className="kv-diff-num">{entry.originalLine ?? ''}</span>
        <span className="kv-diff-num">{entry.modifiedLine ?? ''}</span>
        <span className="kv-diff-sign">{entry.type === 'add' ? '+' : entry.type === 'remove' ? '-' : ' '}</span>
        <span className="kv-diff-text">{marked ?? entry.content}</span>
      </div>,
    );
  }
  return (
    <div className="kv-diff-block" role="rowgroup">
      {rows}
    </div>
  );
});

function LaterBlock(props: BlockProps) {
  const [near, setNear] = useState(typeof IntersectionObserver !== 'function');
  const stand = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = stand.current;
    if (near || !el) return;
    const io = new IntersectionObserver((seen) => seen.some((e) => e.isIntersecting) && setNear(true), { root: el.closest('.kv-compare-scroll'), rootMargin: '1200px 0px' });
    io.observe(el);
    return () => io.disconnect();
  }, [near]);
  if (near) return <DiffBlock {...props} />;
  return <div ref={stand} className="kv-diff-block" style={{ height: `${(props.end - props.first) * 1.7}em` }} aria-hidden />;
}

const lineDiff = (original: string, modified: string) => computeLineDiff(indentationFree(original), indentationFree(modified));

const UnifiedDiff = memo(function UnifiedDiff({ entries }: { entries: LineDiffEntry[] }) {
  const partner = useMemo(() => partnersOf(entries), [entries]);
  // The diff whose first blocks are all drawn; a new diff starts again from its first screen.
  const [whole, setWhole] = useState<LineDiffEntry[] | null>(null);
  const stepped = whole !== entries && entries.length > FIRST_PAINT_ROWS;
  useLayoutEffect(() => {
    if (stepped) return afterPaint(() => setWhole(entries));
  }, [stepped, entries]);
  if (entries.length === 0) return <p className="kv-diff-empty">暂无差异</p>;
  const blocks: ReactNode[] = [];
  for (let k = 0; k < entries.length; k += BLOCK_ROWS) {
    const props = { entries, partner, first: k, end: Math.min(entries.length, k + BLOCK_ROWS) };
    if (k >= FIRST_BLOCKS * BLOCK_ROWS) blocks.push(<LaterBlock key={k} {...props} />);
    else if (!stepped) blocks.push(<DiffBlock key={k} {...props} />);
    else if (k === 0) blocks.push(<DiffBlock key={k} {...props} end={Math.min(props.end, FIRST_PAINT_ROWS)} />);
    else blocks.push(<div key={k} className="kv-diff-block" style={{ height: `${(props.end - props.first) * 1.7}em` }} aria-hidden />);
  }
  return (
    <div className="kv-diff" role="table" aria-label="逐行差异">
      {blocks}
    </div>
  );
});

// A candidate this long goes to an editor that lays out only the lines in view (source-editor.ts):
// a text area would lay the whole text out in the comparison's first frame.
type SourceEditorModule = typeof import('./source-editor');
let editorModule: SourceEditorModule | null = null;
let editorLoading: Promise<SourceEditorModule> | null = null;
function loadSourceEditor(): Promise<SourceEditorModule> {
  editorLoading ??= import('./source-editor').then(
    (m) => (editorModule = m),
    (e: unknown) => {
      // The next long comparison tries again.
      editorLoading = null;
      throw e;
    },
  );
  return editorLoading;
}

// What the box shows of a long text in the moment before its editor has loaded: more than fills it.
const WAITING_PREVIEW_CHARS = 4000;

interface SourceBoxProps {
  value: string;
  readOnly?: boolean;
  onChange?: (value: string) => void;
}

/** The candidate's source in a plain text area; it owns its text while the writer types, and a value from outside replaces it quietly. */
function PlainSource({ value, readOnly, onChange }: SourceBoxProps) {
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (area.current && area.current.value !== value) area.current.value = value;
  }, [value]);
  return <textarea ref={area} className="kv-compare-source" aria-label="最新源码" defaultValue={value} readOnly={readOnly} onChange={(e) => onChange?.(e.target.value)} spellCheck={false} />;
}

/** A long candidate's source in the editor that lays out only the lines in view; a text area again if that editor cannot load. */
function LongSource({ value, readOnly = false, onChange }: SourceBoxProps) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<import('./source-editor').SourceEditor | null>(null);
  const [ready, setReady] = useState(false);
  const [failed, setFailed] = useState(false);
  const latest = useRef({ value, readOnly, onChange });
  latest.current = { value, readOnly, onChange };
  // The text the writer's last change gave: handed back as the value, it is already in the editor.
  const typed = useRef<string | null>(null);
  useLayoutEffect(() => {
    let gone = false;
    const make = (m: SourceEditorModule) => {
      if (gone || !host.current) return;
      editor.current = m.sourceEditor(host.current, latest.current.value, {
        label: '最新源码',
        readOnly: latest.current.readOnly,
        onChange: (text) => {
          typed.current = text;
          latest.current.onChange?.(text);
        },
      });
      setReady(true);
    };
    // Loaded once, it is made before the comparison's first paint.
    if (editorModule) make(editorModule);
    else loadSourceEditor().then(make, () => void (gone || setFailed(true)));
    return () => {
      gone = true;
      editor.current?.dispose();
      editor.current = null;
    };
  }, []);
  // Only a change of the value itself: the editor made meanwhile took the latest render's value,
  // and a render for its readiness alone must not hand it an older one over the writer's typing.
  useEffect(() => {
    if (editor.current && value !== typed.current) editor.current.setText(value);
  }, [value]);
  useEffect(() => editor.current?.setReadOnly(readOnly), [readOnly]);
  if (failed) return <PlainSource value={editor.current?.text() ?? value} readOnly={readOnly} onChange={onChange} />;
  return (
    <>
      {!ready && (
        <div className="kv-compare-source" style={{ overflow: 'hidden', whiteSpace: 'pre-wrap' }} aria-busy="true">
          {value.slice(0, WAITING_PREVIEW_CHARS)}
        </div>
      )}
      <div ref={host} style={{ display: ready ? 'flex' : 'none', flexDirection: 'column', flex: 1, minHeight: 0 }} />
    </>
  );
}

function SourceBox(props: SourceBoxProps) {
  // Decided by a value from outside, never by the writer's typing, so the box never changes under it.
  const [long, setLong] = useState(() => usesLongEditor(props.value));
  const typed = useRef<string | null>(null);
  useEffect(() => {
    if (!long && props.value !== typed.current && usesLongEditor(props.value)) setLong(true);
  }, [long, props.value]);
  if (long) return <LongSource {...props} />;
  return (
    <PlainSource
      {...props}
      onChange={(text) => {
        typed.current = text;
        props.onChange?.(text);
      }}
    />
  );
}

export function SourceDiff({ originalValue, modifiedValue, onChange, originalLabel, modifiedLabel, readOnly, entries }: SourceDiffProps) {
  const own = useMemo(() => (entries ? null : lineDiff(originalValue, modifiedValue)), [entries, originalValue, modifiedValue]);
  return (
    <div className="kv-compare-halves">
      <section className="kv-compare-half">
        <h4>{originalLabel} / 逐行差异</h4>
        <div className="kv-compare-scroll">
          <UnifiedDiff entries={entries ?? own!} />
        </div>
      </section>
      <section className="kv-compare-half">
        <h4>
          {modifiedLabel}
          {!readOnly && '（可编辑）'}
        </h4>
        <SourceBox value={modifiedValue} readOnly={readOnly} onChange={onChange} />
      </section>
    </div>
  );
}

export interface ContentComparisonProps {
  originalContent: string;
  modifiedContent: string;
  onModifiedContentChange?: (value: string) => void;
  editable?: boolean;
  originalLabel?: string;
  modifiedLabel?: string;
  resetKey?: unknown;
}

/** Scrolls `to` to the same share of its scrollable height as `from`. */
export function followScroll(from: HTMLElement, to: HTMLElement): void {
  const range = from.scrollHeight - from.clientHeight;
  const share = range > 0 ? from.scrollTop / range : 0;
  to.scrollTop = share * Math.max(0, to.scrollHeight - to.clientHeight);
}

function RenderedPair({ original, modified, originalLabel, modifiedLabel }: { original: string; modified: string; originalLabel: string; modifiedLabel: string }) {
  const left = useRef<HTMLDivElement>(null);
  const right = useRef<HTMLDivElement>(null);
  const echo = useRef<HTMLElement | null>(null);
  const sync = (from: HTMLDivElement | null, to: HTMLDivElement | null) => {
    if (!from || !to) return;
    // The scroll we set on the other side fires its own event; it must not bounce back.
    if (echo.current === from) {
      echo.current = null;
      return;
    }
    echo.current = to;
    followScroll(from, to);
  };
  return (
    <div className="kv-compare-halves">
      <section className="kv-compare-half">
        <h4>{originalLabel}预览</h4>
        <div ref={left} className="kv-compare-scroll" onScroll={() => sync(left.current, right.current)}>
          {original.trim() ? <MarkdownView body={original} /> : <p className="kv-diff-empty">（暂无原始内容）</p>}
        </div>
      </section>
      <section className="kv-compare-half">
        <h4>{modifiedLabel}预览</h4>
        <div ref={right} className="kv-compare-scroll" onScroll={() => sync(right.current, left.current)}>
          <MarkdownView body={modified} />
        </div>
      </section>
    </div>
  );
}

export function ContentComparison({ originalContent, modifiedContent, onModifiedContentChange, editable = true, originalLabel = '原始内容', modifiedLabel = '最新内容', resetKey }: ContentComparisonProps) {
  const [tab, setTab] = useState<'source' | 'rendered'>('source');
  useEffect(() => setTab('source'), [resetKey]);
  const { entries, adds, removes } = useMemo(() => {
    const [a, b] = [indentationFree(originalContent), indentationFree(modifiedContent)];
    const list = computeLineDiff(a, b);
    return { entries: list, ...changeCounts(a, b, list) };
  }, [originalContent, modifiedContent]);
  return (
    <div className="kv-compare">
      <div className="kv-compare-head">
        <span className="kv-compare-count">
          <span className="kv-compare-adds">+{adds}</span> / <span className="kv-compare-removes">-{removes}</span> 行
        </span>
        <div role="tablist" className="kv-compare-tabs">
          <button type="button" role="tab" aria-selected={tab === 'source'} onClick={() => setTab('source')}>
            源码对比
          </button>
          <button type="button" role="tab" aria-selected={tab === 'rendered'} onClick={() => setTab('rendered')}>
            渲染预览
          </button>
        </div>
      </div>
      {tab === 'source' ? (
        <SourceDiff originalValue={originalContent} modifiedValue={modifiedContent} onChange={onModifiedContentChange} originalLabel={originalLabel} modifiedLabel={modifiedLabel} readOnly={!editable} entries={entries} />
      ) : (
        <RenderedPair original={originalContent} modified={modifiedContent} originalLabel={originalLabel} modifiedLabel={modifiedLabel} />
      )}
    </div>
  );
}
