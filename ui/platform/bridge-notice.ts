// A browser page of kavi-serve can lose its back end (the program was stopped, the machine
// slept). Commands then fail one by one with nothing on screen, so the page shows one lasting
// notice while the bridge is silent, checks every few seconds, and takes the notice away as soon
// as the back end answers again. A back end that answers but refuses this page's secret was
// started anew: only its new address helps then.

export const BRIDGE_LOST_TEXT = '后台服务已断开，正在等待重新连接…请确认 kavi-serve 仍在运行。';
export const BRIDGE_STALE_TEXT = '后台服务已重新启动，本页的连接已失效：请打开 kavi-serve 新显示的地址。';
export const BRIDGE_PROBE_MS = 2000;

/** What one check of the back end found. */
export type ProbeResult = 'answered' | 'refused' | 'silent';

export interface BridgeWatch {
  /** A request got no answer at all. */
  silent(): void;
  /** The back end answered (whatever the command's outcome). */
  answered(): void;
  /** The back end refused this page's secret. */
  refused(): void;
  state(): 'ok' | 'lost' | 'stale';
}

export function createBridgeWatch(probe: () => Promise<ProbeResult>, doc: Document | null = typeof document === 'undefined' ? null : document, everyMs = BRIDGE_PROBE_MS): BridgeWatch {
  let state: 'ok' | 'lost' | 'stale' = 'ok';
  let timer: ReturnType<typeof setInterval> | null = null;
  let probing = false;
  let notice: HTMLElement | null = null;

  const show = (text: string) => {
    if (!doc?.body) return;
    if (!notice || !notice.isConnected) {
      notice = doc.createElement('div');
      notice.className = 'kv-bridge-notice';
      notice.setAttribute('role', 'alert');
      notice.setAttribute('data-testid', 'bridge-notice');
      doc.body.append(notice);
    }
    notice.textContent = text;
  };
  const hide = () => {
    notice?.remove();
    notice = null;
  };
  const stopProbing = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };

  const watch: BridgeWatch = {
    silent() {
      if (state === 'stale') return;
      state = 'lost';
      show(BRIDGE_LOST_TEXT);
      if (timer !== null) return;
      timer = setInterval(() => {
        if (probing) return;
        probing = true;
        probe()
          .then((r) => {
            if (r === 'answered') watch.answered();
            else if (r === 'refused') watch.refused();
          })
          .catch(() => undefined)
          .finally(() => {
            probing = false;
          });
      }, everyMs);
    },
    answered() {
      if (state === 'ok') return;
      state = 'ok';
      stopProbing();
      hide();
    },
    refused() {
      state = 'stale';
      stopProbing();
      show(BRIDGE_STALE_TEXT);
    },
    state: () => state,
  };
  return watch;
}
