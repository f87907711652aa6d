// The dashboard's pages. Each takes the URL parameters and returns the
// nodes of the page; the figures come from the server's JSON endpoints.
import { effectBars, pickScatter, rateBars, runsOverTime } from './charts.js';
import { TIPS, dataTable, filterBar, filterOptions, td } from './controls.js';
import {
  count, el, getJson, go, link, percent, postJson, pretty, prettyOption, withParams,
} from './util.js';

const FILTERS = ['character', 'act', 'amin', 'amax', 'version', 'from', 'to', 'mode', 'abandoned', 'player', 'account'];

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
function noRuns(p, status, unfinished) {
  if (unfinished) {
    return el('section', { class: 'empty' }, el('h3', {}, 'No finished run yet'),
      el('p', {}, `${count(unfinished)} still being played: figures count a run once it has ended.`));
  }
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
  const rate = (g) => el('span', { title: `95% interval ${percent(g.lower)} to ${percent(g.upper)}` },
    `${percent(g.winrate)} (${percent(g.lower, 0)}\u2013${percent(g.upper, 0)})`);
  const groupTable = (caption, groups, key, show) => dataTable(caption,
    [{ title: key }, { title: 'runs', cls: 'num' }, { title: 'wins', cls: 'num' },
      { title: 'win rate (95% interval)', cls: 'num', tip: TIPS.interval }],
    groups, (g) => [td(show(g[key])), td(count(g.runs), 'num'), td(count(g.wins), 'num'),
      td(rate(g), 'num')]);
  const recent = dataTable('Recent form: the last runs of each character',
    [{ title: 'character' }, ...[25, 50, 100].map((n) => ({
      title: `last ${n}`, cls: 'num',
      tip: `The win rate of the character's last ${n} finished runs (95% interval), of how many there were. ${TIPS.interval}`,
    }))],
    data.recent, (r) => [td(pretty(r.character)),
      ...r.windows.map((w) => td(w.runs ? el('span', {}, rate(w), ` of ${w.runs}`) : '\u2014', 'num'))]);
  const ends = dataTable('What ends runs: the lost runs by what killed the player',
    [{ title: 'act' }, { title: 'killed by' }, { title: 'runs', cls: 'num' }],
    data.ends, (e) => [td(String(e.act)), td(`${pretty(e.by)}${e.event ? ' (event)' : ''}`),
      td(count(e.runs), 'num')]);
  return [
    el('h2', {}, 'Overview'),
    filterBar(opts, p, ['character']),
    data.runs === 0 ? noRuns(p, status, data.unfinished) : null,
    el('div', { class: 'stats' },
      stat('finished runs', count(data.runs),
        data.unfinished ? `and ${count(data.unfinished)} still being played, counted nowhere` : null),
      stat('wins', count(data.wins)),
      stat('win rate', percent(data.winrate)),
      stat('abandoned', count(data.abandoned)),
      stat('current streak', data.streak.runs ? `${data.streak.runs} ${data.streak.won ? 'won' : 'lost'}` : '\u2014'),
      stat('skipped as unreadable', count(data.skipped.length))),
    el('div', { class: 'charts' },
      runsOverTime(`Runs per ${data.period}`, data.time),
      rateBars('Win rate per ascension', data.ascensions, 'ascension', (a) => String(a), data)),
    el('div', { class: 'columns' },
      groupTable('Per character', data.characters, 'character', pretty),
      groupTable('Per ascension', data.ascensions, 'ascension', String),
      groupTable('Game builds seen', data.versions, 'version', String)),
    el('div', { class: 'columns' }, recent, ends),
    data.skipped.length ? el('section', { class: 'skipped' },
      el('h3', {}, `Skipped as unreadable (${data.skipped.length})`),
      el('ul', {}, data.skipped.map((s) => el('li', {}, el('code', {}, s.path), ': ', s.reason))))
      : null,
  ];
}

// --- Cards, ancient options and relics ---

// A change in win rate in points, signed: "+4.2 pts".
function points(v) {
  if (v === null || v === undefined) return '\u2014';
  const x = (v * 100).toFixed(1);
  return `${v > 0 ? '+' : ''}${x === '-0.0' ? '0.0' : x} pts`;
}

function interval(lo, hi, show = percent) {
  return lo === null || lo === undefined ? '\u2014' : `${show(lo)} to ${show(hi)}`;
}

function effectText(r) {
  return r.effect === null ? 'nothing to compare: no map point where it was both taken and passed'
    : `${points(r.effect)} (${interval(r.effect_lower, r.effect_upper, points)})`;
}

// A row of the Cards, Ancients or Relics list: its effect read together
// with every other row (against a prior learnt from all of them), and its
// own estimate beside it.
function shrunkText(r) {
  if (r.shrunk === null) return effectText(r);
  return `${points(r.shrunk)} (${interval(r.shrunk_lower, r.shrunk_upper, points)})`;
}

function shrunkTip(r) {
  const own = r.effect === null ? 'no interval of its own (too few runs differ in outcome)'
    : `on its own ${effectText(r)}`;
  return `Change in win rate from taking it, read together with every other row (95% interval). ` +
    `${r.clear > 0 ? 'Clearly helps. ' : r.clear < 0 ? 'Clearly hurts. ' : 'Not clearly different from no change. '}` +
    `The row ${own}.`;
}

// As the effect charts read a row: the figures read together.
function asShrunk(r) {
  return { ...r, effect: r.shrunk, effect_lower: r.shrunk_lower, effect_upper: r.shrunk_upper };
}

// Whose choices count: the account, how often it was found, and the other
// accounts to choose from.
function mineBar(data) {
  const m = data.mine;
  if (!m || m.all) return null;
  const how = { owner: 'the account found in the most runs', steamid: 'given with --steamid', asked: 'chosen here' }[m.how];
  const choose = el('select', {
    'aria-label': 'whose choices',
    onchange: (e) => go(withParams({ account: e.target.value || null, page: null })),
  }, m.accounts.map((a) => el('option', { value: a.id, selected: a.id === m.account },
    `${a.id} (${count(a.runs)} runs)`)));
  return el('p', { class: 'baseline' },
    `Your account: ${m.account}, found in ${count(m.runs)} of ${count(m.of)} runs (${how}). `,
    m.accounts.length > 1 ? el('label', {}, 'Count the choices of ', choose) : null);
}

const KINDS = {
  cards: { api: 'cards', kind: 'card', title: 'Cards', noun: 'card', taken: 'picked', show: pretty },
  ancients: { api: 'ancients', kind: 'ancient', title: 'Ancient options', noun: 'option', taken: 'chosen', show: prettyOption },
  relics: { api: 'relics', kind: 'relic', title: 'Relics', noun: 'relic', taken: 'picked', show: pretty },
};

function baselineText(b) {
  return `Baseline: ${count(b.runs)} finished runs under these filters, ` +
    `${percent(b.winrate)} won (95% interval ${interval(b.winlower, b.winupper)}).`;
}

function choicesPage(which) {
  const k = KINDS[which];
  return async (p) => {
    const q = query(p, ['min', 'hide', 'sort', 'dir', 'page']);
    const [opts, data] = await Promise.all([filterOptions(), getJson(`/api/${k.api}?${q}`)]);
    const rows = data.rows;
    // Only rows whose interval, read together with all the others, clears
    // zero: on a page of many rows, some clear it on their own by chance.
    const best = rows.filter((r) => r.clear > 0).sort((a, b) => b.shrunk_lower - a.shrunk_lower)
      .slice(0, 10).map(asShrunk);
    const worst = rows.filter((r) => r.clear < 0).sort((a, b) => a.shrunk_upper - b.shrunk_upper)
      .slice(0, 10).map(asShrunk);
    const clear = data.shrinkage.helps + data.shrinkage.hurts;
    const unadjusted = ['winrate', 'lower', 'pickrate'].includes(data.sort);
    const columns = [
      { title: k.noun, sort: 'name' },
      which === 'ancients' && { title: 'type' },
      { title: 'runs offered', sort: 'offered', cls: 'num' },
      { title: `runs ${k.taken}`, sort: 'taken', cls: 'num' },
      { title: `${k.taken} in`, sort: 'pickrate', cls: 'num' },
      { title: `won when ${k.taken}`, sort: 'winrate', cls: 'num', tip: `The share of the runs that ${k.taken} it that were won. ${TIPS.interval} Point at a figure for its interval.` },
      { title: 'won when passed', cls: 'num', tip: `The share of the runs offered it that never took it that were won. ${TIPS.interval}` },
      { title: 'effect of taking it', sort: 'effect', cls: 'num', tip: TIPS.effect },
    ].filter(Boolean);
    const cells = (r) => [
      td(link({ view: 'choice', kind: k.kind, ...addressOf(r), ...carried(p) }, k.show(r.name))),
      which === 'ancients' && td(r.type),
      td(count(r.offered), 'num'), td(count(r.taken), 'num'), td(percent(r.pickrate), 'num'),
      td(el('span', { title: `95% interval ${interval(r.lower, r.upper)}` },
        `${percent(r.winrate)} of ${count(r.taken)}`), 'num'),
      td(el('span', { title: `95% interval ${interval(r.passlower, r.passupper)}` },
        `${percent(r.passrate)} of ${count(r.passed)}`), 'num'),
      td(el('span', { title: shrunkTip(r), class: r.clear ? 'clear' : null }, shrunkText(r)), 'num'),
    ].filter(Boolean);
    return [
      el('h2', {}, k.title),
      el('p', { class: 'hint' },
        `Every figure counts runs, not offers: a ${k.noun} taken twice in a run counts that run once. ` +
        `"Effect of taking it" compares, at each map point, the runs that took it there with the runs ` +
        `that were offered it there and ` +
        `${which === 'ancients' ? 'chose another option' : 'skipped the whole reward'} without ` +
        `holding it yet, so a ${k.noun} offered only late ` +
        `is not credited for the runs that got that far. With many rows side by side, some look ` +
        `strong by chance: each effect is read together with all the others, against what they show ` +
        `together (most things do nothing, a few do much), so a row measured on a few runs stays near ` +
        `zero and a strong one keeps its size. Rows rank by the lower end of that 95% interval. ` +
        `Rows with fewer than ${data.min} runs on ` +
        `either side are greyed. `,
        which === 'ancients' ? `An ancient's options are a choice of one with no skip: an option's effect is ` +
          `against the other options offered with it, not against taking nothing, so an option that does ` +
          `nothing but is often offered beside a strong one reads as hurting. ` : null,
        el('a', { href: '/statistics.md', target: '_blank' }, 'How these figures are computed'), '.'),
      filterBar(opts, p, ['character', 'act', 'min', 'player']),
      el('p', { class: 'baseline' }, baselineText(data.baseline)),
      mineBar(data),
      rows.length === 0 ? el('section', { class: 'empty' }, el('h3', {}, `No ${k.noun} under these filters`),
        el('p', {}, 'Widen or clear the filters to see figures again.')) : null,
      rows.length > 0 && clear === 0 ? el('section', { class: 'empty nothing-clear' },
        el('h3', {}, `Nothing here clearly changes the win rate yet`),
        el('p', {}, `Read together, no ${k.noun}'s effect of taking it is clear of zero under these filters: ` +
          `the differences between the rows are no larger than chance makes them over ${count(data.shrinkage.measured)} ` +
          `compared ${k.noun}s. More runs will tell.`)) : null,
      unadjusted ? el('p', { class: 'warning' },
        `Sorted by a figure that is not adjusted: "won when ${k.taken}" and "${k.taken} in" count every run ` +
        `that took it, and runs that get further are offered more and win more whatever they take. ` +
        `"Effect of taking it" is the adjusted figure.`) : null,
      el('div', { class: 'charts' },
        best.length ? effectBars(`Taking it clearly helps (${k.noun}s)`, best, k.noun, k.show) : null,
        worst.length ? effectBars(`Taking it clearly hurts (${k.noun}s)`, worst, k.noun, k.show) : null,
        pickScatter(`How often ${k.taken} against the win rate when ${k.taken} (not adjusted: runs that get further are offered more)`,
          rows, k.noun, k.show, k.taken, data.baseline)),
      el('div', { class: 'bar' },
        data.pages > 1 ? pagerOf(data, k.noun) : el('span', { class: 'shown' }, `${count(data.total)} ${k.noun}s`),
        el('a', {
          href: `/api/${k.api}.csv?${q}`, download: '',
          title: `Every ${k.noun} under these filters in this order, all pages, with the figures exact (rates as fractions). ` +
            "Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text.",
        }, 'CSV')),
      dataTable(k.title, columns, rows, cells, { sort: data.sort, dir: data.dir }),
    ];
  };
}

function pagerOf(data, noun) {
  return el('span', { class: 'bar' },
    el('button', { type: 'button', disabled: data.page <= 1, onclick: () => go(withParams({ page: data.page - 1 })) }, 'previous'),
    `page ${data.page} of ${data.pages}`,
    el('button', { type: 'button', disabled: data.page >= data.pages, onclick: () => go(withParams({ page: data.page + 1 })) }, 'next'),
    el('span', { class: 'shown' }, `${count(data.total)} ${noun}s`));
}

// The filters of the page, for links that keep them.
function carried(p) {
  const out = {};
  for (const key of FILTERS) if (p.get(key)) out[key] = p.get(key);
  return out;
}

export const cards = choicesPage('cards');
export const ancients = choicesPage('ancients');
export const relics = choicesPage('relics');

// --- One card, option or relic ---

function groupTable(caption, title, groups, show, taken) {
  return dataTable(caption, [
    { title }, { title: `runs ${taken}`, cls: 'num' }, { title: 'runs passed', cls: 'num' },
    { title: `won when ${taken}`, cls: 'num', tip: TIPS.interval },
    { title: 'won when passed', cls: 'num', tip: TIPS.interval },
    { title: 'effect of taking it', cls: 'num', tip: TIPS.effect },
  ], groups, (g) => [
    td(show(g.group)), td(count(g.taken), 'num'), td(count(g.passed), 'num'),
    td(el('span', { title: `95% interval ${interval(g.lower, g.upper)}` }, percent(g.rate)), 'num'),
    td(el('span', { title: `95% interval ${interval(g.passlower, g.passupper)}` }, percent(g.passrate)), 'num'),
    td(el('span', { title: shrunkTip(g), class: g.clear ? 'clear' : null }, shrunkText(g)), 'num'),
  ]);
}

// What addresses a name's page: the name, or for a very long one the key the
// server gives it, so that the address stays short enough to be requested.
function addressOf(row) {
  return row.key ? { key: row.key } : { name: row.name };
}

export async function choice(p) {
  const k = Object.values(KINDS).find((x) => x.kind === p.get('kind')) || KINDS.cards;
  const address = p.get('key') ? `key=${encodeURIComponent(p.get('key'))}` : `name=${encodeURIComponent(p.get('name') || '')}`;
  const q = query(p, []) + `&kind=${encodeURIComponent(k.kind)}&${address}`;
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/choice?' + q)]);
  const r = data.row;
  const name = r.name;
  // Builds in the order they came out: v0.9 before v0.10.
  const builds = [...data.builds].sort((a, b) => String(a.group ?? '').localeCompare(String(b.group ?? ''), 'en', { numeric: true }));
  const trend = builds.filter((b) => b.shrunk !== null).map((b) => asShrunk({ ...b, name: b.group }));
  const band = (b) => (b === null ? '\u2014' : `${b} to ${b + 4}`);
  return [
    el('h2', {}, `${k.show(name)}`, r.type ? el('span', { class: 'kind' }, ` (${r.type})`) : null),
    el('p', {}, `Offered in ${count(r.offered)} runs, ${k.taken} in ${count(r.taken)}: ` +
      `${percent(r.winrate)} of those won, against ${percent(r.passrate)} of the ${count(r.passed)} ` +
      `runs that passed it. Compared at the map points where it was offered (runs that already held it left out), ` +
      `taking it changes the win rate by ${shrunkText(r)} read together with the other ${k.noun}s ` +
      `(${r.clear > 0 ? 'clearly helps' : r.clear < 0 ? 'clearly hurts' : 'not clearly different from no change'}; ` +
      `on its own ${effectText(r)}). In each table below the groups are read together in the same way.`),
    data.again && data.again.taken + data.again.passed > 0 ? el('p', {},
      `Taking one more copy, in runs that held it already: ${shrunkText(data.again)} read together ` +
      `(on its own ${effectText(data.again)}; ${count(data.again.taken)} took another copy against ` +
      `${count(data.again.passed)} that skipped the reward, counted per map point).`) : null,
    data.act !== null ? el('p', { class: 'warning' },
      `These figures count the offers of act ${data.act} only, as the filter asks; the table by act shows every act.`) : null,
    el('p', { class: 'baseline' }, baselineText(data.baseline)),
    filterBar(opts, p, ['character', 'act', 'player']),
    el('div', { class: 'columns' },
      groupTable(data.act !== null ? `By act (every act; the figures above count act ${data.act})` : 'By act',
        'act', data.acts, String, k.taken),
      groupTable('By ascension', 'ascension', data.ascensions, band, k.taken),
      groupTable('By game build', 'build', builds, (b) => (b === null || b === '' ? '\u2014' : String(b)), k.taken)),
    trend.length ? el('div', { class: 'charts' },
      effectBars('Effect of taking it, build by build', trend, 'build', String)) : null,
    el('div', { class: 'columns' },
      dataTable(`Where it was ${k.taken}`, [
        { title: 'act' }, { title: 'floors' }, { title: 'runs', cls: 'num' }, { title: 'won', cls: 'num' },
      ], data.taken_at, (t) => [td(String(t.act)), td(`${t.floor} to ${t.floor + 4}`),
        td(count(t.runs), 'num'),
        td(el('span', { title: `95% interval ${interval(t.lower, t.upper)}` }, percent(t.rate)), 'num')]),
      dataTable('Cards picked in the same runs', [
        { title: 'card' }, { title: 'runs together', cls: 'num' }, { title: 'won', cls: 'num' },
        { title: 'lift', cls: 'num' },
      ], data.alongside, (a) => [
        td(link({ view: 'choice', kind: 'card', ...addressOf(a), ...carried(p) }, pretty(a.name))),
        td(count(a.runs), 'num'),
        td(el('span', { title: `95% interval ${interval(a.lower, a.upper)}` }, percent(a.rate)), 'num'),
        td(el('span', { title: 'runs together over the runs expected if the two were picked independently' },
          a.lift === null ? '\u2014' : `${a.lift.toFixed(2)}\u00d7`), 'num'),
      ])),
  ];
}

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
    out.push(el('div', { class: 'bar' },
      el('span', { class: 'shown' }, `showing ${count(data.shown)} of ${total} rows${cut}`),
      el('button', {
        type: 'button', class: 'link',
        title: "The rows shown, as a CSV file. Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text.",
        onclick: () => downloadCsv(p.get('q')),
      }, 'CSV')),
      dataTable('Result', data.columns.map((c) => ({ title: c })), data.rows,
        (row) => row.map((v) => (v === null ? td('NULL', 'null')
          : typeof v === 'number' ? td(v, 'num') : td(v)))));
  } catch (err) {
    out.push(el('p', { class: 'error', role: 'alert' }, err.message));
  }
  return out;
}

// Saves the rows of a statement as a CSV file: the query box takes a POST
// only, so the file comes from an answer the page asked for.
async function downloadCsv(statement) {
  const response = await fetch('/api/sql', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sql: statement, format: 'csv' }),
  });
  if (!response.ok) return;
  const url = URL.createObjectURL(await response.blob());
  const a = el('a', { href: url, download: 'result.csv' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}

// --- Tables and views, as stored ---

const PAGE_SIZE = 50;

// What the analysis views count: offers, not runs, and not adjusted.
const VIEW_NOTES = {
  _Cards_Best: 'One row per card and act: the offers of it that were picked, with their runs\' wins, losses and win rate (wins over picks).',
  _Ancients_Best: 'One row per character, option and act name: the offers of it that were chosen (Amount), with their runs\' wins, losses and win rate; Act is the mean act number of that act name. Fewest wins first.',
  _Ancients_BestSkips: 'One row per character, option and act name: the offers of it that were passed, with their runs\' wins, losses and win rate; highest Wins \u00d7 Winrate first.',
};

function viewNote(name) {
  if (!VIEW_NOTES[name]) return null;
  return el('p', { class: 'warning' }, `${VIEW_NOTES[name]} It counts offers, not runs, and is not adjusted: ` +
    'every offer to every player of every run counts (a run still being played as not won, an abandoned one as lost), ' +
    'a card taken twice in a run counts twice, and runs that get further are offered more and win more whatever they take. ' +
    'The Cards and Ancients pages\' "effect of taking it" is the adjusted figure.');
}

export async function tables(p) {
  const { relations } = await getJson('/api/relations');
  const name = p.get('name') || '';
  const list = el('ul', { class: 'relations' }, relations.map((r) => el('li', { class: r.name === name ? 'current' : null, title: r.error },
    link({ view: 'tables', name: r.name }, r.name), ' ', el('span', { class: 'kind' }, r.type),
    el('span', { class: 'count' }, r.rows === null ? 'error' : count(r.rows)))));
  if (!name) {
    return [el('h2', {}, 'Tables and views'),
      el('p', { class: 'hint' }, 'The views _Cards_Best, _Ancients_Best and _Ancients_BestSkips rank by counts of offers, not adjusted: ' +
        'runs that get further are offered more and win more whatever they take. The Cards and Ancients pages\' ' +
        '"effect of taking it" is the adjusted figure.'), list];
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
    el('h2', {}, 'Tables and views'), list,
    el('h3', {}, `${data.name} `, el('span', { class: 'kind' }, data.type)),
    viewNote(data.name),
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

