// How a failure value of a command is shown. The error object {"code", "message"} reads as its
// display text alone (the message); the code is kept apart, for a tooltip. A refusal string is
// shown as sent, anything else as its JSON text. Either way the core's kind prefix ("chat
// error: ", "download error: " …) is left out: the person reads the sentence itself.
export function formatError(value: unknown): string {
  if (typeof value === 'string') return plainError(value);
  if (value && typeof value === 'object') {
    const { code, message } = value as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && typeof message === 'string') return plainError(message);
    if (value instanceof Error) return plainError(value.message);
  }
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

/** The prefixes the core puts before an error's own text, one per kind of error. */
const KIND_PREFIXES = [
  'hardware probe failed: ',
  'workspace error: ',
  'model catalog error: ',
  'download error: ',
  'runtime error: ',
  'chat error: ',
  'filesystem error: ',
  'serialization error: ',
  'app path resolution failed: ',
  'database error: ',
];

/**
 * An error's display text as a sentence: its kind prefix dropped and its first word, when that
 * is a plain lower-case word (not a name like "llama-server"), capitalised.
 */
export function plainError(text: string): string {
  let rest = text;
  for (const p of KIND_PREFIXES) {
    if (rest.startsWith(p)) {
      rest = rest.slice(p.length);
      break;
    }
  }
  if (!rest) return text;
  return /^[a-z]+(?=[\s,;:]|$)/.test(rest) ? rest[0].toUpperCase() + rest.slice(1) : rest;
}

/** The code of an error object ("WORKSPACE", "IO", ...), or null for any other failure value. */
export function errorCode(value: unknown): string | null {
  if (value && typeof value === 'object') {
    const { code, message } = value as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && typeof message === 'string') return code;
  }
  return null;
}
