// The signed self-updater: `check` asks the release feed, an `Update` downloads (with
// progress events), installs and releases what the back end holds for it.
import { invoke, listen } from './index';

export type DownloadEvent =
  | { event: 'Started'; data: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

interface UpdateMetadata {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: Record<string, unknown>;
}

export class Update {
  readonly rid: number;
  readonly currentVersion: string;
  readonly version: string;
  readonly date?: string;
  readonly body?: string;
  readonly rawJson: Record<string, unknown>;

  constructor(meta: UpdateMetadata) {
    this.rid = meta.rid;
    this.currentVersion = meta.currentVersion;
    this.version = meta.version;
    this.date = meta.date ?? undefined;
    this.body = meta.body ?? undefined;
    this.rawJson = meta.rawJson;
  }

  private async withEvents(command: `plugin:updater|${string}`, onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const stop = onEvent
      ? await listen<DownloadEvent>(`updater-download:${this.rid}`, (e) => onEvent(e.payload))
      : () => undefined;
    try {
      await invoke<void>(command, { rid: this.rid });
    } finally {
      stop();
    }
  }

  download(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return this.withEvents('plugin:updater|download', onEvent);
  }

  install(): Promise<void> {
    return invoke<void>('plugin:updater|install', { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (e: DownloadEvent) => void): Promise<void> {
    return this.withEvents('plugin:updater|download_and_install', onEvent);
  }

  close(): Promise<void> {
    return invoke<void>('plugin:resources|close', { rid: this.rid });
  }
}

/** The newer version the feed offers, or null (also when this build reads no feed). */
export async function check(): Promise<Update | null> {
  const meta = await invoke<UpdateMetadata | null>('plugin:updater|check');
  return meta ? new Update(meta) : null;
}
