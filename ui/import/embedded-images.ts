// Pictures of an office source document in the knowledge base: saved by the back end into
// "wiki/media/<stem>", listed on the source's summary page between two markers, grouped by slide,
// each with the caption a caption producer may have cached by the picture's digest.
import { yamlString } from '../lib/yaml-string';
import { getFileName, normalizePath } from '../lib/path-utils';
import { isDesktopShell } from '../lib/platform';
import { invoke } from '../platform';
import { fileExists, readFile, writeFileAtomic } from '../project/fs';

export const OFFICE_IMAGE_EXTENSIONS = ['pptx', 'docx', 'ppt', 'doc'];
export const EMBEDDED_IMAGES_MARKER = '<!-- virelle:embedded-images -->';

export interface SavedOfficeImage {
  index: number;
  relPath: string;
  absPath: string;
  page?: number | null;
  sha256?: string;
  [key: string]: unknown;
}

const stemOf = (name: string) => (name.includes('.') ? name.slice(0, name.lastIndexOf('.')) : name);

function wellFormed(value: unknown): value is SavedOfficeImage {
  if (!value || typeof value !== 'object') return false;
  const v = value as Record<string, unknown>;
  return typeof v.index === 'number' && typeof v.relPath === 'string' && typeof v.absPath === 'string';
}

export async function extractOfficeImagesForSource(projectPath: string, sourcePath: string, inShell: () => boolean = isDesktopShell): Promise<SavedOfficeImage[]> {
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const source = normalizePath(sourcePath);
  const name = getFileName(source);
  const ext = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toLowerCase() : '';
  if (!OFFICE_IMAGE_EXTENSIONS.includes(ext) || !inShell()) return [];
  try {
    const answer = await invoke<unknown>('extract_and_save_office_images_cmd', { sourcePath: source, destDir: `${project}/wiki/media/${stemOf(name)}`, relTo: `${project}/wiki` });
    return Array.isArray(answer) ? answer.filter(wellFormed) : [];
  } catch (err) {
    console.warn(`[ingest:images] extraction failed for "${name}":`, err instanceof Error ? err.message : String(err));
    return [];
  }
}

export async function loadImageCaptions(projectPath: string): Promise<Map<string, string>> {
  const path = `${normalizePath(projectPath).replace(/\/+$/, '')}/.kavi/image-caption-cache.json`;
  const captions = new Map<string, string>();
  try {
    if (!(await fileExists(path))) return captions;
    const parsed = JSON.parse(await readFile(path)) as unknown;
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return captions;
    for (const [digest, value] of Object.entries(parsed as Record<string, unknown>)) {
      const caption = value && typeof value === 'object' ? (value as { caption?: unknown }).caption : undefined;
      if (typeof caption === 'string') captions.set(digest, caption);
    }
  } catch (err) {
    console.warn(`[caption-cache] corrupt cache at ${path}, starting empty:`, err instanceof Error ? err.message : String(err));
  }
  return captions;
}

const cleanCaption = (text: string) => text.replace(/[\r\n]+/g, ' ').replace(/]/g, ')').trim();

export function buildEmbeddedImagesSection(images: SavedOfficeImage[], captions: Map<string, string>): string {
  const groups = new Map<number | null, SavedOfficeImage[]>();
  for (const image of images) {
    const page = typeof image.page === 'number' ? image.page : null;
    groups.set(page, [...(groups.get(page) ?? []), image]);
  }
  const order = [...groups.keys()].sort((a, b) => (a === null ? 1 : b === null ? -1 : a - b));
  const lines = ['', '', '## Embedded Images', ''];
  for (const page of order) {
    lines.push(`### ${page === null ? 'Document' : `Page ${page}`}`, '');
    for (const image of groups.get(page)!) lines.push(`![${cleanCaption((image.sha256 && captions.get(image.sha256)) || '')}](${image.relPath})`);
    lines.push('');
  }
  return lines.join('\n');
}

export function sourceStubPage(name: string, date: string): string {
  return ['---', 'type: source', `title: ${yamlString(`Source: ${name}`)}`, `created: ${date}`, `updated: ${date}`, `sources: [${yamlString(name)}]`, 'tags: []', 'related: []', '---', '', `# Source: ${name}`, ''].join('\n');
}

const MARKED_BLOCK = new RegExp(`\\n*${EMBEDDED_IMAGES_MARKER.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}[\\s\\S]*?${EMBEDDED_IMAGES_MARKER.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\\n*`, 'g');

/**
 * The page without its earlier picture lists. A list between two pieces of the writer's text
 * leaves a paragraph break behind: taking its line breaks with it would run the line before it
 * into the text the writer added after it.
 */
export function withoutPictureBlocks(page: string): string {
  return page.replace(MARKED_BLOCK, (match: string, at: number) => (at === 0 || at + match.length >= page.length ? '' : '\n\n'));
}

export async function injectImagesIntoSourceSummary(projectPath: string, sourceFileName: string, images: SavedOfficeImage[], today: () => string = () => new Date().toISOString().slice(0, 10)): Promise<void> {
  if (!images.length) return;
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const relative = `wiki/sources/${stemOf(sourceFileName)}.md`;
  const target = `${project}/${relative}`;
  console.log(`[ingest:diag] injectImagesIntoSourceSummary: target=${target}, images=${images.length}`);
  try {
    const existing = (await fileExists(target)) ? await readFile(target) : null;
    console.log(`[ingest:diag] injectImagesIntoSourceSummary: existing file ${existing !== null ? `read OK (${existing.length} chars)` : 'MISSING (will write stub)'}`);
    const section = buildEmbeddedImagesSection(images, await loadImageCaptions(project)).trim();
    const block = `\n\n${EMBEDDED_IMAGES_MARKER}\n${section}\n${EMBEDDED_IMAGES_MARKER}\n`;
    const text = existing !== null && existing !== '' ? withoutPictureBlocks(existing).replace(/\s+$/, '') + block : sourceStubPage(sourceFileName, today()) + block;
    await writeFileAtomic(target, text);
    console.log(`[ingest:images] injected ${images.length} image reference(s) into ${relative}`);
  } catch (err) {
    console.warn(`[ingest:images] 向 ${relative} 追加图片引用失败：`, err instanceof Error ? err.message : String(err));
  }
}
