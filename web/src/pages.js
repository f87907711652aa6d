// The dashboard's pages. Each takes the URL parameters and returns the
// nodes of the page; the figures come from the server's JSON endpoints.
import { intervalBars, pickScatter, rateBars, runsOverTime } from './charts.js';
import { dataTable, filterBar, filterOptions, td } from './controls.js';
import {
  count, el, getJson, go, link, percent, postJson, pretty, prettyOption, withParams,
} from './util.js';

const FILTERS = ['character', 'act', 'amin', 'amax', 'version', 'from', 'to'];

// The server's query string for the filters (and extra names) of the URL.
function query(p, extra = []) {
  const out = new URLSearchParams();
  for (const key of [...FILTERS, ...extra]) if (p.get(key)) out.set(key, p.get(key));
  return out.toString();
}

function stat(label, value, note) {
  return el('div', { class: 'stat' }, el('div', { class: 'value' }, value),
    el('div', { class: 'label' }, label), note ? el('div', { class: 'note' }, note) : null);
}

// --- Overview ---

// What an overview without runs says: which folder was looked in, or that the
// filters leave nothing.
function noRuns(p, status) {
  if (FILTERS.some((key) => p.get(key))) {
    return el('section', { class: 'empty' }, el('h3', {}, 'No run matches these filters'),
      el('p', {}, 'Widen or clear the filters above to see runs again.'));
  }
  return el('section', { class: 'empty' }, el('h3', {}, 'No runs found'),
    el('p', {}, 'runsift looked for run files in the folder saves/history of the profile folder ',
      el('code', {}, status.profile || '(not opened)'),
      status.done ? ' and found none.' : ' and is still looking.'),
    el('p', {}, 'If that is not your kelvaro profile, start runsift again with ',
      el('code', {}, '--profile'), ' set to the folder that holds saves.'));
}

export async function overview(p) {
  const [opts, data, status] = await Promise.all([filterOptions(),
    getJson('/api/overview?' + query(p)), getJson('/api/status')]);
  const groupTable = (caption, groups, key, show) => dataTable(caption,
    [{ title: key }, { title: 'runs', cls: 'num' }, { title: 'wins', cls: 'num' },
      { title: 'win rate', cls: 'num' }],
    groups, (g) => [td(show(g[key])), td(count(g.runs), 'num'), td(count(g.wins), 'num'),
      td(percent(g.winrate), 'num')]);
  return [
    el('h2', {}, 'Overview'),
    filterBar(opts, p, ['character']),
    data.runs === 0 ? noRuns(p, status) : null,
    el('div', { class: 'stats' },
      stat('runs', count(data.runs)),
      stat('wins', count(data.wins)),
      stat('win rate', percent(data.winrate)),
      stat('abandoned', count(data.abandoned)),
      stat('skipped as unreadable', count(data.skipped.length))),
    el('div', { class: 'charts' },
      runsOverTime(`Runs per ${data.period}`, data.time),
      rateBars('Win rate per ascension', data.ascensions, 'ascension', (a) => String(a))),
    el('div', { class: 'columns' },
      groupTable('Per character', data.characters, 'character', pretty),
      groupTable('Per ascension', data.ascensions, 'ascension', String),
      groupTable('Game builds seen', data.versions, 'version', String)),
    data.skipped.length ? el('section', { class: 'skipped' },
      el('h3', {}, `Skipped as unreadable (${data.skipped.length})`),
      el('ul', {}, data.skipped.map((s) => el('li', {}, el('code', {}, s.path), ': ', s.reason))))
      : null,
  ];
}

// --- Cards and ancient options ---

function choicesPage(kind) {
  const cards = kind === 'cards';
  const noun = cards ? 'card' : 'option';
  const taken = cards ? 'picked' : 'chosen';
  const show = cards ? pretty : prettyOption;
  return async (p) => {
    const q = query(p, ['min', 'hide', 'sort', 'dir']);
    const [opts, data] = await Promise.all([filterOptions(), getJson(`/api/${kind}?${q}`)]);
    const rows = data.rows;
    const solid = rows.filter((r) => !r.small && r.winrate !== null);
    const best = [...solid].sort((a, b) => b.lower - a.lower).slice(0, 10);
    const worst = [...solid].sort((a, b) => a.upper - b.upper).slice(0, 10);
    const columns = [
      { title: cards ? 'card' : 'option', sort: 'card' },
      !cards && { title: 'type' },
      { title: 'offered', sort: 'offered', cls: 'num' },
      { title: taken, sort: 'picked', cls: 'num' },
      { title: `${cards ? 'pick' : 'choice'} rate`, sort: 'pickrate', cls: 'num' },
      { title: `win rate ${taken}`, sort: 'winrate', cls: 'num' },
      { title: '95% interval', sort: 'lower', cls: 'num' },
      { title: 'passed over', cls: 'num' },
      { title: 'win rate passed', sort: 'passrate', cls: 'num' },
      { title: 'difference', sort: 'delta', cls: 'num' },
    ].filter(Boolean);
    const cells = (r) => [
      td(el('span', { title: r.name }, show(r.name))),
      !cards && td(r.type),
      td(count(r.offered), 'num'), td(count(r.picked), 'num'), td(percent(r.pickrate), 'num'),
      td(percent(r.winrate), 'num'),
      td(r.picked ? `${percent(r.lower)} \u2013 ${percent(r.upper)}` : '\u2014', 'num'),
      td(count(r.passed), 'num'), td(percent(r.passrate), 'num'),
      td(r.winrate !== null && r.passrate !== null
        ? ((r.winrate - r.passrate) * 100).toFixed(1) + ' pts' : '\u2014', 'num'),
    ].filter(Boolean);
    return [
      el('h2', {}, cards ? 'Cards' : 'Ancient options'),
      el('p', { class: 'hint' },
        `Ranked by the lower bound of the 95% Wilson interval of the win rate when ${taken}: ` +
        `${cards ? 'a' : 'an'} ${noun} needs many wins, not a lucky few, to rank high. ` +
        `Rows ${taken} fewer than ` +
        `${data.min} times are greyed.`),
      filterBar(opts, p, ['character', 'act', 'min']),
      el('div', { class: 'charts' },
        intervalBars(`Strongest ${noun}s`, best, noun, show, taken),
        intervalBars(`Weakest ${noun}s`, worst, noun, show, taken),
        pickScatter(`${cards ? 'Pick' : 'Choice'} rate against win rate`, rows, noun, show, taken)),
      el('p', { class: 'shown' }, `${rows.length} ${noun}s`),
      dataTable(`${cards ? 'Cards' : 'Ancient options'}`, columns, rows, cells,
        { sort: data.sort, dir: data.dir }),
    ];
  };
}

export const cards = choicesPage('cards');
export const ancients = choicesPage('ancients');

// --- Runs ---

function when(start) {
  return typeof start === 'string' ? start.slice(0, 16).replace('T', ' ') : '\u2014';
}

function pager(page, pages, total, shown) {
  return el('div', { class: 'bar' },
    el('button', { type: 'button', disabled: page <= 1, onclick: () => go(withParams({ page: page - 1 })) }, 'previous'),
    `page ${page} of ${pages}`,
    el('button', { type: 'button', disabled: page >= pages, onclick: () => go(withParams({ page: page + 1 })) }, 'next'),
    el('span', { class: 'shown' }, `showing ${shown} of ${count(total)} runs`));
}

export async function runs(p) {
  const q = query(p, ['result', 'page', 'sort', 'dir']);
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/runs?' + q)]);
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  const sorting = { sort: p.get('sort') || 'start', dir: p.get('dir') || 'desc' };
  return [
    el('h2', {}, 'Runs'),
    filterBar(opts, p, ['character', 'result']),
    pager(data.page, pages, data.total, data.rows.length),
    dataTable('Runs', [
      { title: 'started', sort: 'start' }, { title: 'character', sort: 'character' },
      { title: 'ascension', sort: 'ascension', cls: 'num' }, { title: 'build', sort: 'version' },
      { title: 'result', sort: 'result' }, { title: 'floors', sort: 'floors', cls: 'num' },
    ], data.rows, (r) => [
      td(link({ view: 'run', id: r.id }, when(r.start))), td(pretty(r.character)),
      td(r.ascension, 'num'), td(r.version),
      td(r.win ? 'won' : r.abandoned ? 'abandoned' : 'lost', r.win ? 'won' : 'lost'),
      td(r.floors, 'num'),
    ], sorting),
  ];
}

// --- One run ---

export async function run(p) {
  const data = await getJson('/api/run/' + encodeURIComponent(p.get('id') || ''));
  const r = data.run;
  const coop = data.players > 1;
  return [
    el('h2', {}, `${pretty(r.character)}, ascension ${r.ascension}: `,
      el('span', { class: r.win ? 'won' : 'lost' }, r.win ? 'won' : r.abandoned ? 'abandoned' : 'lost')),
    el('p', { class: 'hint' }, `Started ${when(r.start)} on build ${r.version}; ` +
      `${r.floors} floors climbed. Run ${r.id}.`),
    data.acts.length ? null : el('p', { class: 'hint' }, 'No choices recorded for this run.'),
    data.acts.map((a) => el('section', { class: 'act' },
      el('h3', {}, `Act ${a.act}: ${pretty(a.name)}`),
      a.ancients.length ? el('div', { class: 'ancient' }, el('span', { class: 'label' }, 'ancient'),
        el('ul', { class: 'chips' }, a.ancients.map((o) => el('li', {
          class: o.chosen ? 'chip chosen' : 'chip',
          title: o.chosen ? 'chosen' : 'passed over',
        }, o.chosen ? '\u2713 ' : '', prettyOption(o.key), el('small', {}, ` ${o.type}`))))) : null,
      a.floors.length ? dataTable(`Act ${a.act} card choices`,
        [{ title: 'floor', cls: 'num' }, coop && { title: 'player' }, { title: 'cards offered' }]
          .filter(Boolean),
        a.floors, (f) => {
          const picked = f.cards.some((c) => c.picked);
          return [
            td(f.floor, 'num'), coop && td(f.player),
            td(el('ul', { class: 'chips' }, f.cards.map((c) => el('li', {
              class: c.picked ? 'chip chosen' : 'chip', title: c.picked ? 'picked' : 'not picked',
            }, c.picked ? '\u2713 ' : '', pretty(c.card), c.upgrade ? '+' : '')),
            picked ? null : el('li', { class: 'chip skip' }, 'skipped'))),
          ].filter(Boolean);
        }) : null)),
  ];
}

// --- Query box ---

export async function sql(p) {
  const text = p.get('q') || 'SELECT Character, count(*) AS runs, sum(Win) AS wins\nFROM RunStat\nGROUP BY Character';
  const area = el('textarea', { name: 'q', rows: 6, spellcheck: 'false', 'aria-label': 'SQL statement' }, text);
  // The statement runs when the Run button (or Ctrl+Enter) sent it: the
  // history entry then says so. One that only came in the address, from a
  // link or a page of another site, waits to be run.
  const submit = () => go({ view: 'sql', q: area.value }, { sql: area.value });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) submit();
  });
  const out = [
    el('h2', {}, 'SQL'),
    el('p', { class: 'hint' }, 'One read-only statement over the tables and views; ' +
      'at most 1,000 rows and 4 MB are shown. Ctrl+Enter runs it.'),
    el('form', { class: 'sql', onsubmit: (e) => { e.preventDefault(); submit(); } }, area,
      el('div', { class: 'bar' }, el('button', { type: 'submit' }, 'run'))),
  ];
  if (!p.get('q')) return out;
  if (!history.state || history.state.sql !== p.get('q')) {
    out.push(el('p', { class: 'hint pending' }, 'This statement came with the address and has not run: press run to run it.'));
    return out;
  }
  try {
    const data = await postJson('/api/sql', { sql: p.get('q') });
    const total = data.total === null ? 'an unknown number of' : count(data.total);
    const cut = data.cut_at_bytes ? `, cut at ${data.cut_at_bytes / 1e6} MB` : '';
    out.push(el('p', { class: 'shown' }, `showing ${count(data.shown)} of ${total} rows${cut}`),
      dataTable('Result', data.columns.map((c) => ({ title: c })), data.rows,
        (row) => row.map((v) => (v === null ? td('NULL', 'null')
          : typeof v === 'number' ? td(v, 'num') : td(v)))));
  } catch (err) {
    out.push(el('p', { class: 'error', role: 'alert' }, err.message));
  }
  return out;
}

// --- Tables and views, as stored ---

const PAGE_SIZE = 50;

export async function tables(p) {
  const { relations } = await getJson('/api/relations');
  const name = p.get('name') || '';
  const list = el('ul', { class: 'relations' }, relations.map((r) => el('li', { class: r.name === name ? 'current' : null, title: r.error },
    link({ view: 'tables', name: r.name }, r.name), ' ', el('span', { class: 'kind' }, r.type),
    el('span', { class: 'count' }, r.rows === null ? 'error' : count(r.rows)))));
  if (!name) return [el('h2', {}, 'Tables and views'), list];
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
    el('h2', {}, 'Tables and views'), list,
    el('h3', {}, `${data.name} `, el('span', { class: 'kind' }, data.type)),
    el('div', { class: 'bar' },
      el('button', { type: 'button', disabled: page <= 1, onclick: () => go(withParams({ page: page - 1 })) }, 'previous'),
      `page ${data.page} of ${pages}`,
      el('button', { type: 'button', disabled: page >= pages, onclick: () => go(withParams({ page: page + 1 })) }, 'next'),
      el('span', { class: 'shown' }, `showing ${data.rows.length} of ${count(data.total)} rows`),
      el('a', { href: `/export/${exportName}.csv`, download: '', title: "Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text; the JSON export is exact." }, 'CSV'),
      el('a', { href: `/export/${exportName}.json`, download: '' }, 'JSON')),
    dataTable(data.name, data.columns.map((c) => ({ title: c, sort: c })), data.rows,
      (row) => row.map((v) => (v === null ? td('NULL', 'null')
        : typeof v === 'number' ? td(v, 'num') : td(v))),
      { sort: p.get('sort') || '', dir: p.get('dir') === 'desc' ? 'desc' : 'asc' }),
  ];
}

