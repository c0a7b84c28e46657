// The writing workspace shared by the chapter and outline views: editor and assistant side by
// side when there is room, as two tabs when there is not.
import { Suspense, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type PointerEvent as ReactPointerEvent, type ReactNode, type RefObject } from 'react';
import { AI_PANE_MIN_WIDTH, computeWritingLayout, maxAiPaneWidth, stepAiPaneWidth } from './workspace-layout';

export function useMeasuredWidth(ref: RefObject<HTMLElement | null>, initial: number): number {
  const [width, setWidth] = useState(initial);
  useLayoutEffect(() => {
    const measure = () => {
      const w = ref.current?.getBoundingClientRect().width ?? 0;
      if (w > 0) setWidth(w);
    };
    measure();
    const el = ref.current;
    const ro = el && typeof ResizeObserver !== 'undefined' ? new ResizeObserver(measure) : null;
    if (el) ro?.observe(el);
    window.addEventListener('resize', measure);
    return () => {
      ro?.disconnect();
      window.removeEventListener('resize', measure);
    };
  }, [ref]);
  return width;
}

export interface UiTestWorkspaceProps {
  mode: 'outline' | 'chapter';
  requestedWidth?: number;
  viewportWidth: number;
  onWidthChange: (width: number) => void;
  assistantOpen: boolean;
  editor: ReactNode;
  assistant: ReactNode;
}

export function UiTestWorkspace({ mode, requestedWidth = AI_PANE_MIN_WIDTH, viewportWidth, onWidthChange, assistantOpen, editor, assistant }: UiTestWorkspaceProps) {
  const panes = useRef<HTMLDivElement>(null);
  const available = useMeasuredWidth(panes, typeof window === 'undefined' ? 0 : window.innerWidth);
  const layout = computeWritingLayout(available, requestedWidth, viewportWidth);
  const [tab, setTab] = useState<'editor' | 'ai'>('editor');
  const dragCleanup = useRef<(() => void) | null>(null);

  useEffect(() => {
    if (!assistantOpen) setTab('editor');
    else if (layout.mode === 'tabs') setTab('ai');
  }, [assistantOpen, layout.mode]);

  useEffect(() => () => dragCleanup.current?.(), []);

  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (!['ArrowLeft', 'ArrowRight', 'Home', 'End'].includes(e.key)) return;
    e.preventDefault();
    e.stopPropagation();
    onWidthChange(stepAiPaneWidth(layout.aiWidth, e.key, available));
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const handle = e.currentTarget;
    const pointerId = e.pointerId;
    try {
      handle.setPointerCapture(pointerId);
    } catch {
      // capture is a nicety
    }
    const body = document.body;
    const previousSelect = body.style.userSelect;
    body.style.userSelect = 'none';
    body.style.cursor = 'col-resize';
    body.dataset.panelResizing = 'true';
    const move = (ev: PointerEvent) => {
      const right = panes.current?.getBoundingClientRect().right ?? 0;
      onWidthChange(Math.max(AI_PANE_MIN_WIDTH, Math.min(maxAiPaneWidth(available), right - ev.clientX)));
    };
    const stop = () => {
      body.style.userSelect = previousSelect;
      body.style.cursor = '';
      delete body.dataset.panelResizing;
      handle.removeEventListener('pointermove', move);
      handle.removeEventListener('pointerup', stop);
      handle.removeEventListener('pointercancel', stop);
      handle.removeEventListener('lostpointercapture', stop);
      dragCleanup.current = null;
    };
    handle.addEventListener('pointermove', move);
    handle.addEventListener('pointerup', stop);
    handle.addEventListener('pointercancel', stop);
    handle.addEventListener('lostpointercapture', stop);
    dragCleanup.current = stop;
  };

  const tabs = assistantOpen && layout.mode === 'tabs';
  return (
    <div className="ui-test-writing-workspace" data-mode={mode}>
      {tabs && (
        <div role="tablist" aria-label="写作工作区" className="kv-workspace-tabs">
          <button type="button" role="tab" aria-selected={tab === 'editor'} onClick={() => setTab('editor')}>
            正文
          </button>
          <button type="button" role="tab" aria-selected={tab === 'ai'} onClick={() => setTab('ai')}>
            AI 对话
          </button>
        </div>
      )}
      <div ref={panes} className="kv-workspace-panes" data-layout={layout.mode}>
        <div id="ui-test-editor-pane" className="kv-workspace-editor" hidden={tabs && tab === 'ai'}>
          {editor}
        </div>
        {assistantOpen && layout.mode === 'split' && (
          <div
            role="separator"
            tabIndex={0}
            aria-label="调整 AI 对话宽度"
            aria-orientation="vertical"
            aria-valuemin={AI_PANE_MIN_WIDTH}
            aria-valuemax={layout.maxAiWidth}
            aria-valuenow={layout.aiWidth}
            className="kv-workspace-handle"
            onDoubleClick={() => onWidthChange(AI_PANE_MIN_WIDTH)}
            onKeyDown={onKey}
            onPointerDown={onPointerDown}
          >
            <span className="kv-workspace-grip" aria-hidden="true" />
          </div>
        )}
        {assistantOpen && (
          <aside
            id="ui-test-ai-pane"
            aria-label={mode === 'outline' ? '大纲助手' : '写作助手'}
            className="kv-workspace-ai"
            hidden={tabs && tab !== 'ai'}
            style={layout.mode === 'split' ? { width: layout.aiWidth, flex: `0 0 ${layout.aiWidth}px` } : { width: '100%' }}
          >
            <Suspense fallback={<div className="kv-loading-line">正在打开助手…</div>}>{assistant}</Suspense>
          </aside>
        )}
      </div>
    </div>
  );
}
