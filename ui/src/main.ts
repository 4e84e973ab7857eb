import './fonts.css';
import './styles.css';
import { commands, type Workspace } from './api';
import { h } from './dom';
import { installDragRegion } from './drag';
import { BenchmarkPanel } from './benchmark';
import { ChatScreen } from './chat';
import { EmbedModelPanel } from './embed_model';
import { EnginePanel } from './engine';
import { FilesScreen } from './files';
import { IndexControls } from './indexing';
import { attachEvents } from './ipc';
import { LibraryScreen } from './library';
import { MachineScreen } from './machine';
import { ModelsScreen } from './models';
import { OpsDrawer } from './ops';
import { Block, jsonView, namedList } from './view';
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

class Page {
  readonly screens = new Map<ScreenId, HTMLElement>();
  readonly railButtons = new Map<ScreenId, HTMLButtonElement>();
  readonly ops = new OpsDrawer();
  readonly workspaces = new WorkspacesScreen();
  readonly titleText = h('span', { class: 'title-text', text: 'quor' });
  readonly settings: HTMLElement;

  readonly machine = new MachineScreen();
  readonly models = new ModelsScreen();
  readonly library = new LibraryScreen();
  readonly benchmark = new BenchmarkPanel();
  private started = false;
  readonly files = new FilesScreen();
  readonly indexing = new IndexControls(this.files);
  readonly embedModel = new EmbedModelPanel();
  readonly chat = new ChatScreen();
  readonly preferences = new Block('Preferences', 'get_preferences');
  readonly coach = new Block('Walkthroughs', 'get_coach_state');
  readonly templates = new Block('Templates', 'get_templates');
  readonly libraryEngine = new EnginePanel();
  readonly chatEngine = new EnginePanel();

  constructor(root: HTMLElement) {
    const rail = h('nav', { class: 'rail', attrs: { 'aria-label': 'Screens' } });
    for (const [id, label] of SCREENS) {
      const b = h('button', { class: 'rail-item', text: label, attrs: { type: 'button', 'data-screen': id } });
      b.addEventListener('click', () => this.show(id));
      this.railButtons.set(id, b);
      rail.append(b);
    }
    const settingsToggle = h('button', { class: 'rail-item', text: 'Settings', attrs: { type: 'button' } });
    rail.append(h('div', { class: 'rail-foot' }, this.ops.toggle, settingsToggle));

    this.settings = h(
      'aside',
      { class: 'drawer settings', attrs: { 'aria-label': 'Settings', hidden: '' } },
      h('h2', { text: 'Settings' }),
      this.preferences.el,
      this.coach.el,
      this.templates.el,
    );
    settingsToggle.addEventListener('click', () => {
      this.settings.hidden = !this.settings.hidden;
    });

    const screen = (id: ScreenId, title: string, ...content: Node[]) => {
      const el = h('section', { class: 'screen', attrs: { 'data-screen': id, 'aria-label': title, hidden: '' } }, h('h1', { text: title }), ...content);
      this.screens.set(id, el);
      return el;
    };
    const main = h(
      'main',
      { class: 'content' },
      screen('machine', 'Your machine', this.machine.el),
      screen('models', 'Models', this.models.el),
      screen('library', 'Library', this.library.el, this.libraryEngine.el, this.benchmark.el),
      screen('files', 'Files', this.embedModel.el, this.indexing.banner, this.files.el),
      screen('chat', 'Chat', this.chat.el, this.chatEngine.el),
      screen('workspaces', 'Workspaces', this.workspaces.el),
    );

    const titlebar = h('header', { class: 'titlebar', attrs: { 'data-drag-region': '' } }, this.titleText);
    root.append(titlebar, h('div', { class: 'frame' }, rail, main, this.ops.el, this.settings));
    this.show('machine');
  }

  show(id: ScreenId): void {
    // The Models screen marks what is installed as the library is when the screen opens.
    if (id === 'models') void commands.list_library().then((r) => this.models.setLibrary(r));
    for (const [sid, el] of this.screens) el.hidden = sid !== id;
    for (const [sid, b] of this.railButtons) {
      if (sid === id) b.setAttribute('aria-current', 'page');
      else b.removeAttribute('aria-current');
    }
    if (id === 'library' && this.started) void this.benchmark.load();
    if (id === 'files') void this.embedModel.refresh();
    if (id === 'machine') this.machine.refresh();
    if (id === 'chat') void this.chat.loadSettings();
  }

  /** The calls the page makes when it opens, in their order. */
  async start(): Promise<void> {
    this.started = true;
    const hardware = commands.detect_hardware();
    const catalog = commands.get_model_catalog();
    const report = await hardware;
    this.machine.showReport(report);
    this.models.setCatalog(await catalog);
    await this.models.setHardware(report);

    const workspaces = await commands.list_workspaces();
    this.workspaces.loaded(workspaces);

    this.subscribe();

    const activeId = workspaces.ok ? workspaces.value.activeId : null;
    const loads: Promise<void>[] = [
      this.library.load(),
      this.machine.load(),
      this.benchmark.results.refresh(),
      commands.list_operations().then((r) => {
        if (r.ok) this.indexing.loadedOps(r.value);
        this.ops.loaded(r);
        if (r.ok) this.models.setOperations(r.value);
      }),
      commands.file_list().then((r) => {
        if (r.ok) this.indexing.showBanner(r.value);
        this.files.loaded(r);
      }),
      this.chat.setWorkspace(activeId),
      this.libraryEngine.load(),
      this.chatEngine.load(),
      commands.get_preferences().then((r) => this.preferences.show(r, jsonView)),
      commands.get_coach_state().then((r) => this.coach.show(r, jsonView)),
      commands.get_templates().then((r) => {
        this.templates.show(r, (v) => namedList(v?.templates ?? v, ['name', 'title', 'id'], 'No templates.'));
        this.workspaces.setTemplates(r);
      }),
    ];
    for (const engine of [this.libraryEngine, this.chatEngine]) engine.setWorkspace(activeId);
    this.workspaces.onActiveChange = (id, ws) => {
      this.setTitle(ws);
      for (const engine of [this.libraryEngine, this.chatEngine]) engine.setWorkspace(id);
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
    this.models.onInstalled = () => void this.library.refresh();
    this.chat.onWorkspaceChange = () => void this.workspaces.refresh();
    await Promise.all(loads);
  }

  private setTitle(ws: Workspace | null): void {
    this.titleText.textContent = ws ? `quor — ${ws.name}` : 'quor';
  }

  private subscribe(): void {
    attachEvents();
    this.ops.subscribe();
    this.embedModel.subscribe();
    this.models.subscribe();
    this.indexing.subscribe();
    this.files.subscribe();
  }
}

installDragRegion();
const root = document.getElementById('app');
if (root) {
  const page = new Page(root);
  void page.start();
}
