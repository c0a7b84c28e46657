// What a reply shows while it streams, worked out paragraph by paragraph instead of over the whole
// reply on every frame. Cleaning a 200,000-character outline reply takes longer than a frame, and the
// stream asks for it sixty times a second; yet a finished paragraph of plain text (no tags, code,
// carriage returns, a Chinese paragraph that no reasoning filter can take for English thinking, a last line
// whose cleaning does not look at the next one) is cleaned the same whatever follows it. Such
// paragraphs are settled once; the rest of the reply is cleaned behind a one-line stand-in for them.
// Whenever the rest does not come back in the expected shape, the whole reply is cleaned as before,
// so what is shown is always what `replyDisplay` gives for the same text.
import type { OutlineMessage } from './outline-chat-types';
import { isOutlineStartLine, promotionLooksAhead } from './outline-text';
import { replyDisplay, type ReplyDisplay } from './panel-rules';

/** Stand-ins for the settled text, one after a heading was seen in it and one before. */
const HEADED = '# 锚';
const UNHEADED = '锚';

/** Characters whose meaning may reach across paragraphs: tags and comments, code fences, and the
 * carriage returns a reasoning filter takes out of the whole reply when it drops a paragraph. */
const REACHING = /[<`\r]/;
const CLOSING_THINK = /<\/think/i;

interface Settled {
  /** The settled prefix of the reply, ending after a run of line breaks. */
  raw: string;
  answer: string;
  headed: boolean;
  protocolReply: boolean;
}

function counts(text: string): { cjk: number; latin: number } {
  let cjk = 0;
  let latin = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0x4e00 && c <= 0x9fff) cjk++;
    else if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122)) latin++;
  }
  return { cjk, latin };
}

/** Text the reasoning filters always read as Chinese: never English thinking, never an English heading. */
function plainlyChinese(text: string): boolean {
  const { cjk, latin } = counts(text);
  return cjk > 0 && (latin < 12 || cjk >= 8);
}

function firstNonEmptyLine(text: string): string {
  for (const line of text.split('\n')) if (line.trim() !== '') return line;
  return '';
}

export class StreamingReplyDisplay {
  private key: readonly unknown[] = [];
  private settled: Settled | null = null;
  /** Where the next paragraph break is looked for; text before it was already found unsettleable. */
  private scan = 0;
  /** Set once the reply holds what paragraphs cannot be settled past: the rest is cleaned whole. */
  private stuck = false;

  /** How many characters of the reply are settled (for the tests). */
  get settledChars(): number {
    return this.settled?.raw.length ?? 0;
  }

  show(message: OutlineMessage, text: string): ReplyDisplay {
    const key = [message.id, message.outlinePlanProtocol, message.outlineDiscussProtocol, message.intentProtocolError];
    if (key.some((k, i) => k !== this.key[i]) || (this.settled && !text.startsWith(this.settled.raw))) this.reset(key);
    if (!this.stuck) this.advance(message, text);
    const settled = this.settled;
    if (!settled) return replyDisplay(message, text);
    const rest = text.slice(settled.raw.length);
    if (CLOSING_THINK.test(rest)) return replyDisplay(message, text);
    const anchor = settled.headed ? HEADED : UNHEADED;
    const after = replyDisplay(message, `${anchor}\n\n${rest}`);
    const answer = after.protocolReply === settled.protocolReply ? joined(settled, anchor, after.answer, rest) : null;
    return answer === null ? replyDisplay(message, text) : { thinking: after.thinking, answer, protocolReply: settled.protocolReply };
  }

  private reset(key: readonly unknown[]): void {
    this.key = key;
    this.settled = null;
    this.scan = 0;
    this.stuck = false;
  }

  /** Settles every finished paragraph after the settled text that may be settled. */
  private advance(message: OutlineMessage, text: string): void {
    for (;;) {
      const from = this.settled?.raw.length ?? 0;
      const brk = text.indexOf('\n\n', Math.max(from, this.scan));
      if (brk < 0) return;
      let end = brk;
      while (text.charCodeAt(end) === 10) end++;
      // A run of breaks at the very end may still grow, and what follows decides nothing yet.
      if (end >= text.length) return;
      this.scan = end;
      const piece = text.slice(from, end);
      const verdict = settleable(piece, text.slice(from, brk), from === 0);
      if (verdict === 'never') {
        this.stuck = true;
        return;
      }
      if (verdict === 'later') continue;
      const next = this.extend(message, piece);
      if (!next) {
        this.stuck = true;
        return;
      }
      this.settled = next;
    }
  }

  private extend(message: OutlineMessage, piece: string): Settled | null {
    const settled = this.settled;
    if (!settled) {
      const shown = replyDisplay(message, piece);
      if (!shown.answer) return null;
      return { raw: piece, answer: shown.answer, headed: piece.split('\n').some(isOutlineStartLine), protocolReply: shown.protocolReply };
    }
    const anchor = settled.headed ? HEADED : UNHEADED;
    const after = replyDisplay(message, `${anchor}\n\n${piece}`);
    if (after.protocolReply !== settled.protocolReply || after.thinking) return null;
    const answer = joined(settled, anchor, after.answer, piece);
    if (!answer) return null;
    return { raw: settled.raw + piece, answer, headed: settled.headed || !after.answer.startsWith(anchor), protocolReply: settled.protocolReply };
  }
}

/**
 * Whether `piece` (a stretch from the settled end to just past a paragraph break; `body` is it without
 * the break) may be settled: 'never' when it holds a character that reaches across paragraphs or a
 * first paragraph the reasoning filters might drop, 'later' when only its last paragraph stands in
 * the way (a longer stretch may do).
 */
function settleable(piece: string, body: string, first: boolean): 'yes' | 'later' | 'never' {
  if (REACHING.test(piece)) return 'never';
  if (first) {
    const trimmed = body.trimStart();
    const para = trimmed.split(/\n{2,}/)[0];
    if (!plainlyChinese(para) || !plainlyChinese(firstNonEmptyLine(trimmed))) return 'never';
  }
  const lastLine = body.slice(body.lastIndexOf('\n') + 1);
  if (lastLine.trim() === '' || promotionLooksAhead(lastLine)) return 'later';
  const lastBreak = body.lastIndexOf('\n\n');
  const lastPara = lastBreak < 0 ? body : body.slice(lastBreak + 2);
  return plainlyChinese(lastPara) ? 'yes' : 'later';
}

/**
 * The settled answer followed by what the stand-in `anchor` was followed by in `after` (the text
 * after the settled part cleaned behind the stand-in); null when `after` is not of that shape.
 */
function joined(settled: Settled, anchor: string, after: string, rest: string): string | null {
  if (after.startsWith(anchor) && (after.length === anchor.length || after.startsWith('\n\n', anchor.length))) return settled.answer + after.slice(anchor.length);
  // Before any heading, a heading in the rest drops everything before it, the stand-in included.
  if (!settled.headed && after !== '' && rest.split('\n').some(isOutlineStartLine)) return after;
  return null;
}
