// Model ids as every list of the settings view keeps them: trimmed, no blanks, no repeats, sorted.

export function uniqueSortedModels(ids: ReadonlyArray<string | null | undefined>): string[] {
  const out = new Set<string>();
  for (const id of ids) {
    const v = typeof id === 'string' ? id.trim() : '';
    if (v) out.add(v);
  }
  return [...out].sort((a, b) => a.localeCompare(b));
}

/** The ids of a models reply: `data`, else `models`; strings, or objects with id, name or model. */
export function extractModelIds(body: unknown): string[] {
  const record = body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  const list = Array.isArray(record.data) ? record.data : Array.isArray(record.models) ? record.models : [];
  const ids: string[] = [];
  for (const entry of list) {
    if (typeof entry === 'string') ids.push(entry);
    else if (entry && typeof entry === 'object') {
      const e = entry as Record<string, unknown>;
      const id = typeof e.id === 'string' ? e.id : typeof e.name === 'string' ? e.name : typeof e.model === 'string' ? e.model : null;
      if (id !== null) ids.push(id);
    }
  }
  return uniqueSortedModels(ids);
}
