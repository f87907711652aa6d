// The query box: one read-only statement of the player's own, its rows and
// their CSV file.
import { dataTable, errorNote, valueCell } from '../controls.js';
import { count, el, getJson, go, postJson, reach } from '../util.js';

// A name as SQL reads it: in double quotes unless it is a plain identifier.
function quoted(name) {
  return /^[A-Za-z_][A-Za-z0-9_]*$/.test(name) ? name : `"${name.replaceAll('"', '""')}"`;
}

// The tables and views with their columns, beside the box: a click on a name
// writes it where the cursor is. The list comes after the page is drawn.
function schemaList(area) {
  const insert = (name) => {
    area.setRangeText(quoted(name), area.selectionStart, area.selectionEnd, 'end');
    area.focus();
  };
  const nameButton = (name, cls) =>
    el(
      'button',
      { type: 'button', class: cls, title: `insert ${quoted(name)}`, onclick: () => insert(name) },
      name,
    );
  const list = el('ul', {});
  const aside = el(
    'aside',
    { class: 'schema', 'aria-label': 'Tables and their columns' },
    el('h3', {}, 'Tables and columns'),
    list,
  );
  getJson('/api/relations?rows=no')
    .then(({ relations }) => {
      list.replaceChildren(
        ...relations.map((r) =>
          el(
            'li',
            {},
            el(
              'details',
              {},
              el('summary', {}, r.name, ' ', el('span', { class: 'kind' }, r.type)),
              nameButton(r.name, 'relation'),
              el(
                'ul',
                {},
                r.columns.map((c) => el('li', {}, nameButton(c, 'column'))),
              ),
            ),
          ),
        ),
      );
    })
    .catch((err) => list.replaceChildren(el('li', { class: 'hint' }, err.message)));
  return aside;
}

export async function sql(p) {
  const text =
    p.get('q') ||
    'SELECT Character, count(*) AS runs, sum(Win) AS wins\nFROM RunStat\nGROUP BY Character';
  const area = el(
    'textarea',
    { name: 'q', rows: 6, spellcheck: 'false', 'aria-label': 'SQL statement' },
    text,
  );
  // The statement runs when the Run button (or Ctrl+Enter) sent it: the
  // history entry then says so. One that only came in the address, from a
  // link or a page of another site, waits to be run.
  const submit = () => go({ view: 'sql', q: area.value }, { sql: area.value });
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) submit();
  });
  const out = [
    el('h2', {}, 'SQL'),
    el(
      'p',
      { class: 'hint' },
      'One read-only statement over the tables and views; ' +
        'at most 1,000 rows and 4 MB are shown. Ctrl+Enter runs it.',
    ),
    el(
      'div',
      { class: 'sql-beside' },
      el(
        'form',
        {
          class: 'sql',
          onsubmit: (e) => {
            e.preventDefault();
            submit();
          },
        },
        area,
        el('div', { class: 'bar' }, el('button', { type: 'submit' }, 'run')),
      ),
      schemaList(area),
    ),
  ];
  if (!p.get('q')) return out;
  if (!history.state || history.state.sql !== p.get('q')) {
    out.push(
      el(
        'p',
        { class: 'hint pending' },
        'This statement came with the address and has not run: press run to run it.',
      ),
    );
    return out;
  }
  try {
    const data = await postJson('/api/sql', { sql: p.get('q') });
    const total = data.total === null ? 'an unknown number of' : count(data.total);
    const cut = data.cut_at_bytes ? `, cut at ${data.cut_at_bytes / 1e6} MB` : '';
    // Why the CSV file did not come, beside its button.
    const refused = el('span', { class: 'error', role: 'alert' });
    out.push(
      el(
        'div',
        { class: 'bar' },
        el('span', { class: 'shown' }, `showing ${count(data.shown)} of ${total} rows${cut}`),
        el(
          'button',
          {
            type: 'button',
            class: 'link',
            title:
              "The rows shown, as a CSV file. Text that begins with = + - @ gets a leading ' so that spreadsheets show it as text.",
            onclick: () =>
              downloadCsv(p.get('q')).then(
                () => refused.replaceChildren(),
                (err) => refused.replaceChildren(err.message),
              ),
          },
          'CSV',
        ),
        refused,
      ),
      dataTable(
        'Result',
        data.columns.map((c) => ({ title: c })),
        data.rows,
        (row) => row.map(valueCell),
      ),
    );
  } catch (err) {
    out.push(errorNote(err));
  }
  return out;
}

// Saves the rows of a statement as a CSV file: the query box takes a POST
// only, so the file comes from an answer the page asked for. Fails with the
// server's reason when it refuses, or when nothing answers.
async function downloadCsv(statement) {
  const response = await reach('/api/sql', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sql: statement, format: 'csv' }),
  });
  if (!response.ok) {
    const body = await response.json().catch(() => ({}));
    throw new Error(`no CSV file: ${body.error || response.statusText}`);
  }
  const url = URL.createObjectURL(await response.blob());
  const a = el('a', { href: url, download: 'result.csv' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
