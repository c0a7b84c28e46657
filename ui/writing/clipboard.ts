// The system clipboard for the editors' context menus. The web view may refuse the asynchronous
// clipboard (WebKitGTK without a user gesture it trusts); the editing commands still work there.
export async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    document.execCommand('copy');
  }
}

export async function readClipboardText(): Promise<string | null> {
  try {
    return await navigator.clipboard.readText();
  } catch {
    // The paste command inserts at the caret itself when the page may not read the clipboard.
    return document.execCommand('paste') ? null : null;
  }
}
