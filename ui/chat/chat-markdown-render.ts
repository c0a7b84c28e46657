// The chat's Markdown pipeline, built once and shared by every message. Building a processor runs
// each plugin's setup (GFM, math and CJK micromark extensions), which cost more than parsing a short
// reply; none of the plugins keeps anything between documents (their state lives in the per-parse
// tokenizer and in the document's own file), so one frozen processor serves them all.
// A settled reply's tree is kept by its text, so reopening a conversation or re-rendering the list
// does not parse it again.
import type { Root } from 'hast';
import { toJsxRuntime, type Components } from 'hast-util-to-jsx-runtime';
import { urlAttributes } from 'html-url-attributes';
import type { ReactElement } from 'react';
import { Fragment, jsx, jsxs } from 'react/jsx-runtime';
import rehypeKatex from 'rehype-katex';
import remarkCjkFriendly from 'remark-cjk-friendly';
import remarkGfm from 'remark-gfm';
import remarkMath from 'remark-math';
import remarkParse from 'remark-parse';
import remarkRehype from 'remark-rehype';
import { unified } from 'unified';
import { visit } from 'unist-util-visit';
import { VFile } from 'vfile';

// CommonMark does not close "**主角：**林渊" (punctuation before the delimiter, a Han letter after it):
// models write bold that way all the time, so emphasis follows the CJK-friendly flanking rule.
export const CHAT_REMARK_PLUGINS = [remarkGfm, remarkMath, remarkCjkFriendly];
export const CHAT_REHYPE_PLUGINS = [rehypeKatex];

/** Trees kept for settled replies: at most this many, */
export const CHAT_TREE_CACHE_ENTRIES = 400;
/** and at most this many characters of source among them; a longer source is never kept. */
export const CHAT_TREE_CACHE_CHARS = 2 * 1024 * 1024;

function makeProcessor() {
  return unified()
    .use(remarkParse)
    .use(CHAT_REMARK_PLUGINS)
    // Raw HTML reaches the tree only to be shown as its text below, never interpreted.
    .use(remarkRehype, { allowDangerousHtml: true })
    .use(CHAT_REHYPE_PLUGINS)
    .freeze();
}

let shared: ReturnType<typeof makeProcessor> | null = null;

export function chatProcessor(): ReturnType<typeof makeProcessor> {
  shared ??= makeProcessor();
  return shared;
}

/** Raw HTML becomes plain text; link and image addresses are kept as written (the components decide). */
function settleTree(tree: Root): Root {
  visit(tree, (node, index, parent) => {
    if (node.type === 'raw' && parent && typeof index === 'number') {
      parent.children[index] = { type: 'text', value: node.value };
      return index;
    }
    if (node.type === 'element') {
      for (const key in urlAttributes) {
        if (!Object.hasOwn(urlAttributes, key) || !Object.hasOwn(node.properties, key)) continue;
        const test = urlAttributes[key];
        if (test === null || test.includes(node.tagName)) node.properties[key] = String(node.properties[key] || '');
      }
    }
    return undefined;
  });
  return tree;
}

function parseTree(source: string): Root {
  const processor = chatProcessor();
  const file = new VFile(source);
  return settleTree(processor.runSync(processor.parse(file), file));
}

const kept = new Map<string, Root>();
let keptChars = 0;

/**
 * The rendered tree of prepared Markdown. `keep` is for text that will not change again (a finished
 * reply, a committed block); the line being streamed is parsed without displacing those.
 */
export function chatTree(source: string, keep: boolean): Root {
  const hit = kept.get(source);
  if (hit) {
    kept.delete(source);
    kept.set(source, hit);
    return hit;
  }
  const tree = parseTree(source);
  if (keep && source.length <= CHAT_TREE_CACHE_CHARS) {
    kept.set(source, tree);
    keptChars += source.length;
    for (const [oldest] of kept) {
      if (kept.size <= CHAT_TREE_CACHE_ENTRIES && keptChars <= CHAT_TREE_CACHE_CHARS) break;
      kept.delete(oldest);
      keptChars -= oldest.length;
    }
  }
  return tree;
}

/** The elements of a tree, drawn with the chat's components; the tree itself is not changed. */
export function chatElements(tree: Root, components: Partial<Components>): ReactElement {
  return toJsxRuntime(tree, { Fragment, components, ignoreInvalidStyle: true, jsx, jsxs, passKeys: true, passNode: true });
}
