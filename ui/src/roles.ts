import type { Catalog, LibraryModel } from './api';

// What the page knows of the roles of catalog entries, for the places where a chat model is
// chosen: a model installed from an entry whose only role is embedding cannot answer a chat,
// so it is not offered there. A model without a catalog entry (an import) stays offered.

const embeddingOnly = new Set<string>();
const listeners = new Set<() => void>();

/** The catalog as the core answered it; the pickers that asked are drawn again. */
export function knowCatalog(catalog: Catalog): void {
  embeddingOnly.clear();
  for (const e of catalog.entries) {
    if (e.roles.length > 0 && e.roles.every((r) => r === 'embedding')) embeddingOnly.add(e.id);
  }
  for (const fn of listeners) fn();
}

/** Runs `fn` each time the catalog becomes known. */
export function onCatalogKnown(fn: () => void): void {
  listeners.add(fn);
}

/** Whether the model is an embedding model by its catalog entry. */
export function isEmbeddingModel(m: Pick<LibraryModel, 'entryId'>): boolean {
  return m.entryId !== null && embeddingOnly.has(m.entryId);
}

/** The models that can be chosen to chat with. */
export function chatModels<T extends Pick<LibraryModel, 'entryId'>>(models: T[]): T[] {
  return models.filter((m) => !isEmbeddingModel(m));
}
