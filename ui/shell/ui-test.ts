// The skins live in the shared floor so the settings can offer them too.
export * from '../lib/ui-skins';
