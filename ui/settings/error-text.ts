// What a settings page may show of a failure: secrets removed, common provider failures explained in
// Chinese, and the address checks that come before any request.

export const HIDDEN = '[已隐藏]';
const FALLBACK = '操作失败，请检查配置后重试。';
const MAX_SHOWN = 1500;

const SECRET_QUERY_KEYS = 'api_key|api-key|apikey|key|token|access_token|access-token|secret';
const AUTHORIZATION = /(authorization["']?\s*[:=]\s*["']?(?:(?:bearer|basic)\s+)?)[^\s"',;}&]+/gi;
const SECRET_QUERY = new RegExp(`([?&](?:${SECRET_QUERY_KEYS})=)[^&#\\s"']*`, 'gi');
const USER_INFO = /(https?:\/\/)[^\s/@?#]+@/gi;

/** The message of an error (or the text itself) with every secret in it replaced by "[已隐藏]". */
export function redactSecrets(value: unknown, secrets: ReadonlyArray<string | null | undefined> = []): string {
  let text = value instanceof Error ? value.message : typeof value === 'string' ? value : FALLBACK;
  const list = [...new Set(secrets.filter((s): s is string => typeof s === 'string' && s !== ''))].sort((a, b) => b.length - a.length);
  for (const secret of list) {
    text = text.split(secret).join(HIDDEN);
    const encoded = encodeURIComponent(secret);
    if (encoded !== secret) text = text.split(encoded).join(HIDDEN);
  }
  text = text.replace(AUTHORIZATION, `$1${HIDDEN}`).replace(SECRET_QUERY, `$1${HIDDEN}`).replace(USER_INFO, `$1${HIDDEN}@`);
  if (text.length <= MAX_SHOWN) return text;
  // Cut by characters so that a rare character outside the basic plane is never split in half.
  return Array.from(text).slice(0, MAX_SHOWN).join('').slice(0, MAX_SHOWN);
}

/** The first problem of an endpoint address the user typed, or null. */
export function validateEndpointUrl(text: string | null | undefined): string | null {
  const value = (text ?? '').trim();
  if (!value) return '请填写接口地址。';
  let url: URL;
  try {
    url = new URL(value);
  } catch {
    return '接口地址格式不正确，请填写完整的 http:// 或 https:// 地址。';
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || !url.hostname) return '接口地址必须以 http:// 或 https:// 开头。';
  if (url.username || url.password) return '接口地址不能包含账号或密码，请使用单独的 API 密钥字段。';
  return null;
}

export function requireText(value: string | null | undefined, message: string): string {
  const text = (value ?? '').trim();
  if (!text) throw new Error(message);
  return text;
}

const QUOTES = `"'“”‘’`;
const UNSUPPORTED_PATTERNS = [
  new RegExp(`不支持所选模型\\s*[${QUOTES}]?([^${QUOTES}\\s,，]+)`, 'i'),
  new RegExp(`\\bunsupported\\s+(?:selected\\s+)?model\\s*[${QUOTES}]?([^${QUOTES}\\s,}]+)`, 'i'),
  new RegExp(`\\bmodel\\s+[${QUOTES}]?([^${QUOTES}\\s]+?)[${QUOTES}]?\\s+(?:is\\s+)?not\\s+(?:found|supported)`, 'i'),
];

export function extractUnsupportedModelId(message: string): string | null {
  for (const pattern of UNSUPPORTED_PATTERNS) {
    const m = pattern.exec(message);
    if (m?.[1]) return m[1];
  }
  return null;
}

export const LOAD_FAILED_TEXT = '无法连接模型接口（Load failed）。若使用 Cursor CLI，请先在设置中重新检查 CLI 状态，确认 proxy 已拉起后再测。';

/** A provider failure explained in Chinese where it is a common one; otherwise the same error. */
export function humanizeModelError(error: unknown): Error {
  const err = error instanceof Error ? error : new Error(typeof error === 'string' ? error : String(error ?? ''));
  const msg = err.message ?? '';
  const lower = msg.toLowerCase();
  if (msg === 'Load failed' || lower.includes('failed to fetch') || lower.includes('networkerror') || lower.includes('load failed')) {
    return new Error(LOAD_FAILED_TEXT);
  }
  if (lower.includes('insufficient account balance')) return new Error('当前中转站账户余额不足，或该模型没有可用额度，请先充值或切换可用模型。');
  if (lower.includes('client not allowed')) {
    return new Error('当前中转站限制了客户端来源，拒绝了桌面端、浏览器或常见 SDK 请求。请联系中转站放开通用 OpenAI 兼容 API，或切换可直连的中转站。');
  }
  const id = extractUnsupportedModelId(msg);
  if (id || (msg.includes('HTTP 404') && (msg.includes('模型') || /\bmodel\b/i.test(msg)))) {
    return new Error(`当前接口不支持所选模型${id ? ` ${id}` : ''}。请从模型下拉框选择已拉取到的模型，或向中转站确认正确模型 ID。`);
  }
  return err;
}
