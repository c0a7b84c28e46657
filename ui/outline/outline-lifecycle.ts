// The outline store's steps in the shell's phases: load the conversations when a project opens
// (only while that project is still the open one), empty the store on reset, and write a pending
// save when the window closes.
import type { BackgroundStep } from '../project/area';
import { flushOutlineChatSaves, useOutlineChatStore } from './outline-chat-store';

export const loadOutlineChatHistoryStep: BackgroundStep = {
  failure: '[startup] 加载大纲 AI 对话历史失败:',
  run: (_project, { isOpen }) => useOutlineChatStore.getState().loadFromDisk({ isOpen }),
};

export function clearOutlineChatStore(): void {
  useOutlineChatStore.getState().reset();
}

export function flushOutlineChatOnClose(): Promise<void> {
  return flushOutlineChatSaves();
}
