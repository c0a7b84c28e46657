// Types of figure.mjs for the TypeScript benchmarks.
export declare const SMOKE: boolean;
export declare function sized<T>(full: T, tiny: T): T;
export declare function figure(name: string, ratio: number, peer: string, target?: string): void;
