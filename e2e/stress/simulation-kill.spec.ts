// kill -9 of kavi-serve in the middle of a story simulation, a few rounds: after the restart the
// run is an unfinished result with its resume point (nothing of it lost, nothing left running),
// which the room offers to continue.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { requestTexts, startFakeProvider, type FakeProvider } from '../fakes/fake-provider';
import { expect, startServe, test } from '../serve';
import { createNovel } from '../shelf';
import { dataWithModel, openCreationTool } from '../writer';

const ROUNDS = Number(process.env.SIM_KILL_ROUNDS ?? 3);
let provider: FakeProvider;
test.beforeAll(async () => {
  provider = await startFakeProvider();
  provider.respond = answer;
});
test.afterAll(async () => provider.close());

const FRAMEWORK = JSON.stringify({
  premise: '灯灭之夜，守门人与信使各怀心事。',
  shortTitle: '城门夜开',
  nodes: [
    { phase: '起', title: '夜半叩门', coreConflict: '开门与否', involvedCharacters: ['林砚', '阿九'], goal: '决定是否开门', causeFromPrev: '故事开端', expectedOutcome: '' },
    { phase: '合', title: '破晓对峙', coreConflict: '信中真相', involvedCharacters: ['林砚', '阿九'], goal: '揭开信的秘密', causeFromPrev: '城门已开', expectedOutcome: '' },
  ],
});

/** The first node plays out; the second node's first decision never ends, so the run is live when killed. */
function answer(body: unknown) {
  const t = requestTexts(body).messages;
  const stream = (s: string) => ({ kind: 'stream' as const, tokens: [s], delayMs: 20 });
  if (t.includes('当前是节点「破晓对峙」')) return { kind: 'stream' as const, tokens: ['…'], endless: true, delayMs: 200 };
  if (t.includes('资深的故事架构师')) return stream(FRAMEWORK);
  if (t.includes('专业的小说剧情事件设计师')) return stream(JSON.stringify({ setup: ['城外起雾'], rising: ['更鼓乱响'], climax: ['信被火燎'], resolution: ['天光破晓'] }));
  if (t.includes('【刚才发生的事情】')) return stream(JSON.stringify({ type: 'react', content: '你我各退一步。', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「林砚」')) return stream(JSON.stringify({ type: 'speak', content: '门外何人？', target: '阿九', visibility: 'all' }));
  if (t.includes('你正在扮演小说中的真实角色「阿九」')) return stream(JSON.stringify({ type: 'observe', content: '我在看城楼上的灯。', visibility: 'self' }));
  return stream('好的。');
}

function writeNovel(project: string) {
  const chapters = join(project, 'KZ', 'chapters');
  mkdirSync(chapters, { recursive: true });
  writeFileSync(join(chapters, '第1章-灯灭.md'), '---\ntype: chapter\ntitle: "第1章 灯灭"\nchapter_number: 1\nchapter_status: final\n---\n\n# 第1章 灯灭\n\n城中的灯一夜全灭。林砚守在城门，阿九冒雨送来一封信。\n');
  const ingest = join(project, '.novel', 'chapter-ingest-output');
  mkdirSync(ingest, { recursive: true });
  const character = (name: string, identity: string) => ({ entryId: `character:${name}`, entryType: 'character', title: name, fields: { name, identity, aliases: [] } });
  writeFileSync(join(ingest, '001.output.json'), JSON.stringify({ wikiUpdatePatch: { sharedWiki: true, entries: [character('林砚', '守城捕快'), character('阿九', '信使')] } }));
}

const view = (page: Page) => page.getByTestId('story-simulation');

async function gone(pid: number) {
  for (let i = 0; i < 200; i++) {
    try {
      process.kill(pid, 0);
    } catch {
      return;
    }
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`kavi-serve ${pid} outlived SIGKILL`);
}

for (let round = 1; round <= ROUNDS; round++) {
  test(`round ${round}: a run killed mid-node comes back as an unfinished result to continue`, async ({ page }) => {
    const data = dataWithModel(`sim-kill-${round}`, provider, { configId: 'sim-kill', apiKey: 'sk-e2e-sim-kill', model: 'fake-writer', chat: true });
    const first = await startServe({ XDG_DATA_HOME: data });
    page.setDefaultTimeout(20_000);
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.goto(first.served.url);
    const project = await createNovel(page, '长夜', join(first.served.home, '写作'));
    writeNovel(project);
    await page.reload();
    await openCreationTool(page, '剧情推演室 · 测试版');
    await view(page).getByRole('button', { name: '开始提取并生成框架' }).click();
    await expect(view(page)).toContainText('夜半叩门', { timeout: 30_000 });
    await view(page).getByRole('button', { name: '确认框架，开始推演' }).click();
    await expect(view(page).getByTestId('sim-live')).toContainText('门外何人？', { timeout: 30_000 });
    const running = join(project, '.kavi', 'simulations', 'running');
    await expect.poll(() => (existsSync(running) ? readdirSync(running).filter((f) => f.endsWith('.json')).length : 0), { timeout: 10_000 }).toBe(1);
    // The checkpoint is written at most once a second: past that, the event on screen is in it;
    // each round kills at another point of the write cycle.
    await page.waitForTimeout(1100 + round * 330);
    process.kill(first.served.pid, 'SIGKILL');
    await gone(first.served.pid);

    const second = await startServe({ XDG_DATA_HOME: data }, first.served.home);
    try {
      await Promise.all([page.waitForEvent('load'), page.goto(second.served.url)]);
      const open = page.getByRole('button', { name: '打开小说：长夜' });
      if (await open.isVisible().catch(() => false)) await open.click();
      await expect(page.locator('.ui-test-project-name')).toHaveText('长夜');
      await openCreationTool(page, '剧情推演室 · 测试版');
      await expect(view(page)).toContainText('上次退出时有 1 个推演未完成', { timeout: 20_000 });
      expect(readdirSync(running).filter((f) => f.endsWith('.json'))).toEqual([]);
      const results = join(project, '.kavi', 'simulations', 'results');
      const [framework] = readdirSync(results);
      const saved = readdirSync(join(results, framework)).filter((f) => f.endsWith('.json'));
      expect(saved).toHaveLength(1);
      const record = JSON.parse(readFileSync(join(results, framework, saved[0]), 'utf8'));
      expect(record).toMatchObject({ status: 'partial', partialReason: '程序在推演中退出' });
      expect(record.timelineEvents.length).toBeGreaterThan(0);
      expect(record.resume.timelineEvents).toHaveLength(record.timelineEvents.length);
      expect(record.agentSnapshot.agents.map((a: { name: string }) => a.name).sort()).toEqual(['林砚', '阿九']);
      // The novel's own files are as they were.
      expect(readFileSync(join(project, 'KZ', 'chapters', '第1章-灯灭.md'), 'utf8')).toContain('林砚守在城门');
    } finally {
      await second.stop();
    }
  });
}
