// Writing profiles as the rest of the page sees them: style metrics, the style profile format, the
// Writing-DNA prompts and their readers, the project's style store with its prompt block, and the
// project soul.
export * from './style-metrics';
export * from './style-profile-schema';
export * from './writing-dna-prompts';
export * from './writing-style-store';
export * from './soul-doc';
