// The WebGL canvas of the graph (sigma): nodes and edges as drawn by graph-draw, emphasis through
// sigma's reducers with partial repaints (a hover touches the hovered node and its neighbours, never
// the whole graph), a dimming layer under the emphasised items, node dragging, clicks and the node
// menu. A graph that needs a layout is laid out in the worker before it is drawn.
import { useEffect, useRef, useState } from 'react';
import Graph from 'graphology';
import Sigma from 'sigma';
import { drawDiscNodeHover, EdgeArrowProgram, EdgeClampedProgram } from 'sigma/rendering';
import EdgeCurveProgram from '@sigma/edge-curve';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { drawnEdgeStyle, edgeEmphasised, emphasisedKeys, emphasiseNode, highlightedEdgeWidth, type DrawEdge, type DrawNode, type Emphasis, type LabelMode } from './graph-draw';
import { handOverInSlices, redrawOnBareRefresh, setDrawTimeSettings } from './hand-over';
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
const EDGES_HIDDEN_ON_MOVE = 5000;
const DRAW_SLICE = 4000;
const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));
const LABEL_DENSITY: Record<LabelMode, [number, number]> = { all: [1, 0], focused: [0.25, 8], auto: [0.4, 6] };

function skinColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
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
    // What the WebGL picture shows: the hover is drawn on the hover layer only.
    const picture: Emphasis = { hovered: null, dragged: e.dragged, highlighted: e.highlighted, neighbours: new Set() };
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
        const look = emphasiseNode(key, { size: data.size, color: data.color, label: data.showLabel ? data.label : null }, picture);
        const pos = e.dragged === key && dragPos ? dragPos : null;
        return { ...data, ...look, label: look.forceLabel || look.highlighted ? data.label : look.label, ...(pos ?? {}) };
      },
    });
    sigmaRef.current = sigma;
    redrawOnBareRefresh(sigma);
    const camera = sigma.getCamera();

    // A hover is drawn on sigma's own hover layer, as sigma draws its hovered node: the dimming, the
    // hovered node's edges and its neighbours go under the hovered node's label, and the WebGL picture
    // below is left alone. Redrawing the picture (30,000 edges on a large graph) for every hover made
    // each one cost a full frame of the whole graph.
    const colours = { ink: '', paper: '', corner: 0 };
    const readColours = () => {
      colours.ink = skinColour(container, '--ui-ink', '#1e293b');
      colours.paper = skinColour(container, '--ui-paper', '#ffffff');
      // The stage does not clip the canvases (see graph.css): the dimming keeps its round corners.
      colours.corner = container.parentElement ? parseFloat(getComputedStyle(container.parentElement).borderTopLeftRadius) || 0 : 0;
    };
    readColours();
    const viewportAt = (key: string) => sigma.graphToViewport(e.dragged === key && dragPos ? dragPos : (g().getNodeAttributes(key) as { x: number; y: number }));
    const drawEmphasisedEdges = (ctx: CanvasRenderingContext2D) => {
      const graph = g();
      const seeds = e.hovered ? [e.hovered] : [...e.highlighted];
      const done = new Set<string>();
      ctx.font = '600 14px sans-serif';
      ctx.textAlign = 'center';
      ctx.textBaseline = 'middle';
      for (const seed of seeds) {
        if (!graph.hasNode(seed)) continue;
        graph.forEachEdge(seed, (edge, attr, source, target) => {
          if (done.has(edge) || !edgeEmphasised(source, target, e)) return;
          done.add(edge);
          const a = viewportAt(source);
          const b = viewportAt(target);
          const mx = (a.x + b.x) / 2;
          const my = (a.y + b.y) / 2;
          // The curve bends like sigma's curved edges: a quarter of the length, to the left.
          const curved = attr.type === EDGE_TYPES.curve;
          const cx = curved ? mx - (b.y - a.y) * 0.25 : mx;
          const cy = curved ? my + (b.x - a.x) * 0.25 : my;
          ctx.strokeStyle = colours.ink;
          ctx.fillStyle = colours.ink;
          ctx.lineWidth = highlightedEdgeWidth(Number(attr.size) || 1);
          ctx.beginPath();
          ctx.moveTo(a.x, a.y);
          ctx.quadraticCurveTo(cx, cy, b.x, b.y);
          ctx.stroke();
          const lx = (mx + cx) / 2;
          const ly = (my + cy) / 2;
          ctx.lineWidth = 4;
          ctx.strokeStyle = colours.paper;
          const text = String(attr.text ?? '');
          ctx.strokeText(text, lx, ly);
          ctx.fillText(text, lx, ly);
        });
      }
    };
    // A node as the hover layer shows it: the label box, then the disc at its emphasised size (the
    // WebGL hover node sigma draws on top keeps the base size inside it).
    const drawEmphasisedNode = (ctx: CanvasRenderingContext2D, key: string, settings: Parameters<typeof drawDiscNodeHover>[2], at?: { x: number; y: number; size: number }) => {
      const shown = sigma.getNodeDisplayData(key);
      if (!shown || shown.hidden) return;
      const label = String(g().getNodeAttribute(key, 'label') ?? '');
      const look = emphasiseNode(key, { size: shown.size, color: shown.color, label: shown.label }, e);
      const pos = at ?? { ...sigma.framedGraphToViewport(shown), size: sigma.scaleSize(shown.size) };
      const size = pos.size * (look.size / (shown.size || 1));
      const data = { ...shown, key, x: pos.x, y: pos.y, size, label: look.forceLabel || look.highlighted ? label : look.label };
      drawDiscNodeHover(ctx, data, settings);
      ctx.fillStyle = look.color;
      ctx.beginPath();
      ctx.arc(pos.x, pos.y, size, 0, Math.PI * 2);
      ctx.fill();
    };
    // Sigma hands the hover layer its nodes one by one, right after clearing it, in one pass.
    let underlaid = false;
    const drawHover: NonNullable<ConstructorParameters<typeof Sigma>[2]>['defaultDrawNodeHover'] = (ctx, data, settings) => {
      if (!underlaid) {
        underlaid = true;
        queueMicrotask(() => {
          underlaid = false;
        });
        if (e.hovered) {
          const { width, height } = sigma.getDimensions();
          ctx.save();
          ctx.globalAlpha = 0.75;
          ctx.fillStyle = colours.paper;
          ctx.beginPath();
          ctx.roundRect(0, 0, width, height, colours.corner);
          ctx.fill();
          ctx.restore();
        }
        ctx.save();
        drawEmphasisedEdges(ctx);
        ctx.restore();
        if (e.hovered) for (const n of e.neighbours) if (n !== e.hovered && g().hasNode(n)) drawEmphasisedNode(ctx, n, settings);
      }
      if (data.key === e.hovered) drawEmphasisedNode(ctx, data.key, settings, data);
      else drawDiscNodeHover(ctx, data, settings);
    };
    sigma.setSetting('defaultDrawNodeHover', drawHover);

    // Only the nodes whose emphasis changed, and their edges, are handed to the reducers again.
    // The hover stays out of it (see drawHover): only dragging and the highlighted pages do.
    repaint.current = (before) => {
      const graph = g();
      picture.dragged = e.dragged;
      picture.highlighted = e.highlighted;
      const keys = [...new Set([...before, ...emphasisedKeys(picture)])].filter((k) => graph.hasNode(k));
      const edges = e.dragged && graph.hasNode(e.dragged) ? graph.edges(e.dragged) : [];
      try {
        sigma.refresh({ partialGraph: { nodes: keys, edges }, skipIndexation: true });
      } catch {
        // A full re-index is already due this frame (the size or a setting changed), and until it
        // runs sigma has no place for these items: the nodes' new looks go with it.
        sigma.refresh({ partialGraph: { nodes: keys }, schedule: true });
      }
    };
    const change = (update: () => void) => {
      const before = emphasisedKeys(picture);
      update();
      repaint.current(before);
    };

    let moved = false;
    let swallowClick = false;
    // Sigma repaints its hover layer itself after these.
    sigma.on('enterNode', ({ node }) => {
      if (e.dragged) return;
      e.hovered = node;
      e.neighbours = new Set(g().neighbors(node));
    });
    sigma.on('leaveNode', () => {
      if (e.dragged) return;
      e.hovered = null;
      e.neighbours = new Set();
    });
    sigma.on('downNode', ({ node, event }) => {
      const button = (event.original as MouseEvent).button;
      if (button !== undefined && button !== 0) return;
      moved = false;
      // Straight on the camera: a setting change re-indexes the whole graph (a long task on a large
      // one) and leaves sigma without its drawing indices until the next frame.
      camera.enabledPanning = false;
      change(() => {
        e.dragged = node;
      });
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
      camera.enabledPanning = true;
    };
    sigma.on('upNode', endDrag);
    sigma.on('upStage', endDrag);
    sigma.on('clickNode', ({ node }) => {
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
      readColours();
      sigma.setSetting('labelColor', { color: skinColour(container, '--ui-ink', '#1e293b') });
      sigma.setSetting('edgeLabelColor', { color: skinColour(container, '--ui-muted', '#334155') });
    });
    skinWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-test-skin', 'class', 'style'] });
    const noMenu = (ev: Event) => ev.preventDefault();
    container.addEventListener('contextmenu', noMenu);
    // The click the browser sends where a drag (of a node or of the stage) ends never reaches sigma:
    // sigma counted it towards a double click, so the writer's next click within the double-click
    // time zoomed in instead of selecting. A press starts afresh, should the drag have ended
    // without a click (released outside the canvas).
    const pressed = () => {
      swallowClick = false;
    };
    const dragClick = (ev: MouseEvent) => {
      if (!swallowClick && sigma.getMouseCaptor().draggedEvents < sigma.getSetting('draggedEventsTolerance')) return;
      swallowClick = false;
      ev.stopPropagation();
    };
    container.addEventListener('mousedown', pressed, true);
    container.addEventListener('click', dragClick, true);
    props.onApi?.({
      zoomIn: () => void camera.animatedZoom({ duration: 200 }),
      zoomOut: () => void camera.animatedUnzoom({ duration: 200 }),
      reset: () => void camera.animatedReset({ duration: 300 }),
    });
    return () => {
      handlers.current.onApi?.(null);
      skinWatch.disconnect();
      container.removeEventListener('contextmenu', noMenu);
      container.removeEventListener('mousedown', pressed, true);
      container.removeEventListener('click', dragClick, true);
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
    const draw = async () => {
      // Built and handed to sigma a slice at a time between tasks, so a graph of thousands of
      // pages never holds the page up while it is put together.
      const graph = new Graph({ type: 'directed', multi: false });
      const type = EDGE_TYPES[drawnEdgeStyle(props.edgeStyle, props.edges.length)];
      for (let i = 0; i < props.nodes.length; i++) {
        if (i > 0 && i % DRAW_SLICE === 0 && (await nextTask(), !alive)) return;
        const n = props.nodes[i];
        const pos = positionCache.get(n.key);
        graph.addNode(n.key, { x: pos?.x ?? n.x, y: pos?.y ?? n.y, size: n.size, color: n.color, label: n.label, showLabel: n.showLabel });
      }
      for (let i = 0; i < props.edges.length; i++) {
        if (i > 0 && i % DRAW_SLICE === 0 && (await nextTask(), !alive)) return;
        const ed = props.edges[i];
        if (!graph.hasNode(ed.source) || !graph.hasNode(ed.target) || graph.hasEdge(ed.source, ed.target)) continue;
        // `label` is what sigma draws with the picture; `text` what the hover layer shows.
        graph.addEdgeWithKey(ed.key, ed.source, ed.target, { size: ed.size, color: ed.color, label: ed.showLabel ? ed.label : null, text: ed.label, curvature: ed.curvature, type });
      }
      if (!alive) return;
      const e = emphasis.current;
      if (e.hovered && !graph.hasNode(e.hovered)) e.hovered = null;
      graphRef.current = graph;
      container.kvGraph = graph;
      // Thousands of edges and labels redrawn for every frame of a pan or zoom made moving a large
      // graph stutter; it moves without them and draws them again, in the writer's style, once it
      // stops. Edge labels are looked for only when some are always shown (the hover layer draws
      // the hovered ones itself).
      const large = graph.size >= EDGES_HIDDEN_ON_MOVE;
      const edgeLabels = graph.someEdge((_k, a) => a.label != null);
      setDrawTimeSettings(sigma, { hideEdgesOnMove: large, hideLabelsOnMove: large, renderEdgeLabels: edgeLabels });
      if (!(await handOverInSlices(sigma, graph, () => alive))) return;
      // In the frame sigma draws the graph in; the mark lets a profile find that frame.
      requestAnimationFrame(() => {
        performance.mark('kv-graph-drawn');
        container.setAttribute('data-layout', 'done');
      });
    };
    if (!layoutNeeded(props.signature, props.nodes.length)) void draw();
    else {
      setLayingOut(true);
      container.setAttribute('data-layout', 'running');
      layoutIfChanged(props.signature, props.nodes, props.edges)
        .catch((err) => console.warn('[graph] layout failed:', err))
        .then(() => {
          if (!alive) return;
          setLayingOut(false);
          return draw();
        });
    }
    return () => {
      alive = false;
    };
    // The edge style remounts the canvas; it is read here only to draw large graphs' edges straight.
    // eslint-disable-next-line react-hooks/exhaustive-deps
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
