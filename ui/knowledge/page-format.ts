// The knowledge page format as this floor offers it to the feature areas; the pure readers live on
// the project floor so that story memory, below this floor, shares them.
export * from '../project/wiki-page';
export { parseWikiLinkItem } from '../project/wiki-lookup';
