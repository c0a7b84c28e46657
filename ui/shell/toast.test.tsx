import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pageScope } from '../lib/scope';
import { toast, ToastProvider, TOAST_DURATION_MS, withdrawToasts } from './toast';

const shown = () => [...document.querySelectorAll('[data-toast-card="true"]')].map((c) => c.querySelector('.kv-toast-message')?.textContent);

beforeEach(() => {
  vi.useFakeTimers();
  pageScope.renew();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('toasts', () => {
  it('replays calls made before the provider mounted, in order', () => {
    toast.info('第一条');
    toast.success('第二条');
    render(<ToastProvider>内容</ToastProvider>);
    expect(shown()).toEqual(['第一条', '第二条']);
    expect(document.querySelector('[data-toast-region="true"]')?.getAttribute('aria-live')).toBe('polite');
  });

  it('drops a duplicate while the first is held and shows it again after dismissal', () => {
    render(<ToastProvider>x</ToastProvider>);
    act(() => {
      toast.error('保存失败');
      toast.error('保存失败');
    });
    expect(shown()).toEqual(['保存失败']);
    expect(screen.getByRole('alert')).toBeTruthy();
    fireEvent.click(screen.getByLabelText('关闭提示'));
    expect(shown()).toEqual([]);
    act(() => toast.error('保存失败'));
    expect(shown()).toEqual(['保存失败']);
    act(() => {
      toast.error('同键', { dedupeKey: 'k' });
      toast.info('另一条同键', { dedupeKey: 'k' });
      toast.info('保存失败');
    });
    expect(shown()).toEqual(['保存失败', '同键', '保存失败']);
  });

  it('shows three at a time and starts the fourth timer only when it becomes visible', () => {
    render(<ToastProvider>x</ToastProvider>);
    act(() => {
      for (const n of ['一', '二', '三', '四', '五']) toast.info(n);
    });
    expect(shown()).toEqual(['一', '二', '三']);
    act(() => vi.advanceTimersByTime(1000));
    fireEvent.click(screen.getAllByLabelText('关闭提示')[0]);
    expect(shown()).toEqual(['二', '三', '四']);
    // 二 and 三 expire 4 s after they appeared; 四 only 4 s after it appeared.
    act(() => vi.advanceTimersByTime(TOAST_DURATION_MS - 1000));
    expect(shown()).toEqual(['四', '五']);
    act(() => vi.advanceTimersByTime(999));
    expect(shown()).toEqual(['四', '五']);
    act(() => vi.advanceTimersByTime(1));
    expect(shown()).toEqual(['五']);
  });

  it('keeps a toast with an action or marked persistent until the user acts', () => {
    const onClick = vi.fn(() => {
      throw new Error('handler failed');
    });
    render(<ToastProvider>x</ToastProvider>);
    act(() => {
      toast.info('有新版本', { label: '查看', onClick });
      toast.success('常驻', { persistent: true });
    });
    act(() => vi.advanceTimersByTime(60_000));
    expect(shown()).toEqual(['有新版本', '常驻']);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    fireEvent.click(screen.getByText('查看'));
    expect(onClick).toHaveBeenCalledOnce();
    expect(shown()).toEqual(['常驻']);
  });

  it('folds the technical detail under the message and closes an error without an action by itself', () => {
    render(<ToastProvider>x</ToastProvider>);
    act(() => toast.error('模型接口拒绝了请求（HTTP 401）。', { title: 'AI 会话生成失败', detail: 'HTTP 401: Unauthorized — {}' }));
    const details = document.querySelector('.kv-toast-detail') as HTMLDetailsElement;
    expect(details.open).toBe(false);
    expect(details.querySelector('summary')?.textContent).toBe('详细信息');
    expect(details.querySelector('pre')?.textContent).toBe('HTTP 401: Unauthorized — {}');
    act(() => vi.advanceTimersByTime(TOAST_DURATION_MS));
    expect(shown()).toEqual([]);
  });

  it('runs a card click and dismisses the card', () => {
    const onClick = vi.fn();
    render(<ToastProvider>x</ToastProvider>);
    act(() => toast.info('点我', { title: '提示', onClick }));
    const card = document.querySelector('[data-toast-clickable="true"]') as HTMLElement;
    expect(card.textContent).toContain('提示');
    fireEvent.click(card);
    expect(onClick).toHaveBeenCalledOnce();
    expect(shown()).toEqual([]);
  });

  it('withdraws the notices whose key starts with a prefix, shown or still waiting, and shows them again when raised anew', () => {
    toast.error('等待中的失败', { dedupeKey: 'save:b', persistent: true });
    withdrawToasts('save:');
    render(<ToastProvider>x</ToastProvider>);
    expect(shown()).toEqual([]);
    act(() => {
      toast.error('保存失败一', { dedupeKey: 'save:a', persistent: true });
      toast.error('别的失败', { dedupeKey: 'op:a', persistent: true });
    });
    act(() => withdrawToasts('save:'));
    expect(shown()).toEqual(['别的失败']);
    act(() => toast.error('保存失败一', { dedupeKey: 'save:a', persistent: true }));
    expect(shown()).toEqual(['别的失败', '保存失败一']);
  });

  it('queues again once the provider unmounts', () => {
    const first = render(<ToastProvider>x</ToastProvider>);
    first.unmount();
    toast.info('稍后显示');
    expect(shown()).toEqual([]);
    render(<ToastProvider>x</ToastProvider>);
    expect(shown()).toEqual(['稍后显示']);
  });
});
