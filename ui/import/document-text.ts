// Reading a chosen document as text for an import. The back end answers a short bracketed note
// instead of text for kinds it cannot read ("[Document: x.xls — text extraction not supported …]",
// "[Could not extract text from PPTX]", pictures and media): such a note is not the writer's text,
// so the import of that file fails instead of writing the note as a page.
import { getFileName } from '../lib/path-utils';
import { readFile } from '../project/fs';

const PLACEHOLDER = /^\[(?:(?:Document|Image|Media): [^\n]*|Could not extract [^\n\]]*)\]$/;

export function isExtractionPlaceholder(text: string): boolean {
  return PLACEHOLDER.test(text.trim());
}

export class NoDocumentTextError extends Error {
  constructor(path: string) {
    super(`无法读取“${getFileName(path)}”的文字内容`);
    this.name = 'NoDocumentTextError';
  }
}

/** The document's text with a leading byte-order mark removed; a placeholder note rejects. */
export async function readDocumentText(path: string): Promise<string> {
  const text = (await readFile(path)).replace(/^\uFEFF/, '');
  if (isExtractionPlaceholder(text)) throw new NoDocumentTextError(path);
  return text;
}
