// The "更新日志" category: the running version, the update panel, the website and the history of
// every release in the interface language. Items are shown as plain text.
import { useState, useSyncExternalStore } from 'react';
import { i18n, t } from '../lib/i18n';
import { APP_VERSION } from '../platform/window';
import { ExternalLink } from './ExternalLink';
import { PRODUCT_WEBSITE_URL } from './product-links';
import { getReleaseHistory, type ReleaseRecord } from './release-history';
import { GlobeIcon } from './update-icons';
import { UpdatePanel } from './UpdatePanel';
import './updates.css';

export const CHANGELOG_PREVIEW_COUNT = 5;

export type DisplayLanguage = 'zh' | 'en';

export function displayLanguage(code: string | undefined): DisplayLanguage {
  return (code ?? '').startsWith('zh') ? 'zh' : 'en';
}

function subscribeLanguage(cb: () => void): () => void {
  i18n.on('languageChanged', cb);
  return () => i18n.off('languageChanged', cb);
}

function ReleaseCard({ record, lang, current, expanded, onToggle }: { record: ReleaseRecord; lang: DisplayLanguage; current: boolean; expanded: boolean; onToggle: () => void }) {
  const items = record.highlights[lang];
  const shown = expanded ? items : items.slice(0, CHANGELOG_PREVIEW_COUNT);
  const more = items.length - CHANGELOG_PREVIEW_COUNT;
  return (
    <article className="kv-release" data-changelog-version={record.version} data-current={current || undefined}>
      <header className="kv-release-header">
        <span className={current ? 'kv-release-badge kv-release-badge--current' : 'kv-release-badge'}>v{record.version}</span>
        <span className="kv-release-date">{record.date}</span>
        {current && <span className="kv-release-current">← 当前版本</span>}
      </header>
      {shown.length > 0 && (
        <ul className="kv-release-items">
          {shown.map((item, i) => (
            <li key={i}>{item}</li>
          ))}
        </ul>
      )}
      {more > 0 && (
        <button type="button" className="kv-release-more" aria-expanded={expanded} onClick={onToggle}>
          {expanded ? '收起' : `查看更多 ${more} 条`}
        </button>
      )}
    </article>
  );
}

export function ChangelogSection({ history = getReleaseHistory(), appVersion = APP_VERSION }: { history?: readonly ReleaseRecord[]; appVersion?: string }) {
  const lang = displayLanguage(useSyncExternalStore(subscribeLanguage, () => i18n.language));
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (version: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(version)) next.delete(version);
      else next.add(version);
      return next;
    });

  return (
    <div className="kv-changelog" data-ui="changelog-section">
      <h2 className="kv-section-heading">{t('settings.sections.changelog.title', { defaultValue: '软件更新日志' })}</h2>
      <p className="kv-update-muted" data-ui="app-version">
        当前版本：v{appVersion}
      </p>
      <div className="kv-update-frame">
        <UpdatePanel />
      </div>
      {PRODUCT_WEBSITE_URL && (
        <p className="kv-changelog-website">
          <GlobeIcon />
          <ExternalLink href={PRODUCT_WEBSITE_URL}>{PRODUCT_WEBSITE_URL}</ExternalLink>
        </p>
      )}
      <h3 className="kv-changelog-subheading">版本历史</h3>
      <div className="kv-release-list">
        {history.map((record) => (
          <ReleaseCard
            key={record.version}
            record={record}
            lang={lang}
            current={record.version === appVersion}
            expanded={expanded.has(record.version)}
            onToggle={() => toggle(record.version)}
          />
        ))}
      </div>
    </div>
  );
}

/** The category page as the settings frame shows it. */
export default function ChangelogSectionPage() {
  return <ChangelogSection />;
}
