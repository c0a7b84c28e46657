// The graph canvas kept between opens of the view. Making a sigma instance costs its WebGL
// contexts, shader programs and first label glyphs (a few hundred milliseconds on software WebGL),
// and handing it a 10,000-page graph costs as much again: a view opened again on the same novel
// takes the canvas it left, with its graph still in its buffers.
//
// Bound: one canvas at most (its WebGL contexts, the buffers of one graph: about 3 MB for 10,000
// nodes and 30,000 edges, and the graph the drawing code keeps anyway). A canvas of other
// programs or label density is let go as soon as one is asked for, and the kept one goes with the
// novel's graph model.

export interface KeptCanvas<T> {
  /** The programs and settings the canvas was made with: only a view asking for these takes it. */
  key: string;
  value: T;
  /** Lets the canvas go for good (kills sigma, frees its contexts). */
  dispose: () => void;
}

export class CanvasKeeper<T> {
  private kept: KeptCanvas<T> | null = null;

  /** The kept canvas made with `key`, now the caller's; a kept canvas of another key is let go. */
  take(key: string): T | null {
    const k = this.kept;
    this.kept = null;
    if (!k) return null;
    if (k.key === key) return k.value;
    k.dispose();
    return null;
  }

  /** Keeps a canvas the view no longer shows; one kept before is let go. */
  keep(canvas: KeptCanvas<T>): void {
    if (this.kept && this.kept.value !== canvas.value) this.kept.dispose();
    this.kept = canvas;
  }

  /** Lets the kept canvas go (the novel closed). */
  drop(): void {
    const k = this.kept;
    this.kept = null;
    k?.dispose();
  }

  get holding(): boolean {
    return this.kept !== null;
  }
}
