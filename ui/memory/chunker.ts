// Cuts a knowledge page into embedding chunks along its Markdown structure: sections by heading,
// fenced blocks and tables kept whole, long paragraphs split at the gentlest boundary that fits,
// short neighbours merged, and a sentence-aligned overlap carried from one chunk to the next.

export interface Chunk {
  index: number;
  text: string;
  headingPath: string;
}

export interface ChunkOptions {
  maxChunkChars?: number;
  overlapChunkChars?: number;
}

interface Limits {
  target: number;
  max: number;
  min: number;
  overlap: number;
}

export function chunkLimits(options: ChunkOptions = {}): Limits {
  const target = options.maxChunkChars ?? 1000;
  const max = Math.max(1500, target);
  let overlap = options.overlapChunkChars ?? 200;
  if (overlap >= target) overlap = Math.floor(target / 2);
  return { target, max, min: 200, overlap };
}

const FENCE_OPEN = /^(`{3,}|~{3,})/;
const HEADING = /^(#{1,6})[ \t]+(.+)$/;

/** The body after a leading front-matter block, with the white space that follows it. */
export function stripFrontMatter(text: string): string {
  if (!/^---\r?\n/.test(text)) return text;
  const rest = text.slice(text.indexOf('\n') + 1);
  const close = /^---[ \t]*(\r?\n|$)/m.exec(rest);
  if (!close) return text;
  return rest.slice(close.index + close[0].length).replace(/^\s+/, '');
}

interface Section {
  text: string;
  headingPath: string;
}

function splitSections(body: string): Section[] {
  const lines = body.split('\n');
  const sections: Section[] = [];
  const levels: Array<string | null> = [null, null, null, null, null, null];
  let current: string[] = [];
  let path = '';
  let fence: string | null = null;
  const close = () => {
    const text = current.join('\n');
    if (text.trim()) sections.push({ text, headingPath: path });
  };
  for (const line of lines) {
    if (fence !== null) {
      current.push(line);
      if (line.trim() === fence) fence = null;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      fence = open[1];
      current.push(line);
      continue;
    }
    const h = HEADING.exec(line.replace(/\r$/, ''));
    if (h) {
      close();
      const level = h[1].length;
      levels[level - 1] = `${h[1]} ${h[2].trim()}`;
      for (let i = level; i < 6; i++) levels[i] = null;
      path = levels.filter((x): x is string => x !== null).join(' > ');
      current = [line];
      continue;
    }
    current.push(line);
  }
  close();
  return sections;
}

interface Block {
  text: string;
  whole: boolean;
}

function splitBlocks(text: string): Block[] {
  const lines = text.split('\n');
  const blocks: Block[] = [];
  let i = 0;
  const isBlank = (l: string) => l.trim() === '';
  const isTable = (l: string) => l.startsWith('|');
  while (i < lines.length) {
    const line = lines[i];
    if (isBlank(line)) {
      i++;
      continue;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      const start = i++;
      while (i < lines.length && lines[i].trim() !== open[1]) i++;
      i = Math.min(i + 1, lines.length);
      blocks.push({ text: lines.slice(start, i).join('\n'), whole: true });
      continue;
    }
    if (isTable(line) && i + 1 < lines.length && isTable(lines[i + 1])) {
      const start = i;
      while (i < lines.length && isTable(lines[i])) i++;
      blocks.push({ text: lines.slice(start, i).join('\n'), whole: true });
      continue;
    }
    const start = i++;
    while (i < lines.length && !isBlank(lines[i]) && !isTable(lines[i]) && !FENCE_OPEN.test(lines[i])) i++;
    blocks.push({ text: lines.slice(start, i).join('\n'), whole: false });
  }
  return blocks;
}

/** Splits after each match of the pattern, the delimiters staying with the piece before them. */
function splitAfter(text: string, pattern: RegExp): string[] {
  const out: string[] = [];
  let last = 0;
  for (const m of text.matchAll(pattern)) {
    const end = m.index! + m[0].length;
    if (end > last && end < text.length) {
      out.push(text.slice(last, end));
      last = end;
    }
  }
  out.push(text.slice(last));
  return out.filter((p) => p.length > 0);
}

const SPLITTERS = [/\n+/g, /[。！？!?；;]+\s*|\.\s+/g, /\s+/g];

function splitLong(piece: string, target: number): string[] {
  if (piece.length <= target) return [piece];
  for (const splitter of SPLITTERS) {
    const parts = splitAfter(piece, splitter);
    if (parts.length > 1 && parts.every((p) => p.length <= target)) return parts;
  }
  const slices: string[] = [];
  for (let i = 0; i < piece.length; i += target) slices.push(piece.slice(i, i + target));
  return slices;
}

function pieces(block: Block, target: number): string[] {
  if (block.whole || block.text.length <= target) return [block.text];
  return splitAfter(block.text, /\n{2,}/g).flatMap((p) => splitLong(p, target));
}

function pack(parts: string[], target: number): string[] {
  const chunks: string[] = [];
  let current = '';
  for (const p of parts) {
    if (p.length > target) {
      if (current) chunks.push(current);
      chunks.push(p);
      current = '';
    } else if (current.length + p.length > target) {
      if (current) chunks.push(current);
      current = p;
    } else current += p;
  }
  if (current) chunks.push(current);
  return chunks;
}

function merge(chunks: string[], min: number, max: number): string[] {
  const out: string[] = [];
  for (const c of chunks) {
    const last = out.length - 1;
    if (last >= 0 && out[last].length < min && out[last].length + c.length <= max) out[last] += c;
    else out.push(c);
  }
  return out;
}

/** The part of a chunk's tail that starts a new sentence (or word) inside it. */
export function overlapTail(previous: string, overlap: number): string {
  const tail = previous.slice(-overlap);
  const sentence = /[。！？!?.;；]\s*/.exec(tail);
  if (sentence) {
    const rest = tail.slice(sentence.index + sentence[0].length);
    if (rest) return rest;
  }
  const space = /\s/.exec(tail);
  if (space && space.index < tail.length - 1) return tail.slice(space.index + 1);
  return tail;
}

function chunkSection(text: string, limits: Limits): string[] {
  if (text.length <= limits.target) return [text];
  const parts = splitBlocks(text).flatMap((b) => pieces(b, limits.target));
  const merged = merge(pack(parts, limits.target), limits.min, limits.max);
  if (limits.overlap <= 0 || merged.length < 2) return merged;
  return merged.map((c, i) => (i === 0 ? c : overlapTail(merged[i - 1], limits.overlap) + c));
}

export function chunkMarkdown(content: string, options: ChunkOptions = {}): Chunk[] {
  const body = stripFrontMatter(content);
  if (!body.trim()) return [];
  const limits = chunkLimits(options);
  const chunks: Chunk[] = [];
  for (const section of splitSections(body)) {
    for (const text of chunkSection(section.text, limits)) chunks.push({ index: chunks.length, text, headingPath: section.headingPath });
  }
  return chunks;
}

/** What is sent to the embedding service for one chunk. */
export function embeddingText(title: string, chunk: Pick<Chunk, 'text' | 'headingPath'>): string {
  return [title.trim(), chunk.headingPath.trim(), chunk.text.trim()].filter((s) => s.length > 0).join('\n\n');
}
