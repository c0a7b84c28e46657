// ForceAtlas2 over flat typed arrays. The maths and the Barnes–Hut tree are those of
// graphology-layout-forceatlas2 (positions and forces kept in 32-bit floats as it keeps them), so a
// run gives its picture; what differs is the memory: the tree lives in preallocated typed arrays,
// reused from one iteration to the next, instead of a growing array of boxed numbers, and the
// repulsion of a range of nodes can be computed on its own (the layout worker splits it between
// helpers on large graphs).

export interface ForceAtlasSettings {
  gravity: number;
  scalingRatio: number;
  slowDown: number;
  adjustSizes: boolean;
  strongGravityMode: boolean;
  barnesHutOptimize: boolean;
  barnesHutTheta: number;
  linLogMode: boolean;
  outboundAttractionDistribution: boolean;
  edgeWeightInfluence: number;
}

export const FORCE_ATLAS_DEFAULTS: ForceAtlasSettings = {
  gravity: 1,
  scalingRatio: 1,
  slowDown: 1,
  adjustSizes: false,
  strongGravityMode: false,
  barnesHutOptimize: false,
  barnesHutTheta: 0.5,
  linLogMode: false,
  outboundAttractionDistribution: false,
  edgeWeightInfluence: 1,
};

/** The settings graphology infers from a graph's order (its `inferSettings`). */
export function inferForceAtlasSettings(order: number): Partial<ForceAtlasSettings> {
  return { barnesHutOptimize: order > 2000, strongGravityMode: true, gravity: 0.05, scalingRatio: 10, slowDown: 1 + Math.log(order) };
}

const MAX_FORCE = 10;
const SUBDIVISION_ATTEMPTS = 3;

/** One layout's state: nodes by index, edges as index pairs with weights. */
export class ForceAtlasLayout {
  readonly order: number;
  readonly x: Float32Array;
  readonly y: Float32Array;
  readonly dx: Float32Array;
  readonly dy: Float32Array;
  private readonly oldDx: Float32Array;
  private readonly oldDy: Float32Array;
  private readonly mass: Float32Array;
  private readonly convergence: Float32Array;
  private readonly size: Float32Array;
  private readonly fixed: Uint8Array;
  private readonly source: Int32Array;
  private readonly target: Int32Array;
  private readonly weight: Float32Array;
  private readonly s: ForceAtlasSettings;
  // The Barnes–Hut tree, a region per slot: -1 for no node / no child / no sibling.
  private rNode = new Int32Array(0);
  private rCx = new Float64Array(0);
  private rCy = new Float64Array(0);
  private rSize = new Float64Array(0);
  private rNext = new Int32Array(0);
  private rChild = new Int32Array(0);
  private rMass = new Float64Array(0);
  private rMx = new Float64Array(0);
  private rMy = new Float64Array(0);

  /**
   * `xy` holds x, y pairs; `edges` source index, target index and weight triples (each pair of
   * nodes once). Masses are 1 plus each node's weighted degree.
   */
  constructor(xy: ArrayLike<number>, sizes: ArrayLike<number>, edges: ArrayLike<number>, settings: Partial<ForceAtlasSettings>, fixed?: ArrayLike<number>) {
    const n = sizes.length;
    this.order = n;
    this.s = { ...FORCE_ATLAS_DEFAULTS, ...settings };
    this.x = new Float32Array(n);
    this.y = new Float32Array(n);
    this.dx = new Float32Array(n);
    this.dy = new Float32Array(n);
    this.oldDx = new Float32Array(n);
    this.oldDy = new Float32Array(n);
    this.mass = new Float32Array(n).fill(1);
    this.convergence = new Float32Array(n).fill(1);
    this.size = new Float32Array(n);
    this.fixed = new Uint8Array(n);
    for (let i = 0; i < n; i++) {
      this.x[i] = xy[2 * i];
      this.y[i] = xy[2 * i + 1];
      this.size[i] = sizes[i] || 1;
      if (fixed && fixed[i]) this.fixed[i] = 1;
    }
    const m = Math.floor(edges.length / 3);
    this.source = new Int32Array(m);
    this.target = new Int32Array(m);
    this.weight = new Float32Array(m);
    for (let e = 0; e < m; e++) {
      const a = edges[3 * e];
      const b = edges[3 * e + 1];
      const w = edges[3 * e + 2];
      this.source[e] = a;
      this.target[e] = b;
      this.weight[e] = w;
      this.mass[a] += w;
      this.mass[b] += w;
    }
  }

  /** One whole iteration. */
  step(): void {
    this.begin();
    this.repulse(0, this.order);
    this.finish();
  }

  /** Clears the forces and, with Barnes–Hut, builds the tree of the current positions. */
  begin(): void {
    const { order, dx, dy, oldDx, oldDy } = this;
    for (let n = 0; n < order; n++) {
      oldDx[n] = dx[n];
      oldDy[n] = dy[n];
      dx[n] = 0;
      dy[n] = 0;
    }
    if (this.s.barnesHutOptimize) this.buildTree();
  }

  /** Adds the repulsion on nodes from…to-1 (the tree must be built for the current positions). */
  repulse(from: number, to: number): void {
    if (this.s.barnesHutOptimize) this.repulseThroughTree(from, to);
    else if (from === 0 && to === this.order) this.repulsePairs();
    else throw new Error('pairwise repulsion is computed whole');
  }

  /** Gravity, attraction and the move of every node, after the repulsion. */
  finish(): void {
    this.gravity();
    this.attract();
    this.move();
  }

  /** Positions as x, y pairs in 64-bit floats. */
  positions(): Float64Array {
    const out = new Float64Array(this.order * 2);
    for (let i = 0; i < this.order; i++) {
      out[2 * i] = this.x[i];
      out[2 * i + 1] = this.y[i];
    }
    return out;
  }

  /** Sets the repulsion of nodes from…to-1 computed elsewhere (a helper's share), after `begin`. */
  setRepulsion(from: number, fdx: ArrayLike<number>, fdy: ArrayLike<number>): void {
    for (let i = 0; i < fdx.length; i++) {
      this.dx[from + i] = fdx[i];
      this.dy[from + i] = fdy[i];
    }
  }

  private ensureRegions(count: number) {
    if (this.rNode.length >= count) return;
    const cap = Math.max(count, this.rNode.length * 2, 64);
    const grow = <T extends Int32Array | Float64Array>(a: T, make: (n: number) => T): T => {
      const b = make(cap);
      b.set(a);
      return b;
    };
    this.rNode = grow(this.rNode, (k) => new Int32Array(k));
    this.rNext = grow(this.rNext, (k) => new Int32Array(k));
    this.rChild = grow(this.rChild, (k) => new Int32Array(k));
    this.rCx = grow(this.rCx, (k) => new Float64Array(k));
    this.rCy = grow(this.rCy, (k) => new Float64Array(k));
    this.rSize = grow(this.rSize, (k) => new Float64Array(k));
    this.rMass = grow(this.rMass, (k) => new Float64Array(k));
    this.rMx = grow(this.rMx, (k) => new Float64Array(k));
    this.rMy = grow(this.rMy, (k) => new Float64Array(k));
  }

  private region(r: number, cx: number, cy: number, size: number, next: number) {
    this.rNode[r] = -1;
    this.rCx[r] = cx;
    this.rCy[r] = cy;
    this.rSize[r] = size;
    this.rNext[r] = next;
    this.rChild[r] = -1;
    this.rMass[r] = 0;
    this.rMx[r] = 0;
    this.rMy[r] = 0;
  }

  private quadrant(r: number, px: number, py: number): number {
    const c = this.rChild[r];
    if (px < this.rCx[r]) return py < this.rCy[r] ? c : c + 1;
    return py < this.rCy[r] ? c + 2 : c + 3;
  }

  private buildTree() {
    const { order, x, y, mass } = this;
    let minX = Infinity;
    let maxX = -Infinity;
    let minY = Infinity;
    let maxY = -Infinity;
    for (let n = 0; n < order; n++) {
      minX = Math.min(minX, x[n]);
      maxX = Math.max(maxX, x[n]);
      minY = Math.min(minY, y[n]);
      maxY = Math.max(maxY, y[n]);
    }
    const w0 = maxX - minX;
    const h0 = maxY - minY;
    if (w0 > h0) {
      minY -= (w0 - h0) / 2;
      maxY = minY + w0;
    } else {
      minX -= (h0 - w0) / 2;
      maxX = minX + h0;
    }
    this.ensureRegions(order * 4 + 16);
    this.region(0, (minX + maxX) / 2, (minY + maxY) / 2, Math.max(maxX - minX, maxY - minY), -1);
    let l = 1;
    for (let n = 0; n < order; n++) {
      let r = 0;
      let attempts = SUBDIVISION_ATTEMPTS;
      const px = x[n];
      const py = y[n];
      const pm = mass[n];
      for (;;) {
        if (this.rChild[r] >= 0) {
          const q = this.quadrant(r, px, py);
          const rm = this.rMass[r];
          this.rMx[r] = (this.rMx[r] * rm + px * pm) / (rm + pm);
          this.rMy[r] = (this.rMy[r] * rm + py * pm) / (rm + pm);
          this.rMass[r] = rm + pm;
          r = q;
          continue;
        }
        const old = this.rNode[r];
        if (old < 0) {
          this.rNode[r] = n;
          break;
        }
        if (l + 4 > this.rNode.length) this.ensureRegions(l + 4);
        const half = this.rSize[r] / 2;
        const cx = this.rCx[r];
        const cy = this.rCy[r];
        this.rChild[r] = l;
        this.region(l, cx - half, cy - half, half, l + 1);
        this.region(l + 1, cx - half, cy + half, half, l + 2);
        this.region(l + 2, cx + half, cy - half, half, l + 3);
        this.region(l + 3, cx + half, cy + half, half, this.rNext[r]);
        l += 4;
        const q = this.quadrant(r, x[old], y[old]);
        this.rMass[r] = mass[old];
        this.rMx[r] = x[old];
        this.rMy[r] = y[old];
        this.rNode[q] = old;
        this.rNode[r] = -1;
        const q2 = this.quadrant(r, px, py);
        if (q === q2) {
          if (attempts--) {
            r = q;
            continue;
          }
          // Out of precision: the node is left out of the tree (its mass stays on the way down).
          break;
        }
        this.rNode[q2] = n;
        break;
      }
    }
  }

  private repulseThroughTree(from: number, to: number) {
    const { x, y, dx, dy, mass } = this;
    const { rNode, rChild, rNext, rSize, rMass, rMx, rMy } = this;
    const coefficient = this.s.scalingRatio;
    const thetaSquared = this.s.barnesHutTheta * this.s.barnesHutTheta;
    for (let n = from; n < to; n++) {
      const px = x[n];
      const py = y[n];
      const pm = mass[n];
      let fx = dx[n];
      let fy = dy[n];
      let r = 0;
      for (;;) {
        if (rChild[r] >= 0) {
          const xDist = px - rMx[r];
          const yDist = py - rMy[r];
          const distance = xDist * xDist + yDist * yDist;
          const s = rSize[r];
          if ((4 * s * s) / distance < thetaSquared) {
            if (distance > 0) {
              const factor = (coefficient * pm * rMass[r]) / distance;
              fx = Math.fround(fx + xDist * factor);
              fy = Math.fround(fy + yDist * factor);
            }
            r = rNext[r];
            if (r < 0) break;
            continue;
          }
          r = rChild[r];
          continue;
        }
        const rn = rNode[r];
        if (rn >= 0 && rn !== n) {
          const xDist = px - x[rn];
          const yDist = py - y[rn];
          const distance = xDist * xDist + yDist * yDist;
          if (distance > 0) {
            const factor = (coefficient * pm * mass[rn]) / distance;
            fx = Math.fround(fx + xDist * factor);
            fy = Math.fround(fy + yDist * factor);
          }
        }
        r = rNext[r];
        if (r < 0) break;
      }
      dx[n] = fx;
      dy[n] = fy;
    }
  }

  private repulsePairs() {
    const { order, x, y, dx, dy, mass, size } = this;
    const coefficient = this.s.scalingRatio;
    const adjust = this.s.adjustSizes;
    for (let a = 0; a < order; a++) {
      for (let b = 0; b < a; b++) {
        const xDist = x[a] - x[b];
        const yDist = y[a] - y[b];
        let factor = 0;
        if (adjust) {
          const distance = Math.sqrt(xDist * xDist + yDist * yDist) - size[a] - size[b];
          if (distance > 0) factor = (coefficient * mass[a] * mass[b]) / distance / distance;
          else if (distance < 0) factor = 100 * coefficient * mass[a] * mass[b];
        } else {
          const distance = Math.sqrt(xDist * xDist + yDist * yDist);
          if (distance > 0) factor = (coefficient * mass[a] * mass[b]) / distance / distance;
        }
        if (factor === 0) continue;
        dx[a] += xDist * factor;
        dy[a] += yDist * factor;
        dx[b] -= xDist * factor;
        dy[b] -= yDist * factor;
      }
    }
  }

  private gravity() {
    const { order, x, y, dx, dy, mass } = this;
    const g = this.s.gravity / this.s.scalingRatio;
    const coefficient = this.s.scalingRatio;
    for (let n = 0; n < order; n++) {
      const xDist = x[n];
      const yDist = y[n];
      const distance = Math.sqrt(xDist * xDist + yDist * yDist);
      let factor = 0;
      if (this.s.strongGravityMode) {
        if (distance > 0) factor = coefficient * mass[n] * g;
      } else if (distance > 0) factor = (coefficient * mass[n] * g) / distance;
      dx[n] -= xDist * factor;
      dy[n] -= yDist * factor;
    }
  }

  private attract() {
    const { x, y, dx, dy, mass, size, source, target, weight } = this;
    const { adjustSizes, linLogMode, outboundAttractionDistribution: outbound, edgeWeightInfluence } = this.s;
    let coefficient = 1;
    if (outbound) {
      let total = 0;
      for (let n = 0; n < this.order; n++) total += mass[n];
      coefficient = total / this.order;
    }
    for (let e = 0; e < source.length; e++) {
      const n1 = source[e];
      const n2 = target[e];
      const ewc = Math.pow(weight[e], edgeWeightInfluence);
      const xDist = x[n1] - x[n2];
      const yDist = y[n1] - y[n2];
      let distance: number;
      let factor = 0;
      if (adjustSizes) {
        distance = Math.sqrt(xDist * xDist + yDist * yDist) - size[n1] - size[n2];
        if (distance > 0) {
          if (linLogMode) factor = (-coefficient * ewc * Math.log(1 + distance)) / distance / (outbound ? mass[n1] : 1);
          else factor = (-coefficient * ewc) / (outbound ? mass[n1] : 1);
        }
      } else {
        distance = Math.sqrt(xDist * xDist + yDist * yDist);
        if (linLogMode) {
          if (distance > 0) factor = (-coefficient * ewc * Math.log(1 + distance)) / distance / (outbound ? mass[n1] : 1);
        } else {
          distance = 1;
          factor = (-coefficient * ewc) / (outbound ? mass[n1] : 1);
        }
      }
      if (distance > 0) {
        dx[n1] += xDist * factor;
        dy[n1] += yDist * factor;
        dx[n2] -= xDist * factor;
        dy[n2] -= yDist * factor;
      }
    }
  }

  private move() {
    const { order, x, y, dx, dy, oldDx, oldDy, mass, convergence, fixed } = this;
    const slowDown = this.s.slowDown;
    const adjust = this.s.adjustSizes;
    for (let n = 0; n < order; n++) {
      if (fixed[n] === 1) continue;
      if (adjust) {
        const force = Math.sqrt(dx[n] * dx[n] + dy[n] * dy[n]);
        if (force > MAX_FORCE) {
          dx[n] = (dx[n] * MAX_FORCE) / force;
          dy[n] = (dy[n] * MAX_FORCE) / force;
        }
      }
      const sx = oldDx[n] - dx[n];
      const sy = oldDy[n] - dy[n];
      const swinging = mass[n] * Math.sqrt(sx * sx + sy * sy);
      const tx = oldDx[n] + dx[n];
      const ty = oldDy[n] + dy[n];
      const traction = Math.sqrt(tx * tx + ty * ty) / 2;
      let speed: number;
      if (adjust) speed = (0.1 * Math.log(1 + traction)) / (1 + Math.sqrt(swinging));
      else {
        speed = (convergence[n] * Math.log(1 + traction)) / (1 + Math.sqrt(swinging));
        convergence[n] = Math.min(1, Math.sqrt((speed * (dx[n] * dx[n] + dy[n] * dy[n])) / (1 + Math.sqrt(swinging))));
      }
      x[n] = x[n] + dx[n] * (speed / slowDown);
      y[n] = y[n] + dy[n] * (speed / slowDown);
    }
  }
}
