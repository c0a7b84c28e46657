// What a failed model call means, in a sentence a writer can act on. The call's own text (an HTTP
// status with the provider's English or JSON answer) stays available as the detail.

export interface ExplainedModelError {
  /** The Chinese sentence shown first. */
  lead: string;
  /** The original message, for the folded details. */
  detail: string;
}

const NETWORK = /failed to fetch|networkerror|load failed|econnrefused|connection refused|could not connect|couldn't connect|timed? ?out|dns|getaddrinfo/i;

function leadFor(message: string): string | null {
  const http = /\bHTTP (\d{3})\b/.exec(message);
  if (http) {
    const status = Number(http[1]);
    if (status === 401) return `模型接口拒绝了请求：API Key 无效或已过期，请在设置中检查密钥（HTTP ${status}）。`;
    if (status === 403) return `模型接口拒绝了请求：当前密钥没有使用该模型或接口的权限（HTTP ${status}）。`;
    if (status === 404) return `找不到模型接口或模型：请检查接口地址和模型 ID（HTTP ${status}）。`;
    if (status === 408 || status === 504) return `模型接口响应超时，请稍后重试（HTTP ${status}）。`;
    if (status === 413) return `请求内容过长，模型接口拒绝接收（HTTP ${status}）。`;
    if (status === 429) return `请求过于频繁或账户额度已用完，请稍后重试或检查额度（HTTP ${status}）。`;
    if (status >= 500) return `模型服务暂时不可用，请稍后重试（HTTP ${status}）。`;
    if (status >= 400) return `模型接口拒绝了这次请求（HTTP ${status}）。`;
  }
  if (NETWORK.test(message)) return '无法连接模型接口，请检查网络、代理和接口地址。';
  return null;
}

/** A model failure as a reply shows it: the Chinese sentence, then the call's own text. */
export function modelFailureText(message: string): string {
  const explained = explainModelError(message);
  return explained ? `${explained.lead}\n\n详细信息：${explained.detail}` : message;
}

/** A Chinese sentence for a model failure whose text is a raw HTTP or network error; null when the
 * text is already the program's own Chinese message. */
export function explainModelError(message: string): ExplainedModelError | null {
  const detail = message.trim();
  if (!detail || /^[\u4e00-\u9fff]/.test(detail)) return null;
  const lead = leadFor(detail);
  return lead ? { lead, detail } : null;
}
