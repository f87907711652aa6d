// Trends: the win rate per month and per build, by the size of the final
// deck and by the relics held at the end, and each character's win streaks.
// Every figure links to the runs behind it, the page's filters kept.
import { rateBars, rateLine } from '../charts.js';
import { EMPTY, TIPS, dataTable, filterBar, filterOptions, td } from '../controls.js';
import { interval, points } from '../estimates.js';
import { carried, query } from '../filters.js';
import { count, el, getJson, link, percent, pretty } from '../util.js';

// "1 run", "2,000 runs".
function runs(n, noun = 'run') {
  return `${count(n)} ${noun}${n === 1 ? '' : 's'}`;
}

function rate(g) {
  return el(
    'span',
    { title: `95% interval ${interval(g.lower, g.upper)}` },
    `${percent(g.winrate)} (${percent(g.lower, 0)}\u2013${percent(g.upper, 0)})`,
  );
}

// The runs list under the page's filters and more; a date range is kept
// inside the page's own.
function runsLink(p, extra, text) {
  const values = { view: 'runs', ...carried(p), result: 'finished', ...extra };
  if (extra.from && p.get('from') > extra.from) values.from = p.get('from');
  if (extra.to && p.get('to') && p.get('to') < extra.to) values.to = p.get('to');
  return link(values, text);
}

// The first and last day of "2025-03" or "2025".
function span(period) {
  if (period.length === 4) return { from: `${period}-01-01`, to: `${period}-12-31` };
  const [y, m] = period.split('-').map(Number);
  const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
  return { from: `${period}-01`, to: `${period}-${String(last).padStart(2, '0')}` };
}

const choice = (v) => (v === '' || v === null ? EMPTY : v);

function empty(title, text) {
  return el('section', { class: 'empty' }, el('h3', {}, title), el('p', {}, text));
}

function rateColumns(key, unit = 'runs') {
  return [
    { title: key },
    { title: unit, cls: 'num' },
    { title: 'wins', cls: 'num' },
    { title: 'win rate (95% interval)', cls: 'num', tip: TIPS.interval },
  ];
}

function overTime(p, data) {
  const abandoned =
    data.abandoned === 'out' ? 'abandoned runs left out' : 'abandoned runs count as lost';
  return [
    el(
      'div',
      { class: 'charts' },
      rateLine(`Win rate per ${data.period} (${abandoned})`, data.time, 'period', String, data),
      rateLine(`Win rate per build (${abandoned})`, data.versions, 'version', choice, data),
    ),
    el(
      'div',
      { class: 'columns' },
      dataTable(`Per ${data.period}`, rateColumns(data.period), data.time, (g) => [
        td(runsLink(p, span(g.period), g.period)),
        td(count(g.runs), 'num'),
        td(count(g.wins), 'num'),
        td(rate(g), 'num'),
      ]),
      dataTable('Per build', rateColumns('build'), data.versions, (g) => [
        td(runsLink(p, { version: choice(g.version) }, choice(g.version))),
        td(count(g.runs), 'num'),
        td(count(g.wins), 'num'),
        td(rate(g), 'num'),
      ]),
    ),
  ];
}

function decks(data) {
  const d = data.decks;
  const unit = d.unit === 'deck' ? 'decks' : 'runs';
  if (!d.counted) {
    return empty('No final deck', 'None of these runs has a final deck stored for its player.');
  }
  return [
    el(
      'p',
      { class: 'hint' },
      `The size of the final deck: every card in it, counted once per copy, in ` +
        `${runs(d.counted, d.unit)}. A run that ended early had fewer rewards to take: a ` +
        `small deck in a lost run is partly the loss itself, not its cause.`,
    ),
    el(
      'div',
      { class: 'charts' },
      rateBars('Win rate by final deck size', d.bands, 'band', String, data),
      dataTable('By final deck size (cards)', rateColumns('cards', unit), d.bands, (b) => [
        td(b.band),
        td(count(b.runs), 'num'),
        td(count(b.wins), 'num'),
        td(rate(b), 'num'),
      ]),
    ),
  ];
}

// Points of a difference; one too small to show reads as no difference,
// without a sign.
function pts(v) {
  return points(Math.abs(v) < 0.0005 ? 0 : v);
}

function verdict(r) {
  if (r.shrunk === null) return 'nothing to compare';
  // Read with the other rows, a difference may be drawn to zero entirely:
  // the rows together show none, which is no certainty of none.
  if (r.shrunk_lower === r.shrunk_upper) return 'no difference shown';
  const text = `${pts(r.shrunk)} (${interval(r.shrunk_lower, r.shrunk_upper, pts)})`;
  return r.clear > 0 ? `${text}, more often won` : r.clear < 0 ? `${text}, less often won` : text;
}

function relics(p, data) {
  const r = data.relics;
  if (!r.rows.length) return empty('No relic held', 'None of these runs names a relic held.');
  const few = r.rows.filter((row) => row.few).length;
  return [
    el(
      'p',
      { class: 'hint' },
      'A relic held at the end exists only in runs that got it, and a run that lasted ' +
        'had more chances to find one: these rows show what the runs that held it did, ' +
        'not what the relic does (the Relics page compares picking it with passing it). ' +
        'The difference compares each relic\u2019s runs with the runs that reached the same ' +
        'act without it, read together with every other row, so that a chance high of a few ' +
        `runs stays near zero. Rows rank by the lower end of that difference. ` +
        `${runs(r.runs)} compared` +
        (few ? `; ${runs(few, 'relic')} held in fewer than 10 runs are greyed.` : '.'),
    ),
    dataTable(
      'Relics held at the end',
      [
        { title: 'relic' },
        {
          title: 'difference (95% interval)',
          cls: 'num',
          tip:
            'The difference in win rate against the runs that reached the same act without ' +
            'the relic, in points, read together with every other row: most likely no ' +
            'difference unless the runs say otherwise. Not an effect of the relic.',
        },
        { title: 'win rate (95% interval)', cls: 'num', tip: TIPS.interval },
        { title: 'runs held', cls: 'num' },
      ],
      r.rows.map((row) => ({ ...row, small: row.few })),
      (row) => [
        td(runsLink(p, { relic: row.relic }, pretty(row.relic))),
        td(
          [
            el('span', { class: 'nowrap' }, verdict(row)),
            // The figure on its own, where touch and keyboard reach it.
            row.effect === null
              ? null
              : el(
                  'span',
                  { class: 'ci', title: 'on its own, not read with the other rows' },
                  `on its own ${points(row.effect)} (${interval(row.effect_lower, row.effect_upper, points)})`,
                ),
          ],
          'num',
        ),
        td(rate(row), 'num'),
        td(count(row.runs), 'num'),
      ],
    ),
  ];
}

function streaks(p, data) {
  const breaks =
    data.abandoned === 'out'
      ? 'Abandoned runs are left out: they break no streak.'
      : 'An abandoned run counts as lost: it breaks a winning streak.';
  return [
    el(
      'p',
      { class: 'hint' },
      `Each character\u2019s finished runs in the order they started. ${breaks}`,
    ),
    dataTable(
      'Win streaks per character',
      [{ title: 'character' }, { title: 'longest win streak' }, { title: 'now' }],
      data.streaks,
      (s) => {
        const character = choice(s.character);
        const longest = s.longest.runs
          ? [
              runsLink(
                p,
                { character, from: s.longest.from, to: s.longest.to, result: 'won' },
                runs(s.longest.runs, 'win'),
              ),
              el('br'),
              el('span', { class: 'note' }, `${s.longest.from} to ${s.longest.to}`),
            ]
          : 'no win yet';
        const now = s.current;
        const result = now.won ? 'won' : data.abandoned === 'out' ? 'lost' : '';
        return [
          td([pretty(s.character), el('br'), el('span', { class: 'note' }, runs(s.runs))]),
          td(longest),
          td([
            runsLink(
              p,
              { character, from: now.from, result },
              `${count(now.runs)} ${now.won ? 'won' : 'lost'} in a row`,
            ),
            el('br'),
            el('span', { class: 'note' }, `since ${now.from}`),
          ]),
        ];
      },
    ),
  ];
}

export async function trends(p) {
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/trends?' + query(p))]);
  const whose = data.all
    ? 'Every player\u2019s deck and relics count: a co-op run counts each player\u2019s deck.'
    : data.partner
      ? `The deck and relics of the co-op partners of account ${data.account} count, in the runs it played.`
      : data.account !== '0'
        ? `The deck and relics of account ${data.account} count (in a co-op run, not a partner\u2019s).`
        : 'The deck and relics of the player each run describes count.';
  const head = [el('h2', {}, 'Trends'), filterBar(opts, p, ['character', 'player'])];
  if (!data.runs) {
    return [
      ...head,
      empty('No finished run matches these filters', 'Widen or clear the filters above.'),
    ];
  }
  return [
    ...head,
    el(
      'p',
      { class: 'hint' },
      `${runs(data.runs, 'finished run')}, ${percent(data.winrate)} won. ${whose}`,
    ),
    el('h3', {}, 'Over time and per build'),
    overTime(p, data),
    el('h3', {}, 'Final deck size'),
    decks(data),
    el(
      'p',
      { class: 'hint' },
      'Upgrades are not counted: the run file tells which cards the final deck holds, ' +
        'not which of them were upgraded.',
    ),
    el('h3', {}, 'Relics held at the end'),
    relics(p, data),
    el('h3', {}, 'Streaks'),
    streaks(p, data),
  ];
}
