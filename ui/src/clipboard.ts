/**
 * Puts text on the clipboard: the asynchronous Clipboard API where the page may use it, else a
 * hidden text field copied the old way (a web view without the API, a page not allowed it).
 * True when the text was copied.
 */
export async function copyText(
  text: string,
  clipboard: Pick<Clipboard, 'writeText'> | undefined = globalThis.navigator?.clipboard,
  doc: Document = document,
): Promise<boolean> {
  if (clipboard) {
    try {
      await clipboard.writeText(text);
      return true;
    } catch {
      // Refused (no permission, the page not focused): the old way may still work.
    }
  }
  return copyWithSelection(text, doc);
}

function copyWithSelection(text: string, doc: Document): boolean {
  const field = doc.createElement('textarea');
  field.value = text;
  field.setAttribute('readonly', '');
  // Off screen, so nothing moves; kept from the accessibility tree as well.
  field.style.position = 'fixed';
  field.style.top = '-1000px';
  field.setAttribute('aria-hidden', 'true');
  const focused = doc.activeElement as HTMLElement | null;
  doc.body.append(field);
  field.select();
  let copied = false;
  try {
    copied = typeof doc.execCommand === 'function' && doc.execCommand('copy');
  } catch {
    copied = false;
  }
  field.remove();
  focused?.focus?.();
  return copied;
}
