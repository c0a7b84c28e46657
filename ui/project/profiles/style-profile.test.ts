import { describe, expect, it } from 'vitest';
import { computeStyleMetrics } from './style-metrics';
import { hasStyleProfileContent, needsStyleReextraction, normalizeStyleProfile, type StyleProfile } from './style-profile-schema';

const emptyMetrics = computeStyleMetrics([]);

describe('normalizeStyleProfile', () => {
  it('builds the layers of a legacy profile from its per-aspect fields', () => {
    const legacy: StyleProfile = { narrativeDensity: '  推进很快  ', vocabularyPreferences: ['干脆', ' 利落 '] };
    const p = normalizeStyleProfile(legacy);
    expect(p.schemaVersion).toBe(2);
    expect(p.layers).toEqual({
      languageDna: '**叙事密度 / 节奏**：推进很快\n\n**词汇偏好**：干脆、 利落 ',
      structurePatterns: '',
      cognitiveFrame: '',
      rhythmGuide: '',
    });
    expect(p.metrics).toEqual(emptyMetrics);
    expect(needsStyleReextraction(p)).toBe(true);
    expect(legacy.layers).toBeUndefined();
  });

  it('routes every legacy field and list to its layer in table order', () => {
    const p = normalizeStyleProfile({
      pointOfView: '第三人称',
      transitionStyle: '硬切',
      narrativeVoice: '冷',
      humorMechanisms: ['反差', '补刀'],
      highEnergyMechanisms: ['抬压'],
      avoidPatterns: ['抒情'],
      emotionRendering: 42 as unknown as string,
    });
    expect(p.layers.cognitiveFrame).toBe('**叙述视角与声音**：冷\n\n**叙事人称与限知范围**：第三人称\n\n**幽默机制**：反差；补刀\n\n**热血机制**：抬压');
    expect(p.layers.structurePatterns).toBe('**场景与时间过渡方式**：硬切\n\n**应避免的写法**：抒情');
  });

  it('migrates a profile whose layers are an empty object', () => {
    expect(normalizeStyleProfile({ layers: {}, dialogueStyle: '短' }).layers.languageDna).toBe('**对白风格**：短');
  });

  it('keeps stored layers without migrating, filling the missing ones', () => {
    const p = normalizeStyleProfile({ layers: { rhythmGuide: '一句一段' }, narrativeDensity: '快' });
    expect(p.layers).toEqual({ languageDna: '', structurePatterns: '', cognitiveFrame: '', rhythmGuide: '一句一段' });
  });

  it('keeps unknown fields, trims the documents and replaces non-lists', () => {
    const metrics = computeStyleMetrics(['回头。']);
    const p = normalizeStyleProfile({
      layers: { languageDna: 'x' },
      customNote: { a: 1 },
      integratedDna: '  DNA  ',
      constitution: 7 as unknown as string,
      samples: 'not a list' as unknown as string[],
      metrics,
    });
    expect(p.customNote).toEqual({ a: 1 });
    expect(p.integratedDna).toBe('DNA');
    expect(p.constitution).toBe('');
    expect(p.samples).toEqual([]);
    expect(p.sampledChapterIds).toEqual([]);
    expect(p.metrics).toBe(metrics);
  });
});

describe('profile content checks', () => {
  it.each([
    ['absent', undefined, false, false],
    ['blank documents', { integratedDna: '  ', layers: { languageDna: ' ' } }, false, true],
    ['integrated document', { integratedDna: 'DNA', metrics: computeStyleMetrics(['回头。']) }, true, false],
    ['one layer, no metrics', { layers: { cognitiveFrame: '框架' } }, true, true],
    ['zero chapters counted', { integratedDna: 'DNA', metrics: emptyMetrics }, true, true],
  ] as const)('%s', (_label, profile, content, reextract) => {
    expect(hasStyleProfileContent(profile as StyleProfile | undefined)).toBe(content);
    expect(needsStyleReextraction(profile as StyleProfile | undefined)).toBe(reextract);
  });
});
