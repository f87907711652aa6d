// The overview: finished runs, wins and win rate, per character, ascension
// and build, runs over time, recent form, what ends runs, and the files
// that could not be read.
import { rateBars, runsOverTime } from '../charts.js';
import { TIPS, dataTable, filterBar, filterOptions, td } from '../controls.js';
import { FILTERS, query } from '../filters.js';
import { count, el, getJson, percent, plural, pretty } from '../util.js';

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
  const groupTable = (caption, groups, key, show) =>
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
        td(count(g.runs), 'num'),
        td(count(g.wins), 'num'),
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
  const ends = dataTable(
    'What ends runs: the lost runs by what killed the player',
    [{ title: 'act' }, { title: 'killed by' }, { title: 'runs', cls: 'num' }],
    data.ends,
    (e) => [
      td(String(e.act)),
      td(`${pretty(e.by)}${e.event ? ' (event)' : ''}`),
      td(count(e.runs), 'num'),
    ],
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
      stat('wins', count(data.wins)),
      stat('win rate', percent(data.winrate)),
      stat('abandoned', count(data.abandoned)),
      stat(
        'current streak',
        data.streak.runs ? `${data.streak.runs} ${data.streak.won ? 'won' : 'lost'}` : '\u2014',
      ),
      stat('skipped as unreadable', count(data.skipped.length)),
    ),
    el(
      'div',
      { class: 'charts' },
      runsOverTime(`Runs per ${data.period}`, data.time),
      rateBars('Win rate per ascension', data.ascensions, 'ascension', (a) => String(a), data),
    ),
    el(
      'div',
      { class: 'columns' },
      groupTable('Per character', data.characters, 'character', pretty),
      groupTable('Per ascension', data.ascensions, 'ascension', String),
      groupTable('Game builds seen', data.versions, 'version', String),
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
