// Steps many specs take the same way: a fresh data folder whose settings already hold one model on
// the fake provider, a new novel on a page of the usual size, the 创作工具 menu, and the writing chat
// opened from the header.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from '@playwright/test';
import { expect } from './serve';
import { createNovel } from './shelf';

export const APP = 'com.tarnwick.writer';

export interface FakeModel {
  configId: string;
  apiKey: string;
  /** The model name, "fake-writer" unless told. */
  model?: string;
  /** The chat uses it too. */
  chat?: boolean;
  functionCalling?: boolean;
}

/**
 * A new data folder for kavi-serve (XDG_DATA_HOME) whose settings hold `model` on the provider at
 * `base` as the default model, plus any `extra` settings; answers the folder.
 */
// Data folders outlive restarts within a test, so they go when the worker process ends.
const madeData = new Set<string>();
process.once('exit', () => {
  for (const data of madeData) rmSync(data, { recursive: true, force: true });
});

export function dataWithModel(name: string, provider: { base: string }, m: FakeModel, extra: Record<string, unknown> = {}): string {
  const data = mkdtempSync(join(tmpdir(), `kavi-e2e-${name}-`));
  madeData.add(data);
  mkdirSync(join(data, APP), { recursive: true });
  const model = m.model ?? 'fake-writer';
  const config = { enabled: true, label: '本地测试模型', apiKey: m.apiKey, baseUrl: `${provider.base}/v1`, model, savedModels: [{ model }], ...(m.functionCalling ? { functionCallingEnabled: true } : {}) };
  const ref = `${m.configId}/${model}`;
  const state = { providerConfigs: { [m.configId]: config }, defaultLlmModel: ref, ...(m.chat ? { aiChatModel: ref } : {}), ...extra };
  writeFileSync(join(data, APP, 'app-state.json'), JSON.stringify(state));
  return data;
}

/** Opens the served page at 1400×900 with 20 s steps and makes the novel 长夜 under 写作; answers its folder. */
export async function openWithNewNovel(page: Page, served: { url: string; home: string }): Promise<string> {
  page.setDefaultTimeout(20_000);
  await page.setViewportSize({ width: 1400, height: 900 });
  await page.goto(served.url);
  return createNovel(page, '长夜', join(served.home, '写作'));
}

export async function openCreationTool(page: Page, name: string) {
  await page.getByRole('button', { name: '创作工具' }).click();
  await page.getByRole('menuitem', { name }).click();
}

/** Opens the chat panel from the header; a click while the page is still settling may be lost, so it tries again. */
export async function openChat(page: Page) {
  const toggle = page.getByRole('button', { name: 'AI 对话' });
  await expect(async () => {
    if ((await toggle.getAttribute('aria-pressed')) !== 'true') await toggle.click();
    await expect(page.locator('.kv-chat-panel')).toBeVisible({ timeout: 1000 });
  }).toPass({ timeout: 8000 });
}
