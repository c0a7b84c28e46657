// The shell's key-value stores (the settings document "app-state.json" is one). A store lives in
// the back end; every operation is a call. Nothing is written to disk until `save`, and a save of
// the settings document passes the back end's guards (a document without its essential settings
// never replaces one that has them).
import { invoke } from './index';

export interface StoreOptions {
  /** Values for keys the file lacks (and what `reset` returns to). */
  defaults?: Record<string, unknown>;
  /** Always off: stores save only when asked. */
  autoSave?: false;
}

export class Store {
  private constructor(readonly rid: number) {}

  /** Opens a store by file name in the application data folder; the loaded instance when there is one. */
  static async load(path: string, options?: StoreOptions): Promise<Store> {
    const rid = await invoke<number>('plugin:store|load', { path, options: { ...options, autoSave: false } });
    return new Store(rid);
  }

  /** The instance already loaded for that file, or null. */
  static async get(path: string): Promise<Store | null> {
    const rid = await invoke<number | null>('plugin:store|get_store', { path });
    return rid == null ? null : new Store(rid);
  }

  async get<T>(key: string): Promise<T | undefined> {
    const [value, exists] = await invoke<[T, boolean]>('plugin:store|get', { rid: this.rid, key });
    return exists ? value : undefined;
  }

  async set(key: string, value: unknown): Promise<void> {
    await invoke('plugin:store|set', { rid: this.rid, key, value: value === undefined ? null : value });
  }

  has(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|has', { rid: this.rid, key });
  }

  /** Whether a value was removed. */
  delete(key: string): Promise<boolean> {
    return invoke<boolean>('plugin:store|delete', { rid: this.rid, key });
  }

  async clear(): Promise<void> {
    await invoke('plugin:store|clear', { rid: this.rid });
  }

  async reset(): Promise<void> {
    await invoke('plugin:store|reset', { rid: this.rid });
  }

  keys(): Promise<string[]> {
    return invoke<string[]>('plugin:store|keys', { rid: this.rid });
  }

  values<T = unknown>(): Promise<T[]> {
    return invoke<T[]>('plugin:store|values', { rid: this.rid });
  }

  entries<T = unknown>(): Promise<Array<[string, T]>> {
    return invoke<Array<[string, T]>>('plugin:store|entries', { rid: this.rid });
  }

  length(): Promise<number> {
    return invoke<number>('plugin:store|length', { rid: this.rid });
  }

  /** Reads the file again, replacing what memory holds. */
  async reload(options?: { ignoreDefaults?: boolean }): Promise<void> {
    await invoke('plugin:store|reload', { rid: this.rid, ...options });
  }

  /** Writes the whole store; rejects with the back end's message when the write is refused. */
  async save(): Promise<void> {
    await invoke('plugin:store|save', { rid: this.rid });
  }
}

export const load = (path: string, options?: StoreOptions): Promise<Store> => Store.load(path, options);
export const getStore = (path: string): Promise<Store | null> => Store.get(path);
