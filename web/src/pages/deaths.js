// Deaths and HP: what ends runs (per encounter and event, by act and over
// all acts, each row linked to the runs it ended), the HP players bring into
// each act's boss, and where they lose HP.
import { TIPS, dataTable, filterBar, filterOptions, td } from '../controls.js';
import { carried, query } from '../filters.js';
import { count, el, getJson, link, percent, plural, pretty } from '../util.js';

const SVG = 'http://www.w3.org/2000/svg';

function number(x, digits = 1) {
  return x === null || x === undefined ? '\u2014' : Number(x.toFixed(digits)).toLocaleString('en');
}

// --- What ends runs ---

function killerTable(caption, rows, p) {
  return dataTable(
    caption,
    [
      { title: 'encounter or event' },
      { title: 'runs ended', cls: 'num', tip: 'Finished runs that it ended (links to them).' },
      {
        title: 'runs that met it',
        cls: 'num',
        tip: 'Finished runs that fought it (or met the event), each run once, however many players or times.',
      },
      {
        title: 'share of those it ended (95% interval)',
        cls: 'num',
        tip: TIPS.interval.replace('win rate', 'share'),
      },
    ],
    rows,
    (r) => [
      td(`${pretty(r.id)}${r.event ? ' (event)' : ''}${r.small ? ' \u00b7 few runs' : ''}`),
      td(
        r.ended ? link({ view: 'runs', ...carried(p), killer: r.id }, count(r.ended)) : '0',
        'num',
      ),
      td(count(r.fought), 'num'),
      td(`${percent(r.share)} (${percent(r.lower, 0)}\u2013${percent(r.upper, 0)})`, 'num'),
    ],
  );
}

// The rows that ended runs, with a sentence for those that ended none.
function killers(caption, rows, p) {
  const lethal = rows.filter((r) => r.ended > 0);
  const safe = rows.length - lethal.length;
  const rest = safe
    ? el(
        'p',
        { class: 'note' },
        `${plural(safe, 'other encounter or event', 'other encounters and events')} met in these runs ended none.`,
      )
    : null;
  if (!lethal.length) {
    return el(
      'section',
      { class: 'empty' },
      el('h3', {}, caption),
      el('p', {}, 'No run ended here.'),
      rest,
    );
  }
  return el('div', {}, killerTable(caption, lethal, p), rest);
}

// --- HP entering each boss ---

// A box of the quartiles on a line from the lowest to the highest, on a
// scale from 0 to top.
function box(s, top) {
  const w = 160;
  const h = 18;
  const x = (v) => (top > 0 ? (Math.max(0, v) / top) * (w - 2) + 1 : 1);
  const shape = (tag, attrs) => {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
    return node;
  };
  const svg = shape('svg', { width: w, height: h, viewBox: `0 0 ${w} ${h}`, class: 'box' });
  svg.setAttribute('role', 'img');
  svg.setAttribute(
    'aria-label',
    `lowest ${s.min}, quartiles ${number(s.q1)}, ${number(s.median)}, ${number(s.q3)}, highest ${s.max}`,
  );
  svg.append(
    shape('line', { x1: x(s.min), x2: x(s.max), y1: h / 2, y2: h / 2, class: 'whisker' }),
    shape('rect', { x: x(s.q1), y: 3, width: Math.max(1, x(s.q3) - x(s.q1)), height: h - 6 }),
    shape('line', { x1: x(s.median), x2: x(s.median), y1: 1, y2: h - 1, class: 'median' }),
  );
  return svg;
}

function hpTable(caption, groups, label, labelTitle) {
  const top = Math.max(1, ...groups.map((g) => Math.max(g.max, g.maxhp)));
  return dataTable(
    caption,
    [
      { title: 'act' },
      labelTitle ? { title: labelTitle } : null,
      { title: 'bosses', cls: 'num', tip: 'Boss fights counted: one per player and act.' },
      {
        title: 'HP: lowest, quartiles, highest',
        cls: 'num',
        tip: 'Half the players came in between the first and the third quartile.',
      },
      { title: `0 to ${top} HP` },
      { title: 'max HP (median)', cls: 'num' },
    ].filter(Boolean),
    groups.map((g) => ({ ...g, small: g.n < 10 })),
    (g) =>
      [
        td(String(g.act)),
        labelTitle ? td(label(g)) : null,
        td(count(g.n), 'num'),
        td(
          `${g.min} \u00b7 ${number(g.q1)} \u00b7 ${number(g.median)} \u00b7 ${number(g.q3)} \u00b7 ${g.max}`,
          'num',
        ),
        td(box(g, top)),
        td(number(g.maxhp, 0), 'num'),
      ].filter(Boolean),
  );
}

function band(g) {
  return g.low === g.high ? String(g.low) : `${g.low} to ${g.high}`;
}

// --- Where HP is lost ---

function damageTable(rows) {
  return dataTable(
    'Damage taken per run, by act and room type',
    [
      { title: 'act' },
      { title: 'room type' },
      {
        title: 'runs in the act',
        cls: 'num',
        tip: 'Runs that reached the act (per player counted).',
      },
      { title: 'rooms entered', cls: 'num' },
      {
        title: 'damage per run (95% interval)',
        cls: 'num',
        tip: 'The mean damage taken in such rooms in the act per run that reached it (a run without such a room counts 0); the interval is the normal one of a mean.',
      },
      { title: 'damage in all', cls: 'num' },
    ],
    rows,
    (r) => [
      td(String(r.act)),
      td(pretty(r.room)),
      td(count(r.runs), 'num'),
      td(count(r.rooms), 'num'),
      td(
        r.lower === null
          ? number(r.mean)
          : `${number(r.mean)} (${number(r.lower)}\u2013${number(r.upper)})`,
        'num',
      ),
      td(count(r.total), 'num'),
    ],
  );
}

// The rooms where HP was lost; the room types where none was, named apart.
function damage(rows) {
  if (!rows.length) {
    return el('section', { class: 'empty' }, el('p', {}, 'No floor of these runs was recorded.'));
  }
  const lost = rows.filter((r) => r.total > 0);
  const none = {};
  for (const r of rows.filter((x) => x.total === 0)) (none[r.act] ||= []).push(pretty(r.room));
  const told = Object.entries(none).map(([act, rooms]) => `act ${act}: ${rooms.join(', ')}`);
  return [
    lost.length
      ? damageTable(lost)
      : el('section', { class: 'empty' }, el('p', {}, 'No damage was taken in these runs.')),
    told.length
      ? el('p', { class: 'note' }, `Rooms where no damage was taken: ${told.join('; ')}.`)
      : null,
  ];
}

function meaning(data) {
  const whose = data.all
    ? "every player's HP: in a co-op run each player's counts apart"
    : data.account
      ? `the HP of account ${data.account} (yours): in a co-op run, not a partner's`
      : 'the HP of the player each run describes';
  return el(
    'details',
    { class: 'hint' },
    el('summary', {}, 'What these figures mean'),
    el(
      'ul',
      {},
      el('li', {}, 'Every figure counts finished runs, not players or attempts at a fight.'),
      el(
        'li',
        {},
        '"Runs ended": the runs whose end names it as what killed the player. "Runs that met it": the runs with a fight against it (or that met the event) in the act, each run once, also in co-op where both players fought it. The share is runs ended over runs that met it, with its 95% Wilson interval; rows of fewer than 10 such runs are marked "few runs" and greyed: their share says little. Rows are ordered by runs ended, then by the lower end of the interval.',
      ),
      el(
        'li',
        {},
        'HP entering a boss: the HP after the map point just before the first boss of the act (usually a rest site), one value per player and act; a run that never reached the boss has none. Ascension bands are of five levels, named by the levels seen.',
      ),
      el(
        'li',
        {},
        'Damage per run: the damage taken in rooms of that type in the act, over the runs that reached the act; its interval is the normal 95% interval of a mean.',
      ),
      el('li', {}, `Whose HP counts: ${whose} (the filter "whose choices").`),
    ),
  );
}

export async function deaths(p) {
  const [opts, data] = await Promise.all([filterOptions(), getJson('/api/deaths?' + query(p))]);
  const head = [el('h2', {}, 'Deaths and HP'), filterBar(opts, p, ['character', 'act', 'player'])];
  if (data.runs === 0) {
    return [
      ...head,
      el(
        'section',
        { class: 'empty' },
        el('h3', {}, 'No finished run matches these filters'),
        el('p', {}, 'Widen or clear the filters above; a run counts here once it has ended.'),
      ),
    ];
  }
  const acts = data.hp.acts;
  return [
    ...head,
    el(
      'p',
      { class: 'hint' },
      `${plural(data.runs, 'finished run')}; ${plural(data.ended, 'run')} ended by an encounter or event.`,
    ),
    meaning(data),
    el('h3', {}, 'What ends runs'),
    killers('Over all acts', data.killers.overall, p),
    data.killers.acts.map((a) => killers(`Act ${a.act}`, a.rows, p)),
    el('h3', {}, 'HP entering each boss'),
    acts.length
      ? [
          hpTable('By act', acts),
          hpTable(
            'By act and character',
            data.hp.characters,
            (g) => pretty(g.character),
            'character',
          ),
          hpTable('By act and ascension band', data.hp.ascensions, band, 'ascension'),
        ]
      : el(
          'section',
          { class: 'empty' },
          el('p', {}, 'No run under these filters reached a boss with a map point before it.'),
        ),
    el('h3', {}, 'Where HP is lost'),
    damage(data.damage),
  ];
}
