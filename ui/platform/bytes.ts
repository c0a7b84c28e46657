// Bytes as standard padded base64, for commands whose bytes travel inside JSON arguments.

/** The native encoder takes slices (a multiple of 3 bytes, so only the last carries padding): a
 * 64 MiB file never becomes one argument list or one binary string. */
type NativeBase64 = Uint8Array & { toBase64?: () => string };

export function encodeBase64(bytes: Uint8Array): string {
  // Engines that have the built-in encoder do 21 MiB in a fraction of the sliced way's time.
  const native = (bytes as NativeBase64).toBase64;
  if (typeof native === 'function') return native.call(bytes);
  const SLICE = 3 * 8192;
  const parts: string[] = [];
  for (let start = 0; start < bytes.length; start += SLICE) {
    const slice = bytes.subarray(start, Math.min(bytes.length, start + SLICE));
    parts.push(btoa(String.fromCharCode.apply(null, slice as unknown as number[])));
  }
  return parts.join('');
}
