// Caches kept for the last few novels (or queries) a writer moved between: a Map's order is its
// insertion order, so the entry set last is the most recently used and the first one goes first.

/** Sets `key` as the most recently used entry, letting the least recently used go past `limit`. */
export function keepRecent<K, V>(map: Map<K, V>, key: K, value: V, limit: number): V {
  map.delete(key);
  if (map.size >= limit) map.delete(map.keys().next().value as K);
  map.set(key, value);
  return value;
}
