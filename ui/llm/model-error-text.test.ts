import { describe, expect, it } from 'vitest';
import { explainModelError } from './model-error-text';

describe('explainModelError', () => {
  it.each([
    ['HTTP 401: Unauthorized — {"error":{"message":"Incorrect API key provided"}}', '模型接口拒绝了请求：API Key 无效或已过期，请在设置中检查密钥（HTTP 401）。'],
    ['HTTP 404: Not Found — model gpt-x does not exist', '找不到模型接口或模型：请检查接口地址和模型 ID（HTTP 404）。'],
    ['HTTP 429: Too Many Requests', '请求过于频繁或账户额度已用完，请稍后重试或检查额度（HTTP 429）。'],
    ['HTTP 502: Bad Gateway — upstream', '模型服务暂时不可用，请稍后重试（HTTP 502）。'],
    ['TypeError: Failed to fetch', '无法连接模型接口，请检查网络、代理和接口地址。'],
  ])('%s', (message, lead) => {
    expect(explainModelError(message)).toEqual({ lead, detail: message });
  });

  it.each([['模型连接中断：回复没有正常结束'], ['输入内容过长：本次请求约 9000 字符'], ['something odd happened'], ['']])('leaves %j as it is', (message) => {
    expect(explainModelError(message)).toBeNull();
  });
});
