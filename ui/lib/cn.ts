// Joins class lists. Our utility classes are named "u-<property>-<value>"; a later utility of the
// same property replaces an earlier one, so callers can override a component's defaults.
export type ClassValue = string | false | null | undefined | ClassValue[];

function flatten(values: ClassValue[], out: string[]): void {
  for (const v of values) {
    if (!v) continue;
    if (Array.isArray(v)) flatten(v, out);
    else out.push(...v.split(/\s+/).filter(Boolean));
  }
}

function groupOf(cls: string): string | null {
  const m = /^(u-[a-z]+(?:-[a-z]+)*?)-[^-]+$/.exec(cls);
  return m ? m[1] : null;
}

export function cn(...values: ClassValue[]): string {
  const list: string[] = [];
  flatten(values, list);
  const kept: string[] = [];
  const seen = new Set<string>();
  for (let i = list.length - 1; i >= 0; i--) {
    const cls = list[i];
    const key = groupOf(cls) ?? `=${cls}`;
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(cls);
  }
  return kept.reverse().join(' ');
}
