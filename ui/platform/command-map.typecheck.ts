// Compile-time checks of invoke against the command map: `tsc --noEmit` (run by `npm run build`)
// fails if any line marked as an error compiles, or any unmarked line does not. Nothing here runs.
import { invoke } from './index';

export function checkedCalls(): Array<Promise<unknown>> {
  return [
    invoke<string>('read_file', { path: 'a.md' }),
    invoke<null>('write_file', { path: 'a.md', contents: '正文' }),
    invoke<string>('get_executable_dir'),
    invoke('list_directory', { path: '/', maxDepth: null }),
    invoke('plugin:store|get', { rid: 1, key: 'k' }),
    // @ts-expect-error a misspelt argument key
    invoke<string>('read_file', { pth: 'a.md' }),
    // @ts-expect-error an extra argument key
    invoke<null>('write_file', { path: 'a.md', contents: '', mode: 1 }),
    // @ts-expect-error a required argument left out
    invoke<null>('write_file', { path: 'a.md' }),
    // @ts-expect-error an argument of the wrong type
    invoke<string>('read_file', { path: 1 }),
    // @ts-expect-error a command the back end does not have
    invoke<string>('read_files', { path: 'a.md' }),
    // @ts-expect-error arguments for a command that takes none
    invoke<string>('get_executable_dir', { path: 'a' }),
    // @ts-expect-error a required argument object left out
    invoke<string>('read_file'),
  ];
}
