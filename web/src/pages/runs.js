// The runs, a page at a time, sorted by any column, filtered by what they
// hold: a card taken, a relic held at the end, what ended them, the result.
import { dataTable, filterBar, filterOptions, pager, td } from '../controls.js';
import { query } from '../filters.js';
import { count, el, getJson, go, link, pretty, when, withParams } from '../util.js';
import { listState } from './run.js';

// What the runs hold, each shown as a chip that a click removes.
const HELD = [
  ['card', 'took the card'],
  ['relic', 'held the relic'],
  ['killer', 'ended by'],
];

function heldChips(p) {
  const set = HELD.filter(([key]) => p.get(key));
  if (!set.length) return null;
  const whose = { partner: "my co-op partners'", all: "any player's" }[p.get('player')];
  return el(
    'ul',
    { class: 'chips held', 'aria-label': 'runs that' },
    set.map(([key, label]) =>
      el(
        'li',
        { class: 'chip' },
        `${label} ${pretty(p.get(key))}`,
        key !== 'killer' && whose ? el('small', {}, ` (${whose} choices)`) : null,
        ' ',
        el(
          'button',
          {
            type: 'button',
            class: 'remove',
            'aria-label': `remove the filter: ${label} ${pretty(p.get(key))}`,
            onclick: () => go(withParams({ [key]: '', page: '' })),
          },
          '\u00d7',
        ),
      ),
    ),
  );
}

function resultOf(r) {
  if (r.in_progress) return ['unfinished', null];
  if (r.win) return ['won', 'won'];
  return [r.abandoned ? 'abandoned' : 'lost', 'lost'];
}

export async function runs(p) {
  const q = query(p, ['result', 'card', 'relic', 'killer', 'page', 'sort', 'dir']);
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/runs?' + q)]);
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  // A run's page keeps the list's filters and order, for its previous and next.
  const keep = listState(p);
  const sorting = { sort: p.get('sort') || 'start', dir: p.get('dir') || 'desc' };
  const noun = data.total === 1 ? 'run' : 'runs';
  return [
    el('h2', {}, 'Runs'),
    filterBar(opts, p, [
      'character',
      'result',
      ...(p.get('card') || p.get('relic') ? ['player'] : []),
    ]),
    heldChips(p),
    data.total === 0
      ? el(
          'section',
          { class: 'empty' },
          el('h3', {}, 'No run matches these filters'),
          el('p', {}, 'Remove a filter above, or clear them all, to see runs again.'),
        )
      : null,
    el(
      'div',
      { class: 'bar' },
      pager(data.page, pages, `showing ${data.rows.length} of ${count(data.total)} ${noun}`),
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
        td(...resultOf(r)),
        td(r.floors, 'num'),
      ],
      sorting,
    ),
  ];
}
