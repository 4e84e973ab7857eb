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
  type Operation,
  type Outcome,
  type SearchHit,
  type Source,
  type Workspace,
} from './api';
import { h, clear, css } from './dom';
import { listen } from './ipc';
import { formatError, formatTime } from './format';
import { Latest } from './latest';
import { PagedList } from './paged';
import { renderMarkdown } from './markdown';
import { isEmbeddingModel, onCatalogKnown } from './roles';
import { deleteButton, errorLine } from './view';

/** How long typing may pause before the search runs. */
const SEARCH_DELAY_MS = 250;

/** How close to its end (in pixels) the conversation counts as read to the end, and so follows a reply. */
const FOLLOW_SLACK_PX = 48;

/**
 * The widest the Chat screen is (in pixels) with its list folded away behind the "Conversations"
 * button: a content area of 820 pixels less the screen's padding either side.
 */
const FOLD_WIDTH_PX = 756;

/** How the person chose the list to show: "shown", "hidden", or undefined for its own way. */
type ListChoice = 'shown' | 'hidden' | undefined;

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

/** "first token 0.3 s · 42.1 tok/s · 57 ctx · CPU" (and "stopped" for a reply cut short). */
export function statsText(s: GenStats): string {
  const parts = [`first token ${(s.ttftMs / 1000).toFixed(1)} s`, `${s.predictedPerSecond.toFixed(1)} tok/s`, `${s.contextUsed} ctx`, s.gpuActive ? 'GPU' : 'CPU'];
  if (s.cancelled) parts.push('stopped');
  return parts.join(' · ');
}

function statsLine(s: GenStats): HTMLElement {
  const explained =
    `The first token came ${(s.ttftMs / 1000).toFixed(1)} s after sending; then ${s.predictedPerSecond.toFixed(1)} tokens a second; ` +
    `${s.contextUsed} tokens of the model's context in use; computed on the ${s.gpuActive ? 'GPU' : 'CPU'}.`;
  return h('p', { class: 'muted stats', text: statsText(s), attrs: { title: explained } });
}

/** "p. 4" or "pp. 2–3"; nothing for a source without pages. */
function pages(s: Source): string {
  if (s.pageStart === null) return '';
  return s.pageEnd === null || s.pageEnd === s.pageStart ? `p. ${s.pageStart}` : `pp. ${s.pageStart}–${s.pageEnd}`;
}

/**
 * The cited excerpts under a reply: the document with its heading (one button, which reveals the
 * document in the file manager), its pages and the excerpt itself.
 */
function sourceList(sources: Source[]): HTMLElement {
  return h(
    'ol',
    { class: 'sources', attrs: { 'aria-label': 'Sources' } },
    ...sources.map((x) => {
      const doc = x.fileName ?? x.docName;
      const prefix = `${doc} \u203a `;
      const heading = x.docName.startsWith(prefix) ? x.docName.slice(prefix.length) : '';
      const status = h('div', { class: 'source-status' });
      const reveal = h(
        'button',
        {
          class: 'source-doc',
          attrs: { type: 'button', title: `Show ${doc} in the file manager` },
          on: {
            click: async () => {
              const r = await commands.file_reveal({ sha256: x.docId });
              status.replaceChildren(...(r.ok ? [] : [errorLine(r.error)]));
            },
          },
        },
        h('span', { class: 'source-file', text: doc }),
        heading ? h('span', { class: 'source-heading', text: heading }) : null,
      );
      return h(
        'li',
        { class: 'source' },
        reveal,
        pages(x) ? h('span', { class: 'source-pages muted', text: pages(x) }) : null,
        h('blockquote', { class: 'source-excerpt', text: excerptText(x.excerpt) }),
        status,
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
  /** The replies that were running when this one was asked for: none of them is this one. */
  runningBefore: Set<string>;
  /** Whether the core registered the reply (its operation showed), so the turn is stored. */
  registered: boolean;
  stopping: boolean;
}

/** The operation id of a conversation's reply. */
const replyOp = (conversationId: string) => `gen:${conversationId}`;

/** Failures that choosing (another) model for the workspace mends. */
function wantsModel(error: unknown): boolean {
  const text = formatError(error);
  return /no model selected|not in library|not found in library|is an embedding model/i.test(text);
}

/** A file name for the save dialog: the title without path separators or control characters. */
function exportName(title: string, ext: string): string {
  const base =
    title
      .replace(/^\u21b3\s*/, '') // a fork's mark
      .replace(/[\u0000-\u001f/\\:]+/g, ' ')
      .replace(/[.\s]+$/, '') // "recipe..." does not become "recipe....md"
      .trim() || 'conversation';
  return `${base}.${ext}`;
}

/** The longest excerpt the core hands over, in characters: one that long was cut from its chunk. */
const EXCERPT_CHARS = 240;

/** An excerpt as shown: one cut from its chunk ends at a word, with an ellipsis. */
export function excerptText(excerpt: string): string {
  if ([...excerpt].length < EXCERPT_CHARS) return excerpt;
  const cut = excerpt.replace(/\s+\S*$/, '');
  return `${(cut.length > excerpt.length / 2 ? cut : excerpt).trimEnd()}…`;
}

/**
 * The Chat screen: the conversations of the active workspace (newest first), a search over
 * them, and per conversation rename, fork, export and delete; the open conversation in its own
 * scrolling pane, with its replies streamed as they arrive (Markdown drawn as elements, never as
 * markup) and followed while the person reads at the end, each reply's statistics and cited
 * sources, stop, regenerate and edit-and-resend of the last turns; the composer pinned under the
 * conversation; the workspace's model and its retrieval switch. In a narrow window the list
 * folds away behind its button. Every failure is shown once, where it happened, as a sentence,
 * with the action that mends it where there is one.
 */
export class ChatScreen {
  readonly el: HTMLElement;

  private workspaceId: string | null = null;
  private list: ConversationMeta[] = [];
  /** The list's requests (list, rename, delete): only the newest answer is shown. */
  private readonly lists = new Latest();
  private hits: SearchHit[] | null = null;
  private openId: string | null = null;
  private searchSeq = 0;
  private searchTimer: ReturnType<typeof setTimeout> | undefined;
  private conversation: Conversation | null = null;
  private live: Live | null = null;
  /** The reply with pieces not yet drawn (a frame to draw it is asked for). */
  private liveDue: Live | null = null;
  private workspace: Workspace | null = null;
  private models: LibraryModel[] = [];
  /** Whether the model picker is unfolded ("Choose a model"). */
  private pickerOpen = false;
  /** The replies the core reports running ("gen:{id}"). */
  private running = new Set<string>();
  /** What the view showed when it was last drawn (a conversation id, or null for a new one). */
  private drawn: string | null = null;
  /** Whether the view follows the end of the conversation (the person has not scrolled up). */
  private follow = true;
  /** Whether the screen is narrow enough that the list folds away and opens over the conversation. */
  private narrow = false;
  /** How the list was chosen to show (undefined: folded while narrow, shown when there is room). */
  private listChoice: ListChoice;
  /** Called after this screen changed the workspace's model or retrieval switch. */
  onWorkspaceChange: ((w: Workspace) => void) | null = null;
  /** Opens the prompt library (the page wires it). */
  onOpenPrompts: () => void = () => {};
  /** Called after a conversation has been opened and shown. */
  onConversationOpen: () => void = () => {};
  /** Called when the reply that was being written in the view has ended. */
  onReplyEnd: () => void = () => {};

  private readonly search: HTMLInputElement;
  private readonly column: HTMLElement;
  private readonly settingsRow: HTMLElement;
  private readonly listStatus: HTMLElement = h('div', { class: 'list-status' });
  private readonly listEl: HTMLElement = h('ul', { class: 'conversation-list', attrs: { 'aria-label': 'Conversations' } });
  private readonly rows = new PagedList<ConversationMeta>(this.listEl, (item) => this.row(item, this.hits ? (item as SearchHit).matches : null));
  /** The conversation whose row is the list's stop in the Tab order (the last one focused). */
  private currentRow: string | null = null;
  private readonly engineSlot: HTMLElement = h('div', { class: 'chat-engine' });
  private readonly viewer: HTMLElement = h('section', { class: 'conversation-view', attrs: { 'aria-label': 'Conversation' } });
  private readonly viewHead: HTMLElement = h('div', { class: 'row viewer-head' });
  private readonly viewStatus: HTMLElement = h('div', { class: 'card-status view-status' });
  // A stop of the Tab order between the list and the composer: the arrows and Page keys scroll it.
  private readonly scroller: HTMLElement = h('div', { class: 'conversation-scroll', attrs: { tabindex: '0', role: 'region', 'aria-label': 'Messages' } });
  private readonly composer: HTMLTextAreaElement = h('textarea', { attrs: { name: 'message', rows: '3', 'aria-label': 'Message', placeholder: 'Write a message' } });
  private readonly composerStatus: HTMLElement = h('div', { class: 'field-status composer-status' });
  private readonly sendButton = h('button', { class: 'primary', text: 'Send', attrs: { type: 'submit' } });
  private readonly stopButton = h('button', { class: 'stop', text: 'Stop', attrs: { type: 'button', title: 'Stop the reply (Escape)' } });
  private readonly newButton = h('button', { text: 'New conversation', attrs: { type: 'button', title: 'New conversation (Ctrl+N)' } });
  private readonly listToggle = h('button', { class: 'list-toggle', text: 'Conversations', attrs: { type: 'button', 'aria-expanded': 'true', title: 'Show or hide the conversation list' } });
  private readonly modelSelect = h('select', { attrs: { 'aria-label': 'Model of this workspace' } });
  /** The picker's place in the toolbar, kept at its size while its list is unfolded over the conversation. */
  private readonly modelSlot = h('span', { class: 'model-slot' }, this.modelSelect);
  private readonly ragToggle = h('input', { attrs: { type: 'checkbox', 'aria-label': 'Answer from the workspace documents' } });
  private readonly settingsStatus: HTMLElement = h('div', { class: 'card-status settings-status' });

  constructor() {
    this.search = h('input', {
      attrs: { type: 'search', name: 'query', autocomplete: 'off', placeholder: 'Search titles and messages', 'aria-label': 'Search conversations', title: 'Search conversations (Ctrl+K)' },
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
    this.newButton.addEventListener('click', () => this.newConversation());
    this.modelSelect.addEventListener('change', () => {
      // Unfolded, the arrows only point at a model; Enter or a click takes it.
      if (!this.pickerOpen) void this.changeModel();
      this.titleModel();
    });
    this.modelSelect.addEventListener('click', (e) => {
      if (this.pickerOpen && (e.target as Element).tagName === 'OPTION') this.foldModelPicker(true);
    });
    this.modelSelect.addEventListener('keydown', (e) => {
      if (!this.pickerOpen) return;
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        this.foldModelPicker(true);
      } else if (e.key === 'Escape') {
        e.preventDefault(); // folds the picker, not the page's Escape
        this.foldModelPicker(false);
      }
    });
    this.modelSelect.addEventListener('blur', () => this.foldModelPicker(false));
    this.ragToggle.addEventListener('change', () => void this.changeRag());
    this.scroller.addEventListener('scroll', () => {
      this.follow = this.atEnd();
    });
    const settings = (this.settingsRow = h(
      'div',
      { class: 'row chat-settings' },
      this.listToggle,
      h('label', { class: 'chat-model' }, h('span', { text: 'Model' }), this.modelSlot),
      h('label', { class: 'chat-rag' }, this.ragToggle, h('span', { text: 'Answer from documents' })),
      h('span', { class: 'spacer' }),
      this.newButton,
    ));
    this.viewer.append(this.viewHead, this.viewStatus, this.scroller);
    this.column = h('div', { class: 'conversation-column', attrs: { id: 'conversation-column' } }, this.search, this.listStatus, this.listEl, this.engineSlot);
    this.listToggle.setAttribute('aria-controls', 'conversation-column');
    // The list is one stop of the Tab order; the arrows move within it.
    this.rows.moreButton.tabIndex = -1;
    this.listEl.addEventListener('keydown', (e) => this.listKey(e));
    this.listEl.addEventListener('focusin', (e) => this.rowFocused(e.target as HTMLElement));
    this.listToggle.addEventListener('click', () => this.toggleList());
    this.column.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented || !this.listOverlays()) return;
      e.preventDefault();
      this.foldOverlay();
      this.listToggle.focus();
    });
    this.el = h('div', { class: 'chat', attrs: { 'data-command': 'list_conversations' } }, this.column, h('div', { class: 'conversation-pane' }, settings, this.settingsStatus, this.viewer, form));
    // The list folds away in a narrow window. The width is read here, before the frame is
    // painted, and the fold, the list and its button change together (setList).
    new ResizeObserver(([entry]) => {
      const width = entry?.contentRect.width ?? 0;
      if (width > 0) this.setList(width <= FOLD_WIDTH_PX, this.listChoice); // 0: the screen is not shown
    }).observe(this.el);
    // A window made smaller keeps the end of the conversation in view for a reader there.
    new ResizeObserver(() => this.followEnd()).observe(this.scroller);
    listen('chat://delta', (p) => this.onDelta(p as ChatDelta));
    listen('chat://done', (p) => this.onDone(p as ChatDone));
    listen('ops://changed', (p) => {
      if (Array.isArray(p)) this.onOps(p as Operation[]);
    });
    this.note('waiting…');
    this.renderConversation();
    this.renderSettings();
    onCatalogKnown(() => this.renderSettings());
  }

  /** Puts a panel (the engine's) under the conversation list. */
  placeBelowList(panel: HTMLElement): void {
    this.engineSlot.append(panel);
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
    const r = await this.lists.take(commands.list_conversations({ workspaceId: ws }));
    if (!r || ws !== this.workspaceId) return;
    this.listed(r);
    if (this.hits) await this.runSearch();
  }

  // ---- the list beside the conversation ----

  /** Whether the list is shown now (it folds away by itself in a narrow window). */
  private listShown(): boolean {
    return this.narrow ? this.listChoice === 'shown' : this.listChoice !== 'hidden';
  }

  /** Whether the list lies over the conversation (a narrow window) rather than beside it. */
  private listOverlays(): boolean {
    return this.narrow && this.listShown();
  }

  /**
   * The one place the list's fold changes: the stylesheet shows or hides the list by the
   * screen's "data-narrow" and "data-list", and the button's "aria-expanded" is set with them,
   * so the two never tell apart.
   */
  private setList(narrow: boolean, choice: ListChoice): void {
    this.narrow = narrow;
    this.listChoice = choice;
    this.el.toggleAttribute('data-narrow', narrow);
    if (choice) this.el.dataset.list = choice;
    else delete this.el.dataset.list;
    this.listToggle.setAttribute('aria-expanded', String(this.listShown()));
  }

  private toggleList(show?: boolean): void {
    const want = show ?? !this.listShown();
    // Over a narrow conversation the list opens under the row that holds its button.
    this.el.style.setProperty('--list-top', `${this.settingsRow.offsetTop + this.settingsRow.offsetHeight + 8}px`);
    // Folded away over a narrow conversation, the list is back to its own way (folded while
    // narrow, shown when there is room); beside the conversation it stays as chosen.
    this.setList(this.narrow, !want && this.listOverlays() ? undefined : want ? 'shown' : 'hidden');
  }

  /** Folds a list that lies over the conversation away again (after a pick from it). */
  private foldOverlay(): void {
    if (this.listOverlays()) this.setList(this.narrow, undefined);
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
    // The same list again (after a rename, a delete or a new reply): as many rows as before.
    if (!this.hits) this.render(true);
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

  /** Builds the list's rows afresh: the first page of them, or (`keep`) as many as before. */
  private render(keep = false): void {
    const items: ConversationMeta[] = this.hits ?? this.list;
    const text = this.hits ? 'No conversation matches.' : 'No conversations yet. Write a message below to start one.';
    const empty = h('li', { class: 'muted empty', text });
    if (keep) this.rows.update(items, empty);
    else this.rows.show(items, empty);
    this.keepTabStop();
  }

  /**
   * A conversation's row: its title (the row's one stop of the Tab order, opened with Enter or a
   * click) over one line of detail, and its actions (rename, fork, export, delete) folded behind
   * its "Actions" button, opened from the keyboard with the right arrow, Shift+F10 or the menu key.
   */
  private row(meta: ConversationMeta, matches: SearchHit['matches'] | null): HTMLElement {
    const ws = this.workspaceId ?? '';
    const status = h('div', { class: 'card-status' });
    const show = (r: Outcome<unknown>) => {
      clear(status);
      if (!r.ok) status.append(errorLine(r.error));
    };

    const title = h('button', { class: 'conversation-title', text: meta.title, attrs: { type: 'button', tabindex: meta.id === this.currentRow ? '0' : '-1' } });
    // The whole title as a tooltip only where the row cuts it: a tooltip that only repeats the
    // row would hang over the actions beside and under it.
    title.addEventListener('pointerenter', () => {
      if (title.scrollWidth > title.clientWidth) title.title = meta.title;
      else title.removeAttribute('title');
    });
    title.addEventListener('click', () => {
      const folded = this.listOverlays();
      this.foldOverlay();
      void this.open(meta.id).then(() => {
        if (folded) this.scroller.focus(); // the list went away with the focus: the conversation takes it
      });
    });

    const menu = h('button', { class: 'row-menu', text: '\u22ef', attrs: { type: 'button', tabindex: '-1', 'aria-label': 'Actions', 'aria-expanded': 'false', title: 'Rename, fork, export or delete (Shift+F10)' } });
    const actions = h('div', { class: 'row actions', attrs: { role: 'group', 'aria-label': `Actions for ${meta.title}`, hidden: '' } });
    menu.setAttribute('aria-controls', (actions.id = `actions-${meta.id}`));
    const setOpen = (open: boolean) => {
      actions.hidden = !open;
      menu.setAttribute('aria-expanded', String(open));
      li.classList.toggle('menu-open', open);
    };
    menu.addEventListener('click', () => setOpen(actions.hidden));

    // Rename: the title becomes a field; Enter or Save commits, Escape gives up.
    const renameField = h('input', { attrs: { type: 'text', 'aria-label': 'New title', hidden: '' } });
    const rename = h('button', { text: 'Rename', attrs: { type: 'button' } });
    const endRename = () => {
      renameField.hidden = true;
      title.hidden = false;
      rename.textContent = 'Rename';
    };
    const commitRename = async () => {
      const fresh = this.lists.begin();
      const r = await commands.rename_conversation({ workspaceId: ws, conversationId: meta.id, title: renameField.value });
      show(r);
      if (!r.ok) return;
      if (fresh()) this.listed(r);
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
        e.preventDefault(); // the field's Escape, not the page's
        endRename();
        title.focus();
      }
    });

    const fork = h('button', { text: 'Fork', attrs: { type: 'button', title: 'Copy the whole conversation into a new one' } });
    fork.addEventListener('click', () => void this.fork(meta.id, Math.max(meta.messageCount - 1, 0), show));

    const exports = Object.entries(EXPORTS).map(([format, { label, ext }]) =>
      h('button', {
        text: `Export ${label}`,
        attrs: { type: 'button', title: `Save the conversation as a ${label} file` },
        on: {
          click: async () => {
            const dest = await saveDialog({
              title: 'Export conversation',
              defaultPath: exportName(meta.title, ext),
              filters: [{ name: label, extensions: [ext] }],
            });
            if (!dest.ok || dest.value === null) {
              show(dest);
              return;
            }
            const r = await commands.export_conversation({ workspaceId: ws, conversationId: meta.id, format: format as ExportFormat, dest: dest.value });
            show(r);
            if (r.ok) status.append(h('p', { class: 'muted', text: `Exported to ${dest.value}` }));
          },
        },
      }),
    );

    const del = deleteButton(async () => {
      const fresh = this.lists.begin();
      const r = await commands.delete_conversation({ workspaceId: ws, conversationId: meta.id });
      show(r);
      if (!r.ok) return;
      if (this.openId === meta.id) this.closeViewer();
      if (fresh()) this.listed(r);
      if (this.hits) await this.runSearch();
    });
    actions.append(rename, fork, ...exports, h('span', { class: 'spacer' }), del);
    actions.addEventListener('keydown', (e) => {
      if (e.key !== 'Escape' || e.defaultPrevented) return;
      e.preventDefault(); // closes the actions, not the page's Escape
      endRename();
      setOpen(false);
      title.focus();
    });

    const snippets = matches?.length
      ? h(
          'ul',
          { class: 'snippets' },
          ...matches.map((m) => h('li', { attrs: { 'data-index': String(m.messageIndex) } }, h('span', { class: 'role', text: roleLabel(m.role) }), ' ', h('span', { class: 'snippet', text: m.snippet }))),
        )
      : null;

    const li = h(
      'li',
      { class: this.openId === meta.id ? 'conversation open' : 'conversation', attrs: { 'data-id': meta.id } },
      h('div', { class: 'conversation-line' }, title, renameField, menu),
      h('span', { class: 'muted meta', text: metaLine(meta) }),
      snippets,
      actions,
      status,
    );
    if (this.openId === meta.id) title.setAttribute('aria-current', 'true');
    return li;
  }

  /**
   * The list's keys: the arrows, Home and End move between the rows (and the button that builds
   * more of them); the right arrow goes to a row's Actions button and the left arrow back;
   * Shift+F10 or the menu key opens a row's actions at their first button.
   */
  private listKey(e: KeyboardEvent): void {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const at = document.activeElement as HTMLElement | null;
    const row = at?.closest<HTMLElement>('li.conversation');
    const onTitle = at?.classList.contains('conversation-title') ?? false;
    const onMenu = at?.classList.contains('row-menu') ?? false;
    const onMore = at === this.rows.moreButton;
    if (!onTitle && !onMenu && !onMore) return;
    if ((e.key === 'F10' && e.shiftKey) || e.key === 'ContextMenu') {
      const menu = row?.querySelector<HTMLButtonElement>('.row-menu');
      if (!menu) return;
      e.preventDefault();
      if (menu.getAttribute('aria-expanded') !== 'true') menu.click();
      row?.querySelector<HTMLButtonElement>('.actions button')?.focus();
      return;
    }
    if (e.shiftKey) return;
    if (e.key === 'ArrowRight' && onTitle) {
      e.preventDefault();
      row?.querySelector<HTMLButtonElement>('.row-menu')?.focus();
      return;
    }
    if (e.key === 'ArrowLeft' && onMenu) {
      e.preventDefault();
      row?.querySelector<HTMLButtonElement>('.conversation-title')?.focus();
      return;
    }
    const stops = [...this.listEl.querySelectorAll<HTMLElement>('li.conversation .conversation-title:not([hidden]), li.list-more button')];
    const from = onMore ? at! : row?.querySelector<HTMLElement>('.conversation-title');
    const i = from ? stops.indexOf(from) : -1;
    let to = -1;
    if (e.key === 'ArrowDown') to = Math.min(i + 1, stops.length - 1);
    else if (e.key === 'ArrowUp') to = Math.max(i - 1, 0);
    else if (e.key === 'Home') to = 0;
    else if (e.key === 'End') to = stops.length - (stops.at(-1) === this.rows.moreButton ? 2 : 1); // the last row built
    if (to < 0) return;
    e.preventDefault();
    stops[to]?.focus();
  }

  /** The row a focus moved to is the list's stop in the Tab order (one row at a time). */
  private rowFocused(el: HTMLElement): void {
    if (!el.classList.contains('conversation-title')) return;
    const id = el.closest<HTMLElement>('li.conversation')?.dataset.id ?? null;
    for (const t of this.listEl.querySelectorAll<HTMLElement>('.conversation-title[tabindex="0"]')) if (t !== el) t.tabIndex = -1;
    el.tabIndex = 0;
    this.currentRow = id;
  }

  /** Makes sure the list has its one stop in the Tab order: the current row, else the open one, else the first. */
  private keepTabStop(): void {
    const titles = this.listEl.querySelectorAll<HTMLElement>('.conversation-title');
    if ([...titles].some((t) => t.tabIndex === 0)) return;
    const open = this.listEl.querySelector<HTMLElement>('li.conversation.open .conversation-title');
    const first = open ?? titles[0];
    if (first) first.tabIndex = 0;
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
    clear(this.composerStatus); // a failure and its Retry belong to the turn that was shown
    this.openId = null;
    this.conversation = null;
    if (!this.live) this.renderConversation();
    this.markOpen(null);
  }

  /**
   * Marks the open conversation's row (none: null); it becomes the list's stop in the Tab order
   * unless the focus is in the list.
   */
  private markOpen(conversationId: string | null): void {
    for (const li of this.listEl.querySelectorAll<HTMLElement>('li.conversation')) {
      const open = li.dataset.id === conversationId;
      li.classList.toggle('open', open);
      const title = li.querySelector<HTMLElement>('.conversation-title');
      if (!title) continue;
      if (open) title.setAttribute('aria-current', 'true');
      else title.removeAttribute('aria-current');
      if (!this.listEl.contains(document.activeElement) && conversationId !== null) title.tabIndex = open ? 0 : -1;
    }
    if (conversationId !== null && !this.listEl.contains(document.activeElement)) this.currentRow = conversationId;
    this.keepTabStop();
  }

  /** Starts a new conversation (the next message opens it) with the composer focused. */
  newConversation(): void {
    if (this.live) return;
    clear(this.composerStatus);
    this.closeViewer();
    this.composer.focus();
  }

  /** Focuses the search field, showing the list first where it was folded away. */
  focusSearch(): void {
    if (!this.listShown()) this.toggleList(true);
    this.search.focus();
    this.search.select();
  }

  /**
   * Opens a conversation: its messages, with regenerate and edit on the last turns. A
   * conversation opened afresh shows its end; one drawn again (`keepView`) keeps the place the
   * person was reading.
   */
  private async open(conversationId: string, keepView = false): Promise<void> {
    const ws = this.workspaceId;
    if (!ws) return;
    const r = await commands.get_conversation({ workspaceId: ws, conversationId });
    if (ws !== this.workspaceId) return;
    if (this.live && this.live.conversationId !== conversationId) this.live = null; // its stream goes on unseen
    if (!keepView) {
      this.drawn = null;
      clear(this.composerStatus);
    }
    this.openId = conversationId;
    this.markOpen(conversationId);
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

  /** Whether the conversation is scrolled to (about) its end. */
  private atEnd(): boolean {
    const s = this.scroller;
    return s.scrollHeight - s.scrollTop - s.clientHeight <= FOLLOW_SLACK_PX;
  }

  /** Keeps the end of the conversation in view while the person reads there. */
  private followEnd(): void {
    if (this.follow) this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  /**
   * Draws the open conversation (or an empty new one), and the reply being streamed. Drawn
   * again, the same conversation stays where the person was reading (at its end, it follows);
   * another one opens at its end.
   */
  private renderConversation(): void {
    const c = this.conversation;
    const shows = c?.id ?? this.live?.conversationId ?? null;
    const same = shows !== null && shows === this.drawn;
    const top = this.scroller.scrollTop;
    const follow = same ? this.follow : true;
    this.drawn = shows;
    clear(this.viewStatus);
    const close = h('button', { text: 'Close', attrs: { type: 'button' }, on: { click: () => this.closeViewer() } });
    // A new conversation is named by its first message, as the core will title it.
    const first = this.live?.userText?.trim();
    const title = c ? c.title : first ? [...first].slice(0, 48).join('') : 'New conversation';
    this.viewHead.replaceChildren(h('h2', { text: title, attrs: { title } }), h('span', { class: 'spacer' }), c ? close : '');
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
    this.scroller.replaceChildren(messages);
    this.follow = follow;
    if (follow) this.scroller.scrollTop = this.scroller.scrollHeight;
    else this.scroller.scrollTop = top;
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
      regenerate.addEventListener('click', () => void this.regenerate(c));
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
          void this.generate(c.id, text, () => commands.edit_and_resend({ workspaceId: c.workspaceId, conversationId: c.id, messageIndex: index, content: text }), index);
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
   * Puts text into the composer at the cursor (replacing a selection) and focuses it: the prompt
   * library's insert. The text and the draft around it are kept exactly; a line break sets the
   * text apart only where it would touch a word of the draft.
   */
  insert(text: string): void {
    const el = this.composer;
    const start = el.selectionStart ?? el.value.length;
    const end = el.selectionEnd ?? el.value.length;
    const blank = (c: string | undefined) => c === undefined || /\s/.test(c);
    const before = blank(el.value[start - 1]) || blank(text[0]) ? '' : '\n';
    const after = blank(el.value[end]) || blank(text[text.length - 1]) ? '' : '\n';
    el.setRangeText(before + text + after, start, end, 'end');
    if (after) el.setSelectionRange(el.selectionEnd - 1, el.selectionEnd - 1);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.focus();
  }

  focusComposer(): void {
    this.composer.focus();
  }

  /** Whether a reply is being written in the view. */
  get streaming(): boolean {
    return this.live !== null;
  }

  private refreshComposer(): void {
    const busy = this.live !== null;
    this.sendButton.disabled = busy || this.workspaceId === null;
    // Stop keeps its place beside Send; it acts once the core has registered the reply.
    this.stopButton.disabled = !this.live?.conversationId || this.live.stopping;
    this.newButton.disabled = busy;
    if (busy) this.composer.setAttribute('aria-busy', 'true');
    else this.composer.removeAttribute('aria-busy');
  }

  /**
   * Sends the composer's text in the open conversation (or a new one) of the workspace. The
   * same text again after a reply that failed asks for that reply anew instead of storing the
   * message twice.
   */
  private async sendFromComposer(): Promise<void> {
    const ws = this.workspaceId;
    clear(this.composerStatus);
    if (!ws) {
      this.composerStatus.append(errorLine('Choose or create a workspace first (Workspaces screen).'));
      return;
    }
    const message = this.composer.value;
    if (!message.trim() || this.live) return;
    const c = this.conversation;
    const last = c?.messages[c.messages.length - 1];
    if (c && last?.role === 'user' && last.content === message) {
      this.composer.value = '';
      await this.regenerate(c);
      return;
    }
    const conversationId = this.openId;
    const r = this.generate(conversationId, message, () => commands.chat_send({ workspaceId: ws, conversationId, message }));
    this.composer.value = '';
    const stored = await r;
    if (!stored && !this.composer.value) this.composer.value = message; // the text is not lost
  }

  private regenerate(c: Conversation): Promise<boolean> {
    return this.generate(c.id, null, () => commands.regenerate_reply({ workspaceId: c.workspaceId, conversationId: c.id }));
  }

  /**
   * Runs one of the three sending commands with its reply streamed into the view: `userText`
   * is the turn shown above the reply (null for a regenerate), `keep` the index of the last
   * message that stays (an edit). Answers whether the core stored the turn (the reply may
   * still have failed: the conversation then shows the failure with Retry).
   */
  private async generate(conversationId: string | null, userText: string | null, run: () => Promise<Outcome<string>>, keep?: number): Promise<boolean> {
    const ws = this.workspaceId;
    if (!ws || this.live) return false;
    clear(this.composerStatus);
    const content = h('div', { class: 'message-content streaming' });
    const extra = h('div', { class: 'reply-extra' });
    const bubble = h('li', { class: 'message role-assistant live' }, h('div', { class: 'row message-head' }, h('strong', { text: roleLabel('assistant') })), content, extra);
    const mine: Live = { workspaceId: ws, conversationId, text: '', content, extra, bubble, userText, runningBefore: new Set(this.running), registered: false, stopping: false };
    this.live = mine;
    if (this.conversation) {
      // What the command will store before the reply: trailing replies gone, an edit's later turns gone.
      const messages = this.conversation.messages.slice();
      if (keep !== undefined) messages.splice(keep);
      else if (userText === null) while (messages.length && messages[messages.length - 1].role === 'assistant') messages.pop();
      this.conversation = { ...this.conversation, messages };
    }
    this.follow = true; // the person just asked: the reply is followed
    this.renderConversation();
    const r = await run();
    // Another conversation opened meanwhile keeps the view; this one is only listed afresh.
    const stillShown = this.live === mine;
    if (stillShown) this.live = null;
    if (!this.live) this.onReplyEnd();
    if (ws !== this.workspaceId) return mine.registered;
    await this.refresh();
    if (!stillShown) return mine.registered;
    const id = r.ok ? r.value : mine.registered ? mine.conversationId : conversationId;
    if (id) await this.open(id, true);
    else this.renderConversation();
    if (!r.ok) this.showFailure(r.error, mine.registered && id !== null);
    return r.ok || mine.registered;
  }

  /**
   * A failed send, regenerate or edit, shown once under the composer: its sentence, with
   * "Choose a model" where the workspace lacks a usable one, and "Retry" where the turn is stored
   * and only its reply failed.
   */
  private showFailure(error: unknown, retry: boolean): void {
    const actions: HTMLElement[] = [];
    if (wantsModel(error)) {
      actions.push(
        h('button', {
          class: 'small',
          text: 'Choose a model',
          attrs: { type: 'button' },
          on: { click: () => this.openModelPicker() },
        }),
      );
    }
    const c = this.conversation;
    const last = c?.messages[c.messages.length - 1];
    // The turn waits for its reply, or holds the part written before the engine stopped.
    if (retry && c && (last?.role === 'user' || (last?.role === 'assistant' && last.stats?.cancelled))) {
      // Retry asks again for this turn's reply only: it does nothing once another conversation
      // or workspace is shown (switching clears the failure; this guards a stale click).
      const retry = () => {
        if (this.openId !== c.id || this.workspaceId !== c.workspaceId) return;
        void this.regenerate(c);
      };
      actions.push(h('button', { class: 'small primary', text: 'Retry', attrs: { type: 'button' }, on: { click: retry } }));
    }
    const line = errorLine(error);
    const shown = actions.length ? h('div', { class: 'row failure' }, line, ...actions) : line;
    // A failure for want of a model goes once a usable model is the workspace's (renderSettings).
    if (wantsModel(error)) shown.classList.add('wants-model');
    this.composerStatus.replaceChildren(shown);
  }

  /**
   * Opens the workspace's model picker: its list unfolds under it, focused, in every engine (a
   * script cannot open a drop-down's own list everywhere). Enter or a click takes the model
   * pointed at; Escape or leaving it gives up.
   */
  private openModelPicker(): void {
    const select = this.modelSelect;
    if (select.disabled) return;
    this.pickerOpen = true;
    css(this.modelSlot, { width: `${select.offsetWidth}px`, height: `${select.offsetHeight}px` });
    select.size = Math.max(2, Math.min(select.options.length, 8));
    select.classList.add('unfolded');
    select.focus();
  }

  /** Folds the unfolded picker; `take` sets the model it points at. */
  private foldModelPicker(take: boolean): void {
    if (!this.pickerOpen) return;
    this.pickerOpen = false;
    this.modelSelect.removeAttribute('size');
    this.modelSelect.classList.remove('unfolded');
    this.modelSlot.style.removeProperty('width');
    this.modelSlot.style.removeProperty('height');
    if (take && this.modelSelect.value !== (this.workspace?.activeModel ?? '')) void this.changeModel();
    else this.modelSelect.value = this.workspace?.activeModel ?? '';
  }

  private onDelta(p: ChatDelta): void {
    const live = this.live;
    if (!live || p.workspaceId !== live.workspaceId) return;
    if (live.conversationId === null) this.claim(live, p.conversationId);
    if (p.conversationId !== live.conversationId) return;
    live.registered = true;
    live.text += p.delta;
    this.drawLiveSoon(live);
  }

  /**
   * Draws the reply being written at the next frame. Pieces can come far faster than frames (a
   * small model writes thousands a second), and each drawing parses the whole reply again and
   * lays it out: drawn for every piece, a long reply kept the page busy for seconds after the
   * model had finished.
   */
  private drawLiveSoon(live: Live): void {
    const asked = this.liveDue !== null;
    this.liveDue = live;
    if (!asked) requestAnimationFrame(() => this.liveDue && this.drawLive(this.liveDue));
  }

  /** Draws the reply's text as it stands now. */
  private drawLive(live: Live): void {
    if (this.liveDue === live) this.liveDue = null;
    live.content.replaceChildren(renderMarkdown(live.text));
    this.followEnd();
  }

  private onDone(p: ChatDone): void {
    const live = this.live;
    if (!live || p.workspaceId !== live.workspaceId || (live.conversationId !== null && p.conversationId !== live.conversationId)) return;
    if (live.conversationId === null) this.claim(live, p.conversationId);
    live.registered = true;
    if (this.liveDue === live) this.drawLive(live);
    live.content.classList.remove('streaming');
    // A failure is shown once, under the composer, when the command answers.
    live.extra.replaceChildren(p.stats ? statsLine(p.stats) : '');
    this.followEnd();
  }

  /** The reply being written belongs to this conversation (a new one's id, learnt). */
  private claim(live: Live, conversationId: string): void {
    live.conversationId = conversationId;
    live.registered = true;
    this.openId = conversationId;
    this.drawn = conversationId;
    this.refreshComposer();
    void this.refresh(); // a new conversation is listed while its first reply is written
  }

  /**
   * Follows the replies the core runs. A reply asked for in a new conversation is the one that
   * starts running after the request: its operation names the conversation, so Stop can act
   * before the first piece arrives.
   */
  private onOps(ops: Operation[]): void {
    const running = new Set(ops.filter((o) => o.kind === 'generation' && o.state === 'running').map((o) => o.id));
    this.running = running;
    const live = this.live;
    if (!live || live.registered) return;
    if (live.conversationId !== null) {
      if (running.has(replyOp(live.conversationId))) live.registered = true;
      return;
    }
    const started = [...running].filter((id) => !live.runningBefore.has(id));
    if (started.length === 1) this.claim(live, started[0].slice('gen:'.length));
  }

  /** Takes the operations the page loaded at start. */
  loadedOps(ops: Operation[]): void {
    this.onOps(ops);
  }

  /** Stops the reply being written (Escape, or Stop). Answers whether there was one to stop. */
  stopReply(): boolean {
    if (!this.live?.conversationId || this.live.stopping) return false;
    void this.stop();
    return true;
  }

  private async stop(): Promise<void> {
    const live = this.live;
    const id = live?.conversationId;
    if (!live || !id) return;
    live.stopping = true;
    this.refreshComposer();
    const r = await commands.cancel_generation({ conversationId: id });
    if (!r.ok) {
      live.stopping = false;
      this.refreshComposer();
      this.composerStatus.replaceChildren(errorLine(r.error));
    }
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
    // Labels too long for the toolbar are cut short: each option and the picker name it whole.
    for (const o of this.modelSelect.options) o.title = o.text;
    this.titleModel();
    if (active && this.models.some((m) => m.sha256 === active)) this.composerStatus.querySelector('.wants-model')?.remove();
    this.ragToggle.checked = w?.ragOn ?? false;
    this.ragToggle.disabled = w === null;
  }

  /** The picker's tooltip: the chosen model's whole label. */
  private titleModel(): void {
    const chosen = this.modelSelect.selectedOptions[0];
    this.modelSelect.title = chosen ? chosen.text : '';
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
