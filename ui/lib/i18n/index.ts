// The one string service of the front end: language "zh" only, values inserted as plain text.
import i18next, { type TOptions } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { uiStringTable } from './ui-string-table';

export { uiStringTable } from './ui-string-table';

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { zh: { translation: uiStringTable } },
  lng: 'zh',
  fallbackLng: 'zh',
  initAsync: false,
  // Texts are plain text and React escapes on render; escaping here would show "&lt;" to the user.
  interpolation: { escapeValue: false },
  returnNull: false,
  showSupportNotice: false,
} as Parameters<typeof i18n.init>[0]);

export type TextValues = Record<string, unknown> & { defaultValue?: string };

/** The text of a dotted key with its {{placeholders}} filled; a key without text answers itself. */
export function t(key: string, values?: TextValues): string {
  return i18n.t(key, values as TOptions) as string;
}

/** The same lookup under the name the writing and memory views use. */
export const uiText = t;

export function setUiLanguage(language = 'zh'): Promise<unknown> {
  return i18n.changeLanguage(language);
}
