// System notifications. Permission is always granted on this desktop.
import { invoke } from './index';

export type Permission = 'granted' | 'denied' | 'default';

export interface NotificationOptions {
  title: string;
  body?: string;
}

export function isPermissionGranted(): Promise<boolean> {
  return invoke<boolean>('plugin:notification|is_permission_granted');
}

export function requestPermission(): Promise<Permission> {
  return invoke<Permission>('plugin:notification|request_permission');
}

/** Fire and forget: a notification that cannot be shown is dropped. */
export function sendNotification(options: string | NotificationOptions): void {
  const o = typeof options === 'string' ? { title: options } : options;
  void invoke('plugin:notification|notify', { options: o }).catch(() => undefined);
}
