// Types of the test-novel generator for the TypeScript specs that use it.
export function chineseNumeral(n: number): string;
export function makeNovel(options: { chapters: number; chars: number; perVolume?: number; crlf?: boolean }): { text: string; titles: string[] };
export function toGbk(text: string): Buffer;
