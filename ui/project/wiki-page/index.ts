// The knowledge page format shared by every floor that reads or rewrites pages.
export * from './frontmatter';
export * from './links';
export * from './lists';
