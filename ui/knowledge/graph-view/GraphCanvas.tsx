// The WebGL canvas of the graph (sigma): nodes and edges as drawn by graph-draw, emphasis through
// sigma's reducers with partial repaints (a hover touches the hovered node and its neighbours, never
// the whole graph), a dimming layer under the emphasised items, node dragging, clicks and the node
// menu. A graph that needs a layout is shown at its seed positions while the worker lays it out. Its set-up
// (canvas-setup), drawing of emphasis (canvas-hover), interactions (canvas-interactions) and
// drawing of new data (canvas-drawing) are files of their own; this component ties them to React.
import { useEffect, useRef, useState } from 'react';
import Graph from 'graphology';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { canvasPrograms, type DrawEdge, type DrawNode, type Emphasis, type LabelMode } from './graph-draw';
import { createCanvas, type CanvasState } from './canvas-setup';
import { drawOnCanvas } from './canvas-drawing';
import { installHoverLayer, makeRepaint } from './canvas-hover';
import { wireInteractions } from './canvas-interactions';
import { layoutIfChanged, layoutNeeded } from './layout';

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

export function GraphCanvas(props: GraphCanvasProps) {
  const host = useRef<HTMLDivElement>(null);
  const canvas = useRef<CanvasState | null>(null);
  const graphRef = useRef<Graph>(new Graph({ type: 'directed', multi: false }));
  const emphasis = useRef<Emphasis>({ hovered: null, dragged: null, highlighted: new Set(), neighbours: new Set() });
  const repaint = useRef<(before: Set<string>) => void>(() => undefined);
  const handlers = useRef(props);
  handlers.current = props;
  const [layingOut, setLayingOut] = useState(false);

  // One sigma instance for the canvas's life; the parent remounts it when it must be rebuilt.
  useEffect(() => {
    const container = host.current;
    if (!container) return;
    const { state, dispose } = createCanvas(container, () => graphRef.current, emphasis.current, canvasPrograms(props.edgeStyle, props.nodes.length, props.edges.length), props.labelMode);
    canvas.current = state;
    installHoverLayer(state);
    repaint.current = makeRepaint(state);
    const unwire = wireInteractions(state, (before) => repaint.current(before), () => handlers.current);
    const camera = state.sigma.getCamera();
    props.onApi?.({
      zoomIn: () => void camera.animatedZoom({ duration: 200 }),
      zoomOut: () => void camera.animatedUnzoom({ duration: 200 }),
      reset: () => void camera.animatedReset({ duration: 300 }),
    });
    return () => {
      handlers.current.onApi?.(null);
      unwire();
      dispose();
      canvas.current = null;
    };
    // The instance is rebuilt by remounting; later prop changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // New drawing data: drawn from cached positions, laid out first when its signature changed.
  useEffect(() => {
    const state = canvas.current;
    if (!state) return;
    let alive = true;
    const draw = (seeded = false, still = () => alive) => drawOnCanvas(state, props.nodes, props.edges, (g) => (graphRef.current = g), still, seeded);
    if (!layoutNeeded(props.signature, props.nodes.length)) void draw();
    else {
      setLayingOut(true);
      state.container.setAttribute('data-layout', 'running');
      // The writer sees the graph at its seed positions (grouped by community) while the worker
      // lays it out, then the laid-out picture; a layout done before the seeded picture is handed
      // over leaves it out, so the graph is drawn once.
      let laidOut = false;
      const layout = layoutIfChanged(props.signature, props.nodes, props.edges)
        .catch((err) => console.warn('[graph] layout failed:', err))
        .then(() => {
          laidOut = true;
        });
      const seeded = draw(true, () => alive && !laidOut);
      void Promise.all([layout, seeded]).then(() => {
        if (!alive) return;
        setLayingOut(false);
        return draw();
      });
    }
    return () => {
      alive = false;
    };
    // The edge style and the programs of the graph's size remount the canvas (see GraphView).
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [props.nodes, props.edges, props.signature]);

  useEffect(() => {
    const before = new Set(emphasis.current.highlighted);
    emphasis.current.highlighted = props.highlighted;
    if (canvas.current) repaint.current(before);
  }, [props.highlighted]);

  return (
    <div ref={host} className="kv-graph-canvas" data-testid="graph-canvas">
      {layingOut && <div className="kv-graph-adjusting">正在布局...</div>}
    </div>
  );
}
