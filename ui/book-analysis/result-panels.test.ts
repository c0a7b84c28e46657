import { describe, expect, it } from 'vitest';
import { skillPreview } from './ResultPanels';

describe('the character skill preview', () => {
  it.each([
    ['front matter left out', '---\nname: 沈青崖\ndescription: 冷面剑客\n---\n\n# 沈青崖\n\n说话简短。', '# 沈青崖\n\n说话简短。'],
    ['no front matter', '# 沈青崖\n\n说话简短。', '# 沈青崖\n\n说话简短。'],
    ['a long body cut at 800', `---\nname: x\n---\n${'甲'.repeat(900)}`, `${'甲'.repeat(800)}...`],
  ])('%s', (_name, text, shown) => {
    expect(skillPreview(text)).toBe(shown);
  });
});
