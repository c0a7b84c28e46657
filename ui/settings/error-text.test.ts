import { describe, expect, it } from 'vitest';
import { humanizeModelError, redactSecrets, requireText, validateEndpointUrl } from './error-text';

const H = '[已隐藏]';

describe('redactSecrets', () => {
  it.each([
    ['a raw secret everywhere', 'key sk-abc123 rejected; retry sk-abc123', ['sk-abc123'], `key ${H} rejected; retry ${H}`],
    ['its URL-encoded form', 'GET /v1?k=a%2Bb%2Fc failed', ['a+b/c'], `GET /v1?k=${H} failed`],
    ['overlapping secrets, longest first', 'token abcdef-long', ['abc', 'abcdef-long'], `token ${H}`],
    ['empty secrets ignored', 'nothing to hide', ['', null, undefined], 'nothing to hide'],
    ['Authorization with Bearer', 'headers: Authorization: Bearer xyz.789 sent', [], `headers: Authorization: Bearer ${H} sent`],
    ['Authorization= with Basic', 'authorization=Basic dXNlcjpwYXNz', [], `authorization=Basic ${H}`],
    ['Authorization in JSON', '{"Authorization":"Bearer qq"}', [], `{"Authorization":"Bearer ${H}"}`],
    ['api_key', 'https://h/x?api_key=K1&x=1', [], `https://h/x?api_key=${H}&x=1`],
    ['api-key', 'https://h/x?a=1&api-key=K2', [], `https://h/x?a=1&api-key=${H}`],
    ['apikey', 'https://h/x?APIKEY=K3', [], `https://h/x?APIKEY=${H}`],
    ['key', 'https://h/m?key=K4#top', [], `https://h/m?key=${H}#top`],
    ['token', 'https://h/m?token=K5', [], `https://h/m?token=${H}`],
    ['access_token', 'https://h/m?access_token=K6', [], `https://h/m?access_token=${H}`],
    ['access-token', 'https://h/m?access-token=K7', [], `https://h/m?access-token=${H}`],
    ['secret', 'https://h/m?secret=K8', [], `https://h/m?secret=${H}`],
    ['a parameter that only ends in key', 'https://h/m?monkey=banana', [], 'https://h/m?monkey=banana'],
    ['userinfo of an address', 'connect https://me:pw@relay.example/v1 refused', [], `connect https://${H}@relay.example/v1 refused`],
  ])('%s', (_name, text, secrets, want) => {
    expect(redactSecrets(text, secrets)).toBe(want);
  });

  it('hides the three kinds together without secrets and changes nothing else', () => {
    const text = 'POST http://u:p@10.0.0.2/v1?api_key=abc failed, Authorization: Bearer tok (HTTP 401)';
    expect(redactSecrets(new Error(text))).toBe(`POST http://${H}@10.0.0.2/v1?api_key=${H} failed, Authorization: Bearer ${H} (HTTP 401)`);
  });

  it('cuts to 1,500 characters without splitting a character', () => {
    expect(redactSecrets('长'.repeat(2000))).toHaveLength(1500);
    const astral = '𠀀'.repeat(1000);
    const out = redactSecrets(astral);
    expect(out.length).toBeLessThanOrEqual(1500);
    expect(out).toBe('𠀀'.repeat(750));
  });

  it.each([[42], [null], [undefined], [{ message: 'x' }]])('a non-error value %j gives the generic text', (value) => {
    expect(redactSecrets(value, ['x'])).toBe('操作失败，请检查配置后重试。');
  });
});

describe('validateEndpointUrl', () => {
  it.each([
    ['', '请填写接口地址。'],
    ['   ', '请填写接口地址。'],
    ['not a url', '接口地址格式不正确，请填写完整的 http:// 或 https:// 地址。'],
    ['ftp://files.example/v1', '接口地址必须以 http:// 或 https:// 开头。'],
    ['localhost:8080/v1', '接口地址必须以 http:// 或 https:// 开头。'],
    ['https://me:pw@api.example/v1', '接口地址不能包含账号或密码，请使用单独的 API 密钥字段。'],
    ['https://me@api.example/v1', '接口地址不能包含账号或密码，请使用单独的 API 密钥字段。'],
    [' https://api.example/v1 ', null],
    ['http://127.0.0.1:11434', null],
  ])('%j', (text, want) => {
    expect(validateEndpointUrl(text)).toBe(want);
  });
});

describe('requireText', () => {
  it('answers the trimmed value or fails with the message', () => {
    expect(requireText('  m1 ', '缺')).toBe('m1');
    expect(() => requireText('  ', '请先填写模型名称后再测试。')).toThrow('请先填写模型名称后再测试。');
  });
});

describe('humanizeModelError', () => {
  const LOAD = '无法连接模型接口（Load failed）。若使用 Cursor CLI，请先在设置中重新检查 CLI 状态，确认 proxy 已拉起后再测。';
  const unsupported = (id?: string) => `当前接口不支持所选模型${id ? ` ${id}` : ''}。请从模型下拉框选择已拉取到的模型，或向中转站确认正确模型 ID。`;
  it.each([
    ['Load failed', LOAD],
    ['TypeError: Failed to fetch', LOAD],
    ['NetworkError when attempting to fetch resource.', LOAD],
    ['HTTP 402: Insufficient account balance', '当前中转站账户余额不足，或该模型没有可用额度，请先充值或切换可用模型。'],
    ['403 Client not allowed', '当前中转站限制了客户端来源，拒绝了桌面端、浏览器或常见 SDK 请求。请联系中转站放开通用 OpenAI 兼容 API，或切换可直连的中转站。'],
    ['上游返回：不支持所选模型 “glm-9”', unsupported('glm-9')],
    ['unsupported model "qwen-max"', unsupported('qwen-max')],
    ["The model 'gpt-9' is not found", unsupported('gpt-9')],
    ['model kimi-x not supported', unsupported('kimi-x')],
    ['HTTP 404: model does not exist', unsupported()],
    ['HTTP 404 模型不存在', unsupported()],
    ['HTTP 404 page missing', 'HTTP 404 page missing'],
    ['HTTP 500 boom', 'HTTP 500 boom'],
  ])('%j', (message, want) => {
    expect(humanizeModelError(new Error(message)).message).toBe(want);
  });

  it('passes an unknown error on as it was', () => {
    const err = new Error('quota window closed');
    expect(humanizeModelError(err)).toBe(err);
  });
});
