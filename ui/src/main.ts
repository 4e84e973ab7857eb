import { firstScreen } from './boot';
import { commands, type HardwareReport, type Outcome, type Workspace } from './api';
import { h } from './dom';
import { installDragRegion } from './drag';
import { BenchmarkPanel } from './benchmark';
import { ChatScreen } from './chat';
import { EmbedModelPanel, embedderMissing } from './embed_model';
import { EnginePanel } from './engine';
import { FilesScreen } from './files';
import { IndexControls } from './indexing';
import { ModelsScreen } from './models';
import { FirstRun } from './first_run';
import { installKeyboard } from './keyboard';
import { attachEvents } from './ipc';
import { LibraryScreen } from './library';
import { MachineScreen } from './machine';
import { OpsDrawer } from './ops';
import { PromptsSheet } from './prompts_sheet';
import { SettingsSheet } from './settings';
import { knowCatalog } from './roles';
import { stylesheetLoaded, switchStylesOn } from './styles';
import { Walkthroughs } from './walkthrough';
import { WorkspacesScreen } from './workspaces';

const SCREENS = [
  ['machine', 'Your machine'],
  ['models', 'Models'],
  ['library', 'Library'],
  ['files', 'Files'],
  ['chat', 'Chat'],
  ['workspaces', 'Workspaces'],
] as const;

type ScreenId = (typeof SCREENS)[number][0];

/** The walkthrough a screen starts when it opens. */
const SCREEN_WALKTHROUGH: Partial<Record<ScreenId, string>> = {
  library: 'benchmark',
  models: 'models',
  chat: 'conversations',
  workspaces: 'workspaces',
};

class Page {
  readonly screens = new Map<ScreenId, HTMLElement>();
  readonly railButtons = new Map<ScreenId, HTMLButtonElement>();
  readonly ops = new OpsDrawer();
  readonly workspaces = new WorkspacesScreen();
  readonly titleText = h('span', { class: 'title-text', text: 'quor' });
  readonly settings = new SettingsSheet(() => this.closeSheets());
  readonly prompts = new PromptsSheet(() => this.closeSheets());
  readonly walk = new Walkthroughs();
  readonly firstRun = new FirstRun();
  private current: ScreenId = 'machine';
  /** Where each screen was scrolled when it was left: it opens there again (else at its top). */
  private readonly scrolled = new Map<ScreenId, number>();
  private settingsLoaded = false;
  private promptsLoaded = false;
  private readonly settingsToggle: HTMLButtonElement;
  private readonly promptsToggle: HTMLButtonElement;

  readonly models = new ModelsScreen();
  readonly library = new LibraryScreen();
  readonly benchmark = new BenchmarkPanel();
  private started = false;
  readonly files = new FilesScreen();
  readonly indexing = new IndexControls(this.files);
  readonly embedModel = new EmbedModelPanel();
  readonly chat = new ChatScreen();
  readonly libraryEngine = new EnginePanel();
  readonly chatEngine = new EnginePanel();

  /** `machine` is the first screen, already built and shown in the page's frame. */
  constructor(
    root: HTMLElement,
    readonly machine: MachineScreen,
  ) {
    const rail = h('nav', { class: 'rail', attrs: { 'aria-label': 'Screens' } });
    for (const [id, label] of SCREENS) {
      const b = h('button', { class: 'rail-item', text: label, attrs: { type: 'button', 'data-screen': id } });
      b.addEventListener('click', () => this.show(id));
      this.railButtons.set(id, b);
      rail.append(b);
    }
    this.promptsToggle = h('button', { class: 'rail-item', text: 'Prompts', attrs: { type: 'button', 'aria-expanded': 'false', 'data-sheet-toggle': 'prompts' } });
    this.settingsToggle = h('button', { class: 'rail-item', text: 'Settings', attrs: { type: 'button', 'aria-expanded': 'false', 'data-sheet-toggle': 'settings' } });
    rail.append(h('div', { class: 'rail-foot' }, this.ops.toggle, this.promptsToggle, this.settingsToggle));
    this.settingsToggle.addEventListener('click', () => this.toggleSheet('settings'));
    this.promptsToggle.addEventListener('click', () => this.toggleSheet('prompts'));
    this.ops.toggle.addEventListener('click', () => {
      if (!this.ops.el.hidden) this.closeSheets('ops');
    });
    this.settings.onCoachReset = (state) => this.walk.setState(state);
    this.prompts.onInsert = (text) => {
      this.show('chat');
      this.chat.insert(text);
    };
    this.chat.onOpenPrompts = () => this.toggleSheet('prompts', true);
    this.chat.onConversationOpen = () => this.walk.offer('chatactions');
    // No walkthrough starts over a reply being written; one offered meanwhile comes after it.
    this.walk.hold = () => this.chat.streaming;
    this.chat.onReplyEnd = () => this.walk.resume();
    this.firstRun.onChat = () => {
      this.show('chat');
      this.chat.focusComposer();
    };
    this.firstRun.onWorkspaceChange = () => void this.workspaces.refresh();
    this.workspaces.onListed = (list) => {
      this.firstRun.setWorkspaces(list);
      for (const engine of [this.libraryEngine, this.chatEngine]) engine.setWorkspaces(list);
      this.files.setWorkspaces(list.workspaces);
      // The Library's "In use" and "Use in" follow a model chosen on any screen.
      this.library.setWorkspace(list.workspaces.find((w) => w.id === list.activeId) ?? null);
      // The prompt library sets the active workspace's system prompt.
      this.prompts.setWorkspace(list.workspaces.find((w) => w.id === list.activeId) ?? null);
    };
    this.prompts.onWorkspaceChange = () => void this.workspaces.refresh();
    this.library.onListed = (models) => {
      this.firstRun.setLibrary(models);
      for (const engine of [this.libraryEngine, this.chatEngine]) engine.setModels(models);
      this.machine.setLibrary(models);
      this.benchmark.setModels({ ok: true, value: models });
      this.embedModel.show({ ok: true, value: models });
    };
    this.embedModel.onState = (installed) => {
      this.files.setEmbedder(installed);
      this.indexing.setEmbedder(installed);
    };
    this.files.showEmbedModel = () => this.embedModel.focus();
    // A run that failed for want of the embedding model leads to its download on Files.
    this.ops.explain = (op) =>
      op.kind === 'index' && embedderMissing(op.error)
        ? {
            text: 'Not indexed: the embedding model is not installed.',
            action: h('button', {
              class: 'small',
              text: 'Go to the download',
              attrs: { type: 'button' },
              on: {
                click: () => {
                  this.show('files');
                  this.embedModel.focus();
                },
              },
            }),
          }
        : null;
    this.firstRun.onDownloadEnded = () => void this.library.refresh();

    const screen = (id: ScreenId, title: string, ...content: Node[]) => {
      const el = h('section', { class: 'screen', attrs: { 'data-screen': id, 'aria-label': title, hidden: '' } }, h('h1', { text: title }), ...content);
      this.screens.set(id, el);
      return el;
    };
    const main = h(
      'main',
      { class: 'content' },
      screen('machine', 'Your machine', this.firstRun.el, this.machine.el),
      screen('models', 'Models', this.models.el),
      screen('library', 'Library', this.library.el, this.libraryEngine.el, this.benchmark.el),
      screen('files', 'Files', this.embedModel.el, this.indexing.banner, this.files.el),
      screen('chat', 'Chat', this.chat.el),
      screen('workspaces', 'Workspaces', this.workspaces.el),
    );

    this.chat.placeBelowList(this.chatEngine.el);

    const titlebar = h('header', { class: 'titlebar', attrs: { 'data-drag-region': '' } }, this.titleText);
    // The frame painted by the page's markup before this script ran is replaced whole.
    root.replaceChildren(titlebar, h('div', { class: 'frame' }, rail, main, this.ops.el, this.prompts.el, this.settings.el));
    this.files.placed();
    this.library.placed();
    installKeyboard({
      rail,
      closeTop: () => this.closeTop(),
      chat: {
        newConversation: () => {
          this.show('chat');
          this.chat.newConversation();
        },
        focusComposer: () => {
          this.show('chat');
          this.chat.focusComposer();
        },
        searchConversations: () => {
          this.show('chat');
          this.chat.focusSearch();
        },
        stopReply: () => this.current === 'chat' && this.chat.stopReply(),
      },
    });
    this.show('machine');
  }

  show(id: ScreenId): void {
    // The Models screen marks what is installed as the library is when the screen opens.
    if (id === 'models') {
      this.models.open();
      void commands.list_library().then((r) => this.models.setLibrary(r));
    }
    // Leaving a screen dismisses a walkthrough that is running over it.
    if (this.walk.active && id !== this.current) void this.walk.end();
    const leaving = this.screens.get(this.current);
    if (leaving && !leaving.hidden) this.scrolled.set(this.current, leaving.scrollTop);
    this.current = id;
    for (const [sid, el] of this.screens) el.hidden = sid !== id;
    const shown = this.screens.get(id);
    if (shown) shown.scrollTop = this.scrolled.get(id) ?? 0;
    if (id === 'files') void this.embedModel.refresh();
    if (id === 'library' && this.started) void this.benchmark.results.refresh();
    for (const [sid, b] of this.railButtons) {
      if (sid === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    if (id === 'machine') this.machine.refresh();
    if (id === 'chat') void this.chat.loadSettings();
    const tour = SCREEN_WALKTHROUGH[id];
    if (tour) this.walk.offer(tour);
  }

  /** Opens (or closes) one of the sheets; the other sheets and the drawer close. */
  private toggleSheet(which: 'settings' | 'prompts', open?: boolean): void {
    const sheet = which === 'settings' ? this.settings.el : this.prompts.el;
    const toggle = which === 'settings' ? this.settingsToggle : this.promptsToggle;
    const opening = open ?? sheet.hidden;
    this.closeSheets(opening ? which : undefined);
    sheet.hidden = !opening;
    toggle.setAttribute('aria-expanded', String(opening));
    if (!opening) return;
    sheet.querySelector<HTMLElement>('button, input, select, textarea')?.focus();
    if (which === 'settings') {
      const first = !this.settingsLoaded;
      this.settingsLoaded = true;
      void (first ? this.settings.load() : Promise.resolve()).then(() => this.walk.offer('settings'));
    } else {
      const first = !this.promptsLoaded;
      this.promptsLoaded = true;
      void (first ? this.prompts.load() : Promise.resolve()).then(() => this.walk.offer('prompts'));
    }
  }

  /** Closes every sheet and the drawer but `keep`. */
  private closeSheets(keep?: 'settings' | 'prompts' | 'ops'): void {
    if (keep !== 'settings') {
      this.settings.el.hidden = true;
      this.settingsToggle.setAttribute('aria-expanded', 'false');
    }
    if (keep !== 'prompts') {
      this.prompts.el.hidden = true;
      this.promptsToggle.setAttribute('aria-expanded', 'false');
    }
    if (keep !== 'ops') this.ops.setOpen(false);
  }

  /** Escape: ends a walkthrough, else closes the open sheet or drawer and returns to its button. */
  private closeTop(): boolean {
    if (this.walk.active) {
      void this.walk.end();
      return true;
    }
    const open: [HTMLElement, HTMLButtonElement][] = [
      [this.settings.el, this.settingsToggle],
      [this.prompts.el, this.promptsToggle],
      [this.ops.el, this.ops.toggle],
    ];
    const shown = open.find(([el]) => !el.hidden);
    if (!shown) return false;
    this.closeSheets();
    shown[1].focus();
    return true;
  }

  /** The calls the page makes when it opens, in their order. */
  async start(hardware: Promise<Outcome<HardwareReport>>): Promise<void> {
    this.started = true;
    const catalog = commands.get_model_catalog();
    const report = await hardware;
    const catalogOutcome = await catalog;
    if (catalogOutcome.ok) knowCatalog(catalogOutcome.value);
    if (catalogOutcome.ok) this.workspaces.setCatalog(catalogOutcome.value);
    this.models.setCatalog(catalogOutcome);
    const recommendations = await this.models.setHardware(report);
    this.firstRun.setRecommendations(recommendations);
    this.workspaces.setRecommendations(recommendations);

    const workspaces = await commands.list_workspaces();
    this.workspaces.loaded(workspaces);

    this.subscribe();

    const activeId = workspaces.ok ? workspaces.value.activeId : null;
    const loads: Promise<void>[] = [
      this.library.load(),
      this.benchmark.results.refresh(),
      this.machine.load(),
      commands.list_operations().then((r) => {
        if (r.ok) this.indexing.loadedOps(r.value);
        if (r.ok) this.chat.loadedOps(r.value);
        this.ops.loaded(r);
        if (r.ok) this.models.setOperations(r.value);
        if (r.ok) this.benchmark.setOperations(r.value);
        if (r.ok) this.embedModel.setOperations(r.value);
      }),
      this.files.lists.take(commands.file_list()).then((r) => {
        if (!r) return;
        if (r.ok) this.indexing.showBanner(r.value);
        this.files.loaded(r);
      }),
      this.chat.setWorkspace(activeId),
      this.libraryEngine.load(),
      this.chatEngine.load(),
      commands.get_preferences().then((r) => this.settings.loaded(r)),
      commands.get_coach_state().then((r) => this.walk.setState(r.ok ? r.value : { schema: 1, seen: [] })),
      commands.get_templates().then((r) => this.workspaces.setTemplates(r)),
    ];
    for (const engine of [this.libraryEngine, this.chatEngine]) engine.setWorkspace(activeId);
    this.workspaces.onActiveChange = (id, ws) => {
      this.setTitle(ws);
      this.files.setWorkspace(ws);
      for (const engine of [this.libraryEngine, this.chatEngine]) engine.setWorkspace(id);
      this.library.setWorkspace(ws);
      void this.chat.setWorkspace(id);
    };
    this.files.onWorkspaceFilesChange = () => void this.workspaces.refresh();
    const active = workspaces.ok ? (workspaces.value.workspaces.find((w) => w.id === activeId) ?? null) : null;
    this.setTitle(active);
    this.files.setWorkspace(active);
    this.library.setWorkspace(active);
    this.library.onWorkspaceChange = () => void this.workspaces.refresh();
    this.models.onInstalled = () => void this.library.refresh();
    this.chat.onWorkspaceChange = () => void this.workspaces.refresh();
    await Promise.all(loads);
    document.documentElement.dataset.started = 'true';
  }

  private setTitle(ws: Workspace | null): void {
    this.titleText.textContent = ws ? `quor — ${ws.name}` : 'quor';
  }

  private subscribe(): void {
    attachEvents();
    this.ops.subscribe();
    this.firstRun.subscribe();
    this.indexing.subscribe();
    this.files.subscribe();
    this.embedModel.subscribe();
    this.models.subscribe();
  }
}

/**
 * Resolves once what the page shows now has painted (the next frame, then a task after it), at
 * the latest after `limit` ms: a page that is not shown draws no frames.
 */
function afterPaint(limit = 100): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limit);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}

/** The frame from the page's markup paints first; building the screens waits for it. */
function afterFirstPaint(): Promise<void> {
  return performance.getEntriesByName('first-contentful-paint').length > 0 ? Promise.resolve() : afterPaint();
}

/**
 * The first screen, "Your machine", in the frame the page's markup painted: the hardware report
 * is its content, so it is shown with the page's style in one step, before the other screens
 * exist. A report that comes later than the screen waits for (boot.ts) is shown when it comes.
 */
function showFirstScreen(root: HTMLElement, hardware: Promise<Outcome<HardwareReport>>): MachineScreen {
  const machine = new MachineScreen();
  const title = 'Your machine';
  root.querySelector('main.content')?.replaceChildren(h('section', { class: 'screen', attrs: { 'data-screen': 'machine', 'aria-label': title } }, h('h1', { text: title }), machine.el));
  void hardware.then((report) => machine.showReport(report));
  return machine;
}

installDragRegion();
const root = document.getElementById('app');
if (root && firstScreen) {
  // The report and the fonts were asked for first (boot.ts): the core answers while the page
  // loads its style.
  const { hardware, reportOrLater, fonts } = firstScreen;
  void Promise.all([stylesheetLoaded(), afterFirstPaint(), reportOrLater, fonts]).then(async ([stylesheet]) => {
    switchStylesOn(stylesheet);
    const machine = showFirstScreen(root, hardware);
    // The other screens are built once the first one has painted.
    await afterPaint();
    const page = new Page(root, machine);
    void page.start(hardware);
  });
}
