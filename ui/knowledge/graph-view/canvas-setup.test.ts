import { describe, expect, it, vi } from 'vitest';
import type Sigma from 'sigma';
import type { CanvasPrograms } from './graph-draw';
import type { CanvasState } from './canvas-setup';

vi.hoisted(() => {
  // sigma reads WebGL constants as it loads; these tests never draw.
  const g = globalThis as Record<string, unknown>;
  g.WebGLRenderingContext ??= {};
  g.WebGL2RenderingContext ??= {};
});

// Programs that note the context they were made on and whether they were let go; no WebGL.
vi.mock('sigma/rendering', () => {
  const made = (name: string) =>
    class {
      name = name;
      killed = false;
      constructor(public gl: unknown) {}
      kill() {
        this.killed = true;
      }
    };
  return { NodeCircleProgram: made('circle'), NodePointProgram: made('point'), EdgeArrowProgram: made('arrow'), EdgeClampedProgram: made('line'), EdgeLineProgram: made('thin') };
});
vi.mock('@sigma/edge-curve', () => ({
  default: class {
    name = 'curved';
    killed = false;
    constructor(public gl: unknown) {}
    kill() {
      this.killed = true;
    }
  },
}));

const { setPrograms, EDGE_PROGRAMS } = await import('./canvas-setup');

interface Made {
  name: string;
  killed: boolean;
  gl: unknown;
  kill(): void;
}

/** A canvas as createCanvas leaves it with `programs`, over sigma's own edge registration. */
function canvasWith(programs: CanvasPrograms) {
  const gl = { nodes: 'gl:nodes', hoverNodes: 'gl:hover', edges: 'gl:edges' };
  const program = (name: string, on: unknown) => ({ name, killed: false, gl: on, kill(this: Made) { this.killed = true; } });
  const inside = {
    webGLContexts: gl,
    frameBuffers: { nodes: null },
    nodePrograms: { node: program(programs.node, gl.nodes) } as Record<string, Made>,
    nodeHoverPrograms: { node: program(programs.node, gl.hoverNodes) } as Record<string, Made>,
    edgePrograms: { [programs.edge]: program(programs.edge, gl.edges) } as Record<string, Made>,
    settings: { defaultEdgeType: programs.edge, edgeProgramClasses: { [programs.edge]: EDGE_PROGRAMS[programs.edge] } as Record<string, unknown>, nodeProgramClasses: {} as Record<string, unknown> },
    registerEdgeProgram(key: string, Program: new (gl: unknown) => Made) {
      this.edgePrograms[key]?.kill();
      this.edgePrograms[key] = new Program(this.webGLContexts.edges);
      return this;
    },
  };
  const state = { sigma: inside as unknown as Sigma, programs: { ...programs } } as CanvasState;
  return { inside, state, before: { node: inside.nodePrograms.node, hover: inside.nodeHoverPrograms.node, edge: inside.edgePrograms[programs.edge] } };
}

describe('a canvas made before its graph is given the programs the graph needs', () => {
  const cases: Array<{ name: string; from: CanvasPrograms; to: CanvasPrograms }> = [
    { name: 'the guess was right', from: { node: 'point', edge: 'thin' }, to: { node: 'point', edge: 'thin' } },
    { name: 'a smaller graph than guessed: discs, not sprites', from: { node: 'point', edge: 'thin' }, to: { node: 'circle', edge: 'thin' } },
    { name: 'fewer edges than guessed: the chosen curve', from: { node: 'point', edge: 'thin' }, to: { node: 'point', edge: 'curved' } },
    { name: 'both differ', from: { node: 'circle', edge: 'arrow' }, to: { node: 'point', edge: 'thin' } },
  ];
  it.each(cases)('$name', async ({ from, to }) => {
    const { inside, state, before } = canvasWith(from);
    expect(await setPrograms(state, to, () => true)).toBe(true);
    expect(state.programs).toEqual(to);

    const node = inside.nodePrograms.node;
    const hover = inside.nodeHoverPrograms.node;
    expect([node.name, hover.name]).toEqual([to.node, to.node]);
    // Each twin on its own layer's context, the one replaced let go.
    expect([node.gl, hover.gl]).toEqual(['gl:nodes', 'gl:hover']);
    const nodeChanged = from.node !== to.node;
    expect([node === before.node, hover === before.hover]).toEqual([!nodeChanged, !nodeChanged]);
    expect([before.node.killed, before.hover.killed]).toEqual([nodeChanged, nodeChanged]);

    // The canvas holds only the edge program it draws with, and sigma's settings say so.
    expect(Object.keys(inside.edgePrograms)).toEqual([to.edge]);
    expect(inside.edgePrograms[to.edge].gl).toBe('gl:edges');
    const edgeChanged = from.edge !== to.edge;
    expect(inside.edgePrograms[to.edge] === before.edge).toBe(!edgeChanged);
    expect(before.edge.killed).toBe(edgeChanged);
    expect(inside.settings.defaultEdgeType).toBe(to.edge);
    expect(Object.keys(inside.settings.edgeProgramClasses)).toEqual([to.edge]);
  });

  it('stops between programs once the canvas is let go, saying what it has', async () => {
    const { inside, state } = canvasWith({ node: 'circle', edge: 'arrow' });
    let steps = 0;
    const alive = () => steps++ < 2;
    expect(await setPrograms(state, { node: 'point', edge: 'thin' }, alive)).toBe(false);
    // Node program and its twin came; the edge program was never compiled.
    expect(state.programs).toEqual({ node: 'point', edge: 'arrow' });
    expect(Object.keys(inside.edgePrograms)).toEqual(['arrow']);
  });
});
