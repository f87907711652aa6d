// The stored tables and views, a page of rows at a time, with their
// exports.
import { dataTable, pager, valueCell } from '../controls.js';
import { count, el, getJson, link } from '../util.js';

const PAGE_SIZE = 50;

// What the analysis views count: offers, not runs, and not adjusted.
const VIEW_NOTES = {
  _Cards_Best:
    "One row per card and act: the offers of it that were picked, with their runs' wins, losses and win rate (wins over picks).",
  _Ancients_Best:
    "One row per character, option and act name: the offers of it that were chosen (Amount), with their runs' wins, losses and win rate; Act is the mean act number of that act name. Fewest wins first.",
  _Ancients_BestSkips:
    "One row per character, option and act name: the offers of it that were passed, with their runs' wins, losses and win rate; highest Wins \u00d7 Winrate first.",
};

function viewNote(name) {
  if (!VIEW_NOTES[name]) return null;
  return el(
    'p',
    { class: 'warning' },
    `${VIEW_NOTES[name]} It counts offers, not runs, and is not adjusted: ` +
      'every offer to every player of every run counts (a run still being played as not won, an abandoned one as lost), ' +
      'a card taken twice in a run counts twice, and runs that get further are offered more and win more whatever they take. ' +
      'The Cards and Ancients pages\' "effect of taking it" is the adjusted figure.',
  );
}

export async function tables(p) {
  const { relations } = await getJson('/api/relations');
  const name = p.get('name') || '';
  const list = el(
    'ul',
    { class: 'relations' },
    relations.map((r) =>
      el(
        'li',
        { class: r.name === name ? 'current' : null, title: r.error },
        link({ view: 'tables', name: r.name }, r.name),
        ' ',
        el('span', { class: 'kind' }, r.type),
        el('span', { class: 'count' }, r.rows === null ? 'error' : count(r.rows)),
      ),
    ),
  );
  if (!name) {
    return [
      el('h2', {}, 'Tables and views'),
      el(
        'p',
        { class: 'hint' },
        'The views _Cards_Best, _Ancients_Best and _Ancients_BestSkips rank by counts of offers, not adjusted: ' +
          "runs that get further are offered more and win more whatever they take. The Cards and Ancients pages' " +
          '"effect of taking it" is the adjusted figure.',
      ),
      list,
    ];
  }
  const page = Math.max(1, parseInt(p.get('page') || '1', 10) || 1);
  const server = new URLSearchParams({ page: String(page), size: String(PAGE_SIZE) });
  if (p.get('sort')) {
    server.set('sort', p.get('sort'));
    server.set('dir', p.get('dir') === 'desc' ? 'desc' : 'asc');
  }
  const data = await getJson(`/api/relations/${encodeURIComponent(name)}?${server}`);
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  const exportName = encodeURIComponent(data.name);
  return [
    el('h2', {}, 'Tables and views'),
    list,
    el('h3', {}, `${data.name} `, el('span', { class: 'kind' }, data.type)),
    viewNote(data.name),
    el(
      'div',
      { class: 'bar' },
      pager(data.page, pages, `showing ${data.rows.length} of ${count(data.total)} rows`),
      el(
        'a',
        {
          href: `/export/${exportName}.csv`,
          download: '',
          title:
            "Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text; the JSON export is exact.",
        },
        'CSV',
      ),
      el('a', { href: `/export/${exportName}.json`, download: '' }, 'JSON'),
    ),
    dataTable(
      data.name,
      data.columns.map((c) => ({ title: c, sort: c })),
      data.rows,
      (row) => row.map(valueCell),
      { sort: p.get('sort') || '', dir: p.get('dir') === 'desc' ? 'desc' : 'asc' },
    ),
  ];
}
