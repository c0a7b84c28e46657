// What the canvas draws for emphasis. A hover is drawn on sigma's own hover layer, as sigma draws
// its hovered node: the dimming, the hovered node's edges and its neighbours go under the hovered
// node's label, and the WebGL picture below is left alone (redrawing the picture, 30,000 edges on a
// large graph, for every hover made each one cost a full frame of the whole graph). Dragging and
// the highlighted pages change the picture, but only the nodes whose emphasis changed.
import type Sigma from 'sigma';
import { drawDiscNodeHover } from 'sigma/rendering';
import { edgeEmphasised, emphasisedKeys, emphasiseNode, highlightedEdgeWidth } from './graph-draw';
import { EDGE_TYPES, type CanvasState } from './canvas-setup';

type HoverSettings = Parameters<typeof drawDiscNodeHover>[2];

export function installHoverLayer(c: CanvasState): void {
  const { sigma, emphasis: e, drag, colours } = c;
  const viewportAt = (key: string) => sigma.graphToViewport(e.dragged === key && drag.pos ? drag.pos : (c.graph().getNodeAttributes(key) as { x: number; y: number }));
  const drawEmphasisedEdges = (ctx: CanvasRenderingContext2D) => {
    const graph = c.graph();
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
  const drawEmphasisedNode = (ctx: CanvasRenderingContext2D, key: string, settings: HoverSettings, at?: { x: number; y: number; size: number }) => {
    const shown = sigma.getNodeDisplayData(key);
    if (!shown || shown.hidden) return;
    const label = String(c.graph().getNodeAttribute(key, 'label') ?? '');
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
      if (e.hovered) for (const n of e.neighbours) if (n !== e.hovered && c.graph().hasNode(n)) drawEmphasisedNode(ctx, n, settings);
    }
    if (data.key === e.hovered) drawEmphasisedNode(ctx, data.key, settings, data);
    else drawDiscNodeHover(ctx, data, settings);
  };
  sigma.setSetting('defaultDrawNodeHover', drawHover);
}

/**
 * Hands the reducers again only the nodes whose emphasis changed, and their edges; `before` is
 * the set emphasised before the change. The hover stays out of it (see the hover layer).
 */
export function makeRepaint(c: CanvasState): (before: Set<string>) => void {
  const { sigma, emphasis: e, picture } = c;
  return (before) => {
    const graph = c.graph();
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
}
