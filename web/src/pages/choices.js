// The lists of cards, ancient options and relics: for each, the runs it was
// offered in, taken and passed, their win rates and the effect of taking
// it, with the charts of what clearly helps or hurts.
import { effectBars, pickScatter } from '../charts.js';
import { TIPS, dataTable, filterBar, filterOptions, pager, td } from '../controls.js';
import {
  KINDS,
  addressOf,
  asShrunk,
  intervalCell,
  baselineText,
  shrunkCell,
  shrunkTip,
} from '../estimates.js';
import { carried, query, runsOf } from '../filters.js';
import { article, count, el, getJson, go, link, percent, plural, withParams } from '../util.js';

// Whose choices count: the account, how often it was found, and the other
// accounts to choose from.
function mineBar(data) {
  const m = data.mine;
  if (!m || m.all) return null;
  if (m.partner) {
    return el(
      'p',
      { class: 'baseline' },
      `The choices of your co-op partners: the other players of the co-op runs your account ` +
        `${m.account} played in. Only those runs count.`,
    );
  }
  const how = {
    owner: 'the account found in the most runs',
    steamid: 'given with --steamid',
    asked: 'chosen here',
  }[m.how];
  const choose = el(
    'select',
    {
      'aria-label': 'whose choices',
      onchange: (e) => go(withParams({ account: e.target.value || null, page: null })),
    },
    m.accounts.map((a) =>
      el(
        'option',
        { value: a.id, selected: a.id === m.account },
        `${a.id} (${plural(a.runs, 'run')})`,
      ),
    ),
  );
  return el(
    'p',
    { class: 'baseline' },
    `Your account: ${m.account}, found in ${count(m.runs)} of ${plural(m.of, 'run')} (${how}). `,
    m.accounts.length > 1 ? el('label', {}, 'Count the choices of ', choose) : null,
  );
}

// The runs a row counts taken, linked to the Runs page where it can list
// them: for a card the runs that took it, for a relic the runs that held it
// at the end (ancient options have no such filter).
export function takenRuns(k, p, r) {
  if (k.kind === 'ancient') return count(r.taken);
  const title =
    k.kind === 'card'
      ? 'the runs that took it (every act, unfinished runs too)'
      : 'the runs that held it at the end';
  const a = link(runsOf(p, { [k.kind]: r.name }), count(r.taken));
  a.title = title;
  return a;
}

function choicesPage(which) {
  const k = KINDS[which];
  return async (p) => {
    const q = query(p, ['min', 'hide', 'sort', 'dir', 'page']);
    const [opts, data] = await Promise.all([filterOptions(), getJson(`/api/${k.api}?${q}`)]);
    const rows = data.rows;
    // Only rows whose interval, read together with all the others, clears
    // zero: on a page of many rows, some clear it on their own by chance.
    const best = rows
      .filter((r) => r.clear > 0)
      .sort((a, b) => b.shrunk_lower - a.shrunk_lower)
      .slice(0, 10)
      .map(asShrunk);
    const worst = rows
      .filter((r) => r.clear < 0)
      .sort((a, b) => a.shrunk_upper - b.shrunk_upper)
      .slice(0, 10)
      .map(asShrunk);
    const clear = data.shrinkage.helps + data.shrinkage.hurts;
    const unadjusted = ['winrate', 'lower', 'pickrate'].includes(data.sort);
    // A type that every row shares (the game files' one table of ancient
    // texts) tells nothing: the column is left out.
    const typed = which === 'ancients' && new Set(rows.map((r) => r.type)).size > 1;
    const columns = [
      { title: k.noun, sort: 'name' },
      typed && { title: 'type' },
      { title: 'runs offered', sort: 'offered', cls: 'num' },
      { title: `runs ${k.taken}`, sort: 'taken', cls: 'num' },
      { title: `${k.taken} in`, sort: 'pickrate', cls: 'num' },
      {
        title: `won when ${k.taken}`,
        sort: 'winrate',
        cls: 'num',
        tip: `The share of the runs that ${k.taken} it that were won, with its 95% interval under it. ${TIPS.interval}`,
      },
      {
        title: 'won when passed',
        cls: 'num',
        tip: `The share of the runs offered it that never took it that were won, with its 95% interval under it. ${TIPS.interval}`,
      },
      { title: 'effect of taking it', sort: 'effect', cls: 'num', tip: TIPS.effect },
    ].filter(Boolean);
    const cells = (r) =>
      [
        td(link({ view: 'choice', kind: k.kind, ...addressOf(r), ...carried(p) }, k.show(r.name))),
        typed && td(r.type),
        td(count(r.offered), 'num'),
        td(takenRuns(k, p, r), 'num'),
        td(percent(r.pickrate), 'num'),
        intervalCell(`${percent(r.winrate)} of ${count(r.taken)}`, r.lower, r.upper),
        intervalCell(`${percent(r.passrate)} of ${count(r.passed)}`, r.passlower, r.passupper),
        td(
          el('span', { title: shrunkTip(r), class: r.clear ? 'clear' : null }, shrunkCell(r)),
          'num',
        ),
      ].filter(Boolean);
    return [
      el('h2', {}, k.title),
      el(
        'p',
        { class: 'hint' },
        `Every figure counts runs, not offers: a ${k.noun} taken twice in a run counts that run once. ` +
          `"Effect of taking it" compares, at each map point, the runs that took it there with the runs ` +
          `that were offered it there and ` +
          `${which === 'ancients' ? 'chose another option' : 'skipped the whole reward'} without ` +
          `holding it yet, so ${article(k.noun)} offered only late ` +
          `is not credited for the runs that got that far. With many rows side by side, some look ` +
          `strong by chance: each effect is read together with all the others, against what they show ` +
          `together (most things do nothing, a few do much), so a row measured on a few runs stays near ` +
          `zero and a strong one keeps its size. Rows rank by the lower end of that 95% interval. ` +
          `Rows with fewer than ${data.min} runs on ` +
          `either side are greyed. `,
        which === 'ancients'
          ? `An ancient's options are a choice of one with no skip: an option's effect is ` +
              `against the other options offered with it, not against taking nothing, so an option that does ` +
              `nothing but is often offered beside a strong one reads as hurting. `
          : null,
        link({ view: 'docs' }, 'How these figures are computed'),
        '.',
      ),
      filterBar(opts, p, ['character', 'act', 'min', 'player']),
      el('p', { class: 'baseline' }, baselineText(data.baseline)),
      mineBar(data),
      rows.length === 0
        ? el(
            'section',
            { class: 'empty' },
            el('h3', {}, `No ${k.noun} was offered under these filters`),
            el('p', {}, 'Widen or clear the filters to see figures again.'),
          )
        : null,
      rows.length > 0 && clear === 0
        ? el(
            'section',
            { class: 'empty nothing-clear' },
            el('h3', {}, `Nothing here clearly changes the win rate yet`),
            el(
              'p',
              {},
              `Read together, no ${k.noun}'s effect of taking it is clear of zero under these filters: ` +
                `the differences between the rows are no larger than chance makes them over ${count(data.shrinkage.measured)} ` +
                `compared ${k.noun}s. More runs will tell.`,
            ),
          )
        : null,
      unadjusted
        ? el(
            'p',
            { class: 'warning' },
            `Sorted by a figure that is not adjusted: "won when ${k.taken}" and "${k.taken} in" count every run ` +
              `that took it, and runs that get further are offered more and win more whatever they take. ` +
              `"Effect of taking it" is the adjusted figure.`,
          )
        : null,
      el(
        'div',
        { class: 'charts' },
        best.length
          ? effectBars(`Taking it clearly helps (${k.noun}s)`, best, k.noun, k.show)
          : null,
        worst.length
          ? effectBars(`Taking it clearly hurts (${k.noun}s)`, worst, k.noun, k.show)
          : null,
        pickScatter(
          `How often ${k.taken} against the win rate when ${k.taken} (not adjusted: runs that get further are offered more)`,
          rows,
          k.noun,
          k.show,
          k.taken,
          data.baseline,
        ),
      ),
      el(
        'div',
        { class: 'bar' },
        data.pages > 1
          ? el('span', { class: 'bar' }, pager(data.page, data.pages, plural(data.total, k.noun)))
          : el('span', { class: 'shown' }, plural(data.total, k.noun)),
        el(
          'a',
          {
            href: `/api/${k.api}.csv?${q}`,
            download: '',
            title:
              `Every ${k.noun} under these filters in this order, all pages, with the figures exact (rates as fractions). ` +
              "Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text.",
          },
          'CSV',
        ),
      ),
      dataTable(k.title, columns, rows, cells, { sort: data.sort, dir: data.dir }),
    ];
  };
}

export const cards = choicesPage('cards');
export const ancients = choicesPage('ancients');
export const relics = choicesPage('relics');
