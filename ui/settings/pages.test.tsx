import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SKIN_STORAGE_KEY } from '../lib/ui-skins';
import { addLearnedRule, addManualRule, defaultUserMemory, LEARNING_BUDGET_KEY, loadUserMemory, saveUserMemory, USER_MEMORY_KEY } from '../llm/user-memory';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import { exportFileName, GlobalUserMemorySettings, MEMORY_SAVE_FAILED, ruleMatches } from './GlobalUserMemorySettings';
import { InterfaceSection, SKIN_SAVE_FAILED } from './InterfaceSection';
import { validateProxyUrl } from './network';
import { NetworkSection } from './NetworkSection';
import { convertNovelNumber } from './novel-fields';
import { NovelSettingsSection } from './NovelSettingsSection';
import { buildSettingsDraft, currentDraftSources, type SettingsDraft } from './settings-draft';
import { normalizeSearchConfig, toggleCategory, withActiveService, withServiceField } from './web-search-config';
import { BADGE_MS, SEARCH_SAVE_FAILED, WebSearchSection } from './WebSearchSection';

let bridge: FakeBridge;
let notices: string[];

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  resetWorkspaceServices();
  notices = [];
  registerWorkspaceServices({ notify: (_k, m) => notices.push(m) });
  useWikiStore.setState({ ...initialWikiState() });
  window.localStorage.clear();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** A draft page around one section, the way the settings view holds it. */
function Page({ Section, onDraft }: { Section: typeof NovelSettingsSection; onDraft?: (d: SettingsDraft) => void }) {
  const [draft, set] = useState(() => buildSettingsDraft(currentDraftSources(), 'zh-CN'));
  onDraft?.(draft);
  return <Section draft={draft} setDraft={(f, v) => set((d) => ({ ...d, [f]: v }))} />;
}

describe('writing settings', () => {
  it.each([
    ['recentSummaryWindow', '0', 1],
    ['recentSummaryWindow', '45', 30],
    ['chapterTargetChars', '', 3000],
    ['chapterTargetChars', '45', 1000],
    ['deAiBatchConcurrency', '7', 5],
    ['deAiBatchConcurrency', '2.7', 2],
    ['deAiBatchConcurrency', '0', 3],
    ['searchTopK', '0', 1],
    ['communitySummaryInterval', '99', 50],
    ['lookbackChapterCount', '12', 12],
    ['lookbackChapterCount', '', 0],
  ] as const)('%s typed %j stores %d', (field, typed, stored) => {
    expect(convertNovelNumber(field, typed)).toBe(stored);
  });

  it('a change is written at once into the novel file and the draft, and the de-AI queue is told', async () => {
    const told = vi.fn();
    registerWorkspaceServices({ notifyDeAiConcurrencyChanged: told });
    useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never });
    let draft: SettingsDraft | null = null;
    render(<Page Section={NovelSettingsSection} onDraft={(d) => (draft = d)} />);
    fireEvent.change(screen.getByRole('spinbutton', { name: '单章目标字数' }), { target: { value: '45' } });
    fireEvent.change(screen.getByRole('spinbutton', { name: '批量去 AI 味并发章节数' }), { target: { value: '7' } });
    await waitFor(() => expect(JSON.parse(bridge.text('/书/长夜/.kavi/novel-config.json') ?? '{}')).toMatchObject({ chapterTargetChars: 1000, deAiBatchConcurrency: 5 }));
    expect(draft!.novelConfig).toMatchObject({ chapterTargetChars: 1000, deAiBatchConcurrency: 5 });
    expect(useWikiStore.getState().novelConfig.chapterTargetChars).toBe(1000);
    expect(told).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['单章目标字数', ['不含空白字符', '扩写', '继续生成下一章', '3000']],
    ['草稿章节提取记忆提示', ['不再提醒']],
    ['写作联网搜索', ['极速模式下跳过', '搜索服务']],
    ['前情分析（额外调用）', ['极速模式下跳过', '默认关闭']],
    ['回溯章节数量', ['2 会带入前两章', '0 则不带入']],
  ])('the tooltip of %s explains it', (label, phrases) => {
    render(<Page Section={NovelSettingsSection} />);
    const row = screen.getByText(label, { selector: '.novel-row-label > span' }).closest('.novel-row')!;
    const tip = row.querySelector('[role="tooltip"]')!.textContent!;
    for (const p of phrases) expect(tip).toContain(p);
    if (label === '单章目标字数') expect(row.querySelector('.novel-row-below')!.textContent).toBe(tip);
  });

  it('turning community summaries off hides their rows but keeps their values', async () => {
    render(<Page Section={NovelSettingsSection} />);
    fireEvent.change(screen.getByRole('spinbutton', { name: '社区摘要提取间隔' }), { target: { value: '9' } });
    fireEvent.click(screen.getByRole('switch', { name: '社区摘要自动提取' }));
    expect(screen.queryByRole('spinbutton', { name: '社区摘要提取间隔' })).toBeNull();
    expect(useWikiStore.getState().novelConfig.communitySummaryInterval).toBe(9);
  });

  it('a write that fails says so and the page keeps the value', async () => {
    bridge.failWhen('write_app_state_atomic', () => '磁盘已满');
    render(<Page Section={NovelSettingsSection} />);
    fireEvent.change(screen.getByRole('spinbutton', { name: '检索结果数量（检索 TOPK）' }), { target: { value: '9' } });
    await waitFor(() => expect(notices.join()).toContain('写作设置未能保存'));
    expect(useWikiStore.getState().novelConfig.searchTopK).toBe(9);
  });
});

describe('network', () => {
  it.each([
    ['127.0.0.1:7890', 'Not a valid URL'],
    ['localhost:7890', 'Unsupported scheme "localhost:". Use http:// or https://'],
    ['socks5://h:1', 'Unsupported scheme "socks5:". Use http:// or https://'],
    ['  ', 'URL is empty'],
    ['http://127.0.0.1:7890', null],
  ])('%j', (text, error) => {
    const r = validateProxyUrl(text);
    expect(r.ok ? null : r.error).toBe(error);
  });

  it('the error shows only while the proxy is on', () => {
    useWikiStore.setState({ proxyConfig: { enabled: true, url: '127.0.0.1:7890', bypassLocal: true } });
    let draft: SettingsDraft | null = null;
    render(<Page Section={NetworkSection} onDraft={(d) => (draft = d)} />);
    expect(screen.getByText(/Not a valid URL/)).toBeTruthy();
    fireEvent.click(screen.getByRole('checkbox', { name: '启用代理' }));
    expect(screen.queryByText(/Not a valid URL/)).toBeNull();
    expect((screen.getByRole('textbox', { name: '代理地址' }) as HTMLInputElement).disabled).toBe(true);
    expect(draft!.proxyEnabled).toBe(false);
  });
});

describe('web search', () => {
  it('an old single-service record gains its map', () => {
    expect(normalizeSearchConfig({ provider: 'bocha', apiKey: 'b-key' })).toMatchObject({ provider: 'bocha', apiKey: 'b-key', providerConfigs: { bocha: { apiKey: 'b-key' } } });
    expect(normalizeSearchConfig({ provider: 'searxng', searXngUrl: 'https://s.example' }).providerConfigs).toEqual({ searxng: { searXngUrl: 'https://s.example', searXngCategories: ['general'] } });
    expect(normalizeSearchConfig({ provider: 'none', apiKey: 'left', providerConfigs: {} }).apiKey).toBe('');
  });

  it('activating SerpApi keeps Bocha\'s key in its entry', () => {
    const bocha = withActiveService(withServiceField(normalizeSearchConfig({}), 'bocha', { apiKey: 'b-key' }), 'bocha');
    const serp = withActiveService(withServiceField(bocha, 'serpapi', { apiKey: 's-key' }), 'serpapi');
    expect(serp).toMatchObject({ provider: 'serpapi', apiKey: 's-key', providerConfigs: { bocha: { apiKey: 'b-key' } } });
    expect(toggleCategory(['general'], 'general')).toEqual(['general']);
    expect(toggleCategory(['general'], 'news')).toEqual(['general', 'news']);
  });

  it('the saved badge belongs to the last edited service, and a failed write shows an error instead', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    render(<WebSearchSection />);
    const card = (id: string) => document.querySelector(`[data-ui-search-service="${id}"]`) as HTMLElement;
    fireEvent.click(card('bocha').querySelector('.search-expand')!);
    fireEvent.click(card('tavily').querySelector('.search-expand')!);
    fireEvent.change(screen.getByLabelText('博查 Bocha API 密钥'), { target: { value: 'b' } });
    await waitFor(() => expect(card('bocha').textContent).toContain('已保存'));
    await act(async () => vi.advanceTimersByTime(1000));
    fireEvent.change(screen.getByLabelText('Tavily API 密钥'), { target: { value: 't' } });
    await waitFor(() => expect(card('tavily').textContent).toContain('已保存'));
    expect(card('bocha').textContent).not.toContain('已保存');
    // Bocha's old timer runs out first and must leave Tavily's badge alone.
    await act(async () => vi.advanceTimersByTime(600));
    expect(card('tavily').textContent).toContain('已保存');
    await act(async () => vi.advanceTimersByTime(BADGE_MS));
    expect(card('tavily').textContent).not.toContain('已保存');

    bridge.failWhen('write_app_state_atomic', () => '磁盘已满');
    fireEvent.change(screen.getByLabelText('Tavily API 密钥'), { target: { value: 'tt' } });
    await waitFor(() => expect(notices.join()).toContain(SEARCH_SAVE_FAILED));
    expect(card('tavily').textContent).not.toContain('已保存');
    expect(useWikiStore.getState().searchApiConfig).toMatchObject({ providerConfigs: { tavily: { apiKey: 'tt' } } });
    fireEvent.click(card('serpapi').querySelector('[role="switch"]')!);
    expect(card('bocha').textContent).toContain('已配置');
  });
});

describe('global user memory', () => {
  const NOW = Date.UTC(2026, 5, 1, 8);

  it('search reads the evidence too, regardless of case', () => {
    const m = addLearnedRule(defaultUserMemory(), { rule: '少用形容词', category: 'writing_preference', surfaces: ['all'], evidenceSummary: 'User said: Keep It Plain', confidence: 0.8, sourceHash: 'h1' }, NOW);
    const rule = m.rules[0];
    expect(ruleMatches(rule, 'all', 'keep it')).toBe(true);
    expect(ruleMatches(rule, 'constraint', 'keep it')).toBe(false);
    expect(ruleMatches(rule, 'all', '结论')).toBe(false);
  });

  it('the export is dated in UTC, so just after midnight east of UTC it carries the previous day', () => {
    // 00:30 on 2 June in UTC+8 is still 1 June in UTC.
    expect(exportFileName(new Date('2026-06-01T16:30:00Z'))).toBe('KaviWrite-用户记忆-2026-06-01.json');
  });

  it('two negative votes demote an automatic rule to 候选 but never a manual one', async () => {
    let m = addLearnedRule(defaultUserMemory(), { rule: '先给结论', category: 'output_style', surfaces: ['all'], evidenceSummary: '多次要求', confidence: 0.9, sourceHash: 'h2' });
    m = addManualRule(m, { rule: '不用感叹号', category: 'constraint', surfaces: ['all'] });
    m = { ...m, rules: m.rules.map((r) => ({ ...r, status: 'active' as const })) };
    saveUserMemory(m);
    render(<GlobalUserMemorySettings />);
    for (const row of screen.getAllByRole('listitem')) {
      for (let i = 0; i < 2; i++) fireEvent.click(row.querySelector('[aria-label="标记此规则无效"]')!);
    }
    const rows = screen.getAllByRole('listitem').map((r) => r.textContent ?? '');
    expect(rows[0]).toContain('候选');
    expect(rows[1]).toContain('长期有效');
  });

  it('clearing asks, then leaves defaults and today\'s learning count at 0', async () => {
    saveUserMemory({ ...addManualRule(defaultUserMemory(), { rule: '规则一', category: 'manual', surfaces: ['all'] }), autoRead: false });
    const day = new Date();
    const today = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
    window.localStorage.setItem(LEARNING_BUDGET_KEY, JSON.stringify({ day: today, calls: 4, inputChars: 1200 }));
    render(<GlobalUserMemorySettings />);
    expect(screen.getByText(/今日自动学习 4 \/ 20 次/)).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '清空全部' }));
    fireEvent.click(await screen.findByTestId('kavi-dialog-ok'));
    await screen.findByText('暂无符合条件的用户记忆。');
    expect(screen.getByText(/今日自动学习 0 \/ 20 次/)).toBeTruthy();
    expect(loadUserMemory()).toMatchObject({ enabled: true, autoLearn: true, autoRead: true, onlyManual: false, rules: [] });
  });

  it('a refused storage write says the change is not stored and keeps it on the page', () => {
    render(<GlobalUserMemorySettings />);
    vi.spyOn(window.localStorage, 'setItem').mockImplementation((key) => {
      if (key === USER_MEMORY_KEY) throw new Error('QuotaExceededError');
    });
    fireEvent.click(screen.getByRole('checkbox', { name: /自动读取/ }));
    expect(notices).toEqual([MEMORY_SAVE_FAILED]);
    expect((screen.getByRole('checkbox', { name: /自动读取/ }) as HTMLInputElement).checked).toBe(false);
  });
});

describe('appearance', () => {
  it.each([
    [1.05, '自定义 · 105%', '105'],
    [1.15, '大 · 115%', '115'],
  ])('a factor of %d shows %s', (factor, label, slider) => {
    useWikiStore.setState({ uiFontSizeScale: factor });
    render(<Page Section={InterfaceSection} />);
    const select = screen.getByRole('combobox', { name: '字号预设' }) as HTMLSelectElement;
    expect(select.selectedOptions[0].text).toBe(label);
    expect((screen.getByRole('slider', { name: '界面字号' }) as HTMLInputElement).value).toBe(slider);
  });

  it('the slider sets the factor and a stored 2 reads back as 1.3', () => {
    let draft: SettingsDraft | null = null;
    render(<Page Section={InterfaceSection} onDraft={(d) => (draft = d)} />);
    fireEvent.change(screen.getByRole('slider', { name: '界面字号' }), { target: { value: '85' } });
    expect(draft!.uiFontSizeScale).toBe(0.85);
    useWikiStore.getState().setUiFontSizeScale(2);
    expect(useWikiStore.getState().uiFontSizeScale).toBe(1.3);
  });

  it('a refused skin write keeps the skin with the error line; an outside change moves the selection', async () => {
    document.documentElement.setAttribute('data-ui-test-skin', 'jing');
    render(<Page Section={InterfaceSection} />);
    const spy = vi.spyOn(window.localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    fireEvent.click(screen.getByRole('button', { name: '星夜皮肤' }));
    expect(screen.getByRole('alert').textContent).toBe(SKIN_SAVE_FAILED);
    expect(screen.getByRole('button', { name: '静水皮肤' }).getAttribute('aria-pressed')).toBe('true');
    spy.mockRestore();
    const seen: unknown[] = [];
    window.addEventListener('kavi-ui-test-skin-change', (e) => seen.push((e as CustomEvent).detail), { once: true });
    fireEvent.click(screen.getByRole('button', { name: '纸间皮肤' }));
    expect(window.localStorage.getItem(SKIN_STORAGE_KEY)).toBe('zhi');
    expect(seen).toEqual(['zhi']);
    expect(screen.queryByRole('alert')).toBeNull();
    document.documentElement.setAttribute('data-ui-test-skin', 'xing');
    await waitFor(() => expect(screen.getByRole('button', { name: '星夜皮肤' }).getAttribute('aria-pressed')).toBe('true'));
  });
});
