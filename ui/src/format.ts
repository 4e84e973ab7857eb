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
 * The core's text when the file manager could not show a folder (a document's, the data
 * root): "could not open {folder} in the file manager: {why}", why being what xdg-open said.
 */
const FOLDER_NOT_OPENED = /^could not open (\/.*?) in the file manager: /;

/** How the page says that nothing could open a folder; the folder's path follows. */
export const FOLDER_SENTENCE = 'Nothing on this system could open the folder; it is at ';

/**
 * Texts of a peer or of the system that say nothing to a person: each becomes a sentence that
 * says what failed and what to do. The text itself stays in the error's tooltip and the log.
 */
const RAW_TEXTS: [RegExp, string][] = [
  [/^engine returned HTTP 5\d\d\b/i, 'The engine failed while writing this reply. Try again; if it fails again, stop and start the engine, or choose another model.'],
  [/^engine returned HTTP 4\d\d\b/i, 'The engine refused this request. Try again, or choose another model.'],
  [/\(os error 2\)$/, 'A file this needs is gone: it may have been moved or deleted. Open the list again and try once more.'],
];

/**
 * An error's display text as a sentence: its kind prefix dropped and its first word, when that
 * is a plain lower-case word (not a name like "llama-server"), capitalised. A folder that
 * nothing could open is said as such, with its path to open by hand.
 */
export function plainError(text: string): string {
  const rest = withoutKind(text);
  if (!rest) return text;
  const folder = FOLDER_NOT_OPENED.exec(rest);
  if (folder) return `${FOLDER_SENTENCE}${folder[1]}`;
  for (const [pattern, sentence] of RAW_TEXTS) if (pattern.test(rest)) return sentence;
  return /^[a-z]+(?=[\s,;:]|$)/.test(rest) ? rest[0].toUpperCase() + rest.slice(1) : rest;
}

/** The text without the core's kind prefix. */
function withoutKind(text: string): string {
  const p = KIND_PREFIXES.find((k) => text.startsWith(k));
  return p ? text.slice(p.length) : text;
}

/**
 * Whether the sentence for the text is another text altogether (a peer's or the system's words
 * put plainly): the original is then worth a tooltip.
 */
export function reworded(text: string): boolean {
  const rest = withoutKind(text);
  return FOLDER_NOT_OPENED.test(rest) || RAW_TEXTS.some(([pattern]) => pattern.test(rest));
}

/** The code of an error object ("WORKSPACE", "IO", ...), or null for any other failure value. */
export function errorCode(value: unknown): string | null {
  if (value && typeof value === 'object') {
    const { code, message } = value as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && typeof message === 'string') return code;
  }
  return null;
}

const TIME_FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

/**
 * A stored time (RFC 3339) in the reader's locale and time zone, the one way the page writes
 * times; the stored text itself when it does not parse.
 */
export function formatTime(ts: string): string {
  const t = new Date(ts);
  return ts && !Number.isNaN(t.getTime()) ? TIME_FORMAT.format(t) : ts;
}

/** "1 chunk", "3 chunks": a count with its noun, plural unless the count is one. */
export function counted(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** Texts of the transfer layer that mean the model host could not be reached at all. */
const UNREACHABLE = /could not resolve host|couldn't resolve|failed to connect|couldn't connect|connection refused|network is unreachable|no route to host|timed out|timeout was reached|resolving timed out/i;

/** Whether a failure's text says that the host could not be reached at all. */
export function isUnreachable(error: string): boolean {
  return UNREACHABLE.test(error);
}

/**
 * A failed download as a sentence for the person, the same wherever the download is shown: no
 * connection to the model host, or the cause the core gave, worded as every error is.
 */
export function downloadProblem(error: string | null): string {
  if (!error) return 'The download failed.';
  if (isUnreachable(error)) return 'No connection to the model host. Check that this computer is online, then try again.';
  return plainError(error);
}
