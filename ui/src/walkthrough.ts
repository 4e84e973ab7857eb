import { commands, type CoachState } from './api';
import { h } from './dom';
import { errorLine } from './view';

/**
 * One step: the control it points at (a selector; of several, the first that shows), a heading
 * and a sentence. `room`: the control's container (a selector matched from the control outwards)
 * above which an empty band opens for the card when there is no free place beside the control;
 * the control itself when absent.
 */
export interface Step {
  target: string;
  title: string;
  text: string;
  room?: string;
}

/**
 * The walkthroughs the page starts, by id. Each step points at a control through a stable
 * selector; a step whose control does not show (not on the page, or folded away) is passed
 * over and not counted, and a walkthrough with no control showing does not start.
 */
export const WALKTHROUGHS: Record<string, Step[]> = {
  workspaces: [
    { target: '[data-screen=workspaces] form.create-form', title: 'Workspaces', text: 'A workspace keeps its own purpose, system prompt, model and documents. Create one here.' },
    { target: '[data-screen=workspaces] .workspace-list', title: 'Your workspaces', text: 'Pick the active workspace, set its system prompt and switch retrieval over its documents on or off.' },
    { target: '.rail [data-screen=chat]', title: 'Then chat', text: 'Chats always run in the active workspace.' },
  ],
  settings: [
    { target: '[data-tour=accent]', title: 'Accent colour', text: 'Choose the colour of the page; it changes at once and is kept.' },
    { target: '[data-tour=auto-index]', title: 'Documents', text: 'Decide whether new documents are indexed as soon as they are added.' },
    { target: '[data-tour=replay]', title: 'Walkthroughs', text: 'Play every walkthrough again from here.' },
  ],
  models: [
    { target: '[data-screen=models] [data-tour=recommendations], [data-screen=models] [data-command=get_recommendations]', title: 'Recommended for this machine', text: 'These models fit your memory; the first is the best fit.' },
    { target: '[data-screen=models] [data-tour=catalog], [data-screen=models] [data-command=get_model_catalog]', title: 'The catalog', text: 'Every model that can be downloaded, with its sizes.' },
    { target: '.rail .ops-toggle', title: 'Operations', text: 'Downloads and other long work show their progress here, with a cancel button.' },
  ],
  benchmark: [
    { target: '[data-tour=benchmark]', title: 'Benchmark', text: 'Measure how fast a model answers on this machine.' },
    { target: '[data-tour=benchmark-results]', title: 'Results', text: 'Earlier runs stay listed here to compare.' },
  ],
  chatactions: [
    { target: '.conversation-view .messages', title: 'The conversation', text: 'Each reply shows its speed and the documents it drew on.' },
    { target: '.conversation-view .message-head button', room: '.message', title: 'Fork from here', text: 'Start a new conversation that keeps the messages up to this one.' },
    { target: '[data-tour=composer]', title: 'Write', text: 'Enter sends; Shift+Enter starts a new line.' },
  ],
  prompts: [
    { target: '[data-tour=curated]', title: 'Built-in prompts', text: 'Ready-made prompts by category; Insert puts one into the composer.' },
    { target: '[data-tour=prompt-form]', title: 'Your own', text: 'Write prompts you use often and keep them here.' },
  ],
  conversations: [
    { target: '[data-screen=chat] input[type=search]', title: 'Search', text: 'Find a conversation by its title or by any message in it.' },
    { target: '[data-screen=chat] .conversation-list', title: 'Conversations', text: 'The arrows move between them and Enter opens one; its Actions button (or Shift+F10) renames, forks, exports or deletes it.' },
    // In a narrow window the list and its search fold away behind this button.
    { target: '[data-screen=chat] .chat[data-narrow]:not([data-list=shown]) .list-toggle', room: '.chat-settings', title: 'Conversations', text: 'Your conversations and their search open from here, over the conversation.' },
    { target: '[data-tour=prompts-open]', title: 'Prompt library', text: 'Open your prompts and the built-in ones beside the chat.' },
  ],
  // Defined for later; the page does not start these.
  training: [],
  compare: [],
  knowledge: [],
};

/** Whether `el` is laid out and drawn (it may still be scrolled out of view). */
function visible(el: Element): boolean {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
}

/** The control a step points at now: the first of its selector's matches that is drawn. */
function resolve(step: Step): Element | null {
  return [...document.querySelectorAll(step.target)].find(visible) ?? null;
}

/**
 * Resolves once the layout that the page's last change causes has settled: after the next frame
 * (its resize observers included), at the latest after `limit` ms (a window that is not shown
 * draws no frames).
 */
function settled(limit = 100): Promise<void> {
  return new Promise((done) => {
    const timer = setTimeout(done, limit);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        done();
      }, 0),
    );
  });
}

/**
 * Runs the walkthroughs: at most one at a time, each started by itself only while its id is
 * not in the seen list; finishing, skipping or dismissing one marks it seen.
 */
export class Walkthroughs {
  private seen = new Set<string>();
  private loaded = false;
  private running: { id: string; steps: Step[]; at: number; card: HTMLElement; el: Element | null } | null = null;
  /** The walkthrough that starts once the layout has settled. */
  private starting: string | null = null;
  /** Ids offered while another was about to start. */
  private queued: string[] = [];
  private readonly layer: HTMLElement;
  /** Ids to offer again once the state is known (offers made before it was read). */
  private waiting: string[] = [];
  /** The element that has an empty band above it for the card, while a walkthrough runs. */
  private room: HTMLElement | null = null;
  /** Where the card sits from its control's corner, so that it moves with the control. */
  private offset: { x: number; y: number } | null = null;
  /** Ids offered while the page was busy, offered again by resume(). */
  private deferred: string[] = [];
  /**
   * Watches the current control: one that is folded away makes the step pointed at afresh, one
   * resized gets its card placed afresh, except while a reply is being written into it (the card
   * then only keeps its place beside it, and nothing is scrolled under the reader).
   */
  private readonly watch = new ResizeObserver(() => {
    const el = this.running?.el;
    if (el && (!el.isConnected || !visible(el))) this.render();
    else if (this.hold()) this.follow();
    else this.place();
  });
  /** Whether the page is busy (a reply is being written): no walkthrough starts then. */
  hold: () => boolean = () => false;

  constructor(private readonly defs: Record<string, Step[]> = WALKTHROUGHS) {
    this.layer = h('div', { class: 'coach-layer', attrs: { hidden: '' } });
    document.body.append(this.layer);
    window.addEventListener('resize', () => this.place());
    // A scroll moves the control: the card moves with it.
    document.addEventListener('scroll', () => this.follow(), { capture: true, passive: true });
  }

  /** The state read at start (or answered by a reset). */
  setState(state: CoachState): void {
    this.seen = new Set(state.seen);
    this.loaded = true;
    const waiting = this.waiting;
    this.waiting = [];
    for (const id of waiting) this.offer(id);
  }

  /** The walkthrough that runs (or is about to start). */
  get active(): string | null {
    return this.running?.id ?? this.starting;
  }

  /**
   * The screen or situation of `id` has arisen: starts it when it is due, once the screen's
   * layout has settled (a control folded away as the screen opens is not pointed at). Answers
   * whether it is due.
   */
  offer(id: string): boolean {
    if (!this.loaded) {
      if (!this.waiting.includes(id)) this.waiting.push(id);
      return false;
    }
    if (this.running || this.seen.has(id)) return false;
    if (this.starting) {
      // Offered again should the one about to start find nothing to point at.
      if (this.starting !== id && !this.queued.includes(id)) this.queued.push(id);
      return false;
    }
    if (this.hold()) {
      if (!this.deferred.includes(id)) this.deferred.push(id);
      return false;
    }
    // A walkthrough of a screen that is not shown has nothing to point at.
    if (!(this.defs[id] ?? []).some((step) => resolve(step) !== null)) return false;
    this.starting = id;
    void settled().then(() => {
      if (this.starting !== id) return; // dismissed meanwhile
      this.starting = null;
      if (this.hold()) {
        if (!this.deferred.includes(id)) this.deferred.push(id);
      } else {
        this.start(id);
      }
      const queued = this.queued;
      this.queued = [];
      for (const other of queued) this.offer(other);
    });
    return true;
  }

  private start(id: string): void {
    if (this.running || this.seen.has(id)) return;
    const steps = this.defs[id] ?? [];
    if (!steps.some((step) => resolve(step) !== null)) return;
    const card = h('div', { class: 'coach-card', attrs: { role: 'dialog', 'data-walkthrough': id } });
    card.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        void this.end();
      }
    });
    this.running = { id, steps, at: 0, card, el: null };
    this.layer.replaceChildren(card);
    this.layer.hidden = false;
    this.render();
  }

  /** The page is no longer busy: offers again what was offered meanwhile. */
  resume(): void {
    const deferred = this.deferred;
    this.deferred = [];
    for (const id of deferred) this.offer(id);
  }

  /**
   * Closes the running walkthrough and marks it seen (finish, skip and dismiss alike). One that
   * has not started yet is called off and stays due.
   */
  async end(): Promise<void> {
    this.starting = null;
    this.queued = [];
    const run = this.running;
    if (!run) return;
    this.running = null;
    this.watch.disconnect();
    this.layer.hidden = true;
    this.layer.replaceChildren();
    for (const el of document.querySelectorAll('.coach-target')) el.classList.remove('coach-target');
    this.closeRoom();
    this.seen.add(run.id);
    const r = await commands.coach_mark_seen({ id: run.id });
    if (r.ok) this.seen = new Set(r.value.seen);
    else {
      // The mark did not stick: say so where the user just was, for a moment.
      const note = h('div', { class: 'coach-card coach-error' }, errorLine(r.error));
      this.layer.replaceChildren(note);
      this.layer.hidden = false;
      setTimeout(() => {
        if (!this.running) this.layer.hidden = true;
      }, 4000);
    }
  }

  /** Moves to the next step (or the one before) whose control shows; past the last, ends. */
  private go(delta: 1 | -1): void {
    const run = this.running;
    if (!run) return;
    for (let i = run.at + delta; i >= 0 && i < run.steps.length; i += delta) {
      if (resolve(run.steps[i])) {
        run.at = i;
        this.render(delta);
        return;
      }
    }
    if (delta > 0) void this.end();
  }

  /**
   * Shows the current step. Its control is looked up afresh: when it no longer shows (folded
   * away, closed), the nearest step whose control shows is taken instead, in the direction the
   * walkthrough was going first; with none left it ends. Steps whose control does not show are
   * neither counted nor stopped at.
   */
  private render(direction: 1 | -1 = 1): void {
    const run = this.running;
    if (!run) return;
    const shown = run.steps.map((step) => resolve(step));
    const order = [...run.steps.keys()].filter((i) => (direction > 0 ? i >= run.at : i <= run.at));
    const back = [...run.steps.keys()].filter((i) => (direction > 0 ? i < run.at : i > run.at));
    if (direction < 0) order.reverse();
    if (direction > 0) back.reverse();
    const at = [...order, ...back].find((i) => shown[i] !== null);
    if (at === undefined) {
      void this.end();
      return;
    }
    run.at = at;
    const el = shown[at]!;
    const step = run.steps[at];
    run.el = el;
    for (const t of document.querySelectorAll('.coach-target')) t.classList.remove('coach-target');
    el.classList.add('coach-target');
    this.watch.disconnect();
    this.watch.observe(el);
    this.closeRoom();
    el.scrollIntoView({ block: 'nearest' });
    const counted = shown.flatMap((e, i) => (e ? [i] : []));
    const number = counted.indexOf(at) + 1;
    const last = number === counted.length;
    const previous = h('button', { text: 'Back', attrs: { type: 'button' }, on: { click: () => this.go(-1) } });
    previous.disabled = number === 1;
    const next = h('button', { class: 'primary', text: last ? 'Done' : 'Next', attrs: { type: 'button' }, on: { click: () => this.go(1) } });
    const skip = h('button', { text: 'Skip', attrs: { type: 'button', title: 'Skip this walkthrough' }, on: { click: () => void this.end() } });
    const close = h('button', { class: 'icon', text: '×', attrs: { type: 'button', 'aria-label': 'Close walkthrough' }, on: { click: () => void this.end() } });
    run.card.setAttribute('aria-label', `Walkthrough: ${step.title}`);
    run.card.replaceChildren(
      h('div', { class: 'row' }, h('strong', { text: step.title }), h('span', { class: 'spacer' }), h('span', { class: 'muted', text: `${number} of ${counted.length}` }), close),
      h('p', { text: step.text }),
      h('div', { class: 'row' }, skip, h('span', { class: 'spacer' }), previous, next),
    );
    this.place();
    next.focus();
  }

  /**
   * Puts the card beside its control, inside the content area (the window below its title bar)
   * and never over the control: below it, above it, right or left of it, the first that leaves
   * the controls, headings and texts beside the control uncovered. When none does in view, the
   * screen is scrolled to bring one into view; when there is still none, an empty band is opened
   * right above the control (or the step's `room`) while the walkthrough runs, and the card sits
   * in it. A control that no longer shows (folded away by a narrower window) makes the step
   * pointed at afresh.
   */
  private place(): void {
    const run = this.running;
    if (!run || !run.el) return;
    const target = run.el;
    if (!visible(target) || !target.isConnected) {
      this.render();
      return;
    }
    const card = run.card;
    const area = contentArea();
    const w = Math.min(320, area.right - area.left - 2 * MARGIN);
    card.style.setProperty('width', `${Math.round(w)}px`);
    // Whole pixels, with one to spare for the rounding of the card's place.
    const hgt = Math.ceil(card.getBoundingClientRect().height || 140) + 1;
    card.classList.remove('coach-away');
    const blocked = (s: Spot | null) => !s || s.covered >= NEAR_WEIGHT;
    // A band opened for this step stays its place: the card is placed in it again.
    let spot: Spot | null = this.room ? this.inBand(this.room, w, hgt, area) : null;
    if (!spot) spot = findSpot(target.getBoundingClientRect(), w, hgt, undefined, obstacles(target, card), area);
    if (!this.room && (!spot || spot.covered > 0)) {
      // Scrolled so that the control is near the top of its view, there may be (more) room.
      // A scroll that would take the screen's or sheet's heading out of view is not made
      // while there is a place without it.
      const scroller = scrollParent(target);
      const was = scroller.scrollTop;
      const headings = [...scroller.querySelectorAll('h1, h2')].filter((el) => shownRect(el));
      scroller.scrollBy(0, target.getBoundingClientRect().top - wantTop(scroller, area, hgt));
      const lost = headings.some((el) => !shownRect(el));
      const scrolled = findSpot(target.getBoundingClientRect(), w, hgt, ['below', 'right', 'left'], obstacles(target, card), area);
      if (spot && (lost || !scrolled || scrolled.covered >= spot.covered)) scroller.scrollTop = was;
      else spot = scrolled;
    }
    if (!this.room && blocked(spot)) {
      const step = run.steps[run.at];
      const room = (step.room ? target.closest(step.room) : null) ?? target;
      if (room instanceof HTMLElement) spot = this.inBand(room, w, hgt, area);
    }
    // A window too small for both: below the control, inside the content area.
    spot ??= fallbackSpot(target.getBoundingClientRect(), w, hgt, area);
    card.style.setProperty('top', `${Math.round(spot.top)}px`);
    card.style.setProperty('left', `${Math.round(spot.left)}px`);
    const r = target.getBoundingClientRect();
    this.offset = { x: spot.left - r.left, y: spot.top - r.top };
  }

  /**
   * Opens (or keeps) the empty band above `room` and answers the card's place in it. The card
   * takes the band's width when that is narrower (a sheet), and its height with it; the band's
   * scroller is scrolled only when the band is not wholly in view.
   */
  private inBand(room: HTMLElement, w: number, hgt: number, area: Box): Spot {
    const card = this.running!.card;
    const bw = Math.min(w, Math.max(MIN_BAND_WIDTH, room.getBoundingClientRect().width));
    card.style.setProperty('width', `${Math.round(bw)}px`);
    const bh = bw === w ? hgt : Math.ceil(card.getBoundingClientRect().height || hgt) + 1;
    this.openRoom(room, bh + 2 * GAP);
    const top = room.getBoundingClientRect().top;
    if (top - GAP - bh < area.top + MARGIN || top - GAP > area.bottom - MARGIN) {
      const scroller = scrollParent(room);
      scroller.scrollBy(0, top - wantTop(scroller, area, bh));
    }
    const r = room.getBoundingClientRect();
    return { top: Math.max(area.top + MARGIN, r.top - GAP - bh), left: Math.min(Math.max(area.left + MARGIN, r.left), area.right - bw - MARGIN), covered: 0 };
  }

  /**
   * After a scroll: the card keeps its place beside its control, moving with it, and is hidden
   * while the control is scrolled out of view.
   */
  private follow(): void {
    const run = this.running;
    if (!run || !run.el || !this.offset) return;
    const r = run.el.getBoundingClientRect();
    run.card.classList.toggle('coach-away', !shownRect(run.el));
    run.card.style.setProperty('top', `${Math.round(r.top + this.offset.y)}px`);
    run.card.style.setProperty('left', `${Math.round(r.left + this.offset.x)}px`);
  }

  /** Opens an empty band of `px` right above `el` (closed again by closeRoom). */
  private openRoom(el: HTMLElement, px: number): void {
    this.closeRoom();
    el.classList.add('coach-room');
    el.style.setProperty('--coach-room', `${Math.round(px)}px`);
    this.room = el;
  }

  private closeRoom(): void {
    if (!this.room) return;
    this.room.classList.remove('coach-room');
    this.room.style.removeProperty('--coach-room');
    this.room = null;
  }
}

const MARGIN = 12;
const GAP = 10;
/** The narrowest a card gets to fit a band above a narrow control. */
const MIN_BAND_WIDTH = 240;

/** Where the card may go: the window below the page's title bar (the whole window without one). */
function contentArea(): Box {
  const frame = document.querySelector('.frame')?.getBoundingClientRect();
  const box = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth };
  if (!frame || frame.width <= 0 || frame.height <= 0) return box;
  return { top: Math.max(box.top, frame.top), left: Math.max(box.left, frame.left), bottom: Math.min(box.bottom, frame.bottom), right: Math.min(box.right, frame.right) };
}

/** Where a control's top should be scrolled to leave a card's height above it in view. */
function wantTop(scroller: Element, area: Box, hgt: number): number {
  const top = scroller === document.scrollingElement ? area.top : Math.max(area.top, scroller.getBoundingClientRect().top);
  return top + MARGIN + hgt + GAP;
}

/** The nearest ancestor that may scroll vertically (the document's scroller when none may). */
function scrollParent(el: Element): Element {
  for (let a = el.parentElement; a; a = a.parentElement) {
    const oy = getComputedStyle(a).overflowY;
    if (oy === 'auto' || oy === 'scroll') return a;
  }
  return document.scrollingElement ?? document.documentElement;
}

function fallbackSpot(r: DOMRect, w: number, hgt: number, area: Box): Spot {
  const top = Math.min(Math.max(area.top + MARGIN, r.bottom + GAP), area.bottom - hgt - MARGIN);
  const left = Math.min(Math.max(area.left + MARGIN, r.left), area.right - w - MARGIN);
  return { top: Math.max(area.top + MARGIN, top), left: Math.max(area.left + MARGIN, left), covered: 0 };
}

type Side = 'below' | 'above' | 'right' | 'left';

interface Box {
  top: number;
  left: number;
  bottom: number;
  right: number;
}

/** The part of `el` that shows: its box cut by every ancestor that clips, and by the window; null when none. */
function shownRect(el: Element): Box | null {
  const r = el.getBoundingClientRect();
  const box = { top: Math.max(r.top, 0), left: Math.max(r.left, 0), bottom: Math.min(r.bottom, window.innerHeight), right: Math.min(r.right, window.innerWidth) };
  if (box.bottom - box.top <= 1 || box.right - box.left <= 1) return null; // not drawn, or out of the window
  for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
    const style = getComputedStyle(a);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const c = a.getBoundingClientRect();
    box.top = Math.max(box.top, c.top);
    box.left = Math.max(box.left, c.left);
    box.bottom = Math.min(box.bottom, c.bottom);
    box.right = Math.min(box.right, c.right);
  }
  return box.bottom - box.top > 1 && box.right - box.left > 1 ? box : null;
}

/** What a card should not cover besides its control: the controls and headings that show. */
const OBSTACLES = 'button, input, select, textarea, a[href], h1, h2, h3, [role=group], [role=toolbar]';

/** Texts a card should not cover when they lie right beside its control. */
const TEXTS = 'p, label, pre, td, th, dt, dd, h4, strong, .message-content';

/** How close to the control a text lies to count as beside it (pixels). */
const BESIDE = 48;

/** A control, heading or text that shows; `near` when covering it hides what the step is about. */
interface Obstacle extends Box {
  near: boolean;
}

/**
 * What the card should keep off: every control and heading that shows (those of the control's
 * own screen, sheet or rail, and the headings of screens and sheets, count as near), and the
 * texts right beside the control (near).
 */
function obstacles(target: Element, card: Element): Obstacle[] {
  const home = target.closest('aside, nav, .screen') ?? document.body;
  const t = target.getBoundingClientRect();
  const beside = (b: Box) => b.left < t.right + BESIDE && b.right > t.left - BESIDE && b.top < t.bottom + BESIDE && b.bottom > t.top - BESIDE;
  const skip = (el: Element) => target.contains(el) || el.contains(target) || card.contains(el) || el.closest('.coach-layer') !== null;
  const boxes: Obstacle[] = [];
  for (const el of document.querySelectorAll(OBSTACLES)) {
    if (skip(el)) continue;
    const b = shownRect(el);
    if (b) boxes.push({ ...b, near: home.contains(el) || el.matches('h1, h2') });
  }
  for (const el of document.querySelectorAll(TEXTS)) {
    if (!beside(el.getBoundingClientRect()) || skip(el) || el.matches(OBSTACLES)) continue;
    const b = shownRect(el);
    if (b) boxes.push({ ...b, near: true });
  }
  return boxes;
}

/**
 * A place for the card, and what it covers there: something near the control counts as a
 * thousand of the others.
 */
interface Spot {
  top: number;
  left: number;
  covered: number;
}

const NEAR_WEIGHT = 1000;

/** How far apart the places along a side of the control are tried (pixels). */
const STEP = 16;

/**
 * Where a card of w × hgt fits in `area` (the window by default) beside `r` without covering it:
 * below, above, right or left of it, first lined up with an edge of the control, then slid
 * along that side. Of the places that fit, the first that covers none of `avoid` is taken, else
 * the one that covers least of them (those near the control weigh most). Null when none fits.
 */
export function findSpot(
  r: DOMRect,
  w: number,
  hgt: number,
  sides: Side[] = ['below', 'above', 'right', 'left'],
  avoid: Obstacle[] = [],
  area: Box = { top: 0, left: 0, bottom: window.innerHeight, right: window.innerWidth },
): Spot | null {
  const clampX = (x: number) => Math.min(Math.max(area.left + MARGIN, x), area.right - w - MARGIN);
  const clampY = (y: number) => Math.min(Math.max(area.top + MARGIN, y), area.bottom - hgt - MARGIN);
  // Along a side: the two lined-up places, then the others nearest them first, each still
  // beside the control (sharing some of its extent along that side).
  const along = (a: number, b: number, clamp: (v: number) => number, lo: number, hi: number) => {
    const slid = [];
    for (let v = lo; v <= hi; v += STEP) slid.push(v);
    const near = (v: number) => Math.min(Math.abs(v - a), Math.abs(v - b));
    slid.sort((x, y) => near(x) - near(y));
    return [...new Set([a, b, ...slid].map(clamp))];
  };
  const xs = along(r.left, r.right - w, clampX, r.left - w + STEP, r.right - STEP);
  const ys = along(r.top, r.bottom - hgt, clampY, r.top - hgt + STEP, r.bottom - STEP);
  const at: Record<Side, { top: number; left: number }[]> = {
    below: xs.map((x) => ({ top: r.bottom + GAP, left: x })),
    above: xs.map((x) => ({ top: r.top - GAP - hgt, left: x })),
    right: ys.map((y) => ({ top: y, left: r.right + GAP })),
    left: ys.map((y) => ({ top: y, left: r.left - GAP - w })),
  };
  const inside = (c: { top: number; left: number }) =>
    c.top >= area.top + MARGIN - 0.5 && c.left >= area.left + MARGIN - 0.5 && c.top + hgt <= area.bottom - MARGIN + 0.5 && c.left + w <= area.right - MARGIN + 0.5;
  const apart = (c: { top: number; left: number }, b: Box) => c.top >= b.bottom || c.top + hgt <= b.top || c.left >= b.right || c.left + w <= b.left;
  let best: Spot | null = null;
  // The lined-up places of every side come before the slid ones.
  const order = [...sides.flatMap((side) => at[side].slice(0, 2)), ...sides.flatMap((side) => at[side].slice(2))];
  for (const c of order) {
    if (!inside(c) || !apart(c, r)) continue;
    const covered = avoid.reduce((n, b) => (apart(c, b) ? n : n + (b.near ? NEAR_WEIGHT : 1)), 0);
    if (covered === 0) return { ...c, covered };
    if (!best || covered < best.covered) best = { ...c, covered };
  }
  return best;
}
