// The simulation core end to end: the page runs extraction, framework generation and a two-node
// run over kavi-serve's bridge and the real model-call layer, the loopback fake provider playing
// the model by what each request holds; the framework and the result land under the project's
// ".kavi/simulations" and list back.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from './fakes/fake-provider';
import { openWithHarness } from './fakes/page-harness';
import { expect, test } from './serve';
import type { SimulationOutcome } from './fakes/simulation-harness';

const HARNESS = '/__e2e/simulation.js';

function open(page: Page, url: string): Promise<void> {
  return openWithHarness(page, url, 'e2e/fakes/simulation-harness.ts', HARNESS);
}

const chapter = (n: number, title: string, body: string) => `---\ntitle: "${title}"\nchapter_number: ${n}\nchapter_status: final\n---\n\n${body}\n`;
const character = (name: string, identity: string) => ({ entryId: `character:${name}`, entryType: 'character', title: name, fields: { name, identity, aliases: [] } });

/** A novel of three chapters with their ingest output, an outline with world rules, knowledge kept where the back end keeps it. */
function makeProject(): string {
  const project = mkdtempSync(join(tmpdir(), 'kavi-e2e-sim-'));
  mkdirSync(join(project, '.kavi'));
  mkdirSync(join(project, 'KZ', 'chapters'), { recursive: true });
  mkdirSync(join(project, 'KZ', 'outlines'), { recursive: true });
  mkdirSync(join(project, '.novel', 'chapter-ingest-output'), { recursive: true });
  writeFileSync(join(project, 'KZ', 'chapters', '第1章-灯灭.md'), chapter(1, '灯灭', '城中的灯一夜全灭。林砚守在城门。'));
  writeFileSync(join(project, 'KZ', 'chapters', '第2章-夜雨.md'), chapter(2, '夜雨', '阿九冒雨送来一封信。'));
  writeFileSync(join(project, 'KZ', 'chapters', '第3章-破晓.md'), chapter(3, '破晓', '林砚与阿九在城楼对峙。'));
  writeFileSync(join(project, 'KZ', 'outlines', '总纲.md'), '# 总纲\n\n## 世界规则\n\n灯灭则城门不可开。\n\n## 人物\n\n林砚、阿九');
  writeFileSync(
    join(project, '.novel', 'chapter-ingest-output', '001.output.json'),
    JSON.stringify({ wikiUpdatePatch: { sharedWiki: true, entries: [character('林砚', '守城捕快'), character('阿九', '信使')] } }),
  );
  return project;
}

const FRAMEWORK_REPLY = JSON.stringify({
  premise: '灯灭之夜，守门人与信使各怀心事。',
  shortTitle: '城门夜开',
  nodes: [
    { phase: '起', title: '夜半叩门', coreConflict: '开门与否', involvedCharacters: ['林砚', '阿九'], goal: '决定是否开门', causeFromPrev: '故事开端', expectedOutcome: '' },
    { phase: '合', title: '破晓对峙', coreConflict: '信中真相', involvedCharacters: ['林砚', '阿九'], goal: '揭开信的秘密', causeFromPrev: '城门已开', expectedOutcome: '' },
  ],
});

let fake: FakeProvider;
test.beforeEach(async () => {
  fake = await startFakeProvider();
});
test.afterEach(async () => {
  await fake.close();
});

test('extraction, a framework and a two-node run over the real model calls land under .kavi/simulations and list back', async ({ page, served }) => {
  const project = makeProject();
  fake.when(
    { messages: '资深的故事架构师', answer: { kind: 'stream', tokens: ['```json\n', FRAMEWORK_REPLY, '\n```'], delayMs: 5 } },
    { messages: '【刚才发生的事情】', answer: { kind: 'stream', tokens: [JSON.stringify({ type: 'react', content: '你我各退一步。', visibility: 'all' })], delayMs: 5 } },
    { messages: '你正在扮演小说中的真实角色「林砚」', answer: { kind: 'stream', tokens: [JSON.stringify({ type: 'speak', content: '门外何人？', target: '阿九', visibility: 'all' })], delayMs: 5 } },
    { messages: '你正在扮演小说中的真实角色「阿九」', answer: { kind: 'stream', tokens: ['<img src=x onerror="window.__hit=1">我在看。'], delayMs: 5 } },
  );
  await open(page, served.url);
  const llmConfig = { provider: 'custom', apiMode: 'chat_completions', apiKey: 'sk-e2e-sim-0001', model: 'fake-model', customEndpoint: fake.url('/v1') };
  const out: SimulationOutcome = await page.evaluate(
    async ([src, c, p]) => {
      const mod = await import(src as string);
      return mod.runSimulationCore(c, p);
    },
    [HARNESS, llmConfig, project] as const,
  );

  expect(out.characters).toEqual(['林砚', '阿九']);
  expect(out.chapters).toEqual([1, 2, 3]);
  expect(out.worldRules).toBe('灯灭则城门不可开。');
  expect(out.nodeTitles).toEqual(['夜半叩门', '破晓对峙']);
  expect(out.listedFrameworks).toEqual([out.frameworkId]);
  expect(out.outcome).toBe('complete');
  // Each node: 林砚 speaks to 阿九, who reacts at once, then 阿九's own turn (prose → a silent observation).
  expect(out.acts.map((a) => [a.node, a.actor, a.type])).toEqual([
    [0, '林砚', 'speak'],
    [0, '阿九', 'react'],
    [0, '阿九', 'observe'],
    [1, '林砚', 'speak'],
    [1, '阿九', 'react'],
    [1, '阿九', 'observe'],
  ]);
  expect(out.progress).toContain('100:全维度内容提取完成');
  expect(out.progress.at(-1)).toBe('100:完成节点 2/2：破晓对峙');
  expect(out.listedResults).toEqual([{ id: out.resultId, status: 'complete', events: 6 }]);

  // The model's markup stayed text: it never ran in the page.
  expect(await page.evaluate(() => (window as { __hit?: number }).__hit)).toBeUndefined();
  await expect(page.locator('#simulation-output')).toContainText('<img src=x');

  const sim = join(project, '.kavi', 'simulations');
  expect(readFileSync(join(sim, 'frameworks', `${out.frameworkId}.md`), 'utf8')).toContain('### 节点 1 【合】 破晓对峙');
  expect(readdirSync(join(sim, 'results', out.frameworkId)).sort()).toEqual([`${out.resultId}.json`, `${out.resultId}.md`]);
  expect(existsSync(join(sim, 'bindings'))).toBe(true);
  const saved = JSON.parse(readFileSync(join(sim, 'results', out.frameworkId, `${out.resultId}.json`), 'utf8'));
  expect(saved.agentSnapshot.agents.map((a: { name: string }) => a.name)).toEqual(['林砚', '阿九']);
  expect(JSON.stringify(saved)).not.toContain('sk-e2e-sim-0001');

  // The decisions went out with the six agent tools offered, the framework request without any.
  const chats = fake.received.filter((r) => r.url.endsWith('/chat/completions'));
  const decisions = chats.filter((r) => requestTexts(r.body).messages.includes('你正在扮演小说中的真实角色') && !requestTexts(r.body).messages.includes('【刚才发生的事情】'));
  expect(decisions).toHaveLength(4);
  expect(requestTexts(decisions[0].body).tools.sort()).toEqual(['inquire', 'introspect', 'investigate', 'observe', 'recall', 'spread_rumor']);
  await page.screenshot({ path: test.info().outputPath('simulation-core.png') });
});
