import { commands, type Operation, type Outcome } from './api';
import { h, clear, css } from './dom';
import { plainError } from './format';
import { listen } from './ipc';
import { errorLine } from './view';

/**
 * The operations drawer. Its list is whatever the core last sent: the answer of
 * `list_operations` at start, then every "ops://changed" payload replaces it whole. A failed or
 * stopped operation stays listed until the user dismisses it (or runs it again).
 */
export class OpsDrawer {
  readonly el: HTMLElement;
  readonly toggle: HTMLButtonElement;
  private readonly list: HTMLElement;
  private readonly status: HTMLElement;
  private readonly count: HTMLElement;
  private ops: Operation[] = [];
  /**
   * A screen's own account of a failed operation, in place of its error text: a sentence and a
   * control that leads to the fix on that screen. Nothing by default.
   */
  explain: (op: Operation) => { text: string; action?: HTMLElement } | null = () => null;

  constructor() {
    this.count = h('span', { class: 'badge', text: '0' });
    this.toggle = h(
      'button',
      { class: 'rail-item ops-toggle', attrs: { type: 'button', 'aria-expanded': 'false' } },
      'Operations ',
      this.count,
    );
    this.list = h('ul', { class: 'ops-list' });
    this.status = h('div', { class: 'ops-status' });
    this.el = h(
      'aside',
      { class: 'drawer', attrs: { 'aria-label': 'Operations', hidden: '' } },
      h('h2', { text: 'Operations' }),
      this.status,
      this.list,
    );
    this.toggle.addEventListener('click', () => this.setOpen(this.el.hidden));
    this.render();
  }

  setOpen(open: boolean): void {
    this.el.hidden = !open;
    this.toggle.setAttribute('aria-expanded', String(open));
  }

  subscribe(): void {
    listen('ops://changed', (payload) => {
      if (Array.isArray(payload)) this.replace(payload as Operation[]);
    });
  }

  loaded(outcome: Outcome<Operation[]>): void {
    clear(this.status);
    if (outcome.ok) {
      if (Array.isArray(outcome.value)) this.replace(outcome.value);
    } else {
      this.status.append(errorLine(outcome.error));
    }
  }

  replace(ops: Operation[]): void {
    this.ops = ops;
    this.render();
  }

  private render(): void {
    // The badge counts what runs and what failed: a failure waits for the user's retry or dismiss.
    const running = this.ops.filter((o) => o.state === 'running').length;
    const failed = this.ops.filter((o) => o.state === 'failed').length;
    this.count.textContent = String(running + failed);
    this.count.classList.toggle('attention', failed > 0);
    const parts = [`${running} running`];
    if (failed > 0) parts.push(`${failed} failed`);
    this.count.setAttribute('aria-label', parts.join(', '));
    this.count.title = parts.join(', ');
    clear(this.list);
    if (this.ops.length === 0) {
      this.list.append(h('li', { class: 'muted', text: 'Nothing is running.' }));
      return;
    }
    for (const op of this.ops) this.list.append(this.item(op));
  }

  private item(op: Operation): HTMLElement {
    const li = h(
      'li',
      { class: `op op-${op.state}`, attrs: { 'data-op': op.id } },
      h('div', { class: 'op-head' }, h('strong', { text: op.label || op.id }), h('span', { class: 'op-state', text: op.state })),
    );
    if (op.detail) li.append(h('p', { class: 'muted', text: op.detail }));
    const total = op.progressTotal ?? 0;
    if (op.state === 'running' && total > 0) {
      const bar = h('div', { class: 'bar' }, h('div', { class: 'bar-fill' }));
      const ratio = Math.max(0, Math.min(1, (op.progressCurrent ?? 0) / total));
      css(bar, { '--progress': String(ratio) });
      li.append(bar);
    }
    const own = op.error ? this.explain(op) : null;
    if (op.error) li.append(h('p', { class: 'error', text: own?.text ?? plainError(op.error) }));
    const actions = h('div', { class: 'actions' }, own?.action);
    const status = h('div', { class: 'op-status' });
    const act = (label: string, command: (args: { id: string }) => Promise<Outcome<null>>) =>
      h('button', {
        text: label,
        attrs: { type: 'button' },
        on: {
          click: async () => {
            const r = await command({ id: op.id });
            clear(status);
            if (!r.ok) status.append(errorLine(r.error));
          },
        },
      });
    if (op.state === 'running' && op.cancellable) actions.append(act('Stop', commands.cancel_operation));
    if (op.state !== 'running' && op.retry) actions.append(act('Retry', commands.retry_operation));
    if (op.state !== 'running') actions.append(act('Dismiss', commands.dismiss_operation));
    if (actions.childElementCount) li.append(actions, status);
    return li;
  }
}
