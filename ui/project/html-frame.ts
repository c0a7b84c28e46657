// What goes into a sandboxed preview frame: the document with the skin's style and a content
// security policy that lets it show inline styles and images but fetch and run nothing.
import { isAssetUrl, assetUrl } from '../platform';
import { workspaceServices } from './workspace-services';

/** The origin the page's file route answers on, for the frame's image rule. */
export function assetOrigin(): string {
  const sample = assetUrl('/x');
  if (!isAssetUrl(sample)) return '';
  try {
    return new URL(sample, window.location.href).origin;
  } catch {
    return '';
  }
}

export function previewCsp(origin: string = assetOrigin()): string {
  return `default-src 'none'; img-src data: blob:${origin && origin !== 'null' ? ` ${origin}` : ''}; style-src 'unsafe-inline'`;
}

function withCsp(html: string, csp: string): string {
  const meta = `<meta http-equiv="Content-Security-Policy" content="${csp}">`;
  const head = /<head\b[^>]*>/i.exec(html);
  if (head) return html.slice(0, head.index + head[0].length) + meta + html.slice(head.index + head[0].length);
  const root = /<html\b[^>]*>/i.exec(html);
  if (root) return `${html.slice(0, root.index + root[0].length)}<head>${meta}</head>${html.slice(root.index + root[0].length)}`;
  return `<head>${meta}</head>${html}`;
}

/** The policy comes first in the head, so nothing in the document can run before it applies. */
export function frameDocument(html: string): string {
  const skinned = workspaceServices().applyDocumentSkin?.(html) ?? html;
  return withCsp(skinned, previewCsp());
}
