// The reference-book analysis engine end to end: the page imports a novel into the library, then
// runs a characters analysis over it — recognition, the writer's choice, the chunk analyses,
// merge and publish — over kavi-serve's bridge and the real model-call layer, the loopback fake
// provider playing the model by what each request holds. The results land in the book folder and
// the project's context index; a second run with the same model is served from the caches.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { openWithHarness } from './fakes/page-harness';
import { expect, test } from './serve';
import type { AnalysisOutcome } from './fakes/book-analysis-harness';

const HARNESS = '/__e2e/book-analysis.js';

const NOVEL = [
  '第一章 灯灭',
  '城中的灯一夜全灭。林砚守在城门，砚哥这个称呼是街坊叫出来的。林砚低声说：“灯灭则城门不可开，这是规矩。”',
  '',
  '第二章 夜雨',
  '阿九冒雨送来一封信。林砚接过信，没有拆开。阿九说：“信里写的，是你父亲当年没说完的话。”',
  '',
  '第三章 破晓',
  '林砚与阿九在城楼对峙。林砚终于拆开了信：“原来开门的人，一直是我。”阿九转身走进晨雾。',
  '',
].join('\n');

const RECOGNITION = JSON.stringify([
  { name: '林砚', importanceScore: 90, category: '主角', chapterIndices: [0, 1, 2], aliases: ['砚哥'] },
  { name: '阿九', importanceScore: 60, chapterIndices: [1, 2] },
]);

const profile = (name: string, quote: string, chapterId: string) =>
  JSON.stringify({
    name,
    aliases: name === '林砚' ? ['砚哥'] : [],
    category: name === '林砚' ? 'protagonist' : 'supporting',
    description: `${name}是灯下城的人物`,
    personality: name === '林砚' ? '克制、守规矩' : '果决、话少',
    motivation: name === '林砚' ? '守住城门' : '送达真相',
    goals: ['弄清真相'],
    fears: ['城门失守'],
    growthArc: '从守规矩到直面真相',
    behaviorPatterns: '先观察再开口',
    speechStyle: '短句，语气低',
    relationships: [{ target: name === '林砚' ? '阿九' : '林砚', relation: '旧识', description: '因一封信重逢' }],
    keyEvents: [{ chapterId, description: '接信' }],
    representativeQuotes: [{ chapterId, text: quote }],
  });

const AUDIT = JSON.stringify({
  triple: [
    { key: 'crossDomain', status: 'pass', detail: '两处独立佐证', evidenceCount: 2 },
    { key: 'predictive', status: 'warn', detail: '可推测其在新场景的克制', evidenceCount: 1 },
    { key: 'unique', status: 'pass', detail: '守门规矩为本书独有', evidenceCount: 1 },
  ],
  pressure: [
    { kind: 'apply', prompt: '把他放进边关驿站', verdict: 'pass', reason: '规矩感仍成立' },
    { kind: 'boundary', prompt: '轻喜剧校园', verdict: 'warn', reason: '边界描述不足' },
  ],
});

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

test('a characters analysis of an imported book publishes its files and index, and a re-run with the same model asks nothing', async ({ page, served }) => {
  const project = mkdtempSync(join(tmpdir(), 'kavi-e2e-analysis-'));
  mkdirSync(join(project, '.kavi'));
  const source = join(project, '灯下.txt');
  writeFileSync(source, NOVEL);
  fake.when(
    { messages: '你是一个中文小说角色分析助手', answer: { kind: 'stream', tokens: ['```json\n', RECOGNITION, '\n```'], delayMs: 5 } },
    { messages: '请深度分析小说角色"林砚"', answer: { kind: 'stream', tokens: [profile('林砚', '灯灭则城门不可开，这是规矩。', 'ch-0001')], delayMs: 5 } },
    { messages: '请深度分析小说角色"阿九"', answer: { kind: 'stream', tokens: [profile('阿九', '信里写的，是你父亲当年没说完的话。', 'ch-0002')], delayMs: 5 } },
    { messages: '你是拆书质量审计员', answer: { kind: 'stream', tokens: [AUDIT], delayMs: 5 } },
  );
  await openWithHarness(page, served.url, 'e2e/fakes/book-analysis-harness.ts', HARNESS);
  const llmConfig = { provider: 'custom', apiMode: 'chat_completions', apiKey: 'sk-e2e-analysis-0001', model: 'fake-model', customEndpoint: fake.url('/v1'), maxContextSize: 32_000 };

  const bookId: string = await page.evaluate(
    async ([src, p, s, size]) => (await import(src as string)).importNovel(p, s, '灯下.txt', size),
    [HARNESS, project, source, Buffer.byteLength(NOVEL)] as const,
  );
  const book = join(project, 'book-analysis', bookId);
  const run = (): Promise<AnalysisOutcome> =>
    page.evaluate(async ([src, c, p, b]) => (await import(src as string)).analyseCharacters(c, p, b), [HARNESS, llmConfig, project, bookId] as const);

  const first = await run();
  expect(first).toMatchObject({ status: 'completed', error: null, recognized: ['林砚', '阿九'] });
  expect(first.progressLabels).toEqual(expect.arrayContaining(['准备分析区块…', '深度分析角色', '正在汇总…', '正在发布结果…']));
  const chats = () => fake.received.filter((r) => r.url.endsWith('/chat/completions'));
  const texts = chats().map((r) => requestTexts(r.body).messages);
  expect(texts.filter((t) => t.includes('你是一个中文小说角色分析助手'))).toHaveLength(1);
  expect(texts.filter((t) => t.includes('请深度分析小说角色'))).toHaveLength(2);

  // On disk: the characters, their quotes as evidence, the manifest, the audit and the index.
  const characters = readdirSync(join(book, 'characters')).map((f) => JSON.parse(readFileSync(join(book, 'characters', f), 'utf8')));
  expect(characters.map((c) => c.name).sort()).toEqual(['林砚', '阿九'].sort());
  expect(characters.find((c) => c.name === '林砚')).toMatchObject({ aliases: ['砚哥'], personality: '克制、守规矩', firstAppearance: 1, lastAppearance: 3 });
  const evidence = JSON.parse(readFileSync(join(book, 'analysis', 'evidence.json'), 'utf8'));
  expect(evidence.snippets.map((s: { text: string; skill: string }) => [s.skill, s.text])).toEqual(
    expect.arrayContaining([
      ['characters', '灯灭则城门不可开，这是规矩。'],
      ['characters', '信里写的，是你父亲当年没说完的话。'],
    ]),
  );
  const manifest = JSON.parse(readFileSync(join(book, 'analysis', 'manifest.json'), 'utf8'));
  expect(manifest.modules.characters).toMatchObject({ status: 'completed', summary: '识别 2 个候选角色，覆盖第 1～3 章，等待用户选择生成 Skill。' });
  const index = JSON.parse(readFileSync(join(project, '.kavi', 'book-analysis-context.json'), 'utf8'));
  expect(index.books).toHaveLength(1);
  expect(index.books[0].modules.map((m: { skill: string }) => m.skill)).toEqual(['characters']);
  const report = join(book, 'verification', 'characters-verification.json');
  await expect.poll(() => existsSync(report), { timeout: 30_000 }).toBe(true);
  await expect.poll(() => existsSync(join(book, 'verification', 'characters-verification.md'))).toBe(true);
  const firstAudit = JSON.parse(readFileSync(report, 'utf8'));
  expect(firstAudit.units).toHaveLength(2);
  const asked = chats().length;

  // The same range with the same model: recognition, chunks, merge and audit all come from the caches.
  const second = await run();
  expect(second).toMatchObject({ status: 'completed', recognized: ['林砚', '阿九'], resultReuse: { chunkChecks: 1, chunkHits: 1, aggregateChecks: 1, aggregateHits: 1 } });
  expect(second.taskId).not.toBe(first.taskId);
  await expect.poll(() => JSON.parse(readFileSync(report, 'utf8')).verifiedAt, { timeout: 30_000 }).toBeGreaterThan(firstAudit.verifiedAt);
  expect(chats().length).toBe(asked);

  // No file of the analysis keeps the API key.
  const all = (dir: string): string[] => readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? all(join(dir, e.name)) : [join(dir, e.name)]));
  for (const f of all(join(book, 'analysis'))) expect(readFileSync(f, 'utf8')).not.toContain('sk-e2e-analysis-0001');
  await page.screenshot({ path: test.info().outputPath('book-analysis-engine.png') });
});
