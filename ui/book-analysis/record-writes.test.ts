import { describe, expect, it } from 'vitest';
import type { FileWriteResult } from '../project/fs';
import { createRecordWriter } from './record-writes';

/** A back end whose batch calls wait until the test answers them, each entry written unless a
 * rule refuses it. */
function heldSend(refuse: (path: string) => string | null = () => null) {
  const calls: Array<{ project: string; files: Array<{ path: string; contents: string }>; answer: () => void; fail: (e: unknown) => void }> = [];
  const disk = new Map<string, string>();
  const send = (project: string, files: Array<{ path: string; contents: string }>) =>
    new Promise<FileWriteResult[]>((resolve, reject) => {
      calls.push({
        project,
        files,
        answer: () =>
          resolve(
            files.map((f) => {
              const why = refuse(f.path);
              if (why) return { path: f.path, error: why };
              disk.set(f.path, f.contents);
              return { path: f.path };
            }),
          ),
        fail: reject,
      });
    });
  return { send, calls, disk };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const outcome = (p: Promise<void>) => p.then(() => 'ok', (e: unknown) => `error: ${e instanceof Error ? e.message : String(e)}`);

describe('createRecordWriter', () => {
  it('sends the writes of one turn in one call at once, and holds a file back while an earlier write of it is out', async () => {
    const b = heldSend();
    const w = createRecordWriter({ send: b.send });
    const first = outcome(w.write('/p', '/p/a.json', 'a1'));
    await tick();
    expect(b.calls.map((c) => c.files.map((f) => f.path))).toEqual([['/p/a.json']]);
    // Asked for while the first call is out: the other files leave together, a.json waits.
    const later = ['/p/b.json', '/p/a.json', '/p/c.json'].map((path, i) => outcome(w.write('/p', path, `${path}#${i}`)));
    await tick();
    expect(b.calls.map((c) => c.files.map((f) => f.path))).toEqual([['/p/a.json'], ['/p/b.json', '/p/c.json']]);
    b.calls[0].answer();
    expect(await first).toBe('ok');
    await tick();
    expect(b.calls[2].files).toEqual([{ path: '/p/a.json', contents: '/p/a.json#1' }]);
    // Nothing settles before its call answers: a caller never hears of a write that is not done.
    let settled = false;
    void Promise.all(later).then(() => (settled = true));
    b.calls[2].answer();
    await tick();
    expect(settled).toBe(false);
    b.calls[1].answer();
    expect(await Promise.all(later)).toEqual(['ok', 'ok', 'ok']);
    expect(b.disk.get('/p/a.json')).toBe('/p/a.json#1');
  });

  it('writes a file asked for twice before its call leaves once, with the newer text, and settles both', async () => {
    const b = heldSend();
    const w = createRecordWriter({ send: b.send });
    const older = outcome(w.write('/p', '/p/task.json', 'running'));
    const newer = outcome(w.write('/p', '/p/task.json', 'completed'));
    await tick();
    expect(b.calls[0].files).toEqual([{ path: '/p/task.json', contents: 'completed' }]);
    b.calls[0].answer();
    expect([await older, await newer]).toEqual(['ok', 'ok']);
  });

  it('fails only the refused entry, fails every write of a call that failed, and goes on with the next call', async () => {
    const b = heldSend((path) => (path.endsWith('bad.json') ? '磁盘已满' : null));
    const w = createRecordWriter({ send: b.send });
    const batch = ['/p/ok.json', '/p/bad.json'].map((path) => outcome(w.write('/p', path, 'x')));
    await tick();
    b.calls[0].answer();
    expect(await Promise.all(batch)).toEqual(['ok', 'error: 磁盘已满']);

    const lost = ['/p/x.json', '/p/y.json'].map((path) => outcome(w.write('/p', path, 'x')));
    await tick();
    const after = outcome(w.write('/p', '/p/z.json', 'z'));
    b.calls[1].fail('连接已断开');
    expect(await Promise.all(lost)).toEqual(['error: 连接已断开', 'error: 连接已断开']);
    await tick();
    b.calls[2].answer();
    expect(await after).toBe('ok');
    expect([...b.disk.keys()]).toEqual(['/p/ok.json', '/p/z.json']);
  });

  it('bounds a call by the bytes its texts may take, and writes a file too large for any call alone', async () => {
    const b = heldSend();
    const alone: string[] = [];
    const sendOne = async (_p: string, files: Array<{ path: string; contents: string }>) => {
      alone.push(...files.map((f) => f.path));
      return files.map((f) => ({ path: f.path }));
    };
    // 30 bytes a call: four text units count as twelve.
    const w = createRecordWriter({ send: b.send, sendOne, maxBytes: 30 });
    const all = [
      w.write('/p', '/p/a', 'aaaa'),
      w.write('/p', '/p/b', '乙乙乙乙'),
      w.write('/p', '/p/big', 'x'.repeat(20)),
      w.write('/p', '/p/c', 'cccc'),
    ];
    await tick();
    expect(b.calls.map((c) => c.files.map((f) => f.path))).toEqual([['/p/a', '/p/b'], ['/p/c']]);
    expect(alone).toEqual(['/p/big']);
    for (const c of b.calls) c.answer();
    await Promise.all(all);
  });

  it('keeps each project to its own calls, bounds a call by its files and a project by its calls out', async () => {
    const b = heldSend();
    const w = createRecordWriter({ send: b.send, maxFiles: 2, maxCalls: 1 });
    const all = [w.write('/p', '/p/1', ''), w.write('/q', '/q/1', ''), w.write('/p', '/p/2', ''), w.write('/p', '/p/3', '')];
    await tick();
    expect(b.calls.map((c) => [c.project, c.files.map((f) => f.path)])).toEqual([
      ['/p', ['/p/1', '/p/2']],
      ['/q', ['/q/1']],
    ]);
    // With its one call out, the project's later writes gather for the next call.
    all.push(w.write('/p', '/p/4', ''));
    await tick();
    expect(b.calls).toHaveLength(2);
    b.calls[0].answer();
    await tick();
    expect(b.calls[2].files.map((f) => f.path)).toEqual(['/p/3', '/p/4']);
    b.calls[1].answer();
    b.calls[2].answer();
    await Promise.all(all);
  });
});
