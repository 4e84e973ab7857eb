// A small element builder. It sets properties and text only: markup attributes such as
// `style` are never written (the page's policy refuses inline styles), styles go through
// the CSSOM with css().

type Child = Node | string | null | undefined | false;

export interface Props {
  class?: string;
  text?: string;
  attrs?: Record<string, string>;
  on?: Partial<{ [K in keyof HTMLElementEventMap]: (e: HTMLElementEventMap[K]) => void }>;
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props = {},
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (props.class) el.className = props.class;
  if (props.text !== undefined) el.textContent = props.text;
  for (const [k, v] of Object.entries(props.attrs ?? {})) {
    if (k === 'style') throw new Error('inline style attributes are not allowed');
    el.setAttribute(k, v);
  }
  for (const [name, fn] of Object.entries(props.on ?? {})) {
    el.addEventListener(name, fn as EventListener);
  }
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c);
  }
  return el;
}

/** Sets CSS custom properties or declarations through the CSSOM. */
export function css(el: HTMLElement, decls: Record<string, string>): void {
  for (const [k, v] of Object.entries(decls)) el.style.setProperty(k, v);
}

export function clear(el: Element): void {
  el.replaceChildren();
}
