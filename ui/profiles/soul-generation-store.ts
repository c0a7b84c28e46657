// Whether a custom aura is being generated, with its last progress report. Kept outside the view so
// that a generation the writer walks away from still guards the view when the writer comes back.
import { create } from 'zustand';
import type { CharacterAuraProgress } from '../project/auras/character-aura';

interface SoulGenerationState {
  generating: boolean;
  progress: CharacterAuraProgress | null;
  setGenerating: (generating: boolean) => void;
  setProgress: (progress: CharacterAuraProgress | null) => void;
}

export const useSoulGenerationStore = create<SoulGenerationState>((set) => ({
  generating: false,
  progress: null,
  setGenerating: (generating) => set({ generating }),
  setProgress: (progress) => set({ progress }),
}));

export const BIND_DURING_GENERATION = '角色灵魂生成完成后再绑定人物，避免把半成品绑定进剧情。';

/** The status line of an action refused while a generation runs. */
export function generationGuardText(progress: CharacterAuraProgress | null): string {
  const prefix = progress ? `当前正在执行「${progress.stage}」(${progress.step}/${progress.total})` : '当前正在生成角色灵魂';
  return `${prefix}，请等待完成后再切换或操作其他灵魂。`;
}

export function errorText(error: unknown, fallback: string): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.trim() ? message : fallback;
}
