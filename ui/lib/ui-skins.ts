// The three interface skins and the storage prefix of the new interface (shared by the shell and the settings).
export const UI_TEST_STORAGE_PREFIX = 'kz-uitest-';
export const SKIN_STORAGE_KEY = `${UI_TEST_STORAGE_PREFIX}skin`;
/** Window event the settings view sends after saving a skin; its detail is the skin id. */
export const SKIN_CHANGE_EVENT = 'kavi-ui-test-skin-change';

export type SkinId = 'jing' | 'zhi' | 'xing';

export interface Skin {
  id: SkinId;
  name: string;
  hint: string;
}

export const SKINS: readonly Skin[] = [
  { id: 'jing', name: '静水', hint: '浅鼠尾草绿 · 留白开阔' },
  { id: 'zhi', name: '纸间', hint: '暖纸底色 · 界面退后' },
  { id: 'xing', name: '星夜', hint: '低对比夜间 · 看见故事' },
];
export const UI_TEST_SKINS = SKINS;

export const DEFAULT_SKIN: SkinId = 'jing';

export function isSkinId(value: unknown): value is SkinId {
  return value === 'jing' || value === 'zhi' || value === 'xing';
}

export function skinScheme(id: SkinId): 'light' | 'dark' {
  return id === 'xing' ? 'dark' : 'light';
}

export function loadSkin(): SkinId {
  try {
    const stored = window.localStorage.getItem(SKIN_STORAGE_KEY);
    return isSkinId(stored) ? stored : DEFAULT_SKIN;
  } catch {
    return DEFAULT_SKIN;
  }
}

/** Stores the skin; a refused write is ignored here (the skin still applies for this run). */
export function saveSkin(id: SkinId): void {
  try {
    window.localStorage.setItem(SKIN_STORAGE_KEY, id);
  } catch {
    // storage full or unavailable
  }
}

export const getUiTestSkin = loadSkin;

/** The settings view's variant, which must learn about a refused write. */
export function setUiTestSkin(id: SkinId): void {
  window.localStorage.setItem(SKIN_STORAGE_KEY, id);
}
