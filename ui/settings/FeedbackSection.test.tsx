import { act, cleanup, render, screen, waitFor, fireEvent } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setUiLanguage } from '../lib/i18n';
import { applyFeedbackTheme, EMBED_STYLE_ATTRIBUTE, FEEDBACK_HOST_ID, type FeedbackForm, type FeedbackIntegrationLike } from './feedback-widget';
import { FEEDBACK_DRAFT_KEY, FeedbackSection } from './FeedbackSection';

/** Behaves like the crash-reporting client's integration: one host with a shadow root in the body. */
class FakeIntegration implements FeedbackIntegrationLike {
  created: Array<{ options: Record<string, unknown>; form: FeedbackForm & { opened: number; inDom: boolean } }> = [];
  themes: string[] = [];

  private shadow(): ShadowRoot {
    let host = document.getElementById(FEEDBACK_HOST_ID);
    if (!host) {
      host = document.createElement('div');
      host.id = FEEDBACK_HOST_ID;
      document.body.appendChild(host);
      host.attachShadow({ mode: 'open' });
    }
    return host.shadowRoot!;
  }

  async createForm(options: Record<string, unknown>) {
    const shadow = this.shadow();
    const dialog = document.createElement('dialog');
    dialog.className = 'dialog';
    const form = {
      opened: 0,
      inDom: false,
      appendToDom() {
        shadow.appendChild(dialog);
        form.inDom = true;
      },
      removeFromDom() {
        dialog.remove();
        form.inDom = false;
      },
      open() {
        form.opened += 1;
        document.body.style.overflow = 'hidden';
      },
      close() {},
    };
    this.created.push({ options, form });
    return form;
  }

  setTheme(scheme: 'light' | 'dark') {
    this.themes.push(scheme);
  }

  dialogs(): number {
    return document.getElementById(FEEDBACK_HOST_ID)?.shadowRoot?.querySelectorAll('dialog').length ?? 0;
  }
}

afterEach(async () => {
  cleanup();
  document.getElementById(FEEDBACK_HOST_ID)?.remove();
  document.documentElement.className = '';
  document.documentElement.removeAttribute('style');
  await act(() => setUiLanguage('zh'));
});

async function open(fake: FakeIntegration) {
  const view = render(<FeedbackSection getIntegration={() => fake} />);
  await waitFor(() => expect(fake.dialogs()).toBe(1));
  return view;
}

const container = () => document.querySelector<HTMLElement>('[data-ui="feedback-container"]')!;
const host = () => document.getElementById(FEEDBACK_HOST_ID)!;

describe('FeedbackSection', () => {
  it('without the integration shows the notice and no form', () => {
    render(<FeedbackSection getIntegration={() => undefined} />);
    expect(screen.getByText('反馈组件未初始化')).toBeTruthy();
    expect(container().hidden).toBe(true);
    expect(document.getElementById(FEEDBACK_HOST_ID)).toBeNull();
  });

  it('without the integration says where to send it instead and keeps what the writer wrote', () => {
    localStorage.removeItem(FEEDBACK_DRAFT_KEY);
    const first = render(<FeedbackSection getIntegration={() => undefined} />);
    expect(screen.getByText(/反馈不会自动发送/)).toBeTruthy();
    const box = screen.getByRole('textbox', { name: '反馈内容' });
    expect((screen.getByRole('button', { name: '复制反馈内容' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(box, { target: { value: '第3章保存后目录没有刷新。' } });
    expect((screen.getByRole('button', { name: '复制反馈内容' }) as HTMLButtonElement).disabled).toBe(false);
    first.unmount();
    render(<FeedbackSection getIntegration={() => undefined} />);
    expect((screen.getByRole('textbox', { name: '反馈内容' }) as HTMLTextAreaElement).value).toBe('第3章保存后目录没有刷新。');
    localStorage.removeItem(FEEDBACK_DRAFT_KEY);
  });

  it('embeds one form with the Chinese texts, the settings tag and no page scroll lock', async () => {
    const fake = new FakeIntegration();
    await open(fake);
    const { options, form } = fake.created[0];
    expect(options).toMatchObject({
      formTitle: '反馈与建议',
      submitButtonLabel: '提交反馈',
      namePlaceholder: '你的称呼（选填）',
      messagePlaceholder: '请描述你遇到的问题、期望的效果，或建议的使用场景。',
      isRequiredLabel: '（必填）',
      successMessageText: '反馈已提交，谢谢。',
      colorScheme: 'light',
    });
    expect(options.tags).toEqual({ source: 'settings' });
    expect(form.opened).toBe(1);
    expect(host().parentElement).toBe(container());
    expect(host().style.position).toBe('static');
    expect(host().style.getPropertyValue('--form-width')).toBe('100%');
    expect(host().shadowRoot!.querySelectorAll(`style[${EMBED_STYLE_ATTRIBUTE}]`)).toHaveLength(1);
    expect(document.body.style.overflow).toBe('');
  });

  it.each(['onFormSubmitted', 'onFormClose'])('after %s the same place shows the form open again', async (callback) => {
    const fake = new FakeIntegration();
    await open(fake);
    const { options, form } = fake.created[0];
    act(() => (options[callback] as () => void)());
    expect(form.opened).toBe(2);
    expect(fake.created).toHaveLength(1);
    expect(fake.dialogs()).toBe(1);
    expect(host().parentElement).toBe(container());
    expect(host().shadowRoot!.querySelectorAll(`style[${EMBED_STYLE_ATTRIBUTE}]`)).toHaveLength(1);
    expect(document.body.style.overflow).toBe('');
  });

  it('follows the dark switch without making a new form', async () => {
    const fake = new FakeIntegration();
    await open(fake);
    expect(fake.themes.at(-1)).toBe('light');
    document.documentElement.classList.add('dark');
    await waitFor(() => expect(fake.themes.at(-1)).toBe('dark'));
    expect(fake.created).toHaveLength(1);
    expect(fake.dialogs()).toBe(1);
  });

  it('leaving puts the host back in the body; coming back shows one form, not two', async () => {
    const fake = new FakeIntegration();
    const first = await open(fake);
    first.unmount();
    expect(fake.dialogs()).toBe(0);
    expect(host().parentElement).toBe(document.body);
    await open(fake);
    expect(fake.dialogs()).toBe(1);
    expect(host().parentElement).toBe(container());
    // A callback of the form left behind does nothing any more.
    act(() => (fake.created[0].options.onFormSubmitted as () => void)());
    expect(fake.created[0].form.opened).toBe(1);
  });

  it('makes a fresh form when the interface language changes', async () => {
    const fake = new FakeIntegration();
    await open(fake);
    await act(() => setUiLanguage('en'));
    await waitFor(() => expect(fake.created).toHaveLength(2));
    expect(fake.created[0].form.inDom).toBe(false);
    expect(fake.dialogs()).toBe(1);
  });
});

describe('applyFeedbackTheme', () => {
  it.each([
    ['with every interface variable', { '--kavi-ui-font-family': 'Noto Serif', '--foreground': '#111', '--card': '#fff', '--background': '#eee', '--primary': '#2f5d50', '--primary-foreground': '#fafafa', '--destructive': '#c00', '--border': '#ddd', '--ring': '#88a', '--input': '#ccc', '--muted-foreground': '#777', '--radius': '10px' }, {
      '--font-family': 'Noto Serif', '--font-size': '14px', '--foreground': '#111', '--input-color': '#111', '--background': '#fff', '--dialog-background': '#fff',
      '--accent-background': '#2f5d50', '--success-color': '#2f5d50', '--button-primary-background': '#2f5d50', '--button-primary-hover-background': '#2f5d50',
      '--accent-foreground': '#fafafa', '--button-primary-color': '#fafafa', '--button-primary-hover-color': '#fafafa', '--error-color': '#c00',
      '--border': '1px solid #ddd', '--dialog-border': '1px solid #ddd', '--outline': '1px solid #88a', '--input-border': '1px solid #ccc',
      '--input-placeholder-color': '#777', '--dialog-border-radius': '10px', '--input-border-radius': '10px', '--button-primary-border-radius': '10px',
      '--dialog-padding': '16px', '--box-shadow': 'none', '--dialog-box-shadow': 'none', '--button-primary-border': '1px solid transparent',
    }],
    ['with the fallbacks', { '--foreground': '#222', '--background': '#f0f0f0', '--primary': '#345', '--border': '#bbb' }, {
      '--font-family': 'inherit', '--background': '#f0f0f0', '--dialog-background': '#f0f0f0', '--outline': '1px solid #345',
      '--input-border': '1px solid #bbb', '--input-placeholder-color': '#222', '--dialog-border-radius': '0.5rem',
    }],
  ])('%s', (_name, vars, expected) => {
    for (const [k, v] of Object.entries(vars)) document.documentElement.style.setProperty(k, ` ${v} `);
    const el = document.createElement('div');
    applyFeedbackTheme(el);
    for (const [k, v] of Object.entries(expected)) expect(el.style.getPropertyValue(k), k).toBe(v);
  });
});
