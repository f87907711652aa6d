// The runs, a page at a time, sorted by any column.
import { dataTable, filterBar, filterOptions, pager, td } from '../controls.js';
import { query } from '../filters.js';
import { count, el, getJson, link, pretty, when } from '../util.js';
import { listState } from './run.js';

export async function runs(p) {
  const q = query(p, ['result', 'page', 'sort', 'dir']);
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/runs?' + q)]);
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  // A run's page keeps the list's filters and order, for its previous and next.
  const keep = listState(p);
  const sorting = { sort: p.get('sort') || 'start', dir: p.get('dir') || 'desc' };
  return [
    el('h2', {}, 'Runs'),
    filterBar(opts, p, ['character', 'result']),
    el(
      'div',
      { class: 'bar' },
      pager(data.page, pages, `showing ${data.rows.length} of ${count(data.total)} runs`),
    ),
    dataTable(
      'Runs',
      [
        { title: 'started', sort: 'start' },
        { title: 'character', sort: 'character' },
        { title: 'ascension', sort: 'ascension', cls: 'num' },
        { title: 'build', sort: 'version' },
        { title: 'result', sort: 'result' },
        { title: 'floors', sort: 'floors', cls: 'num' },
      ],
      data.rows,
      (r) => [
        td(link({ view: 'run', id: r.id, ...keep }, when(r.start))),
        td(pretty(r.character)),
        td(r.ascension, 'num'),
        td(r.version),
        td(r.win ? 'won' : r.abandoned ? 'abandoned' : 'lost', r.win ? 'won' : 'lost'),
        td(r.floors, 'num'),
      ],
      sorting,
    ),
  ];
}
