// A text with every occurrence of the query's tokens marked; the text itself is only ever rendered
// as text.
import { highlightPieces } from './search-view-model';

export function Highlight({ text, query }: { text: string; query: string }) {
  return (
    <>
      {highlightPieces(text, query).map((p, i) => (p.mark ? <mark key={i}>{p.text}</mark> : <span key={i}>{p.text}</span>))}
    </>
  );
}
