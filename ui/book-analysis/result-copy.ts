// A chunk result taken from the cache is the cached output re-labelled for the new task: the same
// text but for its evidence ids, task ids and evidence times. Rather than carry the whole result
// (tens of kilobytes a chunk, a megabyte and more a run) back to the back end, the page describes
// it as a copy of the cached record's output with those few texts replaced — and only when that
// description gives exactly the bytes the page would have written.
import type { FileCopy } from '../project/fs';

/** Where a cached output's text lies in its record, and what turns it into the new task's text. */
export interface CopySource {
  /** The record file. */
  source: string;
  /** UTF-8 bytes before the output's text in the record. */
  offset: number;
  /** The output's text as the record holds it (two-space JSON, like a result file). */
  text: string;
  /** SHA-256 of `text` (lower-case hex). */
  sha256: string;
  replace: Array<[string, string]>;
}

const sources = new WeakMap<object, CopySource>();

export function rememberCopySource(output: object, source: CopySource): void {
  sources.set(output, source);
}

/** `text` with each pair replaced as the back end's copy does it: left to right, at each place
 * the first pair (in the given order) whose text starts there, never scanning a replacement. */
export function replacedText(text: string, pairs: ReadonlyArray<readonly [string, string]>): string {
  const live = pairs.filter(([from]) => from !== '');
  if (!live.length) return text;
  // The next place each pair matches from the scan position on (-1: nowhere).
  const next = live.map(([from]) => text.indexOf(from));
  let out = '';
  let at = 0;
  for (;;) {
    let best = -1;
    let place = Infinity;
    for (let k = 0; k < live.length; k++) {
      if (next[k] >= 0 && next[k] < at) next[k] = text.indexOf(live[k][0], at);
      if (next[k] >= 0 && next[k] < place) {
        place = next[k];
        best = k;
      }
    }
    if (best < 0) return out + text.slice(at);
    out += text.slice(at, place) + live[best][1];
    at = place + live[best][0].length;
  }
}

/** UTF-8 length of a string, as the platform's encoder counts it. */
const encoder = new TextEncoder();
let scratch = new Uint8Array(0);
export function utf8Length(text: string): number {
  if (scratch.length < text.length * 3) scratch = new Uint8Array(text.length * 3);
  return encoder.encodeInto(text, scratch).written;
}
/** The copy that would write `output` from its record, and the check that it gives exactly
 * `contents`; null when the output came from no record. The copy may be sent before the check
 * is made, so long as nothing depends on the file until it has been. */
export function copyOf(output: object): { copy: FileCopy; gives: (contents: string) => boolean } | null {
  const s = sources.get(output);
  if (!s) return null;
  return {
    copy: { source: s.source, offset: s.offset, length: utf8Length(s.text), sha256: s.sha256, replace: s.replace.map(([a, b]) => [a, b]) },
    gives: (contents) => replacedText(s.text, s.replace) === contents,
  };
}

/** The copy that writes `contents` for `output`, or null when the output came from no record
 * or its record's text, replaced, would not be exactly `contents`. */
export function copyFor(output: object, contents: string): FileCopy | null {
  const c = copyOf(output);
  return c && c.gives(contents) ? c.copy : null;
}
