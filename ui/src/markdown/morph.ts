/*
 * Brings drawn nodes in line with freshly parsed ones while touching only what differs.
 * A growing block mostly changes at its end, so the browser then restyles, lays out and
 * paints that end instead of the whole block.
 */

function sameKind(a: Node, b: Node): boolean {
  return (
    a.nodeType === b.nodeType &&
    a.nodeName === b.nodeName &&
    (a as Element).namespaceURI === (b as Element).namespaceURI
  );
}

function syncAttributes(target: Element, source: Element): void {
  for (const attr of Array.from(target.attributes)) {
    if (!source.hasAttributeNS(attr.namespaceURI, attr.localName)) {
      target.removeAttributeNS(attr.namespaceURI, attr.localName);
    }
  }
  for (const attr of Array.from(source.attributes)) {
    if (target.getAttributeNS(attr.namespaceURI, attr.localName) !== attr.value) {
      target.setAttributeNS(attr.namespaceURI, attr.name, attr.value);
    }
  }
}

/** Makes `target` equal to `source`; answers the node that now stands in its place. */
export function morphNode(target: ChildNode, source: ChildNode): ChildNode {
  if (!sameKind(target, source)) {
    target.replaceWith(source);
    return source;
  }
  if (target.nodeType !== Node.ELEMENT_NODE) {
    if (target.nodeValue !== source.nodeValue) target.nodeValue = source.nodeValue;
    return target;
  }
  syncAttributes(target as Element, source as Element);
  morphChildren(target, source);
  return target;
}

/** Makes the children of `target` equal to those of `source` (which gives nodes away). */
export function morphChildren(target: Node, source: Node): void {
  let current = target.firstChild;
  let next = source.firstChild;
  while (next) {
    const following = next.nextSibling;
    if (current) {
      const after = current.nextSibling;
      morphNode(current, next);
      current = after;
    } else {
      target.appendChild(next);
    }
    next = following;
  }
  while (current) {
    const after = current.nextSibling;
    current.remove();
    current = after;
  }
}

/**
 * Makes the run of sibling nodes `drawn` equal to `fresh`; answers the nodes now drawn.
 * Extra fresh nodes go after the run, or before `anchor` when the run is empty.
 */
export function morphRun(
  parent: Node,
  drawn: ChildNode[],
  fresh: ChildNode[],
  anchor: Node | null,
): ChildNode[] {
  const result: ChildNode[] = [];
  const shared = Math.min(drawn.length, fresh.length);
  for (let i = 0; i < shared; i++) result.push(morphNode(drawn[i], fresh[i]));
  for (const extra of drawn.slice(shared)) extra.remove();
  let before = result.length > 0 ? result[result.length - 1].nextSibling : anchor;
  for (const node of fresh.slice(shared)) {
    parent.insertBefore(node, before);
    result.push(node);
    before = node.nextSibling;
  }
  return result;
}
