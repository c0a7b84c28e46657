// The read-only project description ".novel/project-meta.json"; only its `novelMode` is used.
import { normalizePath } from '../lib/path-utils';
import { fileExists, readFile } from './fs';

export async function loadNovelProjectMeta(projectPath: string): Promise<Record<string, unknown> | null> {
  const file = `${normalizePath(projectPath)}/.novel/project-meta.json`;
  try {
    if (!(await fileExists(file))) return null;
    const parsed = JSON.parse(await readFile(file)) as unknown;
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}
