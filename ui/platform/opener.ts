// Opening addresses outside the program. The back end opens only http, https, mailto and tel.
import { invoke } from './index';

export function openUrl(url: string | URL): Promise<void> {
  return invoke<void>('plugin:opener|open_url', { url: String(url) });
}

/** Shows a file or folder selected in the file manager (or opens its folder). */
export function revealItemInDir(path: string): Promise<void> {
  return invoke<void>('plugin:opener|reveal_item_in_dir', { path });
}
