// How a file is shown follows from its extension: Markdown opens in the editor, text and code as
// text, media and office files in their own viewers and never as text.
export type FileKind = 'markdown' | 'text' | 'code' | 'image' | 'video' | 'audio' | 'document' | 'data' | 'unknown';

const TABLE: Record<Exclude<FileKind, 'unknown'>, string> = {
  markdown: 'md mdx',
  text: 'txt rtf log',
  code: 'js jsx ts tsx py rs go java c cpp h hpp rb php swift kt scala sh bash zsh sql r lua css scss less html htm xml svg vue svelte toml ini cfg conf dockerfile makefile',
  image: 'png jpg jpeg gif webp bmp ico tiff tif avif heic heif',
  video: 'mp4 webm mov avi mkv flv wmv m4v',
  audio: 'mp3 wav ogg flac aac m4a wma',
  document: 'pdf doc docx xls xlsx ppt pptx odt ods odp pages numbers key epub',
  data: 'json jsonl csv tsv yaml yml ndjson',
};

const KIND_BY_EXT = new Map<string, FileKind>();
for (const [kind, exts] of Object.entries(TABLE)) for (const e of exts.split(' ')) KIND_BY_EXT.set(e, kind as FileKind);

const LANGUAGE: Record<string, string> = {
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', rs: 'rust', go: 'go',
  java: 'java', rb: 'ruby', php: 'php', swift: 'swift', sql: 'sql', html: 'html', htm: 'html', css: 'css',
  json: 'json', yaml: 'yaml', yml: 'yaml', xml: 'xml', sh: 'bash', bash: 'bash', toml: 'toml',
};

export function extensionOf(pathOrName: string): string {
  const name = pathOrName.replace(/\\/g, '/').split('/').pop() ?? '';
  const dot = name.lastIndexOf('.');
  return (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
}

export function fileKindOf(pathOrName: string): FileKind {
  return KIND_BY_EXT.get(extensionOf(pathOrName)) ?? 'unknown';
}

export function isBinaryKind(kind: FileKind): boolean {
  return kind === 'image' || kind === 'video' || kind === 'audio' || kind === 'document' || kind === 'unknown';
}

export function highlightLanguageOf(pathOrName: string): string {
  const ext = extensionOf(pathOrName);
  return LANGUAGE[ext] ?? ext;
}
