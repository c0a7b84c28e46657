import { cleanup, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { registerWorkspaceServices, resetWorkspaceServices } from '../project/workspace-services';
import {
  CONFIRM_FAILED_TEXT,
  confirmLeaveModelConfig,
  confirmModelConfigAction,
  LEAVE_TEXT,
  modelConfigGuards,
  SAVING_TEXT,
  useModelConfigDirtyGuard,
} from './model-config-guard';
import { answerModelConfigDialog } from './test-support/model-config-dialog';

let notices: Array<[string, string]>;
let asked: string[];

function answer(value: boolean | Error) {
  answerModelConfigDialog(async (message) => {
    asked.push(message);
    if (value instanceof Error) throw value;
    return value;
  });
}

beforeEach(() => {
  notices = [];
  asked = [];
  modelConfigGuards.clear();
  resetWorkspaceServices();
  registerWorkspaceServices({ notify: (kind, message) => notices.push([kind, message]) });
});
afterEach(() => {
  cleanup();
  answerModelConfigDialog(null);
});

function Editor({ k, dirty, saving }: { k: string; dirty: boolean; saving?: boolean }) {
  useModelConfigDirtyGuard(k, dirty, saving);
  return null;
}

describe('confirmLeaveModelConfig', () => {
  it('lets the user go without asking when nothing is unsaved', async () => {
    answer(false);
    render(<Editor k="provider:a" dirty={false} />);
    expect(await confirmLeaveModelConfig()).toBe(true);
    expect(asked).toEqual([]);
  });

  it.each([
    [true, true],
    [false, false],
  ])('with a dirty editor asks once and follows the answer %s', async (reply, leave) => {
    answer(reply);
    render(<Editor k="provider:a" dirty />);
    expect(await confirmLeaveModelConfig()).toBe(leave);
    expect(asked).toEqual([LEAVE_TEXT]);
  });

  it('refuses while an editor is saving, with the message and no question', async () => {
    answer(true);
    render(<Editor k="provider-delete:a" dirty={false} saving />);
    expect(await confirmLeaveModelConfig()).toBe(false);
    expect(notices).toEqual([['info', SAVING_TEXT]]);
    expect(asked).toEqual([]);
  });

  it('forgets an editor that went away, but not a newer one under the same key', async () => {
    const first = render(<Editor k="provider:a" dirty />);
    render(<Editor k="provider:a" dirty={false} />);
    first.unmount();
    expect(modelConfigGuards.get('provider:a')?.dirty).toBe(false);
  });
});

describe('confirmModelConfigAction', () => {
  it('answers no at once to a second question while one is open', async () => {
    let release!: (v: boolean) => void;
    answerModelConfigDialog((m) => {
      asked.push(m);
      return new Promise<boolean>((r) => (release = r));
    });
    const first = confirmModelConfigAction('一');
    expect(await confirmModelConfigAction('二')).toBe(false);
    release(true);
    expect(await first).toBe(true);
    expect(asked).toEqual(['一']);
    // The flag is cleared at the end: a later question is asked again.
    answer(true);
    expect(await confirmModelConfigAction('三')).toBe(true);
  });

  it('a dialog that cannot be shown answers no with the toast', async () => {
    answer(new Error('no dialog'));
    expect(await confirmModelConfigAction('删除？')).toBe(false);
    expect(notices).toEqual([['error', CONFIRM_FAILED_TEXT]]);
  });

  it('asks the platform dialog with the model-configuration title and buttons', async () => {
    answerModelConfigDialog(null);
    const question = confirmModelConfigAction('放弃本项未保存修改？');
    await vi.waitFor(() => expect(document.querySelector('[data-testid="kavi-dialog-title"]')?.textContent).toBe('模型配置确认'));
    const ok = document.querySelector<HTMLButtonElement>('[data-testid="kavi-dialog-ok"]')!;
    const cancel = document.querySelector<HTMLButtonElement>('[data-testid="kavi-dialog-cancel"]')!;
    expect([ok.textContent, cancel.textContent]).toEqual(['继续', '取消']);
    cancel.click();
    expect(await question).toBe(false);
  });
});
