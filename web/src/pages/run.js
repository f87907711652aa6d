// One run: how it went floor by floor for each player (HP and gold as a
// chart, every map point in a table per act), the ancients' options of each
// player, the relics and final deck of each, how it ended, and the runs
// before and after it in the Runs list under the same filters.
import { floorLines } from '../charts.js';
import { dataTable, td } from '../controls.js';
import { carried, query } from '../filters.js';
import { count, el, getJson, link, plural, pretty, prettyOption, when } from '../util.js';

// The Runs list's own parameters beside the shared filters: a run's page
// keeps them, so that previous and next walk the list the player came from.
const RUN_LIST = ['result', 'sort', 'dir', 'card', 'relic', 'killer'];

// The filters and the Runs list's parameters of p, for a link to a run.
export function listState(p) {
  const keep = carried(p);
  for (const key of RUN_LIST) if (p.get(key)) keep[key] = p.get(key);
  return keep;
}

// The rows the Runs page shows on one of its pages (kRowsPerPage).
const LIST_PAGE = 50;

// Seconds played as a person says it: "48 s", "36 min 13 s", "1 h 35 min".
export function duration(seconds) {
  if (seconds === null || seconds === undefined) return '\u2014';
  const s = Math.round(seconds);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (h) return `${count(h)} h ${m} min`;
  return m ? `${m} min ${s % 60} s` : `${s} s`;
}

function outcome(r) {
  if (r.in_progress) return ['in progress', ''];
  if (r.win) return ['won', 'won'];
  return [r.abandoned ? 'abandoned' : 'lost', 'lost'];
}

// A map point's room and what was met there: "Monster \u00b7 Mire Crawlers".
function room(f) {
  return [pretty(f.room || f.type), f.model && pretty(f.model)].filter(Boolean).join(' \u00b7 ');
}

// Options, cards or relics offered, a chip each: ticked and marked when
// taken(item) holds; words, the tooltip of one taken and of one not taken.
function chips(items, taken, words, content, ...after) {
  if (!items.length) return '';
  return el(
    'ul',
    { class: 'chips' },
    items.map((item) =>
      el(
        'li',
        { class: taken(item) ? 'chip chosen' : 'chip', title: words[taken(item) ? 0 : 1] },
        taken(item) ? '\u2713 ' : '',
        ...content(item),
      ),
    ),
    ...after,
  );
}

// A table that shows every row: the run's tables are read whole, not
// scrolled inside a box of their own.
function wholeTable(kind, ...args) {
  const wrap = dataTable(...args);
  wrap.classList.add('whole', kind);
  return wrap;
}

// How it ended: the killer and where, or the win, the quitting, the run
// still going.
function ending(r, last) {
  const where = last ? ` on floor ${last.floor} (act ${last.act})` : '';
  if (r.in_progress) return `Still in progress${where}.`;
  if (r.win) return `Won after ${plural(r.floors, 'floor')}.`;
  const killer = r.killed_by_encounter || r.killed_by_event;
  if (r.abandoned) return `Abandoned${where}.`;
  if (!killer) return `Lost${where}; the run file names no killer.`;
  const kind = r.killed_by_encounter ? 'encounter' : 'event';
  return `Ended by ${pretty(killer)} (${kind})${where}.`;
}

// The neighbours in the Runs list, and the way back to it.
function listBar(data, p, keep) {
  const l = data.list;
  const to = (id, text) =>
    id ? link({ view: 'run', id, ...keep }, text) : el('span', { class: 'hint' }, text);
  const back = { view: 'runs', ...keep };
  if (l.position) back.page = Math.ceil(l.position / LIST_PAGE);
  return el(
    'nav',
    { class: 'bar run-list', 'aria-label': 'runs list' },
    link(back, 'all runs'),
    to(l.previous, '\u2190 previous run'),
    to(l.next, 'next run \u2192'),
    el(
      'span',
      { class: 'shown' },
      l.position
        ? `run ${count(l.position)} of ${plural(l.total, 'run')} in the list under these filters`
        : 'this run is not in the list under these filters',
    ),
  );
}

function playerNames(players, coop) {
  const names = {};
  for (const pl of players) {
    names[pl.player] = coop
      ? `Player ${pl.player + 1} \u00b7 ${pretty(pl.character)}${pl.mine ? ' (you)' : ''}`
      : pretty(pl.character);
  }
  return (player) => names[player] ?? `Player ${player + 1}`;
}

// The players, their accounts only on demand.
function playersPart(players, name) {
  return el(
    'details',
    { class: 'accounts' },
    el('summary', {}, players.length > 1 ? 'Players and their accounts' : 'The account'),
    el(
      'ul',
      {},
      players.map((pl) => el('li', {}, `${name(pl.player)}: account ${pl.account}`)),
    ),
  );
}

function charts(data, players, name) {
  if (!data.floors.length) return null;
  const labels = data.floors.map((f) => String(f.floor));
  const at = (f, player) => f.players.find((x) => x.player === player) || {};
  const describe = (i) => {
    const f = data.floors[i];
    return `Floor ${f.floor} (act ${f.act}): ${room(f)}`;
  };
  const series = (key, suffix, dashed) =>
    players.map((pl, i) => ({
      label: `${name(pl.player)}${suffix}`,
      values: data.floors.map((f) => at(f, pl.player)[key] ?? null),
      colour: i,
      dashed,
    }));
  return el(
    'div',
    { class: 'charts' },
    floorLines(
      'HP floor by floor',
      labels,
      [...series('hp', ' HP', false), ...series('max_hp', ' max HP', true)],
      'HP',
      describe,
    ),
    floorLines('Gold floor by floor', labels, series('gold', ' gold', false), 'gold', describe),
  );
}

// One act: the ancient's options for each player, then every map point.
function actPart(act, data, coop, name) {
  const floors = data.floors.filter((f) => f.act === act.act);
  const ancients = data.ancients.filter((a) => a.act === act.act);
  return el(
    'section',
    { class: 'act' },
    el('h3', {}, `Act ${act.act}: ${pretty(act.name)}`),
    ancients.length
      ? wholeTable(
          'ancient-options',
          `Act ${act.act} ancient options`,
          [{ title: 'player' }, { title: 'options offered (\u2713 chosen)' }],
          ancients,
          (a) => [
            td(name(a.player)),
            td(
              chips(
                a.options,
                (o) => o.chosen,
                ['chosen', 'passed over'],
                (o) => [prettyOption(o.key), el('small', {}, ` ${o.type}`)],
              ),
            ),
          ],
        )
      : null,
    wholeTable(
      'floors',
      `Act ${act.act}: ${plural(floors.length, 'floor')}`,
      [
        { title: 'floor', cls: 'num' },
        { title: 'room \u00b7 met there' },
        coop && { title: 'player' },
        { title: 'HP', cls: 'num' },
        { title: 'max HP', cls: 'num' },
        { title: 'gold', cls: 'num' },
        { title: 'damage taken', cls: 'num' },
        { title: 'turns', cls: 'num' },
        { title: 'cards offered (\u2713 taken)' },
        { title: 'relics offered' },
      ].filter(Boolean),
      floors.flatMap((f) =>
        f.players.map((pl, i) => ({ f, pl, first: i === 0, last: i === f.players.length - 1 })),
      ),
      ({ f, pl, first, last }) => {
        // A floor's players are one block: what they share is said on its
        // first row, and no line parts its rows.
        const cell = (value, cls) =>
          el(
            'td',
            { class: [cls, last ? null : 'joined'].filter(Boolean).join(' ') || null },
            value,
          );
        const shared = (value, cls) => cell(first ? value : '', cls);
        const picked = pl.cards.some((c) => c.picked);
        return [
          shared(f.floor, 'num'),
          shared(room(f)),
          coop && cell(name(pl.player)),
          cell(count(pl.hp), 'num'),
          cell(count(pl.max_hp), 'num'),
          cell(count(pl.gold), 'num'),
          cell(count(pl.damage), 'num'),
          shared(count(f.turns), 'num'),
          cell(
            chips(
              pl.cards,
              (c) => c.picked,
              ['taken', 'not taken'],
              (c) => [pretty(c.card), c.upgrade ? '+' : ''],
              picked ? null : el('li', { class: 'chip skip' }, 'skipped'),
            ),
          ),
          cell(
            chips(
              pl.relics,
              (r) => r.picked,
              ['taken', 'not taken'],
              (r) => [pretty(r.relic)],
            ),
          ),
        ].filter(Boolean);
      },
    ),
  );
}

// Where a floor number of the run was: "act 2 · Elite · Veiled Twins".
function placeOf(data) {
  const byNumber = new Map(data.floors.map((f) => [f.floor, f]));
  return (n) => {
    if (n === 0) return 'held from the start';
    const f = byNumber.get(n);
    if (!f) return '\u2014';
    return `act ${f.act} \u00b7 ${room(f)}`;
  };
}

// A table per player of the rows that are that player's, or a line that
// says there are none.
function perPlayer(players, rows, name, table, none) {
  return players.map((pl) => {
    const own = rows.filter((r) => r.player === pl.player);
    return own.length
      ? table(name(pl.player), own)
      : el('p', { class: 'hint' }, `${name(pl.player)}: ${none}.`);
  });
}

function relicTable(place) {
  return (who, held) =>
    wholeTable(
      'relics',
      `${who}: ${plural(held.length, 'relic')} held at the end`,
      [{ title: 'relic' }, { title: 'added on floor', cls: 'num' }, { title: 'where' }],
      held,
      (r) => [
        td(pretty(r.relic)),
        td(r.floor_added === 0 ? 'start' : count(r.floor_added), 'num'),
        td(place(r.floor_added)),
      ],
    );
}

function deckTable(who, cards) {
  const size = cards.reduce((n, d) => n + d.count, 0);
  return wholeTable(
    'deck',
    `${who}: final deck of ${plural(size, 'card')}`,
    [
      { title: 'card' },
      { title: 'copies', cls: 'num' },
      { title: 'enchantment' },
      { title: 'added on floor' },
    ],
    cards,
    (d) => [
      td(pretty(d.card)),
      td(count(d.count), 'num'),
      td(d.enchantment ? `${pretty(d.enchantment)} ${d.amount}` : '\u2014'),
      td(d.floors_added.map((f) => (f === 0 ? 'start' : count(f))).join(', ')),
    ],
  );
}

export async function run(p) {
  const id = p.get('id') || '';
  const keep = listState(p);
  const q = query(p, RUN_LIST);
  const data = await getJson('/api/run/' + encodeURIComponent(id) + (q ? '?' + q : ''));
  const r = data.run;
  const players = data.players.length
    ? data.players
    : [{ player: 0, character: r.character, account: '', mine: true }];
  const coop = players.length > 1;
  const name = playerNames(players, coop);
  const [said, cls] = outcome(r);
  const last = data.floors[data.floors.length - 1];
  return [
    el(
      'h2',
      {},
      coop
        ? `Co-op run, ascension ${r.ascension}: `
        : `${pretty(r.character)}, ascension ${r.ascension}: `,
      el('span', { class: cls }, said),
    ),
    listBar(data, p, keep),
    el(
      'div',
      { class: 'stats' },
      [
        ['result', said],
        ['floors climbed', count(r.floors)],
        ['run time', duration(r.run_time)],
        [
          'ended by',
          r.killed_by_encounter || r.killed_by_event
            ? pretty(r.killed_by_encounter || r.killed_by_event)
            : '\u2014',
        ],
      ].map(([label, value]) =>
        el(
          'div',
          { class: 'stat' },
          el('div', { class: 'value' }, value),
          el('div', { class: 'label' }, label),
        ),
      ),
    ),
    el(
      'p',
      {},
      `${ending(r, last)} Started ${when(r.start)} on build ${r.version || '\u2014'}; ` +
        `${coop ? `${players.length} players: ${players.map((pl) => name(pl.player)).join(', ')}` : 'solo'}. Run ${r.id}.`,
    ),
    playersPart(players, name),
    charts(data, players, name),
    data.floors.length ? null : el('p', { class: 'empty' }, 'No floors are recorded for this run.'),
    data.acts.map((act) => actPart(act, data, coop, name)),
    el('h3', {}, 'Relics'),
    el(
      'p',
      { class: 'hint' },
      'The relics each player held at the end, with the floor each was added on (floors count from 1 across the run).',
    ),
    el(
      'div',
      { class: 'columns' },
      perPlayer(players, data.relics, name, relicTable(placeOf(data)), 'no relic held at the end'),
    ),
    el('h3', {}, 'Final deck'),
    el(
      'p',
      { class: 'hint' },
      'Copies of a card with the same enchantment are one row. The run file does not say which cards of the final deck were upgraded.',
    ),
    el(
      'div',
      { class: 'columns' },
      perPlayer(players, data.deck, name, deckTable, 'no final deck recorded'),
    ),
  ];
}
