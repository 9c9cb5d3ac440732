const SAFE_SCHEME = /^(?:https?|ircs?|mailto|xmpp)$/i;

/**
 * Keeps a link target that has no scheme (a relative or fragment link) or one of the
 * harmless schemes; any other target becomes the empty text.
 */
export function safeUrl(url: string): string {
  const colon = url.indexOf(':');
  if (colon < 0) return url;
  // A colon after the first slash, question mark or hash belongs to the path, not a scheme.
  for (const mark of ['/', '?', '#']) {
    const at = url.indexOf(mark);
    if (at >= 0 && at < colon) return url;
  }
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : '';
}
