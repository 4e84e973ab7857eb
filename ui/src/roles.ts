import type { Catalog, LibraryModel } from './api';

// What the page knows of a model's role, for the places where a chat model is chosen: an
// embedding model cannot answer a chat, so it is neither offered nor preselected there. The core
// answers each library record with its role, read from the catalog entry or, for an import or a
// model added by hand, from the model file's own header. A record without one (an answer from
// before the role was known) falls back on the catalog: a model installed from an entry whose
// only role is embedding.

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

type RoleFacts = Pick<LibraryModel, 'entryId'> & Partial<Pick<LibraryModel, 'role'>>;

/** Whether the model is an embedding model: by the role the core read, else by its catalog entry. */
export function isEmbeddingModel(m: RoleFacts): boolean {
  if (m.role !== undefined) return m.role === 'embedding';
  return m.entryId !== null && embeddingOnly.has(m.entryId);
}

/** The models that can be chosen to chat with, in their order: the first is the one to preselect. */
export function chatModels<T extends RoleFacts>(models: T[]): T[] {
  return models.filter((m) => !isEmbeddingModel(m));
}
