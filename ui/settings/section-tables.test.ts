// Every category of the settings view and every model tab opens a page of its own: a category added
// to the list without its line in the table would show the "not available" notice.
import { describe, expect, it } from 'vitest';
import { settingsSectionFor } from './category-sections';
import { modelTabPanelFor } from './model-tab-panels';
import { MODEL_SETTINGS_TABS, SETTINGS_CATEGORIES } from './settings-sections';

describe('the pages of the settings view', () => {
  it.each(SETTINGS_CATEGORIES.map((c) => c.id))('category %s has its page', (id) => {
    expect(settingsSectionFor(id)).toBeDefined();
  });

  it.each(MODEL_SETTINGS_TABS.map((t) => t.id))('model tab %s has its panel', (id) => {
    expect(modelTabPanelFor(id)).toBeDefined();
  });

  it('the categories open different pages, and an unknown name or an inherited key opens none', () => {
    const pages = SETTINGS_CATEGORIES.map((c) => settingsSectionFor(c.id));
    expect(new Set(pages).size).toBe(pages.length);
    for (const id of ['', 'constructor', 'toString', 'llm']) expect(settingsSectionFor(id)).toBeUndefined();
    expect(modelTabPanelFor('model')).toBeUndefined();
  });
});
