// The WebGL canvas of the graph (sigma): nodes and edges as drawn by graph-draw, emphasis through
// sigma's reducers with partial repaints (a hover touches the hovered node and its neighbours, never
// the whole graph), a dimming layer under the emphasised items, node dragging, clicks and the node
// menu. A graph that needs a layout is laid out in the worker before it is drawn.
import { useEffect, useRef, useState } from 'react';
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeArrowProgram, EdgeClampedProgram } from 'sigma/rendering';
import EdgeCurveProgram from '@sigma/edge-curve';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { edgeEmphasised, emphasisedKeys, emphasiseNode, highlightedEdgeWidth, type DrawEdge, type DrawNode, type Emphasis, type LabelMode } from './graph-draw';
import { layoutIfChanged, layoutNeeded, positionCache } from './layout';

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

type Probe = HTMLElement & { kvGraph?: Graph; kvNodePosition?: (label: string) => { x: number; y: number } | null };

const EDGE_TYPES: Record<GraphEdgeStyle, string> = { curve: 'curved', arrow: 'arrow', line: 'line' };
const LABEL_DENSITY: Record<LabelMode, [number, number]> = { all: [1, 0], focused: [0.25, 8], auto: [0.4, 6] };

function skinColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

function layer(className: string, tag: 'div' | 'canvas'): HTMLElement {
  const el = document.createElement(tag);
  el.className = className;
  el.style.cssText = 'position:absolute;inset:0;pointer-events:none;';
  return el;
}

export function GraphCanvas(props: GraphCanvasProps) {
  const host = useRef<HTMLDivElement>(null);
  const sigmaRef = useRef<Sigma | null>(null);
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
    const e = emphasis.current;
    const g = () => graphRef.current;
    let dragPos: { x: number; y: number } | null = null;
    const [density, threshold] = LABEL_DENSITY[props.labelMode];
    const sigma = new Sigma(g(), container, {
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
        const pos = e.dragged === key && dragPos ? dragPos : null;
        return { ...data, ...look, label: look.forceLabel || look.highlighted ? data.label : look.label, ...(pos ?? {}) };
      },
      edgeReducer: (_key, data) => ({ ...data, label: data.showLabel ? data.label : null }),
    });
    sigmaRef.current = sigma;

    // The dimming layer and the emphasised edges sit between the picture and sigma's hover layers.
    const canvases = sigma.getCanvases();
    const dim = layer('kv-graph-dim', 'div');
    const edgeLayer = layer('kv-graph-hover-edges', 'canvas') as HTMLCanvasElement;
    container.insertBefore(dim, canvases.hovers);
    container.insertBefore(edgeLayer, canvases.hovers);

    const drawEmphasisedEdges = () => {
      const graph = g();
      const dpr = window.devicePixelRatio || 1;
      const { width, height } = container.getBoundingClientRect();
      if (edgeLayer.width !== Math.round(width * dpr) || edgeLayer.height !== Math.round(height * dpr)) {
        edgeLayer.width = Math.round(width * dpr);
        edgeLayer.height = Math.round(height * dpr);
      }
      const ctx = edgeLayer.getContext('2d');
      if (!ctx) return;
      ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
      ctx.clearRect(0, 0, width, height);
      dim.style.opacity = e.hovered ? '0.75' : '0';
      const seeds = e.hovered ? [e.hovered] : [...e.highlighted];
      if (!seeds.length) return;
      const ink = skinColour(container, '--ui-ink', '#1e293b');
      const style = handlers.current.edgeStyle;
      const done = new Set<string>();
      const at = (key: string) => sigma.graphToViewport(e.dragged === key && dragPos ? dragPos : (graph.getNodeAttributes(key) as { x: number; y: number }));
      for (const seed of seeds) {
        if (!graph.hasNode(seed)) continue;
        graph.forEachEdge(seed, (edge, attr, source, target) => {
          if (done.has(edge) || !edgeEmphasised(source, target, e)) return;
          done.add(edge);
          const a = at(source);
          const b = at(target);
          const mx = (a.x + b.x) / 2;
          const my = (a.y + b.y) / 2;
          // The curve bends like sigma's curved edges: a quarter of the length, to the left.
          const cx = style === 'curve' ? mx - (b.y - a.y) * 0.25 : mx;
          const cy = style === 'curve' ? my + (b.x - a.x) * 0.25 : my;
          ctx.strokeStyle = ink;
          ctx.fillStyle = ink;
          ctx.lineWidth = highlightedEdgeWidth(Number(attr.size) || 1);
          ctx.beginPath();
          ctx.moveTo(a.x, a.y);
          ctx.quadraticCurveTo(cx, cy, b.x, b.y);
          ctx.stroke();
          const lx = (mx + cx) / 2;
          const ly = (my + cy) / 2;
          ctx.font = '600 14px sans-serif';
          ctx.textAlign = 'center';
          ctx.textBaseline = 'middle';
          ctx.lineWidth = 4;
          ctx.strokeStyle = skinColour(container, '--ui-paper', '#ffffff');
          const text = String(attr.label ?? '');
          ctx.strokeText(text, lx, ly);
          ctx.fillText(text, lx, ly);
        });
      }
    };
    sigma.on('afterRender', drawEmphasisedEdges);

    // Only the nodes whose emphasis changed, and their edges, are handed to the reducers again.
    repaint.current = (before) => {
      const graph = g();
      const keys = [...new Set([...before, ...emphasisedKeys(e)])].filter((k) => graph.hasNode(k));
      const edges = e.dragged && graph.hasNode(e.dragged) ? graph.edges(e.dragged) : [];
      sigma.refresh({ partialGraph: { nodes: keys, edges }, skipIndexation: true });
      drawEmphasisedEdges();
    };
    const change = (update: () => void) => {
      const before = emphasisedKeys(e);
      update();
      repaint.current(before);
    };

    let moved = false;
    let swallowClick = false;
    sigma.on('enterNode', ({ node }) => {
      if (e.dragged) return;
      change(() => {
        e.hovered = node;
        e.neighbours = new Set(g().neighbors(node));
      });
    });
    sigma.on('leaveNode', () => {
      if (e.dragged) return;
      change(() => {
        e.hovered = null;
        e.neighbours = new Set();
      });
    });
    sigma.on('downNode', ({ node, event }) => {
      const button = (event.original as MouseEvent).button;
      if (button !== undefined && button !== 0) return;
      change(() => {
        e.dragged = node;
      });
      moved = false;
      sigma.setSetting('enableCameraPanning', false);
    });
    sigma.on('moveBody', ({ event }) => {
      if (!e.dragged) return;
      dragPos = sigma.viewportToGraph(event);
      positionCache.set(e.dragged, dragPos);
      moved = true;
      repaint.current(new Set());
      event.preventSigmaDefault();
      event.original.preventDefault();
      event.original.stopPropagation();
    });
    const endDrag = () => {
      if (!e.dragged) return;
      const node = e.dragged;
      const pos = dragPos;
      change(() => {
        e.dragged = null;
      });
      dragPos = null;
      if (pos && g().hasNode(node)) g().mergeNodeAttributes(node, pos);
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
    const probe = container as Probe;
    probe.kvNodePosition = (label) => {
      const graph = g();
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
    };
    // The instance is rebuilt by remounting; later prop changes are applied below.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // New drawing data: a fresh graph from cached positions, laid out first when its signature changed.
  useEffect(() => {
    const sigma = sigmaRef.current;
    const container = host.current as Probe | null;
    if (!sigma || !container) return;
    let alive = true;
    const draw = () => {
      const graph = new Graph({ type: 'directed', multi: false });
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
      graphRef.current = graph;
      container.kvGraph = graph;
      sigma.setGraph(graph);
      requestAnimationFrame(() => container.setAttribute('data-layout', 'done'));
    };
    if (!layoutNeeded(props.signature, props.nodes.length)) draw();
    else {
      setLayingOut(true);
      container.setAttribute('data-layout', 'running');
      layoutIfChanged(props.signature, props.nodes, props.edges)
        .catch((err) => console.warn('[graph] layout failed:', err))
        .then(() => {
          if (!alive) return;
          setLayingOut(false);
          draw();
        });
    }
    return () => {
      alive = false;
    };
  }, [props.nodes, props.edges, props.signature]);

  useEffect(() => {
    const before = new Set(emphasis.current.highlighted);
    emphasis.current.highlighted = props.highlighted;
    if (sigmaRef.current) repaint.current(before);
  }, [props.highlighted]);

  return (
    <div ref={host} className="kv-graph-canvas" data-testid="graph-canvas">
      {layingOut && <div className="kv-graph-adjusting">正在布局...</div>}
    </div>
  );
}
