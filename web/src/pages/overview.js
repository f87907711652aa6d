// The overview: finished runs, wins and win rate, per character, ascension
// and build, runs over time, recent form, what ends runs, and the files
// that could not be read.
import { rateBars, rateLine } from '../charts.js';
import { EMPTY, TIPS, dataTable, filterBar, filterOptions, td } from '../controls.js';
import { FILTERS, carried, query, runsOf } from '../filters.js';
import { count, el, getJson, link, percent, plural, pretty } from '../util.js';

function stat(label, value, note) {
  return el(
    'div',
    { class: 'stat' },
    el('div', { class: 'value' }, value),
    el('div', { class: 'label' }, label),
    note ? el('div', { class: 'note' }, note) : null,
  );
}

// What an overview without runs says: which folder was looked in, or that the
// filters leave nothing.
function noRuns(p, status, unfinished) {
  if (unfinished) {
    return el(
      'section',
      { class: 'empty' },
      el('h3', {}, 'No finished run yet'),
      el(
        'p',
        {},
        `${count(unfinished)} still being played: figures count a run once it has ended.`,
      ),
    );
  }
  if (FILTERS.some((key) => p.get(key))) {
    return el(
      'section',
      { class: 'empty' },
      el('h3', {}, 'No run matches these filters'),
      el('p', {}, 'Widen or clear the filters above to see runs again.'),
    );
  }
  return el(
    'section',
    { class: 'empty' },
    el('h3', {}, 'No runs found'),
    el(
      'p',
      {},
      'runsift looked for run files in the folder saves/history of the profile folder ',
      el('code', {}, status.profile || '(not opened)'),
      status.done ? ' and found none.' : ' and is still looking.',
    ),
    el(
      'p',
      {},
      'If that is not your kelvaro profile, start runsift again with ',
      el('code', {}, '--profile'),
      ' set to the folder that holds saves.',
    ),
  );
}

export async function overview(p) {
  const [opts, data, status] = await Promise.all([
    filterOptions(),
    getJson('/api/overview?' + query(p)),
    getJson('/api/status'),
  ]);
  const rate = (g) =>
    el(
      'span',
      { title: `95% interval ${percent(g.lower)} to ${percent(g.upper)}` },
      `${percent(g.winrate)} (${percent(g.lower, 0)}\u2013${percent(g.upper, 0)})`,
    );
  // A figure linked to the runs behind it, where the Runs page can choose
  // them (holds: its parameters; none: a plain figure).
  const runsLink = (n, holds) => (holds ? link(runsOf(p, holds), count(n)) : count(n));
  const groupTable = (caption, groups, key, show, holds = () => null) =>
    dataTable(
      caption,
      [
        { title: key },
        { title: 'runs', cls: 'num' },
        { title: 'wins', cls: 'num' },
        { title: 'win rate (95% interval)', cls: 'num', tip: TIPS.interval },
      ],
      groups,
      (g) => [
        td(show(g[key])),
        td(runsLink(g.runs, holds(g[key])), 'num'),
        td(runsLink(g.wins, holds(g[key]) && { ...holds(g[key]), result: 'won' }), 'num'),
        td(rate(g), 'num'),
      ],
    );
  const recent = dataTable(
    'Recent form: the last runs of each character',
    [
      { title: 'character' },
      ...[25, 50, 100].map((n) => ({
        title: `last ${n}`,
        cls: 'num',
        tip: `The win rate of the character's last ${n} finished runs (95% interval), of how many there were. ${TIPS.interval}`,
      })),
    ],
    data.recent,
    (r) => [
      td(pretty(r.character)),
      ...r.windows.map((w) =>
        td(
          w.runs ? el('span', { class: 'nowrap' }, rate(w), ` of ${count(w.runs)}`) : '\u2014',
          'num',
        ),
      ),
    ],
  );
  const ends = data.ends.rows.length
    ? el(
        'div',
        {},
        dataTable(
          `What ends runs: ${data.ends.rows.length < data.ends.killers ? `the ${data.ends.rows.length} of ` : 'all '}` +
            `${plural(data.ends.killers, 'killer')} that ended lost runs, the most first`,
          [
            { title: 'killed by' },
            { title: 'runs ended', cls: 'num' },
            { title: 'share of deaths (95% interval)', cls: 'num', tip: TIPS.interval },
          ],
          data.ends.rows,
          (e) => [
            td(`${pretty(e.by)}${e.event ? ' (event)' : ''}`),
            td(link({ view: 'runs', ...carried(p), killer: e.by }, count(e.runs)), 'num'),
            td(`${percent(e.share)} (${percent(e.lower, 0)}\u2013${percent(e.upper, 0)})`, 'num'),
          ],
        ),
        el(
          'p',
          { class: 'note' },
          `Shares of the ${plural(data.ends.deaths, 'run')} an encounter or event ended. `,
          link({ view: 'deaths', ...carried(p) }, 'Deaths and HP'),
          ' gives each by act, against the runs that fought it.',
        ),
      )
    : el(
        'section',
        { class: 'empty' },
        el('p', {}, 'No run under these filters was ended by an encounter or event.'),
      );
  return [
    el('h2', {}, 'Overview'),
    filterBar(opts, p, ['character']),
    data.account
      ? el(
          'p',
          { class: 'hint' },
          `Each run counts under the character account ${data.account} played in it ` +
            `(in a co-op run, not a partner's).`,
        )
      : null,
    data.runs === 0 ? noRuns(p, status, data.unfinished) : null,
    el(
      'div',
      { class: 'stats' },
      stat(
        data.runs === 1 ? 'finished run' : 'finished runs',
        count(data.runs),
        data.unfinished
          ? `and ${count(data.unfinished)} still being played, counted nowhere`
          : null,
      ),
      stat('wins', runsLink(data.wins, { result: 'won' })),
      stat('win rate', percent(data.winrate)),
      stat('abandoned', runsLink(data.abandoned, { result: 'abandoned' })),
      stat(
        'current streak',
        data.streak.runs ? `${data.streak.runs} ${data.streak.won ? 'won' : 'lost'}` : '\u2014',
      ),
      stat('skipped as unreadable', count(data.skipped.length)),
    ),
    el(
      'div',
      { class: 'charts' },
      rateLine(
        `Win rate per ${data.period} (abandoned runs ${p.get('abandoned') === 'out' ? 'left out' : 'count as lost'})`,
        data.time,
        'period',
        String,
        data,
      ),
      rateBars('Win rate per ascension', data.ascensions, 'ascension', (a) => String(a), data),
    ),
    el(
      'div',
      { class: 'columns' },
      groupTable('Per character', data.characters, 'character', pretty, (c) => ({
        character: c === null || c === '' ? EMPTY : c,
      })),
      groupTable('Per ascension', data.ascensions, 'ascension', String, (a) =>
        a === null ? null : { amin: a, amax: a },
      ),
      groupTable('Game builds seen', data.versions, 'version', String, (v) => ({
        version: v === null || v === '' ? EMPTY : v,
      })),
    ),
    el('div', { class: 'columns' }, recent, ends),
    data.skipped.length
      ? el(
          'section',
          { class: 'skipped' },
          el('h3', {}, `Skipped as unreadable (${plural(data.skipped.length, 'file')})`),
          el(
            'ul',
            {},
            data.skipped.map((s) => el('li', {}, el('code', {}, s.path), ': ', s.reason)),
          ),
        )
      : null,
  ];
}
