// The one guard over unsaved model configurations: editors register their dirty and saving flags,
// and leaving the model editors asks once, through one confirmation at a time.
import { useEffect, useRef } from 'react';
import { pageState } from '../lib/scope';
import { confirm } from '../platform/dialog';
import { workspaceServices } from '../project/workspace-services';

export interface GuardEntry {
  token: object;
  dirty: boolean;
  saving: boolean;
}

export const modelConfigGuards = new Map<string, GuardEntry>();

export const CONFIRM_FAILED_TEXT = '无法打开模型操作确认框，本次操作已取消。请重试，尚未保存的输入仍保留。';
export const SAVING_TEXT = '模型配置正在保存，请稍候再离开。';
export const LEAVE_TEXT = '模型配置还有未保存的修改。离开会放弃这些修改，已保存的配置不受影响。\n\n确定离开？';

type Ask = (message: string) => Promise<boolean>;

// In the desktop window the platform dialog is the native message box; on kavi-serve the page draws it.
const platformAsk: Ask = (message) => confirm(message, { title: '模型配置确认', kind: 'warning', okLabel: '继续', cancelLabel: '取消' });
/** The dialog that asks: the platform's, unless a test's page holds its own in the slot. */
export const modelConfigDialog = pageState('model config dialog', (): Ask => platformAsk);

export function notify(kind: 'success' | 'error' | 'info', message: string): void {
  const show = workspaceServices().notify;
  if (show) show(kind, message);
  else console.warn(`[settings] ${message}`);
}

let confirmOpen = false;

export async function confirmModelConfigAction(message: string): Promise<boolean> {
  if (confirmOpen) return false;
  confirmOpen = true;
  try {
    return (await modelConfigDialog()(message)) === true;
  } catch {
    notify('error', CONFIRM_FAILED_TEXT);
    return false;
  } finally {
    confirmOpen = false;
  }
}

export async function confirmLeaveModelConfig(): Promise<boolean> {
  const entries = [...modelConfigGuards.values()];
  if (entries.some((e) => e.saving)) {
    notify('info', SAVING_TEXT);
    return false;
  }
  if (!entries.some((e) => e.dirty)) return true;
  return confirmModelConfigAction(LEAVE_TEXT);
}

/** Keeps this editor's entry under `key` current while it is shown. */
export function useModelConfigDirtyGuard(key: string, dirty: boolean, saving = false): void {
  const token = useRef<object>({}).current;
  useEffect(() => {
    modelConfigGuards.set(key, { token, dirty, saving });
  }, [key, dirty, saving, token]);
  useEffect(
    () => () => {
      // A newer editor of the same key keeps its entry.
      if (modelConfigGuards.get(key)?.token === token) modelConfigGuards.delete(key);
    },
    [key, token],
  );
}
