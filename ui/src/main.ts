import { commands, type ServerEvent, type Workspace } from './api';
import { h } from './dom';
import { installDragRegion } from './drag';
import { ChatScreen } from './chat';
import { FilesScreen } from './files';
import { FirstRun } from './first_run';
import { installKeyboard } from './keyboard';
import { attachEvents, listen } from './ipc';
import { LibraryScreen } from './library';
import { OpsDrawer } from './ops';
import { PromptsSheet } from './prompts_sheet';
import { SettingsSheet } from './settings';
import { installStyles } from './styles';
import { Block, jsonView, namedList } from './view';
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
  machine: 'benchmark',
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
  private settingsLoaded = false;
  private promptsLoaded = false;
  private readonly settingsToggle: HTMLButtonElement;
  private readonly promptsToggle: HTMLButtonElement;

  readonly hardware = new Block('Hardware', 'detect_hardware');
  readonly catalog = new Block('Model catalog', 'get_model_catalog');
  readonly recommendations = new Block('Recommendations', 'get_recommendations');
  readonly library = new LibraryScreen();
  readonly files = new FilesScreen();
  readonly chat = new ChatScreen();
  readonly telemetry = h('pre', { class: 'json telemetry', text: 'No sample yet.' });
  readonly runtime = h('p', { class: 'muted', text: 'No engine event yet.' });

  constructor(root: HTMLElement) {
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
    this.firstRun.onChat = () => {
      this.show('chat');
      this.chat.focusComposer();
    };
    this.firstRun.onWorkspaceChange = () => void this.workspaces.refresh();
    this.workspaces.onListed = (list) => this.firstRun.setWorkspaces(list);
    this.library.onListed = (models) => this.firstRun.setLibrary(models);
    this.firstRun.onDownloadEnded = () => void this.library.refresh();

    const screen = (id: ScreenId, title: string, ...content: Node[]) => {
      const el = h('section', { class: 'screen', attrs: { 'data-screen': id, 'aria-label': title, hidden: '' } }, h('h1', { text: title }), ...content);
      this.screens.set(id, el);
      return el;
    };
    const main = h(
      'main',
      { class: 'content' },
      screen('machine', 'Your machine', this.firstRun.el, this.hardware.el, h('section', { class: 'block' }, h('h3', { text: 'Live telemetry' }), this.telemetry)),
      screen('models', 'Models', this.recommendations.el, this.catalog.el),
      screen('library', 'Library', this.library.el),
      screen('files', 'Files', this.files.el),
      screen('chat', 'Chat', this.chat.el, h('section', { class: 'block' }, h('h3', { text: 'Engine' }), this.runtime)),
      screen('workspaces', 'Workspaces', this.workspaces.el),
    );

    const titlebar = h('header', { class: 'titlebar', attrs: { 'data-drag-region': '' } }, this.titleText);
    // The frame painted by the page's markup before this script ran is replaced whole.
    root.replaceChildren(titlebar, h('div', { class: 'frame' }, rail, main, this.ops.el, this.prompts.el, this.settings.el));
    installKeyboard({ rail, closeTop: () => this.closeTop() });
    this.show('machine');
  }

  show(id: ScreenId): void {
    // Leaving a screen dismisses a walkthrough that is running over it.
    if (this.walk.active && id !== this.current) void this.walk.end();
    this.current = id;
    for (const [sid, el] of this.screens) el.hidden = sid !== id;
    for (const [sid, b] of this.railButtons) {
      if (sid === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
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
  async start(): Promise<void> {
    const hardware = commands.detect_hardware();
    const catalog = commands.get_model_catalog();
    const report = await hardware;
    this.hardware.show(report, jsonView);
    if (report.ok) {
      const recommendations = await commands.get_recommendations({ report: report.value });
      this.recommendations.show(recommendations, jsonView);
      this.firstRun.setRecommendations(recommendations);
    } else {
      this.recommendations.note('Needs the hardware report, which is not available.');
      this.firstRun.setRecommendations(null);
    }
    this.catalog.show(await catalog, (v) => namedList(v?.entries ?? v, ['name', 'displayName', 'id'], 'The catalog is empty.'));

    const workspaces = await commands.list_workspaces();
    this.workspaces.loaded(workspaces);

    this.subscribe();

    const activeId = workspaces.ok ? workspaces.value.activeId : null;
    const loads: Promise<void>[] = [
      this.library.load(),
      commands.list_operations().then((r) => this.ops.loaded(r)),
      commands.file_list().then((r) => this.files.loaded(r)),
      this.chat.setWorkspace(activeId),
      commands.get_preferences().then((r) => this.settings.loaded(r)),
      commands.get_coach_state().then((r) => this.walk.setState(r.ok ? r.value : { schema: 1, seen: [] })),
      commands.get_templates().then((r) => this.workspaces.setTemplates(r)),
    ];
    this.workspaces.onActiveChange = (id, ws) => {
      this.setTitle(ws);
      this.files.setWorkspace(ws);
      this.library.setWorkspace(ws);
      void this.chat.setWorkspace(id);
    };
    this.files.onWorkspaceFilesChange = () => void this.workspaces.refresh();
    const active = workspaces.ok ? (workspaces.value.workspaces.find((w) => w.id === activeId) ?? null) : null;
    this.setTitle(active);
    this.files.setWorkspace(active);
    this.library.setWorkspace(active);
    this.library.onWorkspaceChange = () => void this.workspaces.refresh();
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
    listen('telemetry://sample', (p) => {
      this.telemetry.textContent = JSON.stringify(p, null, 2);
    });
    listen('runtime://server', (p) => {
      const { phase, detail } = (p ?? {}) as Partial<ServerEvent>;
      this.runtime.textContent = [phase, detail].filter((x) => typeof x === 'string' && x).join(': ') || JSON.stringify(p);
    });
    this.files.subscribe();
  }
}

installDragRegion();
const root = document.getElementById('app');
if (root) {
  void installStyles().then(() => {
    const page = new Page(root);
    void page.start();
  });
}
