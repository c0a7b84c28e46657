// The proxy address check of the network page: the page reports a problem but still saves.

export type ProxyCheck = { ok: true } | { ok: false; error: string };

export function validateProxyUrl(text: string): ProxyCheck {
  const value = text.trim();
  if (!value) return { ok: false, error: 'URL is empty' };
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return { ok: false, error: 'Not a valid URL' };
  }
  if (!url.protocol) return { ok: false, error: 'URL is missing a scheme (http:// or https://)' };
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { ok: false, error: `Unsupported scheme "${url.protocol}". Use http:// or https://` };
  if (!url.hostname) return { ok: false, error: 'URL is missing a host' };
  return { ok: true };
}
