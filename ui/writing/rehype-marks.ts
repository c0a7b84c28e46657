// Turns the private markers of the inline marks into elements inside the rendered tree: coloured
// text, underline, highlight, an aligned block, superscript and subscript.
import type { Element, ElementContent, Root, Text } from 'hast';
import { splitMarks, type MarkToken } from './markdown-prepare';

function markElement(token: MarkToken): Element {
  const text: Text = { type: 'text', value: token.text };
  switch (token.kind) {
    case 'color':
      return { type: 'element', tagName: 'span', properties: { style: `color:${token.arg}` }, children: [text] };
    case 'u':
      return { type: 'element', tagName: 'u', properties: {}, children: [text] };
    case 'mark':
      return { type: 'element', tagName: 'mark', properties: {}, children: [text] };
    case 'align':
      return { type: 'element', tagName: 'span', properties: { className: ['kv-md-align'], style: `display:block;text-align:${token.arg}` }, children: [text] };
    default:
      return { type: 'element', tagName: token.kind, properties: {}, children: [text] };
  }
}

function walk(node: Root | Element): void {
  if (node.type === 'element' && (node.tagName === 'code' || node.tagName === 'pre')) return;
  const next: ElementContent[] = [];
  for (const child of node.children as ElementContent[]) {
    if (child.type === 'text' && /[\uE000-\uE002]/.test(child.value)) {
      for (const part of splitMarks(child.value)) next.push(typeof part === 'string' ? { type: 'text', value: part } : markElement(part));
    } else {
      if (child.type === 'element') walk(child);
      next.push(child);
    }
  }
  node.children = next as typeof node.children;
}

export function rehypeMarks() {
  return (tree: Root) => walk(tree);
}
