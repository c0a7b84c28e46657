// The finished lines of a reply being streamed, rendered block by block: a block that is complete
// (ended by a blank line outside a code fence or a display formula) never changes again, so only
// the last block is parsed anew as tokens arrive. Once streaming ends the reply is rendered whole.
import { memo } from 'react';
import { ChatMarkdown, type CodeBlockView } from './ChatMarkdown';

/** A "$$" line alone, or one that opens or closes a formula spanning lines ("$$x$$" does neither). */
function togglesFormula(line: string): boolean {
  if (line === '$$') return true;
  return line.startsWith('$$') !== line.endsWith('$$');
}

/** The text cut after each blank line that lies outside fenced code and "$$" formulas. */
export function splitCommittedBlocks(text: string): string[] {
  const blocks: string[] = [];
  let fence: string | null = null;
  let math = false;
  let start = 0;
  let offset = 0;
  const lines = text.split('\n');
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const end = offset + line.length + (i < lines.length - 1 ? 1 : 0);
    const trimmed = line.trim();
    const opener = /^(`{3,}|~{3,})/.exec(trimmed);
    if (fence) {
      if (opener && trimmed.startsWith(fence)) fence = null;
    } else if (opener) fence = opener[1];
    else if (togglesFormula(trimmed)) math = !math;
    else if (!math && trimmed === '') {
      const block = text.slice(start, end);
      if (block.trim()) {
        blocks.push(block);
        start = end;
      }
    }
    offset = end;
  }
  if (start < text.length) blocks.push(text.slice(start));
  return blocks;
}

const Block = memo(function Block({ text, codeBlock, settled }: { text: string; codeBlock?: CodeBlockView; settled: boolean }) {
  return <ChatMarkdown text={text} codeBlock={codeBlock} settled={settled} />;
});

export function StreamingMarkdown({ text, codeBlock }: { text: string; codeBlock?: CodeBlockView }) {
  const blocks = splitCommittedBlocks(text);
  return (
    <>
      {blocks.map((b, i) => (
        // Only the last block still grows; the ones before it are final.
        <Block key={i} text={b} codeBlock={codeBlock} settled={i < blocks.length - 1} />
      ))}
    </>
  );
}
