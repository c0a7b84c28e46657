// What the writer does on the graph canvas: hovering a node, dragging it (the stage stays still
// meanwhile), clicking a node or the stage, the node menu on a right click, and the click a drag
// leaves behind. Also the probe the end-to-end specs find nodes by (the canvas has no DOM per node).
import type Graph from 'graphology';
import { emphasisedKeys } from './graph-draw';
import { positionCache } from './layout';
import type { CanvasState } from './canvas-setup';

export interface CanvasHandlers {
  onNodeClick: (id: string) => void;
  onNodeMenu: (id: string, x: number, y: number) => void;
  onCloseMenu: () => void;
}

type Probe = HTMLElement & { kvGraph?: Graph; kvNodePosition?: (label: string) => { x: number; y: number } | null };

/** Wires the pointer to the canvas; `handlers()` gives the props of the moment. Answers the undoing. */
export function wireInteractions(c: CanvasState, repaint: (before: Set<string>) => void, handlers: () => CanvasHandlers): () => void {
  const { sigma, container, emphasis: e, picture, drag } = c;
  const camera = sigma.getCamera();
  const change = (update: () => void) => {
    const before = emphasisedKeys(picture);
    update();
    repaint(before);
  };

  let moved = false;
  let swallowClick = false;
  // Sigma repaints its hover layer itself after these.
  sigma.on('enterNode', ({ node }) => {
    if (e.dragged) return;
    e.hovered = node;
    e.neighbours = new Set(c.graph().neighbors(node));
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
    drag.pos = sigma.viewportToGraph(event);
    positionCache.set(e.dragged, drag.pos);
    moved = true;
    repaint(new Set());
    event.preventSigmaDefault();
    event.original.preventDefault();
    event.original.stopPropagation();
  });
  const endDrag = () => {
    if (!e.dragged) return;
    const node = e.dragged;
    const pos = drag.pos;
    change(() => {
      e.dragged = null;
    });
    drag.pos = null;
    if (pos && c.graph().hasNode(node)) c.graph().mergeNodeAttributes(node, pos);
    swallowClick = moved;
    camera.enabledPanning = true;
  };
  sigma.on('upNode', endDrag);
  sigma.on('upStage', endDrag);
  sigma.on('clickNode', ({ node }) => {
    handlers().onCloseMenu();
    handlers().onNodeClick(node);
  });
  sigma.on('rightClickNode', ({ node, event }) => {
    event.original.preventDefault();
    event.preventSigmaDefault();
    handlers().onNodeMenu(node, event.x, event.y);
  });
  sigma.on('rightClickStage', ({ event }) => {
    event.original.preventDefault();
    handlers().onCloseMenu();
  });
  sigma.on('clickStage', () => handlers().onCloseMenu());

  const probe = container as Probe;
  probe.kvNodePosition = (label) => {
    const graph = c.graph();
    const key = graph.findNode((_k, a) => a.label === label);
    return key ? sigma.graphToViewport(graph.getNodeAttributes(key) as { x: number; y: number }) : null;
  };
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
  return () => {
    container.removeEventListener('contextmenu', noMenu);
    container.removeEventListener('mousedown', pressed, true);
    container.removeEventListener('click', dragClick, true);
  };
}
