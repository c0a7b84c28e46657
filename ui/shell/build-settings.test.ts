import { describe, expect, it } from 'vitest';
import { crashReportAddress, manualLinks, parseManualLinks } from './build-settings';

describe('build settings', () => {
  it('are empty in a build that names no address', () => {
    expect(crashReportAddress()).toBe('');
    expect(manualLinks()).toEqual({});
  });

  it.each([
    ['', {}],
    ['not json', {}],
    ['["https://a.example"]', {}],
    ['{"soul": " https://manual.example/soul ", "graph": "javascript:alert(1)", "nope": "https://x.example", "review": 3}', { soul: 'https://manual.example/soul' }],
    ['{"chapter": "http://manual.example/c", "outline": "https://manual.example/o"}', { chapter: 'http://manual.example/c', outline: 'https://manual.example/o' }],
  ])('manual links of %j', (text, expected) => {
    expect(parseManualLinks(text)).toEqual(expected);
  });
});
