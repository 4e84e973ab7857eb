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
