// The language the memory and knowledge prompts ask the model to write in: the writer's output
// language setting, or, set to "auto", the language a sample text is written in.
import { useWikiStore } from '../project/wiki-store';

interface LanguageInfo {
  name: string;
  html: string;
  dir: 'ltr' | 'rtl';
  family: 'latin' | 'arabic' | 'cjk' | 'other';
}

const LANGUAGES: Record<string, LanguageInfo> = {
  English: { name: 'English', html: 'en', dir: 'ltr', family: 'latin' },
  Arabic: { name: 'Arabic / العربية', html: 'ar', dir: 'rtl', family: 'arabic' },
  Persian: { name: 'Persian (Farsi / فارسی)', html: 'fa', dir: 'rtl', family: 'arabic' },
  Hebrew: { name: 'Hebrew / עברית', html: 'he', dir: 'rtl', family: 'other' },
  Chinese: { name: 'Chinese', html: 'zh-Hans', dir: 'ltr', family: 'cjk' },
  'Traditional Chinese': { name: 'Traditional Chinese', html: 'zh-Hant', dir: 'ltr', family: 'cjk' },
  Japanese: { name: 'Japanese', html: 'ja', dir: 'ltr', family: 'cjk' },
  Korean: { name: 'Korean', html: 'ko', dir: 'ltr', family: 'cjk' },
};

const SCRIPTS: Array<[string, Array<[number, number]>]> = [
  ['Chinese', [[0x4e00, 0x9fff], [0x3400, 0x4dbf], [0x20000, 0x2a6df], [0xf900, 0xfaff]]],
  ['Japanese', [[0x3040, 0x309f], [0x30a0, 0x30ff], [0x31f0, 0x31ff], [0xff65, 0xff9f]]],
  ['Korean', [[0xac00, 0xd7af], [0x1100, 0x11ff], [0x3130, 0x318f]]],
  ['Arabic', [[0x0600, 0x06ff], [0x0750, 0x077f], [0x08a0, 0x08ff], [0xfb50, 0xfdff], [0xfe70, 0xfeff]]],
  ['Hebrew', [[0x0590, 0x05ff], [0xfb1d, 0xfb4f]]],
  ['Thai', [[0x0e00, 0x0e7f]]],
  ['Hindi', [[0x0900, 0x097f]]],
  ['Bengali', [[0x0980, 0x09ff]]],
  ['Tamil', [[0x0b80, 0x0bff]]],
  ['Telugu', [[0x0c00, 0x0c7f]]],
  ['Kannada', [[0x0c80, 0x0cff]]],
  ['Malayalam', [[0x0d00, 0x0d7f]]],
  ['Gujarati', [[0x0a80, 0x0aff]]],
  ['Punjabi', [[0x0a00, 0x0a7f]]],
  ['Burmese', [[0x1000, 0x109f]]],
  ['Khmer', [[0x1780, 0x17ff]]],
  ['Lao', [[0x0e80, 0x0eff]]],
  ['Georgian', [[0x10a0, 0x10ff], [0x2d00, 0x2d2f]]],
  ['Armenian', [[0x0530, 0x058f]]],
  ['Amharic', [[0x1200, 0x137f]]],
  ['Tibetan', [[0x0f00, 0x0fff]]],
  ['Sinhala', [[0x0d80, 0x0dff]]],
  ['Russian', [[0x0400, 0x04ff], [0x0500, 0x052f]]],
  ['Greek', [[0x0370, 0x03ff], [0x1f00, 0x1fff]]],
];

function scriptOf(cp: number): string | null {
  if (cp < 128) return null;
  for (const [name, ranges] of SCRIPTS) if (ranges.some(([lo, hi]) => cp >= lo && cp <= hi)) return name;
  return null;
}

const PERSIAN_WORDS = ['این', 'است', 'که', 'برای', 'های', 'را', 'در', 'به', 'از', 'می', 'یک'];
const ARABIC_WORDS = ['ال', 'في', 'من', 'على', 'هذا', 'هذه', 'إلى', 'التي', 'الذي', 'كان'];

function countOf(text: string, chars: string): number {
  let n = 0;
  for (const ch of text) if (chars.includes(ch)) n++;
  return n;
}

function arabicOrPersian(text: string): string {
  let persian = countOf(text, 'پچژگ') * 3 + countOf(text, 'کی');
  let arabic = countOf(text, 'كيةىإأؤئ');
  const spaced = ` ${text.replace(/[^\p{L}\p{N}]+/gu, ' ')} `;
  for (const w of PERSIAN_WORDS) if (spaced.includes(` ${w} `)) persian += 2;
  for (const w of ARABIC_WORDS) if (spaced.includes(` ${w} `)) arabic += 2;
  return persian >= 3 && persian > arabic ? 'Persian' : 'Arabic';
}

const anyOf = (text: string, chars: string) => [...chars].some((c) => text.includes(c));
function wordOf(text: string, words: string[]): boolean {
  // Word boundaries that also hold for accented letters.
  return words.some((w) => new RegExp(`(?<![\\p{L}\\p{N}_])${w}(?![\\p{L}\\p{N}_])`, 'u').test(text));
}

const LATIN_CUES: Array<[string, (t: string) => boolean]> = [
  ['Vietnamese', (t) => anyOf(t, 'ảạắằẳẵặấầẩẫậđẻẽẹếềểễệỉĩịỏọốồổỗộơớờởỡợủũụưứừửữựỷỹỵ')],
  ['Turkish', (t) => anyOf(t, 'ğış') && wordOf(t, ['bir', 've', 'için', 'ile', 'bu', 'da', 'de', 'değil', 'ama'])],
  ['Polish', (t) => anyOf(t, 'ąćęłńóśźż')],
  ['Czech', (t) => anyOf(t, 'ěšžřďťňů')],
  ['Romanian', (t) => anyOf(t, 'ăâîșț') && wordOf(t, ['și', 'este', 'sau', 'care', 'pentru'])],
  ['Hungarian', (t) => anyOf(t, 'őű')],
  ['German', (t) => (anyOf(t, 'äöüß') || wordOf(t, ['und', 'der', 'die', 'das', 'ist', 'nicht', 'ein', 'eine'])) && wordOf(t, ['und', 'der', 'die', 'das', 'ist'])],
  [
    'French',
    (t) => (anyOf(t, 'àâçéèêëïîôùûüÿœæ') || wordOf(t, ['le', 'la', 'les', 'de', 'des', 'est', 'et', 'un', 'une', 'du', 'au'])) && wordOf(t, ['le', 'la', 'les', 'est', 'une', 'des']),
  ],
  ['Portuguese', (t) => anyOf(t, 'ãõç') && wordOf(t, ['o', 'a', 'os', 'as', 'de', 'do', 'da', 'é', 'em', 'um', 'uma', 'não', 'que'])],
  [
    'Spanish',
    (t) =>
      (anyOf(t, 'áéíóúñ¿¡') || wordOf(t, ['el', 'la', 'los', 'las', 'de', 'del', 'es', 'en', 'por', 'que', 'un', 'una'])) &&
      (wordOf(t, ['el', 'los', 'las', 'del', 'por']) || anyOf(t, 'ñ¿¡')),
  ],
  ['Italian', (t) => wordOf(t, ['il', 'lo', 'la', 'gli', 'le', 'di', 'del', 'della', 'è', 'e', 'un', 'una', 'che', 'non', 'per']) && wordOf(t, ['il', 'della', 'gli', 'che', 'è'])],
  ['Dutch', (t) => wordOf(t, ['het', 'de', 'een', 'van', 'en', 'in', 'is', 'dat', 'op', 'te', 'met']) && wordOf(t, ['het', 'een', 'van', 'dat'])],
  ['Swedish', (t) => anyOf(t, 'åäö') && wordOf(t, ['och', 'att', 'det', 'en', 'ett', 'är', 'för', 'med'])],
  ['Norwegian', (t) => anyOf(t, 'åæø') && wordOf(t, ['og', 'er', 'det', 'en', 'et', 'for', 'med', 'på'])],
  ['Danish', (t) => anyOf(t, 'åæø') && wordOf(t, ['og', 'er', 'det', 'en', 'et', 'til', 'med', 'af'])],
  ['Finnish', (t) => anyOf(t, 'äö') && wordOf(t, ['ja', 'on', 'ei', 'se', 'että', 'tai', 'kun', 'niin'])],
  [
    'Indonesian',
    (t) => wordOf(t, ['dan', 'yang', 'di', 'dari', 'untuk', 'dengan', 'ini', 'itu', 'adalah', 'tidak', 'ada']) && wordOf(t, ['yang', 'dari', 'untuk', 'dengan', 'adalah']),
  ],
  ['Swahili', (t) => wordOf(t, ['na', 'ya', 'wa', 'ni', 'kwa', 'katika', 'hii', 'hiyo'])],
];

export function detectLanguage(text: string): string {
  const counts = new Map<string, number>();
  for (const ch of text) {
    const s = scriptOf(ch.codePointAt(0)!);
    if (s) counts.set(s, (counts.get(s) ?? 0) + 1);
  }
  if (counts.has('Japanese') && counts.has('Chinese')) return 'Japanese';
  let best: string | null = null;
  let bestCount = 0;
  for (const [name, n] of counts) {
    if (n > bestCount) {
      best = name;
      bestCount = n;
    }
  }
  if (best && bestCount >= 2) return best === 'Arabic' ? arabicOrPersian(text) : best;
  const lower = text.toLowerCase();
  for (const [name, test] of LATIN_CUES) if (test(lower)) return name;
  return 'English';
}

export function resolveOutputLanguage(sample?: string): string {
  const setting = String(useWikiStore.getState().outputLanguage ?? '').trim();
  if (setting && setting !== 'auto') return setting;
  return sample ? detectLanguage(sample) : 'English';
}

function promptName(language: string): string {
  return LANGUAGES[language]?.name ?? (language || 'English');
}

export function buildOutputLanguageDirective(sample?: string): string {
  const name = promptName(resolveOutputLanguage(sample));
  return [
    `## ⚠️ MANDATORY OUTPUT LANGUAGE: ${name}`,
    '',
    `You MUST write your entire response (including wiki page titles, content, descriptions, summaries, and any generated text) in **${name}**.`,
    'The source material or wiki content may be in a different language, but this is IRRELEVANT to your output language.',
    `Ignore the language of any source content. Generate everything in ${name} only.`,
    `Proper nouns should use standard ${name} transliteration when appropriate.`,
    'DO NOT use any other language. This overrides all other instructions.',
  ].join('\n');
}

export function buildOutputLanguageReminder(sample?: string): string {
  return `REMINDER: All output must be in ${promptName(resolveOutputLanguage(sample))}. Do not use any other language.`;
}

export function getLanguageDirection(language: string): 'ltr' | 'rtl' {
  return LANGUAGES[language]?.dir ?? 'ltr';
}

export function getLanguageHtmlLang(language: string): string | undefined {
  return LANGUAGES[language]?.html;
}
