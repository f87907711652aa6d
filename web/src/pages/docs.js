// How the figures are computed: docs/statistics.md, built into the program
// and served as /statistics.md, read here as a page of the dashboard. The
// document is the project's own, never a player's text; its headings get
// ids, so that an address can point at one section.
import { marked } from 'marked';
import { el, reach } from '../util.js';

export async function docs() {
  const response = await reach('/statistics.md');
  if (!response.ok) throw new Error(`the document is missing (${response.status})`);
  const article = el('article', { class: 'doc' });
  article.innerHTML = marked.parse(await response.text(), { gfm: true });
  for (const h of article.querySelectorAll('h1, h2, h3')) {
    h.id = h.textContent
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-|-$/g, '');
  }
  // The page's own heading is the document's first.
  const first = article.querySelector('h1');
  const title = el('h2', {}, first ? first.textContent : 'How the figures are computed');
  if (first) first.remove();
  // Wide tables scroll inside their box, as the dashboard's do.
  for (const table of article.querySelectorAll('table')) {
    table.replaceWith(el('div', { class: 'table-wrap doc-table' }, table.cloneNode(true)));
  }
  return [title, article];
}
