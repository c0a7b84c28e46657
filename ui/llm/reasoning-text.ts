// Recognises English "thinking" paragraphs that some models put into their visible answer, so the
// stream can keep them out of the text and finished answers can be cleaned.

function cjkCount(text: string): number {
  let n = 0;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c >= 0x4e00 && c <= 0x9fff) n++;
  }
  return n;
}

function latinCount(text: string): number {
  const m = text.match(/[A-Za-z]/g);
  return m ? m.length : 0;
}

function mostlyChinese(raw: string): boolean {
  const text = raw.trim();
  const cjk = cjkCount(text);
  const latin = latinCount(text);
  if (cjk === 0) return false;
  if (cjk <= 6 && latin >= 40) return false;
  return latin < 12 || cjk >= 8 || cjk / (cjk + latin) > 0.12;
}

function englishProse(raw: string): boolean {
  const text = raw.trim();
  if (text === '' || mostlyChinese(text)) return false;
  const latin = latinCount(text);
  if (latin < 12) return false;
  const visible = text.replace(/\s/g, '').length;
  return visible > 0 && latin / visible >= 0.65;
}

const HEADING_WORDS = [
  'Analyzing', 'Analysing', 'Analyzis', 'Analysis', 'Assessing', 'Assessment', 'Clarifying', 'Considering',
  'Crafting', 'Defining', 'Detailing', 'Developing', 'Ensuring', 'Evaluating', 'Evaluation', 'Examining',
  'Exploring', 'Focusing', 'Formulating', 'Identifying', 'Initiating', 'Mapping', 'Pinpointing', 'Planning',
  'Reasoning', 'Refining', 'Reviewing', 'Structuring', 'Understanding',
];
const HEADING_WORD_RE = new RegExp(`\\b(?:${HEADING_WORDS.join('|')})\\b`, 'i');

function isReasoningHeading(line: string): boolean {
  const m = /^\*\*(.*)\*\*\s*$/.exec(line);
  if (!m) return false;
  const title = m[1].trim();
  if (title.length < 3 || title.length > 80) return false;
  if (cjkCount(title) > 0) return false;
  if (!/^[A-Za-z]/.test(title)) return false;
  if (!/^[A-Za-z0-9 ,:'’\-()/]+$/.test(title)) return false;
  const words = title.split(/\s+/).filter((w) => w !== '');
  if (words.length === 1) {
    if (!/^[A-Z]/.test(words[0])) return false;
  } else {
    const capitals = words.filter((w) => /^[A-Z]/.test(w)).length;
    if (capitals < Math.ceil(words.length / 2)) return false;
  }
  return HEADING_WORD_RE.test(title);
}

const OPENERS = /^the\s+(?:user\s+wants|user\s+is\s+asking|user\s+requested|user\s+needs|user\s+has\s+asked|request|goal|task)\b/i;

const I_AM_VERBS = [
  'dissecting',
  'focused on (?:defining|analyzing|analysing|examining|identifying|refining|reviewing|structuring)',
  'focusing on',
  'diving deep into (?:analyzing|analysing|examining|reviewing)',
  'zeroing in on',
  'analyzing', 'analysing', 'examining', 'evaluating', 'assessing', 'refining', 'clarifying', 'defining',
  'identifying', 'mapping out', 'detailing', 'reviewing', 'considering', 'exploring', 'structuring', 'crafting',
  'formulating', 'developing',
];
const I_HAVE_VERBS = [
  'mapping out', 'analyzing', 'analysing', 'examining', 'evaluating', 'assessing', 'refining', 'reviewing',
  'considering', 'exploring', 'identifying', 'detailing',
];
const WORKING_PHRASE = new RegExp(
  '^(?:' +
    [
      "I need to",
      "I'll",
      'I’ll',
      'I will',
      "Let's",
      'Let’s',
      'Let me',
      `(?:I'm|I’m|I am)\\s+(?:(?:currently|now)\\s+)?(?:${I_AM_VERBS.join('|')})`,
      `(?:I've|I’ve|I have)\\s+been\\s+(?:${I_HAVE_VERBS.join('|')})`,
    ].join('|') +
    ')\\b',
  'i',
);
const TASK_WORDS = [
  'task', 'request', 'goal', 'project scope', 'source text', 'text', 'novel', 'chapter', 'story', 'narrative',
  'plot', 'scene', 'conflict', 'character', 'rewrite', 'response', 'output', 'instruction', 'constraint',
  'detail', 'content', 'dialogue', 'framework', 'objective', 'requirement',
];
const TASK_WORD_RE = new RegExp(`\\b(?:${TASK_WORDS.map((w) => w.replace(' ', '\\s+')).join('|')})s?\\b`, 'i');

function isReasoningSentence(raw: string): boolean {
  const text = raw.trim();
  if (!englishProse(text)) return false;
  if (OPENERS.test(text)) return true;
  return WORKING_PHRASE.test(text) && TASK_WORD_RE.test(text);
}

function firstNonEmptyLine(text: string): string {
  for (const line of text.split('\n')) if (line.trim() !== '') return line;
  return '';
}

function isReasoningParagraph(p: string): boolean {
  if (p.trim() === '' || mostlyChinese(p)) return false;
  return isReasoningHeading(firstNonEmptyLine(p)) || isReasoningSentence(p);
}

function paragraphsOf(text: string): string[] {
  return text.replace(/\r\n?/g, '\n').split(/\n{2,}/);
}

export function looksLikeReasoningText(text: string): boolean {
  if (text.trim() === '') return false;
  const paras = paragraphsOf(text.trim()).filter((p) => p.trim() !== '');
  if (paras.length === 0 || !isReasoningParagraph(paras[0])) return false;
  if (paras.length === 1) {
    const hasHeading = paras[0].split('\n').some(isReasoningHeading);
    if (!hasHeading && !/[.!?]["')\]]?$/.test(paras[0].trim())) return false;
  }
  return paras.slice(1).every((p) => isReasoningParagraph(p) || englishProse(p));
}

export function stripReasoningParagraphs(text: string): string {
  if (text === '') return text;
  const normalized = text.replace(/\r\n?/g, '\n');
  const paras = normalized.split(/\n{2,}/);
  let start = 0;
  let droppedFront = false;
  while (start < paras.length) {
    const p = paras[start];
    if (isReasoningParagraph(p) || (droppedFront && englishProse(p))) {
      droppedFront = true;
      start++;
    } else {
      break;
    }
  }
  let end = paras.length;
  let droppedBack = false;
  while (end > start) {
    const p = paras[end - 1];
    if (isReasoningParagraph(p) || (droppedBack && englishProse(p))) {
      droppedBack = true;
      end--;
    } else {
      break;
    }
  }
  if (start >= end) return '';
  if (droppedFront || droppedBack) return paras.slice(start, end).join('\n\n').trim();

  const lines = normalized.split('\n');
  const first = firstNonEmptyLine(normalized);
  if (!(isReasoningHeading(first) || isReasoningSentence(first))) return text;
  const chineseAt = lines.findIndex((l) => mostlyChinese(l));
  if (chineseAt < 0) return looksLikeReasoningText(normalized) ? '' : text;
  let cut = chineseAt;
  while (cut > 0 && lines[cut - 1].trim() === '') cut--;
  const before = lines.slice(0, cut).join('\n');
  if (before.trim() !== '' && looksLikeReasoningText(before)) return lines.slice(chineseAt).join('\n').trim();
  return text.trim();
}

/** Names the writing and analysis features use. */
export const stripReasoningLeak = stripReasoningParagraphs;
export const isAllReasoningLeak = looksLikeReasoningText;
export const stripModelReasoning = stripReasoningParagraphs;
export const isReasoningOnlyText = looksLikeReasoningText;
