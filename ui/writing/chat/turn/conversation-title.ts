// The title a conversation takes from its first message. The "@" chips of a message sit above the
// text, so the text alone keeps the gaps where the writer meant them (and an "@" an input method
// let through); the title closes those gaps and names the references after the text instead.
import type { ReferenceToken } from '../chat-store';

const TITLE_LIMIT = 50;

export function conversationTitle(text: string, references: ReferenceToken[] = []): string {
  const cleaned = text
    .replace(/(^|\s)[@＠](?=\s|$)/g, '$1')
    .replace(/\s+/g, ' ')
    .replace(/([\u3000-\u9fff\uff00-\uffef]) (?=[\u3000-\u9fff\uff00-\uffef])/g, '$1')
    .trim();
  const names = [...new Set(references.map((r) => (r.displayTitle || r.title || '').trim()).filter(Boolean))];
  const title = names.length ? `${cleaned}（@${names.join('、@')}）`.replace(/^（(.*)）$/, '$1') : cleaned;
  return Array.from(title).slice(0, TITLE_LIMIT).join('');
}
