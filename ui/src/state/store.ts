import { useEffect, useRef, useState } from 'preact/hooks';

/** A value that views watch; every change replaces it whole. */
export class Store<T extends object> {
  private listeners = new Set<() => void>();

  constructor(protected state: T) {}

  get snapshot(): T {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected set(patch: Partial<T>): void {
    this.state = { ...this.state, ...patch };
    for (const listener of this.listeners) listener();
  }
}

/** The store's current value; the component redraws whenever it changes. */
export function useStore<T extends object>(store: Store<T>): T {
  return useStoreValue(store, (state) => state);
}

/** One part of the store's value; the component redraws only when that part changes. */
export function useStoreValue<T extends object, V>(store: Store<T>, select: (state: T) => V): V {
  const [value, setValue] = useState(() => select(store.snapshot));
  const latestSelect = useRef(select);
  latestSelect.current = select;
  useEffect(() => {
    const sync = () => setValue(() => latestSelect.current(store.snapshot));
    const unsubscribe = store.subscribe(sync);
    sync(); // a change between the first drawing and the subscription
    return unsubscribe;
  }, [store]);
  return value;
}
