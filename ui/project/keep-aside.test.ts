import { describe, expect, it } from 'vitest';
import { installFakeFiles } from './test-support/fake-files';
import { readFile, writeFileAtomic } from './fs';
import { keepDamagedFileAside } from './keep-aside';

describe('keepDamagedFileAside', () => {
  it('copies the damaged file beside itself and leaves the original in place', async () => {
    installFakeFiles();
    await writeFileAtomic('/p/.kavi/store.json', '{"a":1,');
    const aside = await keepDamagedFileAside('/p/.kavi/store.json', () => 1700000000123);
    expect(aside).toBe('/p/.kavi/store.json.corrupt-1700000000123');
    expect(await readFile(aside)).toBe('{"a":1,');
    expect(await readFile('/p/.kavi/store.json')).toBe('{"a":1,');
  });

  it('rejects when there is nothing to copy, so the caller does not save over it', async () => {
    installFakeFiles();
    await expect(keepDamagedFileAside('/p/.kavi/missing.json', () => 1)).rejects.toBeTruthy();
  });
});
