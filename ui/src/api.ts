// The page's commands: every command of the core with its arguments and its result, the
// records that cross the channel, and the one way to call them.
//
// Screens call `commands.<name>(args)` (or `call(name, args)`); both check the name, the
// argument keys and their types, and give the result its record type. No other module
// passes a command name to the channel. A core test compares the keys of `Commands` with the
// core's route table, so a command missing here, or one the core does not have, fails the
// build's tests.
//
// The core checks every argument; the result types are what the core answers and are not
// checked again here (a value is used as the core sent it).

import { invoke } from './ipc';

/** A call's outcome: the success value, or the failure value exactly as it arrived. */
export type Outcome<T = unknown> = { ok: true; value: T } | { ok: false; error: unknown };

// --- records -----------------------------------------------------------------------------

/** Times are UTC RFC 3339 texts with a +00:00 offset; ids of models and documents are SHA-256 texts. */
export type Sha256 = string;

export interface Workspace {
  schema: number;
  id: string;
  name: string;
  purpose: string;
  accentHue: number;
  glyph: string;
  createdAt: string;
  lastOpenedAt: string;
  modelRefs: Sha256[];
  activeModel: Sha256 | null;
  templateId: string | null;
  systemPrompt: string | null;
  fileRefs: Sha256[];
  ragOn: boolean;
}

export interface WorkspaceList {
  /** Most recently opened first. */
  workspaces: Workspace[];
  activeId: string | null;
  /** Directory names whose manifest could not be read. */
  damaged: string[];
}

export type OperationKind = 'download' | 'engineFetch' | 'engine' | 'generation' | 'import' | 'index' | 'mcp' | 'benchmark';

export interface OperationRetry {
  kind: 'download';
  entry_id: string;
  quant: string;
}

export interface Operation {
  id: string;
  kind: OperationKind;
  state: 'running' | 'failed' | 'cancelled';
  label: string;
  detail: string | null;
  progressCurrent: number | null;
  progressTotal: number | null;
  resourceNote: string | null;
  startedAt: string;
  error: string | null;
  cancellable: boolean;
  retry: OperationRetry | null;
}

export interface Preferences {
  schema: number;
  accent: string;
  ragAutoIndex: boolean;
  ragK: number;
  ragCtxBudget: number;
  ragTierDefault: 'vector' | 'graph' | 'auto';
  /** The engine and the embedding server run on the CPU even where a GPU is usable. */
  forceCpuRuntime: boolean;
}

export interface CoachState {
  schema: number;
  seen: string[];
}

export interface UserPrompt {
  id: string;
  title: string;
  category: string;
  body: string;
  createdAt: string;
}

export interface CuratedPrompt {
  id: string;
  title: string;
  category: string;
  body: string;
}

export interface CuratedSet {
  version: string;
  prompts: CuratedPrompt[];
}

export type Role = 'general' | 'coding' | 'reasoning' | 'embedding';

export interface WorkspaceTemplate {
  id: string;
  name: string;
  description: string;
  glyph: string;
  accentHue: number;
  purpose: string;
  modelRole: Role;
  ragEnabled: boolean;
  suggestedTools: string[];
}

export interface TemplateSet {
  version: string;
  templates: WorkspaceTemplate[];
}

// The machine.

export type ComputeClass = 'cpuOnly' | 'vramLow' | 'vramMid' | 'vramHigh' | 'vramWorkstation';

export interface CpuInfo {
  brand: string;
  physicalCores: number | null;
  logicalCores: number;
  baseFrequencyMhz: number;
  arch: string;
}

export interface MemoryInfo {
  totalBytes: number;
  availableBytes: number;
}

export interface GpuInfo {
  name: string;
  vendor: 'nvidia' | 'amd' | 'intel' | 'other';
  vramTotalBytes: number | null;
  vramUsedBytes: number | null;
  driverVersion: string | null;
  cudaVersion: string | null;
  architecture: string | null;
  computeCapability: string | null;
  temperatureC: number | null;
  utilizationPct: number | null;
  source: string;
}

export interface DiskInfo {
  name: string;
  mount: string;
  totalBytes: number;
  availableBytes: number;
  /** "HDD", "SSD", or "Unknown(n)". */
  kind: string;
}

export interface OsInfo {
  name: string;
  version: string;
  hostname: string;
  arch: string;
}

export interface HardwareReport {
  cpu: CpuInfo;
  memory: MemoryInfo;
  gpus: GpuInfo[];
  disks: DiskInfo[];
  os: OsInfo;
  computeClass: ComputeClass;
  isUnifiedMemory: boolean;
  gpuMemoryBudgetBytes: number;
  detectedAt: string;
}

// The model library.

export interface QuantFile {
  name: string;
  sizeBytes: number;
  sha256: Sha256;
}

export interface QuantOption {
  label: string;
  fileGb: number;
  minMemGb: number;
  files: QuantFile[];
}

export interface CatalogEntry {
  id: string;
  family: string;
  name: string;
  paramsB: number;
  roles: Role[];
  quality: number;
  contextLength: number;
  license: string;
  hfRepo: string;
  blurb: string;
  quants: QuantOption[];
}

export interface Catalog {
  version: string;
  entries: CatalogEntry[];
}

export type FitMode = 'gpuFull' | 'gpuTight' | 'partialOffload' | 'cpu' | 'exceeds';

export interface Pick {
  entryId: string;
  name: string;
  family: string;
  paramsB: number;
  roles: Role[];
  quality: number;
  blurb: string;
  quant: string;
  fileGb: number;
  estMemGb: number;
  headroomGb: number;
  headroomPct: number;
  fitMode: Exclude<FitMode, 'exceeds'>;
  gpuOffloadPct: number | null;
  maxCtx: number;
  note: string;
}

export interface QuantFit {
  entryId: string;
  quant: string;
  fitMode: FitMode;
  estMemGb: number;
  gpuOffloadPct: number | null;
  maxCtx: number;
}

export interface RolePick {
  role: Role;
  pick: Pick;
}

export interface Recommendations {
  mode: 'cpuOnly' | 'gpuFull';
  computeClass: ComputeClass;
  budgetGb: number;
  ramBudgetGb: number;
  gpuCount: number;
  multiGpu: boolean;
  vramInUseGb: number;
  defaultCtx: number;
  best: Pick | null;
  alternates: Pick[];
  byRole: RolePick[];
  fits: QuantFit[];
  notes: string[];
}

export interface LibraryModel {
  schema: number;
  sha256: Sha256;
  fileName: string;
  path: string;
  sizeBytes: number;
  displayName: string;
  entryId: string | null;
  quant: string | null;
  /** "huggingface" or "ollama". */
  source: string;
  addedAt: string;
  /** What the core read of the model: its catalog entry's roles, or its file's header. Not stored. */
  role: ModelRole;
}

/** A model answers chats, or only turns text into vectors for document search. */
export type ModelRole = 'chat' | 'embedding';

/** The payload of "download://progress". */
export interface DownloadProgress {
  sha256: Sha256;
  entryId: string;
  quant: string;
  fileName: string;
  receivedBytes: number;
  totalBytes: number;
  /** The rate over the last reporting window; 0 outside "downloading". */
  bytesPerSec: number;
  state: 'starting' | 'downloading' | 'verifying' | 'done' | 'failed' | 'cancelled';
  /** The error's display text, for "failed" and "cancelled". */
  error: string | null;
}

export interface OllamaStatus {
  /** A store was found: the import reads it. */
  available: boolean;
  root: string | null;
  modelCount: number;
  /** The Ollama service's base when it answers: it then embeds the documents. */
  service: string | null;
}

export interface ImportSummary {
  found: number;
  imported: number;
  alreadyInLibrary: number;
  skipped: string[];
}

// The engine and the conversations.

export interface ApiInfo {
  expose: boolean;
  running: boolean;
  baseUrl: string;
  apiKey: string;
  modelName: string | null;
}

/** The payload of "runtime://server". */
export interface ServerEvent {
  phase: string;
  modelSha: Sha256 | null;
  modelName: string | null;
  port: number | null;
  backend: string | null;
  gpuActive: boolean;
  vramAtLoadBytes: number | null;
  detail: string;
}

export interface GenStats {
  ttftMs: number;
  promptN: number;
  predictedN: number;
  promptPerSecond: number;
  predictedPerSecond: number;
  contextUsed: number;
  gpuActive: boolean;
  cancelled: boolean;
}

export interface Source {
  docId: string;
  docName: string;
  chunkIndex: number;
  score: number;
  excerpt: string;
  pageStart: number | null;
  pageEnd: number | null;
  fileName: string | null;
}

export interface ToolStep {
  server: string;
  tool: string;
  arguments: string;
  result: string;
  ok: boolean;
}

export interface ChatMessage {
  /** "user" or "assistant"; other texts read from a file are kept. */
  role: string;
  content: string;
  ts: string;
  stats: GenStats | null;
  sources: Source[];
  toolSteps: ToolStep[];
}

export interface Conversation {
  schema: number;
  id: string;
  workspaceId: string;
  title: string;
  modelSha: Sha256 | null;
  createdAt: string;
  updatedAt: string;
  messages: ChatMessage[];
}

/** The payload of "chat://delta": one streamed piece of a reply. */
export interface ChatDelta {
  workspaceId: string;
  conversationId: string;
  delta: string;
}

/** The payload of "chat://done": the whole reply and its statistics, or the failure's text. */
export interface ChatDone {
  workspaceId: string;
  conversationId: string;
  content: string;
  stats: GenStats | null;
  error: string | null;
}

export interface ConversationMeta {
  id: string;
  title: string;
  updatedAt: string;
  messageCount: number;
}

export interface SearchMatch {
  messageIndex: number;
  role: string;
  snippet: string;
}

export interface SearchHit extends ConversationMeta {
  matches: SearchMatch[];
}

/** "json" exports the stored record; any other word a Markdown transcript. */
export type ExportFormat = 'json' | 'markdown';

// The documents.

export interface IndexedFile {
  sha256: Sha256;
  name: string;
  mime: string;
  bytes: number;
  addedAt: string;
  extractStatus: string;
  indexStatus: string;
  indexTier: string;
  graphStatus: string;
  error: string | null;
  chunkCount: number;
  /** Ids of the workspaces that hold the document. */
  attachedTo: string[];
}

export interface IndexReport {
  sha256: Sha256;
  name: string;
  indexStatus: string;
  indexTier: string;
  graphStatus: string;
  error: string | null;
  extractedChars: number;
  totalChunks: number;
  badChunks: number;
  extractMs: number;
  embedMs: number;
  health: 'grey' | 'amber' | 'green';
}

/** "auto" (or any other text) clears a document's tier override. */
export type TierChoice = 'vector' | 'graph' | 'auto';

// Monitoring.

export interface BenchResult {
  schema: number;
  modelSha: Sha256;
  modelName: string;
  ttftMs: number;
  genTps: number;
  promptTps: number;
  gpuActive: boolean;
  prompts: number;
  ranAt: string;
}

export interface MetricsSettings {
  schema: number;
  share: boolean;
}

export interface HwKey {
  gpu: string | null;
  vramGb: number | null;
  driver: string | null;
  cpu: string;
  ramGb: number;
  os: string;
}

export interface MetricsRecord {
  schema: number;
  ts: string;
  event: 'generation' | 'failure';
  hw: HwKey;
  llamaBuild: string;
  appVersion: string;
  modelSha: Sha256;
  ctx: number;
  gpuActive: boolean;
  ttftMs: number | null;
  promptN: number | null;
  promptPerSecond: number | null;
  predictedN: number | null;
  predictedPerSecond: number | null;
  vramAtLoadBytes: number | null;
  errorKind: string | null;
}

// --- the commands of the core --------------------------------------------------------------

type None = Record<string, never>;

/**
 * Every command of the core: its arguments (the exact keys the core reads; an optional key
 * may be left out or sent as null) and its success value (null for a command without one).
 */
export interface Commands {
  // workspaces
  list_workspaces: { args: None; result: WorkspaceList };
  create_workspace: {
    args: { name: string; purpose: string; accentHue: number; glyph: string; templateId?: string | null };
    result: Workspace;
  };
  activate_workspace: { args: { id: string }; result: Workspace };
  delete_workspace: { args: { id: string }; result: WorkspaceList };
  set_workspace_model: { args: { id: string; sha256?: Sha256 | null }; result: Workspace };
  set_workspace_system_prompt: { args: { id: string; prompt?: string | null }; result: Workspace };
  set_workspace_rag: { args: { workspaceId: string; on: boolean }; result: Workspace };
  workspace_attach_file: { args: { workspaceId: string; sha256: Sha256 }; result: Workspace };
  workspace_detach_file: { args: { workspaceId: string; sha256: Sha256 }; result: Workspace };

  // settings and libraries
  get_data_root: { args: None; result: string };
  reveal_data_root: { args: None; result: null };
  get_preferences: { args: None; result: Preferences };
  set_accent: { args: { accent: string }; result: Preferences };
  set_preferences: { args: { prefs: Preferences }; result: Preferences };
  get_coach_state: { args: None; result: CoachState };
  coach_mark_seen: { args: { id: string }; result: CoachState };
  coach_reset: { args: None; result: CoachState };
  get_curated_prompts: { args: None; result: CuratedSet };
  list_user_prompts: { args: None; result: UserPrompt[] };
  save_user_prompt: {
    args: { id?: string | null; title: string; category: string; body: string };
    result: UserPrompt[];
  };
  delete_user_prompt: { args: { id: string }; result: UserPrompt[] };
  get_templates: { args: None; result: TemplateSet };

  // the machine and the model library
  detect_hardware: { args: None; result: HardwareReport };
  get_model_catalog: { args: None; result: Catalog };
  get_recommendations: { args: { report: HardwareReport }; result: Recommendations };
  list_library: { args: None; result: LibraryModel[] };
  start_download: { args: { entryId: string; quant: string }; result: null };
  cancel_download: { args: { sha256: Sha256 }; result: null };
  delete_model: { args: { sha256: Sha256 }; result: LibraryModel[] };
  get_ollama_status: { args: None; result: OllamaStatus };
  import_ollama: { args: None; result: ImportSummary };

  // the engine
  start_engine: { args: { workspaceId: string }; result: null };
  stop_engine: { args: None; result: null };
  get_api_info: { args: None; result: ApiInfo };

  // conversations; the three sending commands answer the conversation's id
  chat_send: { args: { workspaceId: string; conversationId?: string | null; message: string }; result: string };
  regenerate_reply: { args: { workspaceId: string; conversationId: string }; result: string };
  edit_and_resend: {
    args: { workspaceId: string; conversationId: string; messageIndex: number; content: string };
    result: string;
  };
  search_conversations: { args: { workspaceId: string; query: string }; result: SearchHit[] };
  list_conversations: { args: { workspaceId: string }; result: ConversationMeta[] };
  get_conversation: { args: { workspaceId: string; conversationId: string }; result: Conversation };
  delete_conversation: { args: { workspaceId: string; conversationId: string }; result: ConversationMeta[] };
  rename_conversation: {
    args: { workspaceId: string; conversationId: string; title: string };
    result: ConversationMeta[];
  };
  export_conversation: {
    args: { workspaceId: string; conversationId: string; format: ExportFormat; dest: string };
    result: null;
  };
  /** Answers the new conversation's id. */
  fork_conversation: { args: { workspaceId: string; conversationId: string; upto: number }; result: string };
  cancel_generation: { args: { conversationId: string }; result: null };

  // operations
  list_operations: { args: None; result: Operation[] };
  cancel_operation: { args: { id: string }; result: null };
  dismiss_operation: { args: { id: string }; result: null };
  retry_operation: { args: { id: string }; result: null };

  // documents; file_add answers the document's SHA-256
  file_add: { args: { path: string }; result: Sha256 };
  index_file: { args: { sha256: Sha256 }; result: null };
  reindex_file: { args: { sha256: Sha256 }; result: null };
  upgrade_file_to_graph: { args: { sha256: Sha256 }; result: null };
  file_list: { args: None; result: IndexedFile[] };
  file_remove: { args: { sha256: Sha256 }; result: IndexedFile[] };
  file_reveal: { args: { sha256: Sha256 }; result: null };
  file_index_report: { args: { sha256: Sha256 }; result: IndexReport };
  file_set_tier: { args: { sha256: Sha256; tier: TierChoice }; result: null };

  // benchmarks and metrics
  run_benchmark: { args: { modelSha: Sha256; modelName: string }; result: BenchResult };
  list_benchmarks: { args: None; result: BenchResult[] };
  get_metrics_settings: { args: None; result: MetricsSettings };
  set_metrics_share: { args: { share: boolean }; result: MetricsSettings };
  get_metrics_history: { args: { limit: number }; result: MetricsRecord[] };
  /** The newest journal record, or an example one; any JSON value. */
  get_metrics_sample: { args: None; result: unknown };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName> = Commands[K]['result'];

/** The argument list of a command: optional when the command needs no argument. */
type ArgList<A> = {} extends A ? [args?: A] : [args: A];

/** Calls a command of the core. Never rejects: a failure is kept in the outcome for display. */
export async function call<K extends CommandName>(name: K, ...[args]: ArgList<ArgsOf<K>>): Promise<Outcome<ResultOf<K>>> {
  return settle<ResultOf<K>>(name, args ?? {});
}

/** Each command as a function: `commands.create_workspace({ ... })` is `call('create_workspace', { ... })`. */
export type CommandFunctions = {
  readonly [K in CommandName]: (...args: ArgList<ArgsOf<K>>) => Promise<Outcome<ResultOf<K>>>;
};

const bound = new Map<string, (args?: object) => Promise<Outcome>>();

export const commands: CommandFunctions = new Proxy({} as CommandFunctions, {
  get(_target, name) {
    // Only the declared names reach this getter in checked code; anything else (a symbol,
    // `then` when the object is awaited) is not a command.
    if (typeof name !== 'string' || name === 'then') return undefined;
    let fn = bound.get(name);
    if (!fn) {
      fn = (args?: object) => settle(name, args ?? {});
      bound.set(name, fn);
    }
    return fn;
  },
});

// --- the shell's own commands --------------------------------------------------------------

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

/** The commands the window shell answers itself (their names hold ':'). */
export interface ShellCommands {
  /** The chosen path(s), or null when the user cancelled. */
  'dialog:open': { args: OpenDialogOptions; result: string | string[] | null };
  /** The chosen path, or null when the user cancelled. */
  'dialog:save': { args: SaveDialogOptions; result: string | null };
  'window:start_dragging': { args: None; result: null };
  'window:internal_toggle_maximize': { args: None; result: null };
}

function shell<K extends keyof ShellCommands>(name: K, args: ShellCommands[K]['args']): Promise<Outcome<ShellCommands[K]['result']>> {
  return settle(name, args);
}

export const openDialog = (options: OpenDialogOptions = {}) => shell('dialog:open', { ...options });
export const saveDialog = (options: SaveDialogOptions = {}) => shell('dialog:save', { ...options });
export const startDragging = () => shell('window:start_dragging', {});
export const toggleMaximize = () => shell('window:internal_toggle_maximize', {});

async function settle<T>(name: string, args: object): Promise<Outcome<T>> {
  try {
    return { ok: true, value: await invoke<T>(name, args as Record<string, unknown>) };
  } catch (error) {
    return { ok: false, error };
  }
}
