// The "网页搜索" page: one card per web-search service, one of them active, every edit saved at once.
import { useEffect, useRef, useState } from 'react';
import { flushAppStateStore } from '../project/fs';
import { saveSearchApiConfig } from '../project/project-store';
import { useWikiStore } from '../project/wiki-store';
import { redactSecrets } from './error-text';
import { notify } from './model-config-guard';
import { ModelSecretInput } from './ModelSecretInput';
import {
  isServiceConfigured,
  normalizeSearchConfig,
  SEARXNG_CATEGORIES,
  SERPAPI_ENGINES,
  toggleCategory,
  WEB_SEARCH_PROVIDERS,
  withActiveService,
  withServiceField,
  type SearchApiConfig,
  type SearchServiceEntry,
  type WebSearchService,
} from './web-search-config';

export const BADGE_MS = 1500;
export const SEARCH_SAVE_FAILED = '网页搜索设置未能保存，本次修改尚未写入磁盘；页面保留当前值，请稍后重试。';

export function SerpApiEnginePicker({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const custom = value.trim() !== '' && !SERPAPI_ENGINES.some((e) => e.value === value);
  return (
    <div className="search-picker" data-ui="serpapi-engines">
      <div className="search-chips">
        {SERPAPI_ENGINES.map((e) => (
          <button key={e.value} type="button" title={e.hint} className={e.value === value ? 'search-chip is-current' : 'search-chip'} aria-pressed={e.value === value} onClick={() => onChange(e.value)}>
            {e.label}
          </button>
        ))}
      </div>
      <input className="kv-input" aria-label="SerpApi engine" placeholder="自定义 SerpApi engine，例如 google_finance" value={value} onChange={(e) => onChange(e.target.value)} />
      {custom && <p className="settings-help">自定义 engine 会作为 SerpApi 的 `engine` 参数发送。</p>}
    </div>
  );
}

export function SearxngCategoryPicker({ value, onChange }: { value: string[]; onChange: (v: string[]) => void }) {
  const current = value.length > 0 ? value : ['general'];
  return (
    <div className="search-picker" data-ui="searxng-categories">
      <div className="search-chips">
        {SEARXNG_CATEGORIES.map((c) => (
          <button key={c.value} type="button" title={c.hint} className={current.includes(c.value) ? 'search-chip is-current' : 'search-chip'} aria-pressed={current.includes(c.value)} onClick={() => onChange(toggleCategory(current, c.value))}>
            {c.label}
          </button>
        ))}
      </div>
      <p className="settings-help">分类会作为 SearXNG 的 `categories` 参数发送。</p>
    </div>
  );
}

export function WebSearchSection() {
  const stored = useWikiStore((s) => s.searchApiConfig);
  const config = normalizeSearchConfig(stored);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [badge, setBadge] = useState<string | null>(null);
  const badgeOwner = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );

  const showBadge = (id: string) => {
    badgeOwner.current = id;
    setBadge(id);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      // Only the edit that started this timer may take its badge away.
      if (badgeOwner.current === id) {
        badgeOwner.current = null;
        setBadge(null);
      }
    }, BADGE_MS);
  };

  const store = async (next: SearchApiConfig, badgeFor: string | null) => {
    useWikiStore.getState().setSearchApiConfig(next as unknown as Record<string, unknown>);
    try {
      await saveSearchApiConfig(next as unknown as Record<string, unknown>);
      await flushAppStateStore();
      if (badgeFor) showBadge(badgeFor);
    } catch (err) {
      const keys = Object.values(next.providerConfigs).map((e) => e?.apiKey);
      notify('error', `${SEARCH_SAVE_FAILED}（${redactSecrets(err, keys)}）`);
    }
  };

  const edit = (id: WebSearchService['id'], patch: SearchServiceEntry) => void store(withServiceField(normalizeSearchConfig(useWikiStore.getState().searchApiConfig), id, patch), id);
  const toggle = (id: WebSearchService['id']) => void store(withActiveService(normalizeSearchConfig(useWikiStore.getState().searchApiConfig), id), null);

  return (
    <div className="web-search-settings" data-ui="web-search-settings">
      <h2>网页搜索</h2>
      <p className="settings-lead">配置 Agent 联网搜索。国内推荐博查；也可选七牛（百度）、秘塔，或自建 SearXNG / 国际 Tavily、SerpApi。</p>
      {WEB_SEARCH_PROVIDERS.map((service) => {
        const active = config.provider === service.id;
        const open = expanded.has(service.id);
        const entry = config.providerConfigs[service.id] ?? {};
        const flip = () =>
          setExpanded((s) => {
            const n = new Set(s);
            if (n.has(service.id)) n.delete(service.id);
            else n.add(service.id);
            return n;
          });
        return (
          <section key={service.id} className={active ? 'search-card is-active' : 'search-card'} data-ui-search-service={service.id} aria-label={service.label}>
            <div className="search-card-head">
              <button type="button" className="search-expand" title={open ? '收起' : '展开'} aria-expanded={open} onClick={flip}>
                {open ? '▾' : '▸'}
              </button>
              <div className="search-card-title">
                <button type="button" className="search-card-name" onClick={flip}>
                  {service.label}
                </button>
                {!active && isServiceConfigured(config, service.id) && <span className="search-badge">已配置</span>}
                {active && <span className="search-badge search-badge--active">活跃</span>}
                {badge === service.id && <span className="search-badge search-badge--saved">已保存</span>}
                <p className="settings-help">{service.hint}</p>
              </div>
              <button type="button" role="switch" className="novel-switch" aria-checked={active} aria-label={active ? '停用' : '启用'} onClick={() => toggle(service.id)}>
                <span className="novel-switch-knob" />
              </button>
            </div>
            {open && (
              <div className="search-card-body">
                {service.field === 'key' ? (
                  <label className="settings-field">
                    <span>API 密钥</span>
                    <ModelSecretInput label={`${service.label} API 密钥`} placeholder={service.placeholder} value={entry.apiKey ?? ''} onChange={(v) => edit(service.id, { apiKey: v })} />
                  </label>
                ) : (
                  <label className="settings-field">
                    <span>实例 URL</span>
                    <input className="kv-input" aria-label="实例 URL" placeholder={service.placeholder} value={entry.searXngUrl ?? config.searXngUrl ?? ''} onChange={(e) => edit(service.id, { searXngUrl: e.target.value })} />
                    <span className="settings-help">实例必须允许 JSON 搜索响应（`format=json`）。</span>
                  </label>
                )}
                {service.id === 'serpapi' && <SerpApiEnginePicker value={entry.serpApiEngine || config.serpApiEngine || 'google'} onChange={(v) => edit('serpapi', { serpApiEngine: v })} />}
                {service.id === 'searxng' && <SearxngCategoryPicker value={entry.searXngCategories ?? config.searXngCategories ?? ['general']} onChange={(v) => edit('searxng', { searXngCategories: v })} />}
              </div>
            )}
          </section>
        );
      })}
    </div>
  );
}

export default WebSearchSection;
