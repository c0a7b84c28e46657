// The crash-reporting client's feedback form, taken out of its floating dialog and placed in the
// settings page: full width, in the normal flow, in the interface's colours and font.
import * as Sentry from '@sentry/browser';

export interface FeedbackForm {
  appendToDom(): void;
  removeFromDom(): void;
  open(): void;
  close(): void;
}

export type FeedbackScheme = 'light' | 'dark';

/** What the section needs of the feedback integration. */
export interface FeedbackIntegrationLike {
  createForm(options: Record<string, unknown>): Promise<FeedbackForm>;
  setTheme(scheme: FeedbackScheme): void;
}

/** The integration when reporting was started with an address; nothing otherwise. */
export function getFeedbackIntegration(): FeedbackIntegrationLike | undefined {
  return Sentry.getFeedback() as FeedbackIntegrationLike | undefined;
}

/** The integration's host element carries this id (its default), with the form in its shadow root. */
export const FEEDBACK_HOST_ID = 'sentry-feedback';
export const EMBED_STYLE_ATTRIBUTE = 'data-kavi-embed';

export function currentScheme(root: Element = document.documentElement): FeedbackScheme {
  return root.classList.contains('dark') ? 'dark' : 'light';
}

export function findFeedbackHost(doc: Document = document): HTMLElement | null {
  return doc.getElementById(FEEDBACK_HOST_ID);
}

// form variable → the interface variables it takes, first non-empty wins, then the fallback.
type Source = { vars: string[]; prefix?: string; fallback?: string };
const THEME: ReadonlyArray<[string[], Source]> = [
  [['--font-family'], { vars: ['--kavi-ui-font-family'], fallback: 'inherit' }],
  [['--font-size'], { vars: [], fallback: '14px' }],
  [['--foreground', '--input-color'], { vars: ['--foreground'] }],
  [['--background', '--dialog-background'], { vars: ['--card', '--background'] }],
  [['--accent-background', '--success-color', '--button-primary-background', '--button-primary-hover-background'], { vars: ['--primary'] }],
  [['--accent-foreground', '--button-primary-color', '--button-primary-hover-color'], { vars: ['--primary-foreground'] }],
  [['--error-color'], { vars: ['--destructive'] }],
  [['--border', '--dialog-border'], { vars: ['--border'], prefix: '1px solid ' }],
  [['--outline'], { vars: ['--ring', '--primary'], prefix: '1px solid ' }],
  [['--input-border'], { vars: ['--input', '--border'], prefix: '1px solid ' }],
  [['--input-placeholder-color'], { vars: ['--muted-foreground', '--foreground'] }],
  [['--dialog-border-radius', '--input-border-radius', '--button-primary-border-radius'], { vars: ['--radius'], fallback: '0.5rem' }],
  [['--dialog-padding'], { vars: [], fallback: '16px' }],
  [['--box-shadow', '--dialog-box-shadow'], { vars: [], fallback: 'none' }],
  [['--button-primary-border'], { vars: [], fallback: '1px solid transparent' }],
];

/** Copies the interface's colours, font and radius onto the form's host element. */
export function applyFeedbackTheme(host: HTMLElement, root: HTMLElement = document.documentElement): void {
  const computed = getComputedStyle(root);
  const read = (name: string) => computed.getPropertyValue(name).trim();
  for (const [targets, source] of THEME) {
    const found = source.vars.map(read).find((v) => v !== '');
    const value = found !== undefined ? `${source.prefix ?? ''}${found}` : source.fallback;
    if (value === undefined) continue;
    for (const t of targets) host.style.setProperty(t, value);
  }
}

// The dialog, its wrappers and the success notice become part of the page; the header and the
// cancel button go, since the form is always there.
export const EMBED_RULES = `
.dialog, .dialog__position, .dialog__content, .success__position {
  position: static !important; inset: auto !important; width: 100% !important; height: auto !important;
  max-height: none !important; max-width: none !important; padding: 0 !important; background: none !important;
  transform: none !important; display: block !important; margin: 0 !important; border: 0 !important;
}
.dialog__header { display: none !important; }
.dialog__title, .form__right { width: 100% !important; }
.dialog__content, .form { max-width: none !important; }
.form__label__text { font-size: 0.875rem; font-weight: 500; line-height: 1.25rem; }
.form__input { min-height: 32px; font-size: 0.875rem; font-weight: 400; padding: 4px 10px; }
.form__input--textarea { min-height: 180px; padding: 8px 10px; }
.btn { width: 100%; height: 32px; padding: 0 12px; font-size: 0.875rem; font-weight: 500; justify-content: center; text-align: center; }
.btn--default { display: none !important; }
`;

/** Places the form's host element in the container and styles it; nothing when there is no form. */
export function embedFeedbackWidget(container: HTMLElement, integration: FeedbackIntegrationLike | undefined, doc: Document = document): HTMLElement | null {
  const host = findFeedbackHost(doc);
  if (!host) return null;
  host.style.setProperty('--form-width', '100%');
  host.style.setProperty('--page-margin', '0px');
  host.style.setProperty('--inset', 'auto');
  host.style.setProperty('--z-index', '1');
  host.style.width = '100%';
  host.style.display = 'block';
  host.style.position = 'static';
  integration?.setTheme(currentScheme(doc.documentElement));
  applyFeedbackTheme(host, doc.documentElement);
  if (host.parentElement !== container) container.appendChild(host);
  const shadow = host.shadowRoot;
  if (shadow) {
    let style = shadow.querySelector<HTMLStyleElement>(`style[${EMBED_STYLE_ATTRIBUTE}]`);
    if (!style) {
      style = doc.createElement('style');
      style.setAttribute(EMBED_STYLE_ATTRIBUTE, '');
    }
    style.textContent = EMBED_RULES;
    // Last in the shadow root, so the form's own styles added since do not win.
    shadow.appendChild(style);
  }
  return host;
}
