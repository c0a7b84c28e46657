import { afterEach, describe, expect, it, vi } from 'vitest';
import { setShellBackend } from './test-support/shell-backend';
import { getHttpFetch, isFetchNetworkError, type FetchFn } from './shell-fetch';
import { resetHttpFetch } from './test-support/http-fetch';

afterEach(() => {
  setShellBackend(null);
  resetHttpFetch();
});

describe('getHttpFetch', () => {
  it('loads the shell client once for callers asking at once', async () => {
    setShellBackend(true);
    const client: FetchFn = vi.fn(async () => new Response('ok'));
    const loader = vi.fn(async () => client);
    resetHttpFetch(loader);
    const [a, b] = await Promise.all([getHttpFetch(), getHttpFetch()]);
    expect(a).toBe(b);
    expect(loader).toHaveBeenCalledTimes(1);
    expect(await (await a('https://x.example')).text()).toBe('ok');
  });

  it('turns a stale-resource failure into an abort', async () => {
    setShellBackend(true);
    resetHttpFetch(async () => async () => {
      throw new Error('The resource id 7 is invalid');
    });
    const f = await getHttpFetch();
    await expect(f('https://x.example')).rejects.toMatchObject({ name: 'AbortError', message: 'The operation was aborted.' });
  });

  it('passes other failures unchanged', async () => {
    setShellBackend(true);
    const failure = new Error('plugin:http|fetch: http client not allowed to fetch a file: address');
    resetHttpFetch(async () => async () => {
      throw failure;
    });
    await expect((await getHttpFetch())('file:///etc/passwd')).rejects.toBe(failure);
  });

  it('uses the page fetch without a back end or when the client cannot be loaded', async () => {
    const page = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response('page'));
    setShellBackend(false);
    resetHttpFetch(async () => {
      throw new Error('never asked');
    });
    expect(await (await (await getHttpFetch())('https://x.example')).text()).toBe('page');
    setShellBackend(true);
    resetHttpFetch(async () => {
      throw new Error('no module');
    });
    expect(await (await (await getHttpFetch())('https://x.example')).text()).toBe('page');
    page.mockRestore();
  });
});

describe('isFetchNetworkError', () => {
  it.each([
    [new TypeError('Failed to fetch'), true],
    [new Error('Load failed'), true],
    [new Error('error sending request for url (https://x): connection refused'), true],
    [new Error('Error Decoding Response Body: eof'), true],
    [new Error('a network error occurred'), true],
    [Object.assign(new TypeError('x'), { name: 'AbortError' }), false],
    [new Error('HTTP 500'), false],
    ['Failed to fetch', false],
    [null, false],
  ])('%p → %p', (e, expected) => expect(isFetchNetworkError(e)).toBe(expected));
});
