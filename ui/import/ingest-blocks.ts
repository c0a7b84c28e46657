// The knowledge files a model answers with ("---FILE: wiki/x.md---" … "---END FILE---") and where
// they may be written. The paths come from model output, which an imported document can steer, so a
// path is taken apart on both separators and only a plain relative path below "wiki/" is kept.

export interface IngestFileBlock {
  path: string;
  content: string;
}

const BLOCK = /---FILE:\s*([^\n]*?)\s*---\n([\s\S]*?)---END FILE---/g;

export function parseIngestFileBlocks(answer: string): IngestFileBlock[] {
  const blocks: IngestFileBlock[] = [];
  for (const m of answer.replace(/\r\n/g, '\n').matchAll(BLOCK)) blocks.push({ path: m[1].trim(), content: m[2] });
  return blocks;
}

/** The path below the project to write, or null when the path is not a plain one under "wiki/". */
export function safeIngestPath(path: string): string | null {
  if (!path || path.includes('\0')) return null;
  if (/^[\\/]/.test(path) || /^[A-Za-z]:/.test(path)) return null;
  const parts = path.split(/[\\/]/);
  if (parts.some((p) => p === '..')) return null;
  const kept = parts.filter((p) => p !== '' && p !== '.');
  if (kept.length < 2 || kept[0] !== 'wiki') return null;
  return kept.join('/');
}

export const isLogPath = (relative: string) => relative === 'wiki/log.md' || relative.endsWith('/log.md');
