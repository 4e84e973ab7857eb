import { commands, type ApiInfo, type LibraryModel, type ServerEvent, type WorkspaceList } from './api';
import { h, clear } from './dom';
import { listen } from './ipc';
import { errorLine } from './view';

/** What the engine is doing, as one line: starting with its progress, ready, or stopped. */
export function engineStateText(e: ServerEvent): string {
  const model = e.modelName ?? 'the model';
  switch (e.phase) {
    case 'starting':
      return `Starting ${model}: ${e.detail}`;
    case 'ready': {
      const where = e.backend === 'ollama' ? 'served by Ollama' : `on port ${e.port ?? '?'}`;
      const on = e.backend === 'ollama' ? '' : e.gpuActive ? ' (GPU)' : ' (CPU)';
      // A GPU that was seen but could not be used: the reason, as the core words it.
      return e.detail ? `Ready: ${model} ${where}${on} — ${e.detail}` : `Ready: ${model} ${where}${on}`;
    }
    case 'stopped':
      return `Stopped: ${e.detail || 'no model loaded'}`;
    default:
      return `${e.phase}: ${e.detail}`;
  }
}

/**
 * The engine's state with its start and stop buttons, for every screen where a model is chosen.
 * Each panel follows "runtime://server" itself; Start loads the active workspace's model.
 * A failed start or stop is shown as a sentence under the buttons.
 */
export class EnginePanel {
  /** Every panel of the page: a failed start is shown on all of them, as events are. */
  private static readonly panels = new Set<EnginePanel>();
  readonly el: HTMLElement;
  private workspaceId: string | null = null;
  private busy = false;
  /** The engine is starting or holds a model (as last reported): Start waits, Stop can act. */
  private running = false;
  private events = 0; // "runtime://server" events shown so far
  private readonly state = h('p', { class: 'engine-state', text: 'Stopped: no model loaded', attrs: { role: 'status' } });
  private readonly startButton = h('button', { class: 'primary', text: 'Start engine', attrs: { type: 'button' } });
  private readonly stopButton = h('button', { text: 'Stop engine', attrs: { type: 'button' } });
  private readonly problem = h('div', { class: 'engine-error' });
  /** Whose model is loaded, said against the active workspace (empty when it is that one's). */
  private readonly whose = h('p', { class: 'engine-whose muted' });
  private workspaces: WorkspaceList | null = null;
  private models: LibraryModel[] = [];
  /** The loaded model, as last reported: its digest when known, else its name. */
  private loaded: { sha: string | null; name: string | null } | null = null;

  constructor() {
    this.el = h(
      'section',
      { class: 'block engine', attrs: { 'aria-label': 'Engine' } },
      h('h3', { text: 'Engine' }),
      this.state,
      this.whose,
      h('div', { class: 'engine-actions' }, this.startButton, this.stopButton),
      this.problem,
    );
    this.startButton.addEventListener('click', () => void this.start());
    this.stopButton.addEventListener('click', () => void this.stop());
    listen('runtime://server', (p) => this.showEvent(p as ServerEvent));
    EnginePanel.panels.add(this);
    this.refreshButtons();
  }

  /** The workspace whose model Start loads; null disables Start. */
  setWorkspace(id: string | null): void {
    this.workspaceId = id;
    this.refreshButtons();
    this.sayWhose();
  }

  /** The workspaces: the panel names whose model is loaded. */
  setWorkspaces(list: WorkspaceList): void {
    this.workspaces = list;
    this.sayWhose();
  }

  /** The installed models, by whose names the panel speaks. */
  setModels(models: LibraryModel[]): void {
    this.models = models;
    this.sayWhose();
  }

  /**
   * Under the state: nothing when the loaded model is the active workspace's; otherwise the
   * workspace whose model it is, and what the active one has (none, or another model that
   * loads on its next message).
   */
  private sayWhose(): void {
    const list = this.workspaces;
    const active = list?.workspaces.find((w) => w.id === (this.workspaceId ?? list.activeId)) ?? null;
    const loaded = this.loaded;
    let text = '';
    if (loaded && list) {
      const sha = loaded.sha ?? this.models.find((m) => m.displayName === loaded.name)?.sha256 ?? null;
      if (!active || sha === null || active.activeModel !== sha) {
        const owners = sha === null ? [] : list.workspaces.filter((w) => w.activeModel === sha).map((w) => `“${w.name}”`);
        const of = owners.length ? `This is the model of ${owners.join(', ')}` : 'No workspace uses this model now';
        const mine = !active
          ? ''
          : active.activeModel
            ? `; “${active.name}” uses ${this.models.find((m) => m.sha256 === active.activeModel)?.displayName ?? 'another model'}, which loads with its next message.`
            : `; “${active.name}” has no model yet.`;
        text = of + (mine || '.');
      }
    }
    this.whose.textContent = text;
    this.whose.hidden = !text;
  }

  /** Reads the engine's state once (the page may open while an engine runs). */
  async load(): Promise<void> {
    const before = this.events;
    const info = await commands.get_api_info();
    // An event that arrived meanwhile is newer than this answer.
    if (info.ok && this.events === before) this.showInfo(info.value);
  }

  private showInfo(info: ApiInfo): void {
    this.state.textContent = info.running ? `Ready: ${info.modelName ?? 'a model'} at ${info.baseUrl}` : 'Stopped: no model loaded';
    this.state.title = this.state.textContent;
    this.state.dataset.phase = info.running ? 'ready' : 'stopped';
    this.running = info.running;
    this.loaded = info.running ? { sha: null, name: info.modelName } : null;
    this.refreshButtons();
    this.sayWhose();
  }

  private showEvent(e: ServerEvent): void {
    if (!e || typeof e.phase !== 'string') return;
    this.events += 1;
    this.state.textContent = engineStateText(e);
    this.state.title = this.state.textContent;
    this.state.dataset.phase = e.phase;
    this.running = e.phase === 'starting' || e.phase === 'ready';
    this.loaded = this.running ? { sha: e.modelSha, name: e.modelName } : null;
    if (e.phase !== 'stopped') clear(this.problem);
    this.refreshButtons();
    this.sayWhose();
  }

  private refreshButtons(): void {
    this.startButton.disabled = this.busy || this.running || this.workspaceId === null;
    this.startButton.title = this.workspaceId === null ? 'Choose a workspace first' : this.running ? 'The engine is running' : '';
    this.stopButton.disabled = !this.running;
    this.stopButton.title = this.running ? '' : 'The engine is stopped';
  }

  private async start(): Promise<void> {
    if (this.workspaceId === null) return;
    clear(this.problem);
    this.busy = true;
    this.refreshButtons();
    const r = await commands.start_engine({ workspaceId: this.workspaceId });
    this.busy = false;
    this.refreshButtons();
    if (!r.ok) for (const panel of EnginePanel.panels) panel.showFailure(r.error);
  }

  private showFailure(error: Parameters<typeof errorLine>[0]): void {
    this.state.textContent = 'Failed';
    this.state.dataset.phase = 'failed';
    this.running = false;
    this.refreshButtons();
    this.problem.replaceChildren(errorLine(error));
  }

  private async stop(): Promise<void> {
    clear(this.problem);
    const r = await commands.stop_engine();
    if (!r.ok) this.problem.replaceChildren(errorLine(r.error));
  }
}
