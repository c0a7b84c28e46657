// Runs a worker over a list with a bounded number of items in flight; results keep input order.
export interface ConcurrencyOptions {
  signal?: AbortSignal;
  onItemComplete?: (index: number) => void;
}

export async function runWithConcurrency<T, R>(
  items: readonly T[],
  limit: number,
  worker: (item: T, index: number) => Promise<R>,
  options: ConcurrencyOptions = {},
): Promise<R[]> {
  const results: R[] = new Array(items.length);
  if (items.length === 0) return results;
  // An infinite limit runs every item at once; only a limit that is no number falls back to one.
  const runners = Math.max(1, Math.min(Number.isNaN(limit) ? 1 : Math.floor(limit), items.length));
  let next = 0;
  async function runner(): Promise<void> {
    for (;;) {
      if (options.signal?.aborted) return;
      const index = next++;
      if (index >= items.length) return;
      results[index] = await worker(items[index], index);
      options.onItemComplete?.(index);
    }
  }
  await Promise.all(Array.from({ length: runners }, runner));
  return results;
}
