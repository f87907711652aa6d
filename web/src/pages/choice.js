// One card, ancient option or relic: its figures by act, ascension and
// build, where in the act it was taken, and the cards picked alongside it.
import { effectBars } from '../charts.js';
import { EMPTY, TIPS, dataTable, filterBar, filterOptions, folded, td } from '../controls.js';
import {
  KINDS,
  addressOf,
  asShrunk,
  intervalCell,
  baselineText,
  effectText,
  shrunkCell,
  shrunkText,
  shrunkTip,
} from '../estimates.js';
import { carried, query } from '../filters.js';
import { count, el, getJson, link, percent, plural, pretty } from '../util.js';
import { takenRuns } from './choices.js';

// The page's parameters with some changed, for the links of its rows.
function within(p, changes) {
  return new URLSearchParams({ ...Object.fromEntries(p), ...changes });
}

// A win rate with its 95% interval written out, of how many runs.
function rateOf(rate, lower, upper, runs) {
  if (!runs) return '\u2014';
  return `${percent(rate)} (${percent(lower, 0)}\u2013${percent(upper, 0)}) of ${count(runs)}`;
}

// Mine against my co-op partners': the same runs, each side's own choices.
function whoseTable(k, p, whose) {
  if (!whose) return null;
  return el(
    'section',
    { class: 'whose' },
    el(
      'p',
      { class: 'hint' },
      `In the ${count(whose.runs)} co-op run${whose.runs === 1 ? '' : 's'} you played beside another ` +
        `player under these filters, your choices and your partners' counted apart, each run once ` +
        `per side. A co-op run is won or lost together, so only the choices differ.`,
    ),
    dataTable(
      'Mine against my partners\u2019',
      [
        { title: 'whose' },
        { title: 'effect of taking it, on its own', cls: 'num' },
        { title: 'runs offered', cls: 'num' },
        { title: `runs ${k.taken}`, cls: 'num' },
        { title: `won when ${k.taken} (95% interval)`, cls: 'num', tip: TIPS.interval },
        { title: 'won when passed (95% interval)', cls: 'num', tip: TIPS.interval },
      ],
      [
        { ...whose.mine, who: 'mine', player: 'mine' },
        { ...whose.partner, who: "my partners'", player: 'partner' },
      ],
      (r) => [
        td(r.who),
        td(effectText(r), 'num'),
        td(count(r.offered), 'num'),
        td(takenRuns(k, within(p, { player: r.player, mode: 'coop' }), r), 'num'),
        td(rateOf(r.winrate, r.lower, r.upper, r.taken), 'num'),
        td(rateOf(r.passrate, r.passlower, r.passupper, r.passed), 'num'),
      ],
    ),
  );
}

// A table of groups: the effect, by which the rows are read, beside the
// group's name, so that a phone shows both on its first screen. of: the
// kind, the page's parameters and the name; runsIn(group): the parameters
// that choose the group's runs on the Runs page, null where it cannot.
function groupTable(caption, title, groups, show, of, runsIn = () => null) {
  const taken = of.k.taken;
  return dataTable(
    caption,
    [
      { title },
      { title: 'effect of taking it', cls: 'num', tip: TIPS.effect },
      { title: `runs ${taken}`, cls: 'num' },
      { title: 'runs passed', cls: 'num' },
      { title: `won when ${taken}`, cls: 'num', tip: TIPS.interval },
      { title: 'won when passed', cls: 'num', tip: TIPS.interval },
    ],
    groups,
    (g) => [
      td(show(g.group)),
      td(
        el(
          'span',
          { title: shrunkTip(g), class: g.clear ? 'clear' : null },
          g.shrunk === null && g.effect === null ? 'nothing to compare' : shrunkCell(g),
        ),
        'num',
      ),
      td(
        runsIn(g.group)
          ? takenRuns(of.k, within(of.p, runsIn(g.group)), { taken: g.taken, name: of.name })
          : count(g.taken),
        'num',
      ),
      td(count(g.passed), 'num'),
      intervalCell(percent(g.rate), g.lower, g.upper),
      intervalCell(percent(g.passrate), g.passlower, g.passupper),
    ],
  );
}

export async function choice(p) {
  const k = Object.values(KINDS).find((x) => x.kind === p.get('kind')) || KINDS.cards;
  const address = p.get('key')
    ? `key=${encodeURIComponent(p.get('key'))}`
    : `name=${encodeURIComponent(p.get('name') || '')}`;
  const q = query(p, []) + `&kind=${encodeURIComponent(k.kind)}&${address}`;
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/choice?' + q)]);
  const r = data.row;
  const name = r.name;
  // Builds in the order they came out: v0.9 before v0.10.
  const builds = [...data.builds].sort((a, b) =>
    String(a.group ?? '').localeCompare(String(b.group ?? ''), 'en', { numeric: true }),
  );
  const trend = builds
    .filter((b) => b.shrunk !== null)
    .map((b) => asShrunk({ ...b, name: b.group }));
  const of = { k, p, name };
  // Bands of five ascensions, the last cut at the highest one played.
  const highest = opts.ascension[1] ?? Infinity;
  const band = (b) => {
    if (b === null) return '\u2014';
    const top = Math.min(b + 4, Math.max(b, highest));
    return top === b ? String(b) : `${b} to ${top}`;
  };
  return [
    el('h2', {}, `${k.show(name)}`),
    el(
      'p',
      {},
      `Offered in ${plural(r.offered, 'run')}, ${k.taken} in ${count(r.taken)}: ` +
        `${percent(r.winrate)} of those won, against ${percent(r.passrate)} of the ` +
        `${plural(r.passed, 'run')} that passed it. Compared at the map points where it was offered (runs that already held it left out), ` +
        `taking it changes the win rate by ${shrunkText(r)} read together with the other ${k.noun}s ` +
        `(${r.clear > 0 ? 'clearly helps' : r.clear < 0 ? 'clearly hurts' : 'not clearly different from no change'}; ` +
        `on its own ${effectText(r)}). In each table below the groups are read together in the same way.`,
    ),
    data.again && data.again.taken + data.again.passed > 0
      ? el(
          'p',
          {},
          `Taking one more copy, in runs that held it already: ${shrunkText(data.again)} read together ` +
            `(on its own ${effectText(data.again)}; ${count(data.again.taken)} took another copy against ` +
            `${count(data.again.passed)} that skipped the reward, counted per map point).`,
        )
      : null,
    data.act !== null
      ? el(
          'p',
          { class: 'warning' },
          `These figures count the offers of act ${data.act} only, as the filter asks; the table by act shows every act.`,
        )
      : null,
    el('p', { class: 'baseline' }, baselineText(data.baseline)),
    folded('filters', filterBar(opts, p, ['character', 'act', 'player'])),
    el(
      'div',
      { class: 'columns wide' },
      groupTable(
        data.act !== null
          ? `By act (every act; the figures above count act ${data.act})`
          : 'By act',
        'act',
        data.acts,
        String,
        of,
      ),
      groupTable('By ascension', 'ascension', data.ascensions, band, of, (b) =>
        b === null ? null : { amin: b, amax: b + 4 },
      ),
      groupTable(
        'By game build',
        'build',
        builds,
        (b) => (b === null || b === '' ? '\u2014' : String(b)),
        of,
        (b) => ({ version: b === null || b === '' ? EMPTY : b }),
      ),
    ),
    whoseTable(k, p, data.whose),
    trend.length
      ? el(
          'div',
          { class: 'charts' },
          effectBars('Effect of taking it, build by build', trend, 'build', String),
        )
      : null,
    el(
      'div',
      { class: 'columns' },
      dataTable(
        `Where it was ${k.taken}`,
        [
          { title: 'act' },
          { title: 'floors' },
          { title: 'runs', cls: 'num' },
          { title: 'won', cls: 'num' },
        ],
        data.taken_at,
        (t) => [
          td(String(t.act)),
          td(`${t.floor} to ${t.floor + 4}`),
          td(count(t.runs), 'num'),
          intervalCell(percent(t.rate), t.lower, t.upper),
        ],
      ),
      dataTable(
        'Cards picked in the same runs',
        [
          { title: 'card' },
          { title: 'runs together', cls: 'num' },
          { title: 'won', cls: 'num' },
          { title: 'lift', cls: 'num' },
        ],
        data.alongside,
        (a) => [
          td(
            link({ view: 'choice', kind: 'card', ...addressOf(a), ...carried(p) }, pretty(a.name)),
          ),
          td(count(a.runs), 'num'),
          intervalCell(percent(a.rate), a.lower, a.upper),
          td(
            el(
              'span',
              {
                title: 'runs together over the runs expected if the two were picked independently',
              },
              a.lift === null ? '\u2014' : `${a.lift.toFixed(2)}\u00d7`,
            ),
            'num',
          ),
        ],
      ),
    ),
  ];
}
