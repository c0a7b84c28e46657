import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from './index';
import { getStore, load } from './store';

type Call = { command: string; args?: Record<string, unknown> };

// A back end in miniature: one store per name, refusing what the real one refuses.
function fakeBackend() {
  const calls: Call[] = [];
  const stores = new Map<number, Map<string, unknown>>();
  const names = new Map<string, number>();
  const disk = new Map<string, string>();
  const transport: Transport = {
    async invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
      calls.push({ command, args });
      const a = args ?? {};
      const rid = a.rid as number;
      const s = stores.get(rid);
      const op = command.replace('plugin:store|', '');
      if (op !== 'load' && op !== 'get_store' && !s) throw `resource id ${rid} is invalid`;
      let out: unknown = null;
      switch (op) {
        case 'load': {
          const path = a.path as string;
          if (!names.has(path)) {
            const id = names.size + 1;
            names.set(path, id);
            stores.set(id, new Map(Object.entries((a.options as { defaults?: object })?.defaults ?? {})));
          }
          out = names.get(path);
          break;
        }
        case 'get_store':
          out = names.get(a.path as string) ?? null;
          break;
        case 'get':
          out = [s!.get(a.key as string) ?? null, s!.has(a.key as string)];
          break;
        case 'set':
          s!.set(a.key as string, a.value);
          break;
        case 'has':
          out = s!.has(a.key as string);
          break;
        case 'delete':
          out = s!.delete(a.key as string);
          break;
        case 'entries':
          out = [...s!.entries()].sort();
          break;
        case 'keys':
          out = [...s!.keys()].sort();
          break;
        case 'clear':
          s!.clear();
          break;
        case 'length':
          out = s!.size;
          break;
        case 'save':
          if (s!.size === 0 && disk.has('app-state.json')) throw '拒绝用空配置覆盖现有应用配置';
          disk.set('app-state.json', JSON.stringify(Object.fromEntries(s!)));
          break;
        default:
          break;
      }
      return out as T;
    },
    async listen() {
      return () => {};
    },
  };
  return { transport, calls, disk };
}

afterEach(() => setTransport(null));

describe('store wrapper', () => {
  it('sends the documented argument shapes and turns [value, exists] into a value or undefined', async () => {
    const b = fakeBackend();
    setTransport(b.transport);
    const store = await load('app-state.json', { defaults: { theme: 'ink' } });
    expect(b.calls[0]).toEqual({
      command: 'plugin:store|load',
      args: { path: 'app-state.json', options: { defaults: { theme: 'ink' }, autoSave: false } },
    });
    expect(await store.get('theme')).toBe('ink');
    expect(await store.get('missing')).toBeUndefined();
    await store.set('nullish', null);
    expect(await store.get('nullish')).toBeNull();
    await store.set('gone', undefined);
    expect(b.calls.at(-1)).toEqual({ command: 'plugin:store|set', args: { rid: store.rid, key: 'gone', value: null } });
    expect(await store.has('nullish')).toBe(true);
    expect(await store.delete('nullish')).toBe(true);
    expect(await store.delete('nullish')).toBe(false);
    expect(await store.keys()).toEqual(['gone', 'theme']);
    expect(await store.length()).toBe(2);
  });

  it('asks for autosave off whatever the caller passes, and finds a loaded store by name', async () => {
    const b = fakeBackend();
    setTransport(b.transport);
    expect(await getStore('app-state.json')).toBeNull();
    const s = await load('app-state.json', { autoSave: false });
    expect((b.calls.at(-1)!.args!.options as { autoSave: unknown }).autoSave).toBe(false);
    expect((await getStore('app-state.json'))?.rid).toBe(s.rid);
  });

  it('writes only on save and passes a refused save on to the caller', async () => {
    const b = fakeBackend();
    setTransport(b.transport);
    const s = await load('app-state.json');
    await s.set('lastProject', { path: '/书' });
    expect(b.disk.size).toBe(0);
    await s.save();
    expect(JSON.parse(b.disk.get('app-state.json')!)).toEqual({ lastProject: { path: '/书' } });
    await s.clear();
    await expect(s.save()).rejects.toBe('拒绝用空配置覆盖现有应用配置');
    expect(JSON.parse(b.disk.get('app-state.json')!)).toEqual({ lastProject: { path: '/书' } });
  });
});
