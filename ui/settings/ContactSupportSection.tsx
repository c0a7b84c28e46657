// The "联系与支持" category: where a writer finds help, how to report a problem, and the version to
// quote when doing so. It never sends anything by itself.
import { useState } from 'react';
import { t } from '../lib/i18n';
import { openUrl } from '../platform/opener';
import { APP_VERSION } from '../platform/window';
import { useWikiStore } from '../project/wiki-store';
import { PRODUCT_RELEASES_URL, PRODUCT_WEBSITE_URL } from './product-links';

const key = (name: string) => `settings.sections.contactSupport.${name}`;

/** The line a writer pastes into a report: version and system, nothing of the novel or the keys. */
export function versionReport(version: string, userAgent: string): string {
  const system = /Linux/i.test(userAgent) ? 'Linux' : /Windows/i.test(userAgent) ? 'Windows' : /Mac OS/i.test(userAgent) ? 'macOS' : '未知系统';
  return `澜笺AI写作 v${version}（${system}）`;
}

export function ContactSupportSection({ version = APP_VERSION }: { version?: string }) {
  const [copied, setCopied] = useState(false);
  const website = PRODUCT_WEBSITE_URL || PRODUCT_RELEASES_URL;
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(versionReport(version, navigator.userAgent));
      setCopied(true);
    } catch {
      // Without clipboard access the version stays on screen to be copied by hand.
      setCopied(false);
    }
  };
  return (
    <div className="kv-contact-support" data-ui="contact-support-section">
      <h2 className="kv-section-heading">{t(key('title'))}</h2>
      <p className="kv-settings-hint">{t(key('description'))}</p>
      <section className="kv-contact-card" aria-label={t(key('documentation'))}>
        <h3>{t(key('documentation'))}</h3>
        <p className="kv-settings-hint">{t(key('documentationHint'))}</p>
        {website ? (
          <button type="button" className="kv-button kv-button--outline kv-button-size--sm" onClick={() => void openUrl(website)}>
            打开产品网站
          </button>
        ) : (
          <p className="kv-settings-hint">各页面标题旁的「?」会打开对应的使用说明。</p>
        )}
      </section>
      <section className="kv-contact-card" aria-label={t(key('feedback'))}>
        <h3>{t(key('feedback'))}</h3>
        <p className="kv-settings-hint">{t(key('feedbackHint'))}</p>
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" onClick={() => useWikiStore.getState().setActiveSettingsCategory('feedback')}>
          前往反馈
        </button>
      </section>
      <section className="kv-contact-card" aria-label={t(key('logs'))}>
        <h3>{t(key('logs'))}</h3>
        <p className="kv-settings-hint">{t(key('logsHint'))}</p>
        <p>{t(key('version'), { version: `v${version}` })}</p>
        <button type="button" className="kv-button kv-button--outline kv-button-size--sm" onClick={() => void copy()}>
          {copied ? t(key('copied')) : t(key('copyVersion'))}
        </button>
      </section>
    </div>
  );
}

/** The category page as the settings frame shows it. */
export default function ContactSupportSectionPage() {
  return <ContactSupportSection />;
}
