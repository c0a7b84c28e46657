// The file route's address in the desktop window: the app scheme's own host for project files.
export const ASSET_ORIGIN_DESKTOP = 'kavi://asset';
