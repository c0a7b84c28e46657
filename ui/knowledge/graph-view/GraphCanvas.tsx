// The WebGL canvas of the graph (sigma): nodes and edges as drawn by graph-draw, emphasis through
// sigma's reducers with partial repaints (a hover touches the hovered node and its neighbours, never
// the whole graph), a dimming layer under the emphasised items, node dragging, clicks and the node
// menu. A graph that needs a layout is shown at its seed positions while the worker lays it out. Its set-up
// (canvas-setup), drawing of emphasis (canvas-hover), interactions (canvas-interactions) and
// drawing of new data (canvas-drawing) are files of their own; this component ties them to React.
import { useEffect, useRef, useState } from 'react';
import Graph from 'graphology';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { onGraphModelDropped } from '../graph-source';
import { canvasPrograms, type CanvasPrograms, type DrawEdge, type DrawNode, type Emphasis, type LabelMode } from './graph-draw';
import { createCanvas, dropSpareLayers, prepareSpareLayers, type CanvasState } from './canvas-setup';
import { CanvasKeeper } from './canvas-keep';
import { forgetHover } from './hand-over';
import { drawOnCanvas } from './canvas-drawing';
import { installHoverLayer, makeRepaint } from './canvas-hover';
import { wireInteractions } from './canvas-interactions';
import { holdLayoutHelpers, layoutIfChanged, layoutNeeded } from './layout';

export interface CanvasApi {
  zoomIn: () => void;
  zoomOut: () => void;
  reset: () => void;
}

export interface GraphCanvasProps {
  nodes: readonly DrawNode[];
  edges: readonly DrawEdge[];
  signature: string;
  edgeStyle: GraphEdgeStyle;
  labelMode: LabelMode;
  highlighted: ReadonlySet<string>;
  onNodeClick: (id: string) => void;
  onNodeMenu: (id: string, x: number, y: number) => void;
  onCloseMenu: () => void;
  onApi?: (api: CanvasApi | null) => void;
}

/** A sigma instance with what the canvas's parts share with it, kept across opens of the view. */
interface LiveCanvas {
  /** The element sigma draws into, moved into the view that takes the canvas. */
  element: HTMLDivElement;
  state: CanvasState;
  graph: { current: Graph };
  /** The props of the view showing the canvas now. */
  handlers: { current: GraphCanvasProps };
  repaint: (before: Set<string>) => void;
  dispose: () => void;
}

const keeper = new CanvasKeeper<LiveCanvas>();
onGraphModelDropped(() => {
  keeper.drop();
  dropSpareLayers();
});

/**
 * Called as the view opens, before its graph is ready: a view that will make a new canvas (none
 * is kept) has its WebGL layers made while the model is still being built.
 */
export function warmCanvas(size?: { width: number; height: number }): void {
  // A view opened again has taken the kept canvas by now (its canvas mounts before the view's own
  // effects run), or finds it kept.
  if (!keeper.holding && mountedCanvases === 0) void prepareSpareLayers(size);
}

/** Canvases mounted now. */
let mountedCanvases = 0;
const canvasesMounted = (change: number) => (mountedCanvases += change);

/**
 * Puts the element of a new canvas in `host` at once and makes its sigma instance over the next
 * tasks (see createCanvas); answers null for the instance when `alive` turned false meanwhile.
 */
function makeLiveCanvas(host: HTMLElement, programs: CanvasPrograms, labelMode: LabelMode, handlers: { current: GraphCanvasProps }, alive: () => boolean): { element: HTMLDivElement; made: Promise<LiveCanvas | null> } {
  const element = document.createElement('div');
  element.className = 'kv-graph-sigma';
  element.setAttribute('data-testid', 'graph-canvas');
  // Sigma measures its container as it is made.
  host.appendChild(element);
  const graph = { current: new Graph({ type: 'directed', multi: false }) };
  const emphasis: Emphasis = { hovered: null, dragged: null, highlighted: new Set(), neighbours: new Set() };
  const made = createCanvas(element, () => graph.current, emphasis, programs, labelMode, alive).then((made) => {
    if (!made) return null;
    const { state, dispose } = made;
    installHoverLayer(state);
    const live: LiveCanvas = { element, state, graph, handlers, repaint: makeRepaint(state), dispose };
    const unwire = wireInteractions(state, (before) => live.repaint(before), () => live.handlers.current);
    live.dispose = () => {
      unwire();
      dispose();
      element.remove();
    };
    return live;
  });
  return { element, made };
}

export function GraphCanvas(props: GraphCanvasProps) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<LiveCanvas | null>(null);
  /** The canvas once it is made (at once for a kept one), or null when the view went first. */
  const ready = useRef<Promise<LiveCanvas | null>>(Promise.resolve(null));
  const element = useRef<HTMLDivElement | null>(null);
  const handlers = useRef(props);
  handlers.current = props;
  const [layingOut, setLayingOut] = useState(false);

  // One sigma instance for the canvas's life; the parent remounts it when it must be rebuilt.
  // The instance outlives the view: a view opened again with the same programs takes it back.
  useEffect(() => {
    const container = host.current;
    if (!container) return;
    canvasesMounted(1);
    const programs = canvasPrograms(props.edgeStyle, props.nodes.length, props.edges.length);
    const key = `${programs.node}:${programs.edge}:${props.labelMode}`;
    let mounted = true;
    const keep = (live: LiveCanvas) => keeper.keep({ key, value: live, dispose: live.dispose });
    let made: Promise<LiveCanvas | null>;
    const kept = keeper.take(key);
    if (kept) {
      kept.handlers = handlers;
      const e = kept.state.emphasis;
      e.hovered = e.dragged = null;
      e.neighbours = new Set();
      kept.state.drag.pos = null;
      forgetHover(kept.state.sigma);
      // The canvas says "done" again once it shows this view's data.
      kept.element.removeAttribute('data-layout');
      container.appendChild(kept.element);
      element.current = kept.element;
      made = Promise.resolve(kept);
    } else {
      const fresh = makeLiveCanvas(container, programs, props.labelMode, handlers, () => mounted);
      element.current = fresh.element;
      made = fresh.made;
    }
    ready.current = made.then((live) => {
      if (!live) return null;
      // Made after the view went: kept for the next open like any canvas the view leaves.
      if (!mounted) {
        live.element.remove();
        keep(live);
        return null;
      }
      canvas.current = live;
      const e = live.state.emphasis;
      if (e.highlighted !== handlers.current.highlighted) {
        const before = new Set(e.highlighted);
        e.highlighted = handlers.current.highlighted;
        live.repaint(before);
      }
      const camera = live.state.sigma.getCamera();
      handlers.current.onApi?.({
        zoomIn: () => void camera.animatedZoom({ duration: 200 }),
        zoomOut: () => void camera.animatedUnzoom({ duration: 200 }),
        reset: () => void camera.animatedReset({ duration: 300 }),
      });
      return live;
    });
    return () => {
      mounted = false;
      canvasesMounted(-1);
      handlers.current.onApi?.(null);
      const live = canvas.current;
      canvas.current = null;
      element.current = null;
      if (live) {
        live.element.remove();
        keep(live);
      }
    };
    // The instance is rebuilt by remounting; later prop changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // New drawing data: drawn from cached positions, laid out first when its signature changed.
  // The layout starts at once, in its worker, while the canvas is still being made.
  useEffect(() => {
    const made = ready.current;
    const shown = element.current;
    if (!shown) return;
    let alive = true;
    let release = () => {};
    const draw = async (seeded = false, still = () => alive) => {
      const live = await made;
      if (!live || !still()) return false;
      return drawOnCanvas(live.state, props.nodes, props.edges, (g) => (live.graph.current = g), still, seeded);
    };
    if (!layoutNeeded(props.signature, props.nodes.length)) void draw();
    else {
      setLayingOut(true);
      shown.setAttribute('data-layout', 'running');
      // The writer sees the graph at its seed positions (grouped by community) while the worker
      // lays it out, then the laid-out picture; a layout done before the seeded picture is handed
      // over leaves it out, so the graph is drawn once.
      let laidOut = false;
      // Until the seeded picture is drawn (or given up) the layout goes on without its helpers:
      // the canvas's making, the hand-over and the picture's frames need the main thread, the
      // compositor and the GPU process, which waited for a core on a busy machine.
      release = holdLayoutHelpers();
      const layout = layoutIfChanged(props.signature, props.nodes, props.edges)
        .catch((err) => console.warn('[graph] layout failed:', err))
        .then(() => {
          laidOut = true;
        });
      const seeded = draw(true, () => alive && !laidOut).finally(release);
      void Promise.all([layout, seeded]).then(() => {
        if (!alive) return;
        setLayingOut(false);
        return draw();
      });
    }
    return () => {
      alive = false;
      release();
    };
    // The edge style and the programs of the graph's size remount the canvas (see GraphView).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.nodes, props.edges, props.signature]);

  useEffect(() => {
    const live = canvas.current;
    if (!live) return;
    const e = live.state.emphasis;
    const before = new Set(e.highlighted);
    e.highlighted = props.highlighted;
    live.repaint(before);
  }, [props.highlighted]);

  return (
    <div ref={host} className="kv-graph-canvas">
      {layingOut && <div className="kv-graph-adjusting">正在布局...</div>}
    </div>
  );
}
