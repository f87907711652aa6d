// The query box: one read-only statement of the player's own, its rows and
// their CSV file.
import { dataTable, errorNote, valueCell } from '../controls.js';
import { count, el, go, postJson, reach } from '../util.js';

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
            onclick: () => downloadCsv(p.get('q')),
          },
          'CSV',
        ),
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
// only, so the file comes from an answer the page asked for.
async function downloadCsv(statement) {
  const response = await reach('/api/sql', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ sql: statement, format: 'csv' }),
  });
  if (!response.ok) return;
  const url = URL.createObjectURL(await response.blob());
  const a = el('a', { href: url, download: 'result.csv' });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10_000);
}
