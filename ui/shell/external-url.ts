// Opens outside addresses in the user's browser. Only web, mail and telephone addresses leave the
// app: a file path or a custom scheme from a document or a model must never start a program.
import { isDesktopShell } from '../lib/platform';
import { shellOpenUrl } from '../lib/shell-adapter';

const ALLOWED_PROTOCOLS = new Set(['http:', 'https:', 'mailto:', 'tel:']);

export function isOpenableUrl(address: string): boolean {
  try {
    return ALLOWED_PROTOCOLS.has(new URL(address).protocol);
  } catch {
    return false;
  }
}

function openInBrowsingContext(address: string): void {
  try {
    window.open(address, '_blank', 'noopener,noreferrer');
  } catch (err) {
    console.warn('[openExternalUrl]', err);
  }
}

export async function openExternalUrl(address: string): Promise<void> {
  if (!isOpenableUrl(address)) {
    console.warn('[openExternalUrl] refused an address that is not http, https, mailto or tel');
    return;
  }
  if (isDesktopShell()) {
    try {
      await shellOpenUrl(address);
      return;
    } catch (err) {
      console.warn('[openExternalUrl]', err);
    }
  }
  openInBrowsingContext(address);
}
