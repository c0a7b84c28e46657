// The page itself: its composition and its first render. Loaded by the page's entry once the
// modules that build large tables as they load have each been loaded in a task of their own.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installCursorProxyStarter } from '../llm/cursor/proxy';
import { listenForTyping } from '../lib/yield-to-browser';
import { invoke } from '../platform';
import { installWorkspaceModelSettings } from '../project/model-settings';
// The built-in skill catalogue is fixed as the page starts, so a task route naming a skill that no
// document defines is reported in the console at once rather than on first use.
import '../project/skills/catalogue';
import { App } from './App';
import { installAreas } from './area-host';
import { crashReportAddress, manualLinks } from './build-settings';
import { initCrashReporting, reportException } from './crash-reporting';
import { configureHelpLinks } from './help-links';
import { ToastProvider } from './toast';

export function startPage(): void {
  // Reporting stays off unless the build or the run names an address; the stale-resource filter
  // always runs. A build's address comes first; without one, the run's (KAVI_REPORT_ADDRESS) is asked.
  initCrashReporting({ dsn: crashReportAddress() });
  configureHelpLinks(manualLinks());
  void invoke<string>('crash_report_address')
    .then((dsn) => initCrashReporting({ dsn }))
    .catch(() => undefined);

  // The page's composition: the model-call layer reads the workspace store, and the areas' views,
  // panels, services and steps join the shell.
  installWorkspaceModelSettings();
  installCursorProxyStarter();
  installAreas();
  // Background work gives way to the writer's keys from the page's first moment.
  listenForTyping();

  createRoot(document.getElementById('root')!, {
    onUncaughtError: (error) => reportException(error, true),
    onCaughtError: (error) => reportException(error, true),
    onRecoverableError: (error) => reportException(error, true),
  }).render(
    <StrictMode>
      <ToastProvider>
        <App />
      </ToastProvider>
    </StrictMode>,
  );
}
