import type { CatalogEntry, LibraryModel, Recommendations, Role } from './api';

/**
 * The installed model a workspace made from a template starts with, for the template's role:
 * the installed model of the recommendation's pick for that role (its quantisation first, else
 * another of the same entry); else, among the installed models whose catalog entry lists the
 * role, the one of highest catalog quality (the first in library order among equals); else none.
 */
export function modelForRole(
  role: Role,
  installed: readonly LibraryModel[],
  entries: readonly CatalogEntry[],
  recommendations: Recommendations | null,
): LibraryModel | null {
  const pick = recommendations?.byRole?.find((r) => r.role === role)?.pick;
  if (pick) {
    const ofEntry = installed.filter((m) => m.entryId === pick.entryId);
    const chosen = ofEntry.find((m) => m.quant === pick.quant) ?? ofEntry[0];
    if (chosen) return chosen;
  }
  const byId = new Map(entries.map((e) => [e.id, e]));
  let best: LibraryModel | null = null;
  let bestQuality = -Infinity;
  for (const m of installed) {
    const entry = m.entryId === null ? undefined : byId.get(m.entryId);
    if (!entry || !entry.roles.includes(role)) continue;
    if (entry.quality > bestQuality) {
      best = m;
      bestQuality = entry.quality;
    }
  }
  return best;
}
