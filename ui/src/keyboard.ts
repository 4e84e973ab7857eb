/** The page's keyboard shortcuts, as the settings sheet lists them. */
export const SHORTCUTS: readonly { keys: string; action: string }[] = [
  { keys: 'Ctrl+N', action: 'New conversation' },
  { keys: 'Ctrl+L', action: 'Write a message (focus the composer)' },
  { keys: 'Ctrl+K', action: 'Search conversations' },
  { keys: 'Escape', action: 'Stop the reply being written; close a sheet, the drawer or a walkthrough' },
  { keys: '↑ ↓ Home End', action: 'Move between the screens of the rail, or the conversations of the list (Enter opens one)' },
  { keys: 'Shift+F10', action: 'The actions of the conversation in the list (rename, fork, export, delete)' },
];

/** What the chat shortcuts do: the page wires them to the Chat screen. */
export interface ChatKeys {
  newConversation: () => void;
  focusComposer: () => void;
  searchConversations: () => void;
  /** Stops a reply being written where one shows; answers whether it did. */
  stopReply: () => boolean;
}

/**
 * The page's keyboard: Escape closes what is on top (a walkthrough, a sheet, the drawer) and
 * else stops a reply being written; Ctrl+N, Ctrl+L and Ctrl+K start a conversation, focus the
 * composer and search the conversations; the arrow keys, Home and End move between the screens
 * of the rail. Everything else is ordinary buttons and fields, reached with Tab.
 */
export function installKeyboard(opts: { rail: HTMLElement; closeTop: () => boolean; chat: ChatKeys }): void {
  document.addEventListener('keydown', (e) => {
    if (e.defaultPrevented || e.isComposing) return;
    if (e.key === 'Escape') {
      if (opts.closeTop() || opts.chat.stopReply()) e.preventDefault();
      return;
    }
    if (!(e.ctrlKey || e.metaKey) || e.altKey || e.shiftKey) return;
    const action = { n: opts.chat.newConversation, l: opts.chat.focusComposer, k: opts.chat.searchConversations }[e.key.toLowerCase()];
    if (!action) return;
    e.preventDefault();
    action();
  });
  opts.rail.addEventListener('keydown', (e) => {
    const items = [...opts.rail.querySelectorAll<HTMLButtonElement>('button.rail-item')].filter((b) => !b.hidden);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    let to = -1;
    if (e.key === 'ArrowDown') to = (at + 1) % items.length;
    else if (e.key === 'ArrowUp') to = (at - 1 + items.length) % items.length;
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = items.length - 1;
    if (to < 0) return;
    e.preventDefault();
    items[to].focus();
  });
}
