// The "反馈" category: the crash-reporting client's feedback form, embedded in the page. It is
// there again after every submission or close, follows the light and dark switch, and sends
// nothing unless reporting was started with an address.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { i18n, t } from '../lib/i18n';
import { currentScheme, embedFeedbackWidget, findFeedbackHost, getFeedbackIntegration, type FeedbackForm, type FeedbackIntegrationLike } from './feedback-widget';
import { openUrl } from '../platform/opener';
import { PRODUCT_RELEASES_URL, PRODUCT_WEBSITE_URL } from './product-links';
import './updates.css';

export const FEEDBACK_UNAVAILABLE = '反馈组件未初始化';

const key = (name: string) => `settings.sections.feedback.${name}`;

function formOptions(onAgain: () => void): Record<string, unknown> {
  return {
    colorScheme: currentScheme(),
    formTitle: t(key('formTitle')),
    submitButtonLabel: t(key('submit')),
    cancelButtonLabel: t(key('cancel')),
    nameLabel: t(key('name')),
    namePlaceholder: t(key('namePlaceholder')),
    emailLabel: t(key('email')),
    emailPlaceholder: t(key('emailPlaceholder')),
    messageLabel: t(key('message')),
    messagePlaceholder: t(key('messagePlaceholder')),
    isRequiredLabel: t(key('required')),
    successMessageText: t(key('success')),
    // Only where the form was sent from: no project, page or writer data.
    tags: { source: 'settings' },
    onFormClose: onAgain,
    onFormSubmitted: onAgain,
  };
}

function subscribeLanguage(cb: () => void): () => void {
  i18n.on('languageChanged', cb);
  return () => i18n.off('languageChanged', cb);
}

export function FeedbackSection({ getIntegration = getFeedbackIntegration }: { getIntegration?: () => FeedbackIntegrationLike | undefined }) {
  const container = useRef<HTMLDivElement>(null);
  const language = useSyncExternalStore(subscribeLanguage, () => i18n.language);
  const [available, setAvailable] = useState(true);

  useEffect(() => {
    let closed = false;
    let form: FeedbackForm | null = null;
    let watch: MutationObserver | null = null;
    const box = container.current;
    const integration = getIntegration();
    // Kept, since the section's own elements leave the document before the clean-up runs.
    let host: HTMLElement | null = null;
    const embed = () => {
      if (box) host = embedFeedbackWidget(box, integration) ?? host;
    };
    const showAgain = () => {
      if (closed || !form) return;
      form.open();
      document.body.style.overflow = '';
      embed();
    };
    if (box) {
      if (!integration) {
        setAvailable(false);
      } else {
        setAvailable(true);
        void integration
          .createForm(formOptions(showAgain))
          .then((created) => {
            if (closed) {
              created.removeFromDom();
              return;
            }
            form = created;
            created.appendToDom();
            created.open();
            document.body.style.overflow = '';
            embed();
          })
          .catch(() => {
            if (!closed) setAvailable(false);
          });
        // The light/dark switch changes the root's classes; the form follows without a reload.
        watch = new MutationObserver(embed);
        watch.observe(document.documentElement, { attributes: true, attributeFilter: ['class'] });
      }
    }
    return () => {
      closed = true;
      watch?.disconnect();
      if (form) {
        form.close();
        form.removeFromDom();
      }
      document.body.style.overflow = '';
      const left = host ?? findFeedbackHost();
      if (left) document.body.appendChild(left);
    };
  }, [getIntegration, language]);

  return (
    <div className="kv-feedback" data-ui="feedback-section">
      <h2 className="kv-section-heading">反馈与建议</h2>
      <p className="kv-settings-hint">这里使用的是崩溃报告服务的官方反馈表单。请勿提交 API Key、项目原文或隐私信息。</p>
      {!available && (
        <>
          <p className="kv-feedback-unavailable" role="status">
            {FEEDBACK_UNAVAILABLE}
          </p>
          <FeedbackFallback />
        </>
      )}
      <div ref={container} className="kv-feedback-container" data-ui="feedback-container" hidden={!available} />
    </div>
  );
}

export const FEEDBACK_DRAFT_KEY = 'kavi-feedback-draft';

function readDraft(): string {
  try {
    return localStorage.getItem(FEEDBACK_DRAFT_KEY) ?? '';
  } catch {
    // Storage refused: the text lives in the box only.
    return '';
  }
}

/** Without a reporting service nothing can be sent from here: the writer's text is kept (also when
 * the page is left) and can be copied to wherever the program came from. */
function FeedbackFallback() {
  const [text, setText] = useState(readDraft);
  const [copied, setCopied] = useState(false);
  const website = PRODUCT_WEBSITE_URL || PRODUCT_RELEASES_URL;
  const change = (value: string) => {
    setText(value);
    setCopied(false);
    try {
      localStorage.setItem(FEEDBACK_DRAFT_KEY, value);
    } catch {
      // Storage refused: the text lives in the box only.
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
    } catch {
      // The text stays in the box to be copied by hand.
    }
  };
  return (
    <div className="kv-feedback-fallback" data-ui="feedback-fallback">
      <p className="kv-settings-hint">
        当前版本没有配置反馈服务，反馈不会自动发送。请在下面写好后复制，
        {website ? (
          <>
            通过
            <button type="button" className="kv-graph-link" onClick={() => void openUrl(website)}>
              产品网站
            </button>
            发给我们。
          </>
        ) : (
          '通过你获取本软件的渠道发给我们。'
        )}
        写下的内容会保留在这里。
      </p>
      <textarea className="kv-textarea" aria-label="反馈内容" rows={6} value={text} placeholder={t(key('messagePlaceholder'))} onChange={(e) => change(e.target.value)} />
      <button type="button" className="kv-button kv-button--outline kv-button-size--sm" disabled={!text.trim()} onClick={() => void copy()}>
        {copied ? '已复制' : '复制反馈内容'}
      </button>
    </div>
  );
}

/** The category page as the settings frame shows it. */
export default function FeedbackSectionPage() {
  return <FeedbackSection />;
}
