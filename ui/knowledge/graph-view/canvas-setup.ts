// The graph canvas's sigma instance as it is set up: its programs, label and edge settings, the
// reducer that draws each node's emphasis, the skin's colours (read again when the skin changes),
// and the state the canvas's interactions and drawing share with it.
import Graph from 'graphology';
import Sigma from 'sigma';
import { EdgeArrowProgram, EdgeClampedProgram, EdgeLineProgram, NodeCircleProgram, NodePointProgram } from 'sigma/rendering';
import EdgeCurveProgram from '@sigma/edge-curve';
import type { GraphEdgeStyle } from '../../project/wiki-store';
import { emphasiseNode, type CanvasPrograms, type Emphasis, type LabelMode } from './graph-draw';
import { redrawOnBareRefresh } from './hand-over';

export const EDGE_TYPES: Record<GraphEdgeStyle, string> = { curve: 'curved', arrow: 'arrow', line: 'line' };
export const EDGE_PROGRAMS = { curved: EdgeCurveProgram, arrow: EdgeArrowProgram, line: EdgeClampedProgram, thin: EdgeLineProgram };
export const NODE_PROGRAMS = { circle: NodeCircleProgram, point: NodePointProgram };
const LABEL_DENSITY: Record<LabelMode, [number, number]> = { all: [1, 0], focused: [0.25, 8], auto: [0.4, 6] };

export function skinColour(el: HTMLElement, name: string, fallback: string): string {
  return getComputedStyle(el).getPropertyValue(name).trim() || fallback;
}

/** What the canvas's parts share for the life of one sigma instance. */
export interface CanvasState {
  sigma: Sigma;
  container: HTMLElement;
  /** The graph sigma draws now (replaced whole when new drawing data arrives). */
  graph: () => Graph;
  /** Hover, drag and highlight as the writer sees them. */
  emphasis: Emphasis;
  /** What the WebGL picture shows: the hover is drawn on the hover layer only. */
  picture: Emphasis;
  /** Where the dragged node is while it is dragged. */
  drag: { pos: { x: number; y: number } | null };
  /** The programs registered: the only ones its graphs may be drawn with. */
  programs: CanvasPrograms;
  /** The skin's colours as the hover layer draws with them. */
  colours: { ink: string; paper: string; corner: number };
}

export function createCanvas(container: HTMLElement, graph: () => Graph, emphasis: Emphasis, programs: CanvasPrograms, labelMode: LabelMode): { state: CanvasState; dispose: () => void } {
  const picture: Emphasis = { hovered: null, dragged: emphasis.dragged, highlighted: emphasis.highlighted, neighbours: new Set() };
  const drag: CanvasState['drag'] = { pos: null };
  const [density, threshold] = LABEL_DENSITY[labelMode];
  const sigma = new Sigma(graph(), container, {
    renderEdgeLabels: true,
    defaultEdgeType: programs.edge,
    defaultNodeType: 'node',
    edgeProgramClasses: { [programs.edge]: EDGE_PROGRAMS[programs.edge] },
    nodeProgramClasses: { node: NODE_PROGRAMS[programs.node] },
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
      const pos = emphasis.dragged === key && drag.pos ? drag.pos : null;
      return { ...data, ...look, label: look.forceLabel || look.highlighted ? data.label : look.label, ...(pos ?? {}) };
    },
  });
  redrawOnBareRefresh(sigma);
  const colours = { ink: '', paper: '', corner: 0 };
  const readColours = () => {
    colours.ink = skinColour(container, '--ui-ink', '#1e293b');
    colours.paper = skinColour(container, '--ui-paper', '#ffffff');
    // The stage does not clip the canvases (see graph.css): the dimming keeps its round corners.
    const stage = container.closest('.kv-graph-stage') ?? container.parentElement;
    colours.corner = stage ? parseFloat(getComputedStyle(stage).borderTopLeftRadius) || 0 : 0;
  };
  readColours();
  // A skin change recolours the labels in place.
  const skinWatch = new MutationObserver(() => {
    readColours();
    sigma.setSetting('labelColor', { color: skinColour(container, '--ui-ink', '#1e293b') });
    sigma.setSetting('edgeLabelColor', { color: skinColour(container, '--ui-muted', '#334155') });
  });
  skinWatch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-ui-test-skin', 'class', 'style'] });
  return {
    state: { sigma, container, graph, emphasis, picture, drag, programs, colours },
    dispose: () => {
      skinWatch.disconnect();
      sigma.kill();
    },
  };
}
