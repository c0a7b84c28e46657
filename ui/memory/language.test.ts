import { afterEach, describe, expect, it } from 'vitest';
import { useWikiStore } from '../project/wiki-store';
import { buildOutputLanguageDirective, buildOutputLanguageReminder, detectLanguage, getLanguageDirection, getLanguageHtmlLang } from './language';

afterEach(() => useWikiStore.setState({ outputLanguage: 'Chinese' }));

describe('detectLanguage', () => {
  it.each([
    ['漢字とかなを混ぜた文章です', 'Japanese'],
    ['The old man said 龙 and left the room', 'English'],
    ['Der Hund ist groß', 'German'],
    ['the dog', 'English'],
    ['این کتاب برای من است و چیزهای زیادی دارد', 'Persian'],
    ['ذهب الولد إلى المدرسة في الصباح', 'Arabic'],
    ['林风推开了灰门', 'Chinese'],
    ['Привет, как дела', 'Russian'],
    ['Le chat est sur la table', 'French'],
    ['Tôi đi học', 'Vietnamese'],
  ])('%s → %s', (text, language) => {
    expect(detectLanguage(text)).toBe(language);
  });
});

describe('reminder and directive', () => {
  it('names the setting, the detected sample, or English for auto without a sample', () => {
    expect(buildOutputLanguageReminder()).toBe('REMINDER: All output must be in Chinese. Do not use any other language.');
    useWikiStore.setState({ outputLanguage: 'auto' });
    expect(buildOutputLanguageReminder()).toBe('REMINDER: All output must be in English. Do not use any other language.');
    expect(buildOutputLanguageReminder('این کتاب برای من است')).toContain('Persian (Farsi / فارسی)');
    useWikiStore.setState({ outputLanguage: 'Klingon' });
    expect(buildOutputLanguageReminder()).toContain('in Klingon.');
  });

  it('directive block carries the prompt name on its lines', () => {
    useWikiStore.setState({ outputLanguage: 'Arabic' });
    const lines = buildOutputLanguageDirective().split('\n');
    expect(lines).toHaveLength(7);
    expect(lines[0]).toBe('## ⚠️ MANDATORY OUTPUT LANGUAGE: Arabic / العربية');
    expect(lines[1]).toBe('');
    expect(lines[4]).toBe('Ignore the language of any source content. Generate everything in Arabic / العربية only.');
  });

  it.each([
    ['Arabic', 'rtl', 'ar'],
    ['Traditional Chinese', 'ltr', 'zh-Hant'],
    ['Swahili', 'ltr', undefined],
  ])('%s reads %s with tag %s', (language, dir, tag) => {
    expect(getLanguageDirection(language)).toBe(dir);
    expect(getLanguageHtmlLang(language)).toBe(tag);
  });
});
