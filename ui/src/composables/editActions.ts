// The Edit menu's clipboard items, on the focused field or the page.
type TextControl = HTMLInputElement | HTMLTextAreaElement;

function focusedTextControl(): TextControl | null {
  const el = document.activeElement;
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement ? el : null;
}

function focusedEditable(): HTMLElement | null {
  const el = document.activeElement;
  return el instanceof HTMLElement && el.isContentEditable ? el : null;
}

function selectedText(): string {
  const control = focusedTextControl();
  if (control) {
    const start = control.selectionStart ?? 0;
    const end = control.selectionEnd ?? 0;
    return control.value.slice(start, end);
  }
  return window.getSelection()?.toString() ?? '';
}

export async function copySelection(): Promise<void> {
  const text = selectedText();
  if (text) await navigator.clipboard.writeText(text);
}

export async function cutSelection(): Promise<void> {
  const text = selectedText();
  if (text) await navigator.clipboard.writeText(text);
  const control = focusedTextControl();
  if (control) {
    const start = control.selectionStart ?? 0;
    const end = control.selectionEnd ?? 0;
    if (end > start) {
      control.value = control.value.slice(0, start) + control.value.slice(end);
      control.setSelectionRange(start, start);
      control.dispatchEvent(new Event('input', { bubbles: true }));
    }
  } else if (focusedEditable()) {
    document.execCommand('delete');
  }
}

export async function pasteClipboard(): Promise<void> {
  const text = await navigator.clipboard.readText();
  if (!text) return;
  const control = focusedTextControl();
  if (control) {
    const hasRange = control.selectionStart !== null && control.selectionEnd !== null;
    const start = hasRange ? control.selectionStart! : control.value.length;
    const end = hasRange ? control.selectionEnd! : control.value.length;
    control.value = control.value.slice(0, start) + text + control.value.slice(end);
    control.setSelectionRange(start + text.length, start + text.length);
    control.dispatchEvent(new Event('input', { bubbles: true }));
  } else if (focusedEditable()) {
    document.execCommand('insertText', false, text);
  }
}

export function selectAllInFocus(): void {
  const control = focusedTextControl();
  if (control) control.select();
  else if (focusedEditable()) document.execCommand('selectAll');
}
