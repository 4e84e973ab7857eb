// How a failure value of a command is shown. The error object {"code", "message"} reads as its
// display text alone (the message); the code is kept apart, for a tooltip. A refusal string is
// shown as sent, anything else as its JSON text.
export function formatError(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object') {
    const { code, message } = value as { code?: unknown; message?: unknown };
    if (typeof code === 'string' && typeof message === 'string') return message;
    if (value instanceof Error) return value.message;
  }
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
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
 * A failed download as a sentence for the person: no connection to the model host, or the
 * cause the core gave (without the kind's prefix).
 */
export function downloadProblem(error: string | null): string {
  if (!error) return 'The download failed.';
  if (isUnreachable(error)) return 'No connection to the model host. Check that this computer is online, then try again.';
  const cause = error.replace(/^download error: /, '');
  return `The download failed: ${cause}`;
}
