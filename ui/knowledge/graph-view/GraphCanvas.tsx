// The WebGL canvas of the graph (sigma): nodes and edges as drawn by graph-draw, emphasis through
// sigma's reducers (hover and dimming never rebuild the graph), node dragging, clicks and the
// node menu, and the layout filling the position cache.
import { useEffect, useRef } from 'react';
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeArrowProgram, EdgeClampedProgram } from 'sigma/rendering';
import EdgeCurveProgram from '@sigma/edge-curve';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { emphasiseEdge, emphasiseNode, type DrawEdge, type DrawNode, type Emphasis, type LabelMode } from './graph-draw';
import { layoutIfChanged, positionCache } from './layout';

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

const EDGE_TYPES: Record<GraphEdgeStyle, string> = { curve: 'curved', arrow: 'arrow', line: 'line' };
const LABEL_DENSITY: Record<LabelMode, [number, number]> = { all: [1, 0], focused: [0.25, 8], auto: [0.4, 6] };

function skinColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

export function GraphCanvas(props: GraphCanvasProps) {
  const host = useRef<HTMLDivElement>(null);
  const sigmaRef = useRef<Sigma | null>(null);
  const graphRef = useRef<Graph | null>(null);
  const emphasis = useRef<Emphasis>({ hovered: null, dragged: null, highlighted: new Set(), neighbours: new Set() });
  const handlers = useRef(props);
  handlers.current = props;

  // One sigma instance for the canvas's life; the parent remounts it when it must be rebuilt.
  useEffect(() => {
    const container = host.current;
    if (!container) return;
    const graph = new Graph({ type: 'directed', multi: false });
    graphRef.current = graph;
    const [density, threshold] = LABEL_DENSITY[props.labelMode];
    const e = emphasis.current;
    const sigma = new Sigma(graph, container, {
      renderEdgeLabels: true,
      defaultEdgeType: EDGE_TYPES[props.edgeStyle],
      edgeProgramClasses: { curved: EdgeCurveProgram, arrow: EdgeArrowProgram, line: EdgeClampedProgram },
      defaultNodeColor: '#94a3b8',
      labelSize: 13,
      labelWeight: 'bold',
      edgeLabelSize: 14,
      edgeLabelWeight: '600',
      labelColor: { color: skinColour(container, '--ui-ink', '#1e293b') },
      edgeLabelColor: { color: skinColour(container, '--ui-muted', '#334155') },
      labelDensity: density,
      labelRenderedSizeThreshold: threshold,
      stagePadding: 30,
      zIndex: true,
      allowInvalidContainer: true,
      nodeReducer: (key, data) => {
        const look = emphasiseNode(key, { size: data.size, color: data.color, label: data.showLabel ? data.label : null }, e);
        return { ...data, ...look, label: look.forceLabel ? data.label : look.label };
      },
      edgeReducer: (key, data) => {
        const ends = graph.extremities(key);
        const look = emphasiseEdge(ends[0], ends[1], { size: data.size, color: data.color, label: data.showLabel ? data.label : null }, data.label, e);
        return { ...data, ...look };
      },
    });
    sigmaRef.current = sigma;
    const refresh = () => sigma.refresh({ skipIndexation: true });
    let moved = false;
    let swallowClick = false;

    sigma.on('enterNode', ({ node }) => {
      if (e.dragged) return;
      e.hovered = node;
      e.neighbours = new Set(graph.neighbors(node));
      refresh();
    });
    sigma.on('leaveNode', () => {
      if (e.dragged) return;
      e.hovered = null;
      e.neighbours = new Set();
      refresh();
    });
    sigma.on('downNode', ({ node, event }) => {
      if ((event.original as MouseEvent).button !== undefined && (event.original as MouseEvent).button !== 0) return;
      e.dragged = node;
      moved = false;
      sigma.setSetting('enableCameraPanning', false);
    });
    sigma.on('moveBody', ({ event }) => {
      if (!e.dragged) return;
      const pos = sigma.viewportToGraph(event);
      graph.mergeNodeAttributes(e.dragged, { x: pos.x, y: pos.y });
      positionCache.set(e.dragged, { x: pos.x, y: pos.y });
      moved = true;
      event.preventSigmaDefault();
      event.original.preventDefault();
      event.original.stopPropagation();
    });
    const endDrag = () => {
      if (!e.dragged) return;
      e.dragged = null;
      swallowClick = moved;
      sigma.setSetting('enableCameraPanning', true);
    };
    sigma.on('upNode', endDrag);
    sigma.on('upStage', endDrag);
    sigma.on('clickNode', ({ node }) => {
      if (swallowClick) {
        swallowClick = false;
        return;
      }
      handlers.current.onCloseMenu();
      handlers.current.onNodeClick(node);
    });
    sigma.on('rightClickNode', ({ node, event }) => {
      event.original.preventDefault();
      event.preventSigmaDefault();
      handlers.current.onNodeMenu(node, event.x, event.y);
    });
    sigma.on('rightClickStage', ({ event }) => {
      event.original.preventDefault();
      handlers.current.onCloseMenu();
    });
    sigma.on('clickStage', () => handlers.current.onCloseMenu());
    // Where a page's node is drawn, for the end-to-end specs (the canvas has no DOM per node).
    (container as HTMLElement & { kvNodePosition?: (label: string) => { x: number; y: number } | null }).kvNodePosition = (label) => {
      const key = graph.findNode((_k, a) => a.label === label);
      return key ? sigma.graphToViewport(graph.getNodeAttributes(key) as { x: number; y: number }) : null;
    };
    // A skin change recolours the labels in place.
    const skinWatch = new MutationObserver(() => {
      sigma.setSetting('labelColor', { color: skinColour(container, '--ui-ink', '#1e293b') });
      sigma.setSetting('edgeLabelColor', { color: skinColour(container, '--ui-muted', '#334155') });
    });
    skinWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-test-skin', 'class', 'style'] });
    const noMenu = (ev: Event) => ev.preventDefault();
    container.addEventListener('contextmenu', noMenu);
    const camera = sigma.getCamera();
    props.onApi?.({
      zoomIn: () => void camera.animatedZoom({ duration: 200 }),
      zoomOut: () => void camera.animatedUnzoom({ duration: 200 }),
      reset: () => void camera.animatedReset({ duration: 300 }),
    });
    return () => {
      handlers.current.onApi?.(null);
      skinWatch.disconnect();
      container.removeEventListener('contextmenu', noMenu);
      sigma.kill();
      sigmaRef.current = null;
      graphRef.current = null;
    };
    // The instance is rebuilt by remounting; later prop changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // New drawing data: the graph is refilled in place, cached positions first, then laid out.
  useEffect(() => {
    const graph = graphRef.current;
    if (!graph) return;
    let alive = true;
    graph.clear();
    for (const n of props.nodes) {
      const pos = positionCache.get(n.key);
      graph.addNode(n.key, { x: pos?.x ?? n.x, y: pos?.y ?? n.y, size: n.size, color: n.color, label: n.label, showLabel: n.showLabel });
    }
    for (const ed of props.edges) {
      if (!graph.hasNode(ed.source) || !graph.hasNode(ed.target) || graph.hasEdge(ed.source, ed.target)) continue;
      graph.addEdgeWithKey(ed.key, ed.source, ed.target, { size: ed.size, color: ed.color, label: ed.label, showLabel: ed.showLabel, curvature: ed.curvature });
    }
    const e = emphasis.current;
    if (e.hovered && !graph.hasNode(e.hovered)) e.hovered = null;
    void layoutIfChanged(props.signature, props.nodes, props.edges).then(
      (changed) => {
        if (!alive || graphRef.current !== graph) return;
        if (changed) {
          graph.updateEachNodeAttributes((key, attr) => {
            const p = positionCache.get(key);
            return p ? { ...attr, x: p.x, y: p.y } : attr;
          });
        }
        host.current?.setAttribute('data-layout', 'done');
      },
      (err) => console.warn('[graph] layout failed:', err),
    );
    return () => {
      alive = false;
    };
  }, [props.nodes, props.edges, props.signature]);

  useEffect(() => {
    emphasis.current.highlighted = props.highlighted;
    sigmaRef.current?.refresh({ skipIndexation: true });
  }, [props.highlighted]);

  return <div ref={host} className="kv-graph-canvas" data-testid="graph-canvas" />;
}
