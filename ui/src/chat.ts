import {
  commands,
  saveDialog,
  type ChatDelta,
  type ChatDone,
  type ChatMessage,
  type Conversation,
  type ConversationMeta,
  type ExportFormat,
  type GenStats,
  type LibraryModel,
  type Outcome,
  type SearchHit,
  type Source,
  type Workspace,
} from './api';
import { h, clear } from './dom';
import { listen } from './ipc';
import { formatTime } from './format';
import { renderMarkdown } from './markdown';
import { isEmbeddingModel, onCatalogKnown } from './roles';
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

/** "3 messages · updated Mar 1, 2026, 9:16 AM" (the time in the reader's locale). */
function metaLine(meta: ConversationMeta): string {
  const n = meta.messageCount;
  const count = `${n} message${n === 1 ? '' : 's'}`;
  const when = meta.updatedAt ? ` · updated ${formatTime(meta.updatedAt)}` : '';
  return count + when;
}

/** A text shown as it is, line breaks kept (the person's own turns). */
function plain(text: string): HTMLElement {
  return h('div', { class: 'plain-text', text });
}

/** "TTFT 0.3 s · 42.1 tok/s · 57 ctx · CPU" (and "stopped" for a reply cut short). */
export function statsText(s: GenStats): string {
  const parts = [`TTFT ${(s.ttftMs / 1000).toFixed(1)} s`, `${s.predictedPerSecond.toFixed(1)} tok/s`, `${s.contextUsed} ctx`, s.gpuActive ? 'GPU' : 'CPU'];
  if (s.cancelled) parts.push('stopped');
  return parts.join(' · ');
}

function statsLine(s: GenStats): HTMLElement {
  return h('p', { class: 'muted stats', text: statsText(s) });
}

/** "p. 4" or "pp. 2–3"; nothing for a source without pages. */
function pages(s: Source): string {
  if (s.pageStart === null) return '';
  return s.pageEnd === null || s.pageEnd === s.pageStart ? `p. ${s.pageStart}` : `pp. ${s.pageStart}–${s.pageEnd}`;
}

/** The cited excerpts under a reply: document, heading, pages and the excerpt itself. */
function sourceList(sources: Source[]): HTMLElement {
  return h(
    'ol',
    { class: 'sources', attrs: { 'aria-label': 'Sources' } },
    ...sources.map((x) => {
      const doc = x.fileName ?? x.docName;
      const prefix = `${doc} \u203a `;
      const heading = x.docName.startsWith(prefix) ? x.docName.slice(prefix.length) : '';
      return h(
        'li',
        { class: 'source' },
        h('span', { class: 'source-doc', text: doc }),
        heading ? h('span', { class: 'source-heading', text: heading }) : null,
        pages(x) ? h('span', { class: 'source-pages muted', text: pages(x) }) : null,
        h('blockquote', { class: 'source-excerpt', text: x.excerpt }),
      );
    }),
  );
}

/** A reply being streamed into the view. */
interface Live {
  workspaceId: string;
  conversationId: string | null;
  text: string;
  content: HTMLElement;
  extra: HTMLElement;
  bubble: HTMLElement;
  userText: string | null;
}

/** A file name for the save dialog: the title without path separators or control characters. */
function exportName(title: string, ext: string): string {
  const base = title.replace(/[\u0000-\u001f/\\:]+/g, ' ').trim() || 'conversation';
  return `${base}.${ext}`;
}

/**
 * The Chat screen: the conversations of the active workspace (newest first), a search over
 * them, and per conversation rename, fork, export and delete; the open conversation with its
 * replies streamed as they arrive (Markdown drawn as elements, never as markup), each reply's
 * statistics and cited sources, stop, regenerate and edit-and-resend of the last turns; the
 * workspace's model and its retrieval switch. Every failure is shown where it happened, as the
 * core sent it.
 */
export class ChatScreen {
  readonly el: HTMLElement;

  private workspaceId: string | null = null;
  private list: ConversationMeta[] = [];
  private hits: SearchHit[] | null = null;
  private openId: string | null = null;
  private searchSeq = 0;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private conversation: Conversation | null = null;
  private live: Live | null = null;
  private workspace: Workspace | null = null;
  private models: LibraryModel[] = [];
  /** Called after this screen changed the workspace's model or retrieval switch. */
  onWorkspaceChange: ((w: Workspace) => void) | null = null;
  /** Opens the prompt library (the page wires it). */
  onOpenPrompts: () => void = () => {};
  /** Called after a conversation has been opened and shown. */
  onConversationOpen: () => void = () => {};

  private readonly search: HTMLInputElement;
  private readonly listStatus: HTMLElement = h('div', { class: 'list-status' });
  private readonly listEl: HTMLElement = h('ul', { class: 'conversation-list', attrs: { 'aria-label': 'Conversations' } });
  private readonly viewer: HTMLElement = h('section', { class: 'conversation-view', attrs: { 'aria-label': 'Conversation' } });
  private readonly viewStatus: HTMLElement = h('div', { class: 'card-status view-status' });
  private readonly composer: HTMLTextAreaElement = h('textarea', { attrs: { name: 'message', rows: '3', 'aria-label': 'Message', placeholder: 'Write a message' } });
  private readonly composerStatus: HTMLElement = h('div', { class: 'field-status' });
  private readonly sendButton = h('button', { class: 'primary', text: 'Send', attrs: { type: 'submit' } });
  private readonly stopButton = h('button', { text: 'Stop', attrs: { type: 'button', hidden: '' } });
  private readonly newButton = h('button', { text: 'New conversation', attrs: { type: 'button' } });
  private readonly modelSelect = h('select', { attrs: { 'aria-label': 'Model of this workspace' } });
  private readonly ragToggle = h('input', { attrs: { type: 'checkbox', 'aria-label': 'Answer from the workspace documents' } });
  private readonly settingsStatus: HTMLElement = h('div', { class: 'card-status settings-status' });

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
    const prompts = h('button', { text: 'Prompts', attrs: { type: 'button', 'data-tour': 'prompts-open', title: 'Open the prompt library' } });
    prompts.addEventListener('click', () => this.onOpenPrompts());
    const form = h(
      'form',
      { class: 'composer', attrs: { 'aria-label': 'Message composer', 'data-tour': 'composer' } },
      this.composer,
      h('div', { class: 'row composer-actions' }, prompts, h('span', { class: 'muted hint', text: 'Enter to send · Shift+Enter for a new line' }), h('span', { class: 'spacer' }), this.stopButton, this.sendButton),
      this.composerStatus,
    );
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      void this.sendFromComposer();
    });
    this.composer.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
        e.preventDefault();
        void this.sendFromComposer();
      }
    });
    this.stopButton.addEventListener('click', () => void this.stop());
    this.newButton.addEventListener('click', () => this.closeViewer());
    this.modelSelect.addEventListener('change', () => void this.changeModel());
    this.ragToggle.addEventListener('change', () => void this.changeRag());
    const settings = h(
      'div',
      { class: 'row chat-settings' },
      h('label', { class: 'chat-model' }, h('span', { text: 'Model' }), this.modelSelect),
      h('label', { class: 'chat-rag' }, this.ragToggle, h('span', { text: 'Answer from documents' })),
      h('span', { class: 'spacer' }),
      this.newButton,
    );
    this.el = h(
      'div',
      { class: 'chat', attrs: { 'data-command': 'list_conversations' } },
      h('div', { class: 'conversation-column' }, this.search, this.listStatus, this.listEl),
      h('div', { class: 'conversation-pane' }, settings, this.settingsStatus, this.viewer, form),
    );
    listen('chat://delta', (p) => this.onDelta(p as ChatDelta));
    listen('chat://done', (p) => this.onDone(p as ChatDone));
    this.note('waiting…');
    this.renderConversation();
    this.renderSettings();
    onCatalogKnown(() => this.renderSettings());
  }

  /** Shows the conversations of another active workspace (none: a note). */
  async setWorkspace(workspaceId: string | null): Promise<void> {
    this.workspaceId = workspaceId;
    this.list = [];
    this.hits = null;
    this.search.value = '';
    this.live = null;
    this.workspace = null;
    this.closeViewer();
    if (!workspaceId) {
      clear(this.listEl);
      this.note('No active workspace.');
      this.renderSettings();
      return;
    }
    await Promise.all([this.refresh(), this.loadSettings()]);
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
    this.conversation = null;
    if (!this.live) this.renderConversation();
    for (const li of this.listEl.querySelectorAll('li.open')) li.classList.remove('open');
  }

  /** Opens a conversation: its messages, with regenerate and edit on the last turns. */
  private async open(conversationId: string): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const r = await commands.get_conversation({ workspaceId: ws, conversationId });
    if (ws !== this.workspaceId) return;
    if (this.live && this.live.conversationId !== conversationId) this.live = null; // its stream goes on unseen
    this.openId = conversationId;
    for (const li of this.listEl.querySelectorAll<HTMLElement>('li.conversation')) {
      li.classList.toggle('open', li.dataset.id === conversationId);
    }
    if (!r.ok) {
      this.conversation = null;
      this.renderConversation();
      this.viewStatus.replaceChildren(errorLine(r.error));
      return;
    }
    this.conversation = r.value;
    this.renderConversation();
    this.onConversationOpen();
  }

  /** Draws the open conversation (or an empty new one), and the reply being streamed. */
  private renderConversation(): void {
    const c = this.conversation;
    clear(this.viewer);
    clear(this.viewStatus);
    const close = h('button', { text: 'Close', attrs: { type: 'button' }, on: { click: () => this.closeViewer() } });
    const title = c ? c.title : 'New conversation';
    this.viewer.append(h('div', { class: 'row viewer-head' }, h('h2', { text: title }), h('span', { class: 'spacer' }), c ? close : null), this.viewStatus);
    const messages = h('ol', { class: 'messages' });
    const list = c?.messages ?? [];
    const lastUser = list.map((m) => m.role).lastIndexOf('user');
    const busy = this.live !== null;
    list.forEach((m, i) => messages.append(this.message(c!, m, i, { canEdit: !busy && i === lastUser, canRegenerate: !busy && i === list.length - 1 && m.role === 'assistant' })));
    if (this.live) {
      if (this.live.userText !== null) messages.append(this.bubble('user', plain(this.live.userText)));
      messages.append(this.live.bubble);
    }
    if (messages.childElementCount === 0) messages.append(h('li', { class: 'muted empty', text: c ? 'No messages.' : 'Type a message below to start.' }));
    this.viewer.append(messages);
    this.refreshComposer();
  }

  private bubble(role: string, content: Node, ...extra: (Node | null)[]): HTMLElement {
    return h(
      'li',
      { class: `message role-${role === 'user' || role === 'assistant' ? role : 'other'}` },
      h('div', { class: 'row message-head' }, h('strong', { text: roleLabel(role) })),
      h('div', { class: 'message-content' }, content),
      ...extra,
    );
  }

  private message(c: Conversation, m: ChatMessage, index: number, allow: { canEdit: boolean; canRegenerate: boolean }): HTMLElement {
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };
    const fork = h('button', { class: 'small', text: 'Fork from here', attrs: { type: 'button' } });
    fork.addEventListener('click', () => void this.fork(c.id, index, show));
    const content = h('div', { class: 'message-content' }, m.role === 'assistant' ? renderMarkdown(m.content) : plain(m.content));
    const actions: HTMLElement[] = [];
    if (allow.canRegenerate) {
      const regenerate = h('button', { class: 'small', text: 'Regenerate', attrs: { type: 'button' } });
      regenerate.addEventListener('click', () => void this.generate(c.id, null, () => commands.regenerate_reply({ workspaceId: c.workspaceId, conversationId: c.id }), this.viewStatus));
      actions.push(regenerate);
    }
    if (allow.canEdit) {
      const edit = h('button', { class: 'small', text: 'Edit', attrs: { type: 'button' } });
      edit.addEventListener('click', () => {
        const field = h('textarea', { class: 'edit-field', attrs: { 'aria-label': 'Edited message', rows: '3' } });
        field.value = m.content;
        const resend = h('button', { class: 'small primary', text: 'Send edit', attrs: { type: 'button' } });
        const cancel = h('button', { class: 'small', text: 'Cancel', attrs: { type: 'button' }, on: { click: () => this.renderConversation() } });
        resend.addEventListener('click', () => {
          const text = field.value;
          void this.generate(c.id, text, () => commands.edit_and_resend({ workspaceId: c.workspaceId, conversationId: c.id, messageIndex: index, content: text }), this.viewStatus, index);
        });
        content.replaceChildren(field, h('div', { class: 'row actions' }, resend, cancel));
        field.focus();
      });
      actions.push(edit);
    }
    return h(
      'li',
      { class: `message role-${m.role === 'user' || m.role === 'assistant' ? m.role : 'other'}`, attrs: { 'data-index': String(index) } },
      h('div', { class: 'row message-head' }, h('strong', { text: roleLabel(m.role) }), h('span', { class: 'spacer' }), fork, ...actions),
      content,
      m.stats ? statsLine(m.stats) : null,
      m.sources.length ? sourceList(m.sources) : null,
      status,
    );
  }

  // ---- sending ----

  /**
   * Puts text into the composer at the cursor (replacing a selection) on a line of its own, and
   * focuses it: the prompt library's insert. Blanks before the cursor on its line give way to the
   * line break.
   */
  insert(text: string): void {
    const el = this.composer;
    let start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? el.value.length;
    while (start > 0 && (el.value[start - 1] === ' ' || el.value[start - 1] === '\t')) start--;
    const before = start > 0 && el.value[start - 1] !== '\n' ? '\n' : '';
    const after = end < el.value.length && el.value[end] !== '\n' ? '\n' : '';
    el.setRangeText(before + text + after, start, end, 'end');
    if (after) el.setSelectionRange(el.selectionEnd - 1, el.selectionEnd - 1);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.focus();
  }

  focusComposer(): void {
    this.composer.focus();
  }

  private refreshComposer(): void {
    const busy = this.live !== null;
    this.sendButton.disabled = busy || this.workspaceId === null;
    this.stopButton.hidden = !busy;
    this.stopButton.disabled = !this.live?.conversationId;
    this.newButton.disabled = busy;
    if (busy) this.composer.setAttribute('aria-busy', 'true');
    else this.composer.removeAttribute('aria-busy');
  }

  /** Sends the composer's text in the open conversation (or a new one) of the workspace. */
  private async sendFromComposer(): Promise<void> {
    const ws = this.workspaceId;
    clear(this.composerStatus);
    if (!ws) {
      this.composerStatus.append(errorLine('Choose or create a workspace first (Workspaces screen).'));
      return;
    }
    const message = this.composer.value;
    if (!message.trim() || this.live) return;
    const conversationId = this.openId;
    const r = this.generate(conversationId, message, () => commands.chat_send({ workspaceId: ws, conversationId, message }), this.composerStatus);
    this.composer.value = '';
    const ok = await r;
    if (!ok && !this.composer.value) this.composer.value = message; // the text is not lost
  }

  /**
   * Runs one of the three sending commands with its reply streamed into the view: `userText`
   * is the turn shown above the reply (null for a regenerate), `keep` the index of the last
   * message that stays (an edit). Answers whether the command succeeded.
   */
  private async generate(conversationId: string | null, userText: string | null, run: () => Promise<Outcome<string>>, status: HTMLElement, keep?: number): Promise<boolean> {
    const ws = this.workspaceId;
    if (!ws || this.live) return false;
    const content = h('div', { class: 'message-content streaming' });
    const extra = h('div', { class: 'reply-extra' });
    const bubble = h('li', { class: 'message role-assistant live' }, h('div', { class: 'row message-head' }, h('strong', { text: roleLabel('assistant') })), content, extra);
    const mine: Live = { workspaceId: ws, conversationId, text: '', content, extra, bubble, userText };
    this.live = mine;
    if (this.conversation) {
      // What the command will store before the reply: trailing replies gone, an edit's later turns gone.
      const messages = this.conversation.messages.slice();
      if (keep !== undefined) messages.splice(keep);
      else if (userText === null) while (messages.length && messages[messages.length - 1].role === 'assistant') messages.pop();
      this.conversation = { ...this.conversation, messages };
    }
    this.renderConversation();
    const r = await run();
    // Another conversation opened meanwhile keeps the view; this one is only listed afresh.
    const stillShown = this.live === mine;
    if (stillShown) this.live = null;
    if (ws !== this.workspaceId) return r.ok;
    await this.refresh();
    if (!stillShown) return r.ok;
    const id = r.ok ? r.value : (mine.conversationId ?? conversationId);
    if (id) await this.open(id);
    else this.renderConversation();
    if (!r.ok) status.replaceChildren(errorLine(r.error));
    return r.ok;
  }

  private onDelta(p: ChatDelta): void {
    const live = this.live;
    if (!live || p.workspaceId !== live.workspaceId) return;
    if (live.conversationId === null) {
      live.conversationId = p.conversationId; // a new conversation's id comes with its first piece
      this.openId = p.conversationId;
      this.refreshComposer();
    }
    if (p.conversationId !== live.conversationId) return;
    live.text += p.delta;
    live.content.replaceChildren(renderMarkdown(live.text));
  }

  private onDone(p: ChatDone): void {
    const live = this.live;
    if (!live || p.workspaceId !== live.workspaceId || (live.conversationId !== null && p.conversationId !== live.conversationId)) return;
    live.content.classList.remove('streaming');
    live.extra.replaceChildren(p.error ? errorLine(p.error) : p.stats ? statsLine(p.stats) : '');
  }

  private async stop(): Promise<void> {
    const id = this.live?.conversationId;
    if (!id) return;
    const r = await commands.cancel_generation({ conversationId: id });
    if (!r.ok) this.viewStatus.replaceChildren(errorLine(r.error));
  }

  // ---- the workspace's model and retrieval ----

  /** Reads the workspace's model and retrieval switch and the installed models afresh. */
  async loadSettings(): Promise<void> {
    if (!this.workspaceId) return;
    const ws = this.workspaceId;
    const [list, library] = await Promise.all([commands.list_workspaces(), commands.list_library()]);
    if (ws !== this.workspaceId) return;
    clear(this.settingsStatus);
    this.workspace = list.ok ? (list.value.workspaces.find((w) => w.id === ws) ?? null) : null;
    this.models = library.ok ? library.value : [];
    if (!list.ok) this.settingsStatus.append(errorLine(list.error));
    if (!library.ok) this.settingsStatus.append(errorLine(library.error));
    this.renderSettings();
  }

  private renderSettings(): void {
    const w = this.workspace;
    clear(this.modelSelect);
    this.modelSelect.append(h('option', { text: 'No model selected', attrs: { value: '' } }));
    const active = w?.activeModel ?? '';
    // Embedding models answer no chat: offered only when one is the workspace's model already.
    for (const m of this.models.filter((x) => !isEmbeddingModel(x) || x.sha256 === active)) {
      const label = m.quant ? `${m.displayName} (${m.quant})` : m.displayName;
      this.modelSelect.append(h('option', { text: isEmbeddingModel(m) ? `${label}, an embedding model` : label, attrs: { value: m.sha256 } }));
    }
    if (active && !this.models.some((m) => m.sha256 === active)) {
      this.modelSelect.append(h('option', { text: 'A model no longer installed', attrs: { value: active } }));
    }
    this.modelSelect.value = active;
    this.modelSelect.disabled = w === null;
    this.ragToggle.checked = w?.ragOn ?? false;
    this.ragToggle.disabled = w === null;
  }

  private async changeModel(): Promise<void> {
    const w = this.workspace;
    if (!w) return;
    const sha256 = this.modelSelect.value || null;
    const r = await commands.set_workspace_model({ id: w.id, sha256 });
    this.settingsChanged(r);
  }

  private async changeRag(): Promise<void> {
    const w = this.workspace;
    if (!w) return;
    const r = await commands.set_workspace_rag({ workspaceId: w.id, on: this.ragToggle.checked });
    this.settingsChanged(r);
  }

  private settingsChanged(r: Outcome<Workspace>): void {
    clear(this.settingsStatus);
    if (r.ok) {
      this.workspace = r.value;
      this.onWorkspaceChange?.(r.value);
    } else {
      this.settingsStatus.append(errorLine(r.error));
    }
    this.renderSettings();
  }
}
