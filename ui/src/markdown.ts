// Markdown of a model's reply turned into page elements. Every piece of the text becomes a text
// node: no markup the model writes is ever parsed as HTML, and links are shown, not followed
// (the page makes no requests of its own).

import { h } from './dom';

type Inline = Node | string;

/** Inline spans: `code`, **bold**, *italic* / _italic_, and [text](url) shown as text and address. */
export function inline(text: string): Inline[] {
  const out: Inline[] = [];
  const pattern = /`([^`]+)`|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_|\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let m = pattern.exec(text); m; m = pattern.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    if (m[1] !== undefined) out.push(h('code', { text: m[1] }));
    else if (m[2] !== undefined || m[3] !== undefined) out.push(h('strong', {}, ...inline(m[2] ?? m[3])));
    else if (m[4] !== undefined || m[5] !== undefined) out.push(h('em', {}, ...inline(m[4] ?? m[5])));
    else out.push(h('span', { class: 'md-link', attrs: { title: m[7] } }, ...inline(m[6]), h('span', { class: 'md-url', text: ` (${m[7]})` })));
    last = pattern.lastIndex;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

const HEADING = /^(#{1,6})\s+(.*)$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d+[.)]\s+(.*)$/;
const FENCE = /^\s*(```|~~~)/;

/** The blocks of a Markdown text: headings, fenced code, lists, quotes and paragraphs. */
export function renderMarkdown(text: string): DocumentFragment {
  const out = document.createDocumentFragment();
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  let i = 0;
  const paragraph: string[] = [];
  const flush = () => {
    if (paragraph.length === 0) return;
    const p = h('p');
    paragraph.forEach((line, k) => {
      if (k > 0) p.append(h('br'));
      p.append(...inline(line));
    });
    out.append(p);
    paragraph.length = 0;
  };
  while (i < lines.length) {
    const line = lines[i];
    const fence = FENCE.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trimStart().startsWith(fence[1])) body.push(lines[i++]);
      i++; // the closing fence (or the end of a reply still streaming)
      out.append(h('pre', { class: 'md-code' }, h('code', { text: body.join('\n') })));
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      flush();
      const level = Math.min(heading[1].length + 2, 6) as 3 | 4 | 5 | 6;
      out.append(h(`h${level}`, { class: 'md-heading' }, ...inline(heading[2])));
      i++;
      continue;
    }
    const listKind = BULLET.test(line) ? 'ul' : NUMBERED.test(line) ? 'ol' : null;
    if (listKind) {
      flush();
      const item = listKind === 'ul' ? BULLET : NUMBERED;
      const list = h(listKind);
      while (i < lines.length && item.test(lines[i])) list.append(h('li', {}, ...inline(item.exec(lines[i++])![1])));
      out.append(list);
      continue;
    }
    if (line.startsWith('>')) {
      flush();
      const quoted: string[] = [];
      while (i < lines.length && lines[i].startsWith('>')) quoted.push(lines[i++].replace(/^>\s?/, ''));
      out.append(h('blockquote', {}, renderMarkdown(quoted.join('\n'))));
      continue;
    }
    if (line.trim() === '') flush();
    else paragraph.push(line);
    i++;
  }
  flush();
  return out;
}
