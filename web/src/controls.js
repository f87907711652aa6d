// The filter bar and the tables that the pages share.
import { el, getJson, go, pretty, withParams } from './util.js';

let options = null;

// What the filters offer; asked once per page load, and again after the
// scan has ended.
export async function filterOptions(fresh = false) {
  if (!options || fresh) options = await getJson('/api/filters');
  return options;
}

// The parameter value of an empty character or build: the dash the page
// shows for it. The empty value itself means "all".
export const EMPTY = '\u2014';

// A select whose first option, "all" unless first says otherwise, is the
// empty value; an empty choice among values is its own, EMPTY.
function select(name, label, values, current, show = (v) => v, first = 'all') {
  return el(
    'label',
    {},
    label,
    el(
      'select',
      {
        name,
        onchange: (e) => go(withParams({ [name]: e.target.value, page: '' })),
      },
      el('option', { value: '' }, first),
      values.map((v) => {
        const value = v === '' || v === null ? EMPTY : String(v);
        return el(
          'option',
          { value, selected: value === current },
          value === EMPTY ? EMPTY : show(v),
        );
      }),
    ),
  );
}

function input(name, label, type, current, attrs = {}) {
  const apply = (e) => {
    if (e.target.isConnected && e.target.value !== (current || ''))
      go(withParams({ [name]: e.target.value, page: '' }));
  };
  // A date typed from the keyboard is whole only once the year is: Chromium
  // reports each complete date on the way ("0002-02-15"), and a page drawn
  // again at each would move the cursor back to the month. A date typed is
  // applied on Enter or when the box is left; one picked from the calendar
  // at once.
  let typing = false;
  const events =
    type === 'date'
      ? {
          onkeydown: (e) => {
            if (e.key === 'Enter') apply(e);
            else if (e.key !== 'Tab') typing = true;
          },
          onchange: (e) => {
            if (!typing) apply(e);
          },
          onblur: apply,
        }
      : { onchange: apply };
  return el(
    'label',
    {},
    label,
    el('input', { name, type, value: current || '', ...attrs, ...events }),
  );
}

// The result of the runs, four apart, and "finished" (the first three,
// which a figure's link lists); "win" and "loss" are the values of earlier
// addresses, "loss" a finished run not won.
function resultSelect(current) {
  const values = ['won', 'lost', 'abandoned', 'unfinished', 'finished'];
  if (current === 'loss') values.push('loss');
  const shown = current === 'win' ? 'won' : current;
  return select('result', 'result', values, shown, (v) =>
    v === 'loss'
      ? 'lost or abandoned'
      : v === 'unfinished'
        ? 'still being played'
        : v === 'finished'
          ? 'finished (won, lost or abandoned)'
          : v,
  );
}

// The filters, each change a new URL. which: the names offered.
export function filterBar(opts, p, which) {
  const has = (n) => which.includes(n);
  const [amin, amax] = opts.ascension;
  const range = { min: amin ?? 0, max: amax ?? 0 };
  const bar = el(
    'form',
    { class: 'filters', 'aria-label': 'filters', onsubmit: (e) => e.preventDefault() },
    has('character') &&
      select('character', 'character', opts.characters, p.get('character') || '', pretty),
    has('act') &&
      select(
        'act',
        'act',
        opts.acts.map((a) => a.act),
        p.get('act') || '',
        (n) => {
          const act = opts.acts.find((a) => a.act === n) || {};
          return `${n}: ${(act.names || [act.name]).map(pretty).join(' or ')}`;
        },
      ),
    input('amin', 'ascension from', 'number', p.get('amin'), range),
    input('amax', 'to', 'number', p.get('amax'), range),
    select('version', 'build', opts.versions, p.get('version') || ''),
    input('from', 'from', 'date', p.get('from'), { min: opts.dates[0], max: opts.dates[1] }),
    input('to', 'to', 'date', p.get('to'), { min: opts.dates[0], max: opts.dates[1] }),
    has('result') && resultSelect(p.get('result') || ''),
    select(
      'mode',
      'players',
      ['solo', 'coop'],
      p.get('mode') || '',
      (v) => (v === 'coop' ? 'co-op' : v),
      'solo and co-op',
    ),
    select(
      'abandoned',
      'abandoned runs',
      ['out'],
      p.get('abandoned') || '',
      () => 'left out',
      'count as lost',
    ),
    has('player') &&
      select(
        'player',
        'whose choices',
        ['partner', 'all'],
        p.get('player') || '',
        (v) => (v === 'partner' ? "my co-op partners'" : "every player's"),
        'mine',
      ),
    has('min') && input('min', 'min. sample', 'number', p.get('min') || '10', { min: 0 }),
    has('min') &&
      el(
        'label',
        { class: 'check' },
        el('input', {
          type: 'checkbox',
          name: 'hide',
          checked: p.get('hide') === '1',
          onchange: (e) => go(withParams({ hide: e.target.checked ? '1' : '' })),
        }),
        'hide small samples',
      ),
    el(
      'button',
      {
        type: 'button',
        onclick: () => go({ view: p.get('view') || '' }),
      },
      'clear',
    ),
  );
  return bar;
}

// A part of the page folded on a phone: a line that opens it; open at once
// on a wider screen.
export function folded(summary, node) {
  return el(
    'details',
    { class: 'fold', open: matchMedia('(min-width: 600px)').matches },
    el('summary', {}, summary),
    node,
  );
}

// What the columns that carry an estimate mean, for their tooltips.
export const TIPS = {
  interval:
    'The 95% interval (Wilson): the range the true win rate lies in with 95% confidence. ' +
    'It is wide when there are few runs.',
  effect:
    'Effect of taking it: at each map point where it was offered, the win rate of the runs that ' +
    'took it there against the runs that passed it there, pooled over the map points ' +
    '(Mantel\u2013Haenszel; runs that already held it left out; the other side: for cards and relics the ' +
    'runs that skipped the reward, for ancient options the runs that chose another option), in ' +
    'percentage points, with its 95% interval, read together with ' +
    'every other row: against a prior learnt from all rows, most of it on "does nothing", so that chance ' +
    'highs and rows of a few runs stay near zero while a strong effect keeps its size. "0 (0 to 0)": ' +
    'most likely nothing. Rows rank by the lower end.',
};

// A table whose rows can be walked with the arrow keys; Enter follows the
// row's first link. columns: [{title, sort?, cls?, tip?}], tip the column's
// tooltip; cells: row -> [nodes].
export function dataTable(caption, columns, rows, cells, sorting) {
  const head = el(
    'tr',
    {},
    columns.map((c) => {
      if (!c.sort || !sorting)
        return el('th', { scope: 'col', class: c.cls, title: c.tip }, c.title);
      const active = sorting.sort === c.sort;
      const next = active && sorting.dir === 'desc' ? 'asc' : 'desc';
      return el(
        'th',
        {
          scope: 'col',
          class: c.cls,
          title: c.tip,
          'aria-sort': active ? (sorting.dir === 'asc' ? 'ascending' : 'descending') : null,
        },
        el(
          'button',
          {
            type: 'button',
            title: c.tip ? `${c.tip} Click to sort by it.` : `sort by ${c.title}`,
            onclick: () => go(withParams({ sort: c.sort, dir: next, page: '' })),
          },
          c.title,
        ),
      );
    }),
  );
  const body = el(
    'tbody',
    {},
    rows.map((r) => {
      const tr = el('tr', { tabindex: '-1', class: r.small ? 'small' : null }, cells(r));
      if (r.small) tr.title = 'small sample';
      return tr;
    }),
  );
  const table = el(
    'table',
    {},
    caption ? el('caption', {}, caption) : null,
    el('thead', {}, head),
    body,
  );
  const wrap = el(
    'div',
    {
      class: 'table-wrap',
      tabindex: '0',
      role: 'region',
      'aria-label': caption || 'table',
      onkeydown: (e) => {
        const rowsNow = [...body.rows];
        const at = rowsNow.indexOf(document.activeElement);
        if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
          e.preventDefault();
          const next =
            e.key === 'ArrowDown' ? Math.min(rowsNow.length - 1, at + 1) : Math.max(0, at - 1);
          if (rowsNow[next]) rowsNow[next].focus();
        } else if (e.key === 'Enter' && at >= 0) {
          const a = rowsNow[at].querySelector('a');
          if (a) a.click();
        }
      },
    },
    table,
  );
  return wrap;
}

export function td(value, cls) {
  return el('td', { class: cls }, value);
}

// A cell of a stored value, as the query box and the tables show it: NULL,
// a number, or text.
export function valueCell(v) {
  return v === null ? td('NULL', 'null') : typeof v === 'number' ? td(v, 'num') : td(v);
}

// What a page says when a request failed: the error's words.
export function errorNote(err) {
  return el('p', { class: 'error', role: 'alert' }, err.message);
}

// The pager of a paged list: previous, "page N of M", next, and what is
// shown. It gives the parts; the caller puts them in its bar.
export function pager(page, pages, shown) {
  return [
    el(
      'button',
      { type: 'button', disabled: page <= 1, onclick: () => go(withParams({ page: page - 1 })) },
      'previous',
    ),
    `page ${page} of ${pages}`,
    el(
      'button',
      {
        type: 'button',
        disabled: page >= pages,
        onclick: () => go(withParams({ page: page + 1 })),
      },
      'next',
    ),
    el('span', { class: 'shown' }, shown),
  ];
}
