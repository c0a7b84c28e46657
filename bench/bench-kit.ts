// What the benchmarks share: the median of the rounds, the time of one async run, seeded Chinese
// prose for generated novels, and the in-memory back end behind a JSON round trip.
import { setTransport } from '../ui/platform';
import { FakeBridge } from '../ui/platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../ui/project/fs';

export function median(xs: number[]): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

export async function time(fn: () => Promise<unknown>): Promise<number> {
  const t = performance.now();
  await fn();
  return performance.now() - t;
}

const WORDS = '林风苏晴城门雪夜灵力经脉断剑北境药箱师父山门长老宗门试炼秘境妖兽丹药符箓阵法飞剑星辰大地河流风暴'.split('');

/** `length` characters of the same prose for the same seed, with sentences and paragraphs. */
export function prose(seed: number, length: number): string {
  let x = Math.imul(seed + 1, 2654435761) >>> 0;
  let out = '';
  while (out.length < length) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    out += WORDS[x % WORDS.length];
    if (x % 17 === 0) out += '。';
    if (x % 211 === 0) out += '\n\n';
  }
  return out;
}

/**
 * Installs the in-memory back end as the transport, its answers crossing a JSON round trip as they
 * do on the real bridge; answers the back end to fill.
 */
export function installRoundTripBridge(): FakeBridge {
  const bridge = new FakeBridge();
  const wire = Object.create(bridge) as FakeBridge;
  wire.invoke = async <T>(command: string, args?: Record<string, unknown>) => JSON.parse(JSON.stringify((await bridge.invoke(command, args)) ?? null)) as T;
  setTransport(wire);
  resetFileServiceForTests();
  return bridge;
}
