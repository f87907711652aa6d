// The stored tables and views, a page of rows at a time, with their
// exports.
import { dataTable, pager, valueCell } from '../controls.js';
import { count, el, getJson, go, link, withParams } from '../util.js';

const PAGE_SIZE = 50;

// A filter on a column (a facet) is a parameter <kind>.<column>: has (the
// value contains the text), eq (the value is the text), min and max (a
// number of at least, at most). The server checks the column and the number.
const FACET = /^(has|eq|min|max)\.(.+)$/;

function facetsOf(p) {
  return [...p.entries()].filter(([key, value]) => FACET.test(key) && value !== '');
}

// The address's parameters without its facets, and without a page: a new
// filter starts at the first page.
function withoutFacets() {
  const values = withParams({ page: '' });
  for (const key of Object.keys(values)) if (FACET.test(key)) delete values[key];
  return values;
}

// A column holds numbers when every value on the page is one (or a bound
// asks for one).
function numeric(data, index, p) {
  const column = data.columns[index];
  if (p.get(`min.${column}`) || p.get(`max.${column}`)) return true;
  if (p.get(`has.${column}`) || p.get(`eq.${column}`)) return false;
  const values = data.rows.map((row) => row[index]).filter((v) => v !== null);
  return values.length > 0 && values.every((v) => typeof v === 'number');
}

// The filters of the rows, one field per column, applied together (AND)
// when the form is sent.
function facetForm(data, p) {
  const active = facetsOf(p);
  const fields = data.columns.map((column, i) => {
    const id = `facet-${i}`;
    if (numeric(data, i, p)) {
      return el(
        'div',
        { class: 'facet' },
        el('label', { for: id }, column),
        el('input', {
          id,
          name: `min.${column}`,
          inputmode: 'decimal',
          placeholder: 'min',
          'aria-label': `${column}: at least`,
          value: p.get(`min.${column}`) || '',
        }),
        el('input', {
          name: `max.${column}`,
          inputmode: 'decimal',
          placeholder: 'max',
          'aria-label': `${column}: at most`,
          value: p.get(`max.${column}`) || '',
        }),
      );
    }
    const how = p.get(`eq.${column}`) ? 'eq' : 'has';
    return el(
      'div',
      { class: 'facet' },
      el('label', { for: id }, column),
      el(
        'select',
        { 'data-column': column, 'aria-label': `${column}: how the text compares` },
        el('option', { value: 'has', selected: how === 'has' }, 'contains'),
        el('option', { value: 'eq', selected: how === 'eq' }, 'equals'),
      ),
      el('input', { id, 'data-column': column, value: p.get(`${how}.${column}`) || '' }),
    );
  });
  const apply = (form) => {
    const values = withoutFacets();
    for (const input of form.querySelectorAll('input[name]'))
      values[input.name] = input.value.trim();
    for (const input of form.querySelectorAll('input[data-column]')) {
      const how = form.querySelector(`select[data-column="${CSS.escape(input.dataset.column)}"]`);
      values[`${how.value}.${input.dataset.column}`] = input.value;
    }
    go(values);
  };
  return el(
    'details',
    { class: 'facets', open: active.length > 0 },
    el('summary', {}, active.length ? `Filters (${active.length} in use)` : 'Filter the rows'),
    el(
      'form',
      {
        onsubmit: (e) => {
          e.preventDefault();
          apply(e.target);
        },
      },
      el('div', { class: 'facet-fields' }, fields),
      el(
        'div',
        { class: 'bar' },
        el('button', { type: 'submit' }, 'apply'),
        el('button', { type: 'button', onclick: () => go(withoutFacets()) }, 'clear'),
        el(
          'span',
          { class: 'hint' },
          'Rows that pass every filter; a text filter ignores the case of A to Z, min and max take numbers.',
        ),
      ),
    ),
  );
}

// What the analysis views count: offers, not runs, and not adjusted.
const VIEW_NOTES = {
  _Cards_Best:
    "One row per card and act: the offers of it that were picked, with their runs' wins, losses and win rate (wins over picks).",
  _Ancients_Best:
    "One row per character, option and act name: the offers of it that were chosen (Amount), with their runs' wins, losses and win rate; Act is the mean act number of that act name. Fewest wins first.",
  _Ancients_BestSkips:
    "One row per character, option and act name: the offers of it that were passed, with their runs' wins, losses and win rate; highest Wins \u00d7 Winrate first.",
};

function viewNote(name) {
  if (!VIEW_NOTES[name]) return null;
  return el(
    'p',
    { class: 'warning' },
    `${VIEW_NOTES[name]} It counts offers, not runs, and is not adjusted: ` +
      'every offer to every player of every run counts (a run still being played as not won, an abandoned one as lost), ' +
      'a card taken twice in a run counts twice, and runs that get further are offered more and win more whatever they take. ' +
      'The Cards and Ancients pages\' "effect of taking it" is the adjusted figure.',
  );
}

export async function tables(p) {
  const { relations } = await getJson('/api/relations');
  const name = p.get('name') || '';
  const list = el(
    'ul',
    { class: 'relations' },
    relations.map((r) =>
      el(
        'li',
        { class: r.name === name ? 'current' : null, title: r.error },
        link({ view: 'tables', name: r.name }, r.name),
        ' ',
        el('span', { class: 'kind' }, r.type),
        el('span', { class: 'count' }, r.rows === null ? 'error' : count(r.rows)),
      ),
    ),
  );
  if (!name) {
    return [
      el('h2', {}, 'Tables and views'),
      el(
        'p',
        { class: 'hint' },
        'The views _Cards_Best, _Ancients_Best and _Ancients_BestSkips rank by counts of offers, not adjusted: ' +
          "runs that get further are offered more and win more whatever they take. The Cards and Ancients pages' " +
          '"effect of taking it" is the adjusted figure.',
      ),
      list,
    ];
  }
  const page = Math.max(1, parseInt(p.get('page') || '1', 10) || 1);
  const server = new URLSearchParams({ page: String(page), size: String(PAGE_SIZE) });
  if (p.get('sort')) {
    server.set('sort', p.get('sort'));
    server.set('dir', p.get('dir') === 'desc' ? 'desc' : 'asc');
  }
  const facets = facetsOf(p);
  const filter = new URLSearchParams(facets);
  for (const [key, value] of facets) server.append(key, value);
  const data = await getJson(`/api/relations/${encodeURIComponent(name)}?${server}`);
  const pages = Math.max(1, Math.ceil(data.total / data.size));
  const exportName = encodeURIComponent(data.name);
  const exportQuery = facets.length ? `?${filter}` : '';
  const passing = facets.length
    ? ` that pass ${facets.length === 1 ? 'the filter' : `all ${facets.length} filters`}`
    : '';
  return [
    el('h2', {}, 'Tables and views'),
    list,
    el('h3', {}, `${data.name} `, el('span', { class: 'kind' }, data.type)),
    viewNote(data.name),
    facetForm(data, p),
    el(
      'div',
      { class: 'bar' },
      pager(
        data.page,
        pages,
        `showing ${data.rows.length} of ${count(data.total)} ${data.total === 1 ? 'row' : 'rows'}${passing}`,
      ),
      el(
        'a',
        {
          href: `/export/${exportName}.csv${exportQuery}`,
          download: '',
          title:
            "Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text; the JSON export is exact.",
        },
        'CSV',
      ),
      el('a', { href: `/export/${exportName}.json${exportQuery}`, download: '' }, 'JSON'),
    ),
    data.total === 0 && facets.length
      ? el('p', { class: 'hint empty' }, 'No row passes these filters.')
      : null,
    dataTable(
      data.name,
      data.columns.map((c) => ({ title: c, sort: c })),
      data.rows,
      (row) => row.map(valueCell),
      { sort: p.get('sort') || '', dir: p.get('dir') === 'desc' ? 'desc' : 'asc' },
    ),
  ];
}
