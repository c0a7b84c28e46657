// The catalogue's rows by relative path, as a map that each change copies only in part: the rows of
// the last full copy are shared, and a change adds to a small layer over them. A novel of twelve
// thousand pages that an import writes a few files at a time would otherwise copy every row for
// every few files. Reads and iteration order are those of a `Map` given the same sets and deletes.
/** What a row needs to be kept here: its relative path. */
export interface HasRel {
  rel: string;
}

/** Layer sizes past which the layer is folded into a new shared copy. */
const FOLD_AT_LEAST = 256;
const FOLD_SHARE = 8;

export class CatalogueEntries<E extends HasRel> implements ReadonlyMap<string, E> {
  private constructor(
    /** Never changed once made. */
    private readonly base: ReadonlyMap<string, E>,
    /** Rows set (or removed: null) since the copy, in the order a Map would list new keys. */
    private readonly layer: ReadonlyMap<string, E | null>,
    /** Rows of the copy removed and set again: a Map lists them after the others. */
    private readonly moved: ReadonlySet<string>,
    readonly size: number,
  ) {}

  static of<E extends HasRel>(rows: ReadonlyMap<string, E>): CatalogueEntries<E> {
    return rows instanceof CatalogueEntries ? (rows as CatalogueEntries<E>) : new CatalogueEntries<E>(rows, new Map(), new Set(), rows.size);
  }

  /** Rows in the layer over the shared copy: what the last changes cost to carry. */
  get layered(): number {
    return this.layer.size;
  }

  /** Whether both hold their rows in the same shared copy. */
  sharesCopyWith(other: CatalogueEntries<E>): boolean {
    return this.base === other.base;
  }

  /** These rows with `removed` taken out first, then `upserts` set. */
  with(removed: Iterable<string>, upserts: Iterable<E>): CatalogueEntries<E> {
    const { base } = this;
    const layer = new Map<string, E | null>(this.layer);
    const moved = new Set(this.moved);
    const present = (rel: string) => (layer.has(rel) ? layer.get(rel) !== null : base.has(rel));
    let size = this.size;
    for (const rel of removed) {
      if (!present(rel)) continue;
      size--;
      moved.delete(rel);
      if (base.has(rel)) layer.set(rel, null);
      else layer.delete(rel);
    }
    for (const e of upserts) {
      if (present(e.rel)) {
        layer.set(e.rel, e);
        continue;
      }
      size++;
      layer.delete(e.rel);
      layer.set(e.rel, e);
      if (base.has(e.rel)) moved.add(e.rel);
    }
    const next = new CatalogueEntries(base, layer, moved, size);
    return layer.size > Math.max(FOLD_AT_LEAST, base.size / FOLD_SHARE) ? new CatalogueEntries(new Map(next), new Map(), new Set(), size) : next;
  }

  get(rel: string): E | undefined {
    if (this.layer.has(rel)) return this.layer.get(rel) ?? undefined;
    return this.base.get(rel);
  }

  has(rel: string): boolean {
    return this.layer.has(rel) ? this.layer.get(rel) !== null : this.base.has(rel);
  }

  *entries(): MapIterator<[string, E]> {
    const { base, layer, moved } = this;
    for (const [rel, e] of base) {
      if (!layer.has(rel)) yield [rel, e];
      else if (!moved.has(rel)) {
        const now = layer.get(rel);
        if (now) yield [rel, now];
      }
    }
    for (const [rel, e] of layer) if (e && (!base.has(rel) || moved.has(rel))) yield [rel, e];
  }

  *keys(): MapIterator<string> {
    for (const [rel] of this.entries()) yield rel;
  }

  *values(): MapIterator<E> {
    for (const [, e] of this.entries()) yield e;
  }

  [Symbol.iterator](): MapIterator<[string, E]> {
    return this.entries();
  }

  forEach(fn: (value: E, key: string, map: ReadonlyMap<string, E>) => void, thisArg?: unknown): void {
    for (const [rel, e] of this.entries()) fn.call(thisArg, e, rel, this);
  }
}
