// A small highlighter for code blocks in chat replies: comments, strings, numbers and keywords of
// the common languages, written as escaped HTML spans. Anything unknown is only escaped.

const ALIASES: Record<string, string> = { js: 'javascript', ts: 'typescript', jsx: 'javascript', tsx: 'typescript', py: 'python', rb: 'ruby', rs: 'rust', c: 'cpp', cpp: 'cpp', cs: 'csharp', sh: 'bash', zsh: 'bash', shell: 'bash', yml: 'yaml' };

const JS = 'const let var function return if else for while do switch case break continue new class extends import export from default async await try catch finally throw typeof instanceof in of null undefined true false this super yield';
const KEYWORDS: Record<string, string> = {
  javascript: JS,
  typescript: `${JS} interface type enum implements public private protected readonly as keyof declare namespace`,
  python: 'def return if elif else for while in not and or is None True False class import from as with try except finally raise lambda yield pass break continue global nonlocal async await',
  ruby: 'def end if elsif else unless for while do return class module require nil true false self yield begin rescue ensure',
  rust: 'fn let mut pub struct enum impl trait use mod match if else for while loop return self Self true false as ref where async await move const static',
  cpp: 'int char float double void bool auto const static struct class public private protected return if else for while do switch case break continue new delete namespace using template typename true false nullptr include',
  csharp: 'using namespace class public private protected internal static void int string bool var new return if else for foreach while true false null async await',
  java: 'public private protected class interface static void int boolean new return if else for while true false null import package extends implements final',
  go: 'func package import var const type struct interface return if else for range map chan go defer true false nil',
  bash: 'if then else fi for do done while case esac function return export local echo',
  sql: 'select from where insert into update delete create table drop alter join left right inner outer on group by order having limit as and or not null values set',
  json: 'true false null',
  yaml: 'true false null',
};

const ESCAPES: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
export const escapeHtml = (s: string) => s.replace(/[&<>"']/g, (c) => ESCAPES[c]);

export function normalizeLanguage(lang: string | undefined): string {
  const l = (lang ?? '').toLowerCase();
  return ALIASES[l] ?? l;
}

const TOKEN = /(\/\/.*$|\/\*[\s\S]*?\*\/)|("(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|`(?:\\.|[^`\\])*`)|(\b\d+(?:\.\d+)?\b)|([A-Za-z_][A-Za-z0-9_]*)/g;

function highlightLine(line: string, words: Set<string>, upper: boolean): string {
  let out = '';
  let last = 0;
  for (const m of line.matchAll(TOKEN)) {
    out += escapeHtml(line.slice(last, m.index));
    const [all, comment, str, num, word] = m;
    if (comment) out += `<span class="hl-cm">${escapeHtml(comment)}</span>`;
    else if (str) out += `<span class="hl-str">${escapeHtml(str)}</span>`;
    else if (num) out += `<span class="hl-num">${num}</span>`;
    else if (word && (words.has(word) || (upper && words.has(word.toLowerCase())))) out += `<span class="hl-kw">${word}</span>`;
    else out += escapeHtml(all);
    last = m.index! + all.length;
  }
  return out + escapeHtml(line.slice(last));
}

export function highlightCode(code: string, lang: string | undefined): string {
  const l = normalizeLanguage(lang);
  if (!l || l === 'mermaid' || l === 'text' || l === 'plain') return escapeHtml(code);
  const words = new Set((KEYWORDS[l] ?? '').split(' ').filter(Boolean));
  return code
    .split('\n')
    .map((line) => highlightLine(line, words, l === 'sql'))
    .join('\n');
}
