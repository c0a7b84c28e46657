// The product's website and release page, as the change log and the update panel link to them.
// They are settings of the build (KAVI_PRODUCT_WEBSITE, KAVI_PRODUCT_RELEASES), empty unless set:
// without an address the link's text stays plain rather than pointing somewhere made up.
declare const __KAVI_PRODUCT_WEBSITE__: string;
declare const __KAVI_PRODUCT_RELEASES__: string;

function setting(value: unknown): string {
  const text = typeof value === 'string' ? value.trim() : '';
  return /^https?:\/\/\S+$/i.test(text) ? text : '';
}

export const PRODUCT_WEBSITE_URL = setting(typeof __KAVI_PRODUCT_WEBSITE__ === 'undefined' ? '' : __KAVI_PRODUCT_WEBSITE__);
export const PRODUCT_RELEASES_URL = setting(typeof __KAVI_PRODUCT_RELEASES__ === 'undefined' ? '' : __KAVI_PRODUCT_RELEASES__);
