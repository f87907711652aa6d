// The filters in the address: their names, the server's query string for
// them, and the ones a link to another page keeps.

export const FILTERS = [
  'character',
  'act',
  'amin',
  'amax',
  'version',
  'from',
  'to',
  'mode',
  'abandoned',
  'player',
  'account',
];

// The server's query string for the filters (and extra names) of the URL.
export function query(p, extra = []) {
  const out = new URLSearchParams();
  for (const key of [...FILTERS, ...extra]) if (p.get(key)) out.set(key, p.get(key));
  return out.toString();
}

// The filters of the page, for links that keep them.
export function carried(p) {
  const out = {};
  for (const key of FILTERS) if (p.get(key)) out[key] = p.get(key);
  return out;
}

// The address of the runs behind a figure: the Runs page under the page's
// filters and what the runs hold (card, relic, killer, result, character);
// the finished runs, which every figure counts, unless a result is named.
export function runsOf(p, holds) {
  return { view: 'runs', ...carried(p), result: 'finished', ...holds };
}
