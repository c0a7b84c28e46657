// The aura prompt block against its own floor: one call with 50 bindings over a 300,000-character
// matching text, compared with one pinyin key plus one Traditional-to-Simplified pass of that text.
import { setTransport } from '../ui/platform';
import { FakeBridge } from '../ui/platform/test-support/fake-bridge';
import { buildCharacterAuraContext } from '../ui/project/auras/context';
import { toPinyinKey, toSimplifiedChinese } from '../ui/project/auras/records';
import { median } from './bench-kit';
import { sized } from './figure.mjs';

const P = '/bench/novel';

export async function run(): Promise<{ context: number; peer: number; ratio: number; lines: number }> {
  const bridge = new FakeBridge();
  setTransport(bridge);
  const surnames = '赵钱孙李周吴郑王冯陈褚卫蒋沈韩杨朱秦尤许何吕施张孔曹严华金魏陶姜戚谢邹喻柏水窦章云苏潘葛奚范彭郎';
  const names = Array.from({ length: 50 }, (_, i) => `${surnames[i]}${'长风明月清远'[i % 6]}`);
  bridge.put(
    `${P}/.kavi/character-aura.json`,
    JSON.stringify({ customAuras: [], bindings: names.map((characterName, i) => ({ characterName, auraId: `builtin-${['li-bai', 'du-fu', 'su-shi'][i % 3]}` })) }),
  );
  const filler = '夜色沉沉，城头的风吹过旧旗，远处传来更鼓声。他們說話時總帶著幾分試探。';
  let text = '';
  const length = sized(300_000, 30_000);
  for (let i = 0; text.length < length; i++) text += filler + names[i % names.length];
  text = text.slice(0, length);

  const context: number[] = [];
  const peer: number[] = [];
  let lines = 0;
  for (let round = 0; round < sized(5, 2); round++) {
    let t = performance.now();
    const block = await buildCharacterAuraContext(P, '本章目标', { matchingText: text });
    context.push(performance.now() - t);
    lines = block.split('\n').length;
    t = performance.now();
    toPinyinKey(text);
    toSimplifiedChinese(text);
    peer.push(performance.now() - t);
  }
  const c = median(context);
  const p = median(peer);
  return { context: c, peer: p, ratio: c / p, lines };
}
