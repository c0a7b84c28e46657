// The body of an outline file as it is written to disk, the same whether the outline agent saves it
// or a document is imported: any leading front matter dropped, trimmed, and ending in exactly one
// line break (an empty text stays empty, so nothing writes a file holding a lone newline).
import { parseFrontmatter } from '../lib/frontmatter';

export function normalizeOutlineBody(text: string): string {
  const rest = parseFrontmatter(text).body.trim();
  return rest ? `${rest}\n` : '';
}
