import http from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { type FetchFn } from '../../llm/shell-fetch';
import { resetHttpFetch } from '../../llm/test-support/http-fetch';
import { setShellBackend } from '../../llm/test-support/shell-backend';
import { resetFileServiceForTests } from '../fs';
import { auraModel } from './aura-model';
import { pageScope } from '../../lib/scope';
import { CHARACTER_AURA_RESEARCH_STAGES, type CharacterAura } from './records';
import { buildAuraSearchQueries, createCustomCharacterAuraSkill, htmlToText, isPrivateAddress, type CharacterAuraProgress } from './research';
import type { WebSearchResult } from '../workspace-services';

const P = '/书/长夜';
let bridge: FakeBridge;
let server: http.Server;
let base = '';
const requested: string[] = [];

// Pages of the loopback server; "/stall" never answers.
const pages: Record<string, [number, string]> = {
  '/a': [200, '<html><style>p{}</style><script>x()</script><p>甲页&amp;lt;正文</p></html>'],
  '/b': [200, '<p>乙页正文</p>'],
  '/c': [200, '<p>丙页正文</p>'],
  '/d': [200, '<p>丁页正文</p>'],
  '/writer': [200, '<p>作者给的网页</p>'],
  '/empty': [200, '<script>only()</script>'],
  '/missing': [404, 'not found'],
};

beforeAll(async () => {
  server = http.createServer((req, res) => {
    if (req.url === '/stall') return;
    const [status, body] = pages[req.url ?? ''] ?? [404, ''];
    res.writeHead(status, { 'content-type': 'text/html; charset=utf-8' });
    res.end(body);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(async () => {
  server.closeAllConnections();
  await new Promise((r) => server.close(r));
});

// The shell's HTTP client for the test: every host is answered by the loopback server, as if the
// names resolved there, and every address asked for is recorded.
const shellFetch: FetchFn = (input, init) =>
  new Promise((resolve, reject) => {
    const url = new URL(String(input));
    requested.push(url.href);
    const req = http.get(`${base}${url.pathname}`, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (body += c));
      res.on('end', () => {
        resolve(new Response(body, { status: res.statusCode ?? 0, headers: { 'content-type': String(res.headers['content-type'] ?? '') } }));
      });
    });
    req.on('error', reject);
    init?.signal?.addEventListener('abort', () => req.destroy(new Error('aborted')));
  });

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  requested.length = 0;
  setShellBackend(true);
  resetHttpFetch(async () => shellFetch);
  pageScope.current().set(auraModel.slot, { usableConfig: () => null, stream: async () => {} });
});
afterEach(() => {
  pageScope.renew();
  setShellBackend(null);
});

const hit = (n: string, url: string): WebSearchResult => ({ title: `结果${n}`, url, snippet: ` 摘要${n} `, source: `来源${n}` });
const research = (aura: CharacterAura, file: string) => bridge.text(`${aura.skillFolder}/references/research/${file}`)!;

describe('the generation workflow', () => {
  it('reports ten steps and saves templates, the skill document and the record without a model or web research', async () => {
    const progress: CharacterAuraProgress[] = [];
    const aura = await createCustomCharacterAuraSkill(P, { name: '顾长风', enableWebSearch: false }, { onProgress: (p) => progress.push(p) });
    expect(progress.map((p) => [p.step, p.total, p.stage, p.detail, p.researchFileName])).toEqual([
      [1, 10, '准备资料', '正在读取你提供的文本、网页和本地文档。', undefined],
      [2, 10, '跳过 AI 搜索', '当前仅基于你提供的资料生成，不启用联网搜索。', undefined],
      ...CHARACTER_AURA_RESEARCH_STAGES.map((s, i) => [i + 3, 10, s.label, `正在生成 ${s.label}，写入 ${s.fileName}。`, s.fileName]),
      [9, 10, '汇总灵魂', '正在把 6 份研究文件合成为角色灵魂核心字段。', undefined],
      [10, 10, '保存结果', '正在写入灵魂文档和 6 份研究文件。', undefined],
    ]);
    expect(aura).toMatchObject({ builtIn: false, category: '自定义灵魂', corpus: '用户未填写资料文本，仅提供资料索引。', webSearchEnabled: false });
    expect(aura.skillFolder).toBe(`${P}/.kavi/character-auras/${aura.id}-顾长风-perspective`);
    expect(JSON.parse(bridge.text(`${P}/.kavi/character-aura.json`)!).customAuras).toEqual([aura]);
    const skill = bridge.text(`${aura.skillFolder}/SKILL.md`)!;
    expect(skill).toMatch(/^---\nname: 顾长风\ndescription: 自定义角色灵魂，基于用户提供的公开或已授权资料生成。\n---\n\n# 顾长风 · 自定义人物灵魂操作系统\n/);
    expect(skill).toContain('- 未开启 AI 搜索');
    expect(skill.endsWith('- 不把灵魂当作万能行为解释。\n')).toBe(true);
    expect(research(aura, '02-conversations.md')).toContain('- 结合公开资料可推断：# 顾长风 - 公开资料');
    expect(research(aura, '01-writings.md')).toContain('- 当前仍需补充：角色资料文本。');
    expect(requested).toEqual([]);
  });

  it('researches the web: repeats collapse, six kept, four fetched, private and stalled pages fail', async () => {
    const calls: Array<[string, number | undefined]> = [];
    const byQuery: WebSearchResult[][] = [
      [hit('1', 'http://one.example/a'), hit('2', `http://127.0.0.1:1/secret`), hit('1b', ' http://one.example/a ')],
      [hit('3', 'http://three.example/stall'), hit('4', 'http://four.example/b'), hit('5', 'http://five.example/c')],
      [hit('6', 'http://six.example/d'), hit('7', 'http://seven.example/d')],
    ];
    const aura = await createCustomCharacterAuraSkill(
      P,
      { name: '顾长风', category: '剑客', sourceUrls: `${base}/writer\n${base}/missing\n${base}/empty`, enableWebSearch: true },
      {
        searchWeb: async (q, _config, limit) => {
          calls.push([q, limit]);
          return byQuery[calls.length - 1];
        },
        pageTimeoutMs: 300,
      },
    );
    expect(calls).toEqual(buildAuraSearchQueries({ name: '顾长风', category: '剑客' }).map((q) => [q, 4]));
    expect(calls[0][0]).toBe('顾长风 剑客 公开资料 人物经历');
    const searchFetches = requested.filter((u) => !u.startsWith(base));
    expect(searchFetches).toEqual(['http://one.example/a', 'http://three.example/stall', 'http://four.example/b']);
    expect(requested.filter((u) => u.startsWith(base))).toEqual([`${base}/writer`, `${base}/missing`, `${base}/empty`]);

    const file01 = research(aura, '01-writings.md');
    expect(file01).toContain(`## 网页资料读取失败\n\n- ${base}/missing：读取失败\n- ${base}/empty：读取失败`);
    expect(file01).toContain(`### ${base}/writer\n\n作者给的网页`);
    expect(file01).toContain('## AI 搜索网页读取失败\n\n- http://127.0.0.1:1/secret：读取失败\n- http://three.example/stall：读取失败');
    expect(file01).toContain('### 结果1\n\n- 来源：来源1\n- 链接：http://one.example/a\n- 检索词：顾长风 剑客 公开资料 人物经历\n- 摘要：摘要1\n\n甲页&lt;正文');
    expect(file01).toContain('- AI 搜索 结果1（来源1）：摘要1');
    const skill = bridge.text(`${aura.skillFolder}/SKILL.md`)!;
    expect(skill).toContain('- 结果5｜来源5\n  http://five.example/c');
    expect(skill).not.toContain('结果6｜');
    expect(skill).not.toContain('结果7');
    expect(aura.corpus.split('\n').slice(0, 2)).toEqual(['AI 搜索摘要：', '- 结果1：摘要1']);
  });

  it('stops searching once the service says it is not configured', async () => {
    let calls = 0;
    const aura = await createCustomCharacterAuraSkill(
      P,
      { name: '顾长风', enableWebSearch: true, generationPrompt: '冷面' },
      {
        searchWeb: async () => {
          calls += 1;
          throw new Error('Web search not configured. Select a search provider in Settings → 网页搜索.');
        },
      },
    );
    expect(calls).toBe(1);
    const file01 = research(aura, '01-writings.md');
    expect(file01).toContain('- AI 搜索「顾长风 冷面 公开资料 人物经历」失败：Web search not configured. Select a search provider in Settings → 网页搜索.');
    expect(file01).toContain('- AI 搜索没有拿到可用结果，本次继续只使用你提供的资料。');
    expect(file01).toContain('- 当前仍需补充：角色资料文本、可用的 AI 搜索结果。');
    expect(aura.corpus).toBe('提示词：冷面');
  });

  it('uses model answers, heading those without a title, and falls back per stage with a note', async () => {
    let n = 0;
    pageScope.current().set(auraModel.slot, {
      usableConfig: () => ({ provider: 'openai', apiKey: 'k', model: 'm' }),
      stream: async (_c, messages, cb) => {
        n += 1;
        if (n === 1) cb.onToken('## 核心结论\n出身寒门');
        else if (n === 2) cb.onToken('# 自带标题\n正文');
        else if (n === 3) cb.onError(new Error('额度用尽'));
        else if (n === 4) {
          expect(messages[1].content).toContain('【生成备注】\n- 03 表达特征 生成失败，已降级为模板生成：额度用尽');
          cb.onToken('   ');
        } else cb.onToken('正文');
      },
    });
    const aura = await createCustomCharacterAuraSkill(P, { name: '顾长风', corpus: '他是剑客。' });
    expect(research(aura, '01-writings.md')).toBe('# 顾长风 - 公开资料\n\n## 核心结论\n出身寒门');
    expect(research(aura, '02-conversations.md')).toBe('# 自带标题\n正文');
    expect(research(aura, '03-expression-dna.md')).toMatch(/^# 顾长风 - 表达特征\n\n## 词汇偏好\n/);
    expect(research(aura, '04-external-views.md')).toMatch(/^# 顾长风 - 外部评价\n\n## 支持者视角\n/);
    expect(aura.corpus).toBe('他是剑客。');
    // The distillation answer "正文" has no JSON: the fallback carries the note.
    expect(aura.sourceNote).toContain('灵魂汇总失败，已降级为结构化模板总结：模型未返回有效 JSON');
  });

  it('rejects when a file cannot be written, leaving the store unchanged', async () => {
    bridge.failWhen('write_file_atomic', (a) => (String(a.path).endsWith('03-expression-dna.md') ? '磁盘已满' : null));
    await expect(createCustomCharacterAuraSkill(P, { name: '顾长风' })).rejects.toBe('磁盘已满');
    expect(bridge.exists(`${P}/.kavi/character-aura.json`)).toBe(false);
  });
});

describe('page text and addresses', () => {
  it.each([
    ['<SCRIPT type="x">a<b</SCRIPT>正<br/>文', '正 文'],
    ['&amp;lt;b&amp;gt; &lt;i&gt; &quot;&#39;&nbsp;x', '&lt;b&gt; <i> "\' x'],
  ])('htmlToText(%j)', (html, text) => {
    expect(htmlToText(html)).toBe(text);
  });

  it('keeps the first 20,000 characters', () => {
    expect(htmlToText(`<p>${'字'.repeat(20_500)}</p>`)).toHaveLength(20_000);
  });

  it.each([
    ['http://localhost:8080/', true],
    ['http://printer.local/', true],
    ['http://127.9.9.9/', true],
    ['http://2130706433/', true],
    ['http://10.0.0.1/', true],
    ['http://172.20.1.1/', true],
    ['http://192.168.1.1/', true],
    ['http://169.254.169.254/latest', true],
    ['http://[::1]/', true],
    ['http://[fe80::1]/', true],
    ['http://[fd00::1]/', true],
    ['http://[::ffff:127.0.0.1]/', true],
    ['not a url', true],
    ['https://zh.wikipedia.org/wiki/李白', false],
    ['http://172.32.0.1/', false],
    ['http://8.8.8.8/', false],
  ])('isPrivateAddress(%j) is %s', (url, expected) => {
    expect(isPrivateAddress(url)).toBe(expected);
  });
});
