import {
  commands,
  saveDialog,
  type ChatMessage,
  type Conversation,
  type ConversationMeta,
  type ExportFormat,
  type Outcome,
  type SearchHit,
} from './api';
import { h, clear } from './dom';
import { deleteButton, errorLine } from './view';

/** How long typing may pause before the search runs. */
const SEARCH_DELAY_MS = 250;

const EXPORTS: Record<ExportFormat, { label: string; ext: string }> = {
  markdown: { label: 'Markdown', ext: 'md' },
  json: { label: 'JSON', ext: 'json' },
};

/** The heading of a message: the person's turns, the model's, or the stored role itself. */
function roleLabel(role: string): string {
  if (role === 'user') return 'You';
  if (role === 'assistant') return 'Assistant';
  return role;
}

/** "3 messages · updated 2026-03-01 09:16" (the time as stored, in UTC). */
function metaLine(meta: ConversationMeta): string {
  const n = meta.messageCount;
  const count = `${n} message${n === 1 ? '' : 's'}`;
  const when = meta.updatedAt ? ` · updated ${meta.updatedAt.slice(0, 16).replace('T', ' ')}` : '';
  return count + when;
}

/** A file name for the save dialog: the title without path separators or control characters. */
function exportName(title: string, ext: string): string {
  const base = title.replace(/[\u0000-\u001f/\\:]+/g, ' ').trim() || 'conversation';
  return `${base}.${ext}`;
}

/**
 * The Chat screen: the conversations of the active workspace (newest first), a search over
 * them, and per conversation rename, fork, export and delete; an opened conversation shows its
 * messages read-only. Every failure is shown where it happened, as the core sent it.
 */
export class ChatScreen {
  readonly el: HTMLElement;

  private workspaceId: string | null = null;
  private list: ConversationMeta[] = [];
  private hits: SearchHit[] | null = null;
  private openId: string | null = null;
  private searchSeq = 0;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;

  private readonly search: HTMLInputElement;
  private readonly listStatus: HTMLElement = h('div', { class: 'list-status' });
  private readonly listEl: HTMLElement = h('ul', { class: 'conversation-list', attrs: { 'aria-label': 'Conversations' } });
  private readonly viewer: HTMLElement = h('section', { class: 'conversation-view', attrs: { 'aria-label': 'Conversation', hidden: '' } });
  private readonly input: HTMLTextAreaElement = h('textarea', { attrs: { name: 'message', rows: '3', placeholder: 'Write a message', 'aria-label': 'Message' } });
  private readonly composerStatus: HTMLElement = h('div', { class: 'field-status' });
  private sending = false;
  /** Opens the prompt library (the page wires it). */
  onOpenPrompts: () => void = () => {};
  /** Called after a conversation has been opened and shown. */
  onConversationOpen: () => void = () => {};

  constructor() {
    this.search = h('input', {
      attrs: { type: 'search', name: 'query', autocomplete: 'off', placeholder: 'Search titles and messages', 'aria-label': 'Search conversations' },
    });
    this.search.addEventListener('input', () => {
      clearTimeout(this.searchTimer);
      this.searchTimer = setTimeout(() => void this.runSearch(), SEARCH_DELAY_MS);
    });
    this.search.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      clearTimeout(this.searchTimer);
      void this.runSearch();
    });
    this.el = h(
      'div',
      { class: 'chat', attrs: { 'data-command': 'list_conversations' } },
      h('div', { class: 'conversation-column' }, this.search, this.listStatus, this.listEl),
      h('div', { class: 'chat-main' }, this.viewer, this.composer()),
    );
    this.note('waiting…');
  }

  /** Builds the composer: Enter sends, Shift+Enter starts a new line. */
  private composer(): HTMLElement {
    this.input.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
      e.preventDefault();
      void this.send();
    });
    const send = h('button', { class: 'primary', text: 'Send', attrs: { type: 'submit' } });
    const prompts = h('button', { text: 'Prompts', attrs: { type: 'button', 'data-tour': 'prompts-open', title: 'Open the prompt library' } });
    prompts.addEventListener('click', () => this.onOpenPrompts());
    const form = h(
      'form',
      { class: 'composer', attrs: { 'aria-label': 'Message composer', 'data-tour': 'composer' } },
      this.input,
      h('div', { class: 'row' }, prompts, h('span', { class: 'muted hint', text: 'Enter to send · Shift+Enter for a new line' }), h('span', { class: 'spacer' }), send),
      this.composerStatus,
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      void this.send();
    });
    return form;
  }

  /** Puts text into the composer at the cursor (replacing a selection) and focuses it. */
  insert(text: string): void {
    const el = this.input;
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? el.value.length;
    el.setRangeText(text, start, end, 'end');
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.focus();
  }

  focusComposer(): void {
    this.input.focus();
  }

  /** Sends the composer's text in the open conversation (or a new one) of the workspace. */
  private async send(): Promise<void> {
    const ws = this.workspaceId;
    const message = this.input.value;
    clear(this.composerStatus);
    if (!ws) {
      this.composerStatus.append(errorLine('Choose or create a workspace first (Workspaces screen).'));
      return;
    }
    if (!message.trim() || this.sending) return;
    this.sending = true;
    this.input.setAttribute('aria-busy', 'true');
    const r = await commands.chat_send({ workspaceId: ws, conversationId: this.openId, message });
    this.sending = false;
    this.input.removeAttribute('aria-busy');
    if (!r.ok) {
      this.composerStatus.append(errorLine(r.error));
      return;
    }
    this.input.value = '';
    await this.refresh();
    await this.open(r.value);
  }

  /** Shows the conversations of another active workspace (none: a note). */
  async setWorkspace(workspaceId: string | null): Promise<void> {
    this.workspaceId = workspaceId;
    this.list = [];
    this.hits = null;
    this.search.value = '';
    this.closeViewer();
    if (!workspaceId) {
      clear(this.listEl);
      this.note('No active workspace.');
      return;
    }
    await this.refresh();
  }

  /** Lists the conversations afresh (and repeats a search that is showing). */
  async refresh(): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const r = await commands.list_conversations({ workspaceId: ws });
    if (ws !== this.workspaceId) return;
    this.listed(r);
    if (this.hits) await this.runSearch();
  }

  private note(text: string): void {
    clear(this.listStatus);
    this.listStatus.append(h('p', { class: 'muted', text }));
  }

  /** Shows a list answer (list, rename and delete all answer one). */
  private listed(outcome: Outcome<ConversationMeta[]>): void {
    clear(this.listStatus);
    if (!outcome.ok) {
      this.listStatus.append(errorLine(outcome.error));
      return;
    }
    this.list = outcome.value;
    if (!this.hits) this.render();
  }

  private async runSearch(): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const query = this.search.value;
    const seq = ++this.searchSeq;
    if (!query.trim()) {
      this.hits = null;
      clear(this.listStatus);
      this.render();
      return;
    }
    const r = await commands.search_conversations({ workspaceId: ws, query });
    if (seq !== this.searchSeq || ws !== this.workspaceId) return; // a later search or workspace took over
    clear(this.listStatus);
    if (!r.ok) {
      this.listStatus.append(errorLine(r.error));
      return;
    }
    this.hits = r.value;
    this.render();
  }

  private render(): void {
    clear(this.listEl);
    const items: ConversationMeta[] = this.hits ?? this.list;
    if (items.length === 0) {
      const text = this.hits ? 'No conversation matches.' : 'No conversations yet. Write a message below to start one.';
      this.listEl.append(h('li', { class: 'muted empty', text }));
    }
    for (const item of items) this.listEl.append(this.row(item, this.hits ? (item as SearchHit).matches : null));
  }

  private row(meta: ConversationMeta, matches: SearchHit['matches'] | null): HTMLElement {
    const ws = this.workspaceId ?? '';
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };

    const title = h('button', { class: 'conversation-title', text: meta.title, attrs: { type: 'button', title: 'Open' } });
    title.addEventListener('click', () => void this.open(meta.id));

    // Rename: the title becomes a field; Enter or Save commits, Escape gives up.
    const renameField = h('input', { attrs: { type: 'text', 'aria-label': 'New title', hidden: '' } });
    const rename = h('button', { text: 'Rename', attrs: { type: 'button' } });
    const commitRename = async () => {
      const r = await commands.rename_conversation({ workspaceId: ws, conversationId: meta.id, title: renameField.value });
      show(r);
      if (!r.ok) return;
      this.listed(r);
      if (this.hits) await this.runSearch();
      if (this.openId === meta.id) await this.open(meta.id);
    };
    rename.addEventListener('click', () => {
      if (renameField.hidden) {
        renameField.value = meta.title;
        renameField.hidden = false;
        title.hidden = true;
        rename.textContent = 'Save';
        renameField.focus();
        renameField.select();
      } else {
        void commitRename();
      }
    });
    renameField.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') void commitRename();
      if (e.key === 'Escape') {
        renameField.hidden = true;
        title.hidden = false;
        rename.textContent = 'Rename';
      }
    });

    const fork = h('button', { text: 'Fork', attrs: { type: 'button', title: 'Copy the whole conversation into a new one' } });
    fork.addEventListener('click', () => void this.fork(meta.id, Math.max(meta.messageCount - 1, 0), show));

    const format = h(
      'select',
      { attrs: { 'aria-label': 'Export format' } },
      ...Object.entries(EXPORTS).map(([value, { label }]) => h('option', { text: label, attrs: { value } })),
    );
    const exportButton = h('button', { text: 'Export', attrs: { type: 'button' } });
    exportButton.addEventListener('click', async () => {
      const chosen = format.value as ExportFormat;
      const { label, ext } = EXPORTS[chosen];
      const dest = await saveDialog({
        title: 'Export conversation',
        defaultPath: exportName(meta.title, ext),
        filters: [{ name: label, extensions: [ext] }],
      });
      if (!dest.ok || dest.value === null) {
        show(dest);
        return;
      }
      const r = await commands.export_conversation({ workspaceId: ws, conversationId: meta.id, format: chosen, dest: dest.value });
      show(r);
      if (r.ok) status.append(h('p', { class: 'muted', text: `Exported to ${dest.value}` }));
    });

    const del = deleteButton(async () => {
      const r = await commands.delete_conversation({ workspaceId: ws, conversationId: meta.id });
      show(r);
      if (!r.ok) return;
      if (this.openId === meta.id) this.closeViewer();
      this.listed(r);
      if (this.hits) await this.runSearch();
    });

    const snippets = matches?.length
      ? h(
          'ul',
          { class: 'snippets' },
          ...matches.map((m) => h('li', { attrs: { 'data-index': String(m.messageIndex) } }, h('span', { class: 'role', text: roleLabel(m.role) }), ' ', h('span', { class: 'snippet', text: m.snippet }))),
        )
      : null;

    return h(
      'li',
      { class: this.openId === meta.id ? 'card conversation open' : 'card conversation', attrs: { 'data-id': meta.id } },
      h('div', { class: 'card-title' }, title, renameField, h('span', { class: 'muted meta', text: metaLine(meta) })),
      snippets,
      h('div', { class: 'row actions' }, rename, fork, format, exportButton, h('span', { class: 'spacer' }), del),
      status,
    );
  }

  private async fork(conversationId: string, upto: number, show: (r: Outcome<unknown>) => void): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const r = await commands.fork_conversation({ workspaceId: ws, conversationId, upto });
    show(r);
    if (!r.ok) return;
    this.search.value = '';
    this.hits = null;
    await this.refresh();
    await this.open(r.value);
  }

  private closeViewer(): void {
    this.openId = null;
    this.viewer.hidden = true;
    clear(this.viewer);
    for (const li of this.listEl.querySelectorAll('li.open')) li.classList.remove('open');
  }

  /** Opens a conversation read-only (sending comes with the chat engine). */
  private async open(conversationId: string): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const r = await commands.get_conversation({ workspaceId: ws, conversationId });
    if (ws !== this.workspaceId) return;
    this.openId = conversationId;
    for (const li of this.listEl.querySelectorAll<HTMLElement>('li.conversation')) {
      li.classList.toggle('open', li.dataset.id === conversationId);
    }
    clear(this.viewer);
    this.viewer.hidden = false;
    const close = h('button', { text: 'Close', attrs: { type: 'button' }, on: { click: () => this.closeViewer() } });
    if (!r.ok) {
      this.viewer.append(h('div', { class: 'row' }, h('span', { class: 'spacer' }), close), errorLine(r.error));
      return;
    }
    const c = r.value;
    const status = h('div', { class: 'card-status' });
    const show = (x: Outcome<unknown>) => {
      clear(status);
      if (!x.ok) status.append(errorLine(x.error));
    };
    const messages = h('ol', { class: 'messages' });
    if (c.messages.length === 0) messages.append(h('li', { class: 'muted empty', text: 'No messages.' }));
    c.messages.forEach((m, i) => messages.append(this.message(c, m, i, show)));
    this.viewer.append(
      h('div', { class: 'row viewer-head' }, h('h2', { text: c.title }), h('span', { class: 'spacer' }), close),
      status,
      messages,
    );
    this.onConversationOpen();
  }

  private message(c: Conversation, m: ChatMessage, index: number, show: (r: Outcome<unknown>) => void): HTMLElement {
    const fork = h('button', { class: 'small', text: 'Fork from here', attrs: { type: 'button' } });
    fork.addEventListener('click', () => void this.fork(c.id, index, show));
    const s = m.stats;
    const stats = s
      ? h('p', {
          class: 'muted stats',
          text: `${(s.ttftMs / 1000).toFixed(1)}s to first token · ${s.predictedPerSecond.toFixed(1)} tok/s · ${s.contextUsed} ctx${s.gpuActive ? '' : ' · CPU'}`,
        })
      : null;
    const sources = m.sources.length
      ? h('p', { class: 'muted sources', text: `Sources: ${m.sources.map((x) => x.fileName ?? x.docName).join(', ')}` })
      : null;
    return h(
      'li',
      { class: `message role-${m.role === 'user' || m.role === 'assistant' ? m.role : 'other'}`, attrs: { 'data-index': String(index) } },
      h('div', { class: 'row message-head' }, h('strong', { text: roleLabel(m.role) }), h('span', { class: 'spacer' }), fork),
      h('div', { class: 'message-content', text: m.content }),
      stats,
      sources,
    );
  }
}
