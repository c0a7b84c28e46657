// The project-soul editor's working copy and its operations, kept apart from the component so each
// rule (one style always enabled, the last one never deleted) holds without a screen.
import { newProjectSoulStyleId, type ProjectSoulStyleStore } from '../project/profiles/writing-profiles';

export interface SoulWorkingCopy {
  store: ProjectSoulStyleStore | null;
  selectedId: string | null;
}

export const KEEP_ONE_STYLE_MESSAGE = '至少保留一个写作风格';

export function addSoulStyle(copy: SoulWorkingCopy, now = Date.now()): SoulWorkingCopy {
  const styles = copy.store?.styles ?? [];
  const style = { id: newProjectSoulStyleId(now), name: `写作风格 ${styles.length + 1}`, content: '', enabled: false, createdAt: now, updatedAt: now };
  const store: ProjectSoulStyleStore = copy.store ? { ...copy.store, styles: [...styles, style] } : { version: 1, enabledStyleId: null, styles: [style] };
  return { store, selectedId: style.id };
}

export function enableSoulStyle(copy: SoulWorkingCopy, id: string, now = Date.now()): SoulWorkingCopy {
  if (!copy.store || !copy.store.styles.some((s) => s.id === id)) return copy;
  const styles = copy.store.styles.map((s) => (s.id === id ? { ...s, enabled: true, updatedAt: now } : { ...s, enabled: false }));
  return { store: { ...copy.store, enabledStyleId: id, styles }, selectedId: id };
}

export function editSoulStyle(copy: SoulWorkingCopy, id: string, change: { name?: string; content?: string }, now = Date.now()): SoulWorkingCopy {
  if (!copy.store) return copy;
  const styles = copy.store.styles.map((s) => (s.id === id ? { ...s, ...change, updatedAt: now } : s));
  return { ...copy, store: { ...copy.store, styles } };
}

/** The copy after deleting, or the refusal message when it is the only style. */
export function deleteSoulStyle(copy: SoulWorkingCopy, id: string): SoulWorkingCopy | string {
  if (!copy.store) return copy;
  if (copy.store.styles.length <= 1) return KEEP_ONE_STYLE_MESSAGE;
  const styles = copy.store.styles.filter((s) => s.id !== id);
  if (styles.length === copy.store.styles.length) return copy;
  let enabledStyleId = copy.store.enabledStyleId;
  let next = styles;
  if (enabledStyleId === id) {
    enabledStyleId = styles[0].id;
    next = styles.map((s, i) => ({ ...s, enabled: i === 0 }));
  }
  const selectedId = copy.selectedId === id ? styles[0].id : copy.selectedId;
  return { store: { ...copy.store, enabledStyleId, styles: next }, selectedId };
}
