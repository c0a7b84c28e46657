// The product's website and release page, as the change log and the update panel link to them.
// They are settings of the build, not fetched.
export const PRODUCT_WEBSITE_URL = 'https://github.com/tarnwick/kavi-writer';
export const PRODUCT_RELEASES_URL = 'https://github.com/tarnwick/kavi-writer/releases';
