// What the pages of cards, ancient options and relics share: their kinds,
// the address of one name's page, and how a win rate's change is written.
import { td } from './controls.js';
import { el, percent, plural, pretty, prettyOption } from './util.js';

// A change in win rate in points, signed: "+4.2 pts".
export function points(v) {
  if (v === null || v === undefined) return '\u2014';
  const x = (v * 100).toFixed(1);
  return `${Number(x) > 0 ? '+' : ''}${x === '-0.0' ? '0.0' : x} pts`;
}

export function interval(lo, hi, show = percent) {
  return lo === null || lo === undefined ? '\u2014' : `${show(lo)} to ${show(hi)}`;
}

// A figure in a table's cell with its 95% interval written under it, where
// touch and keyboard reach it too (the tooltip names it).
export function intervalCell(text, lo, hi) {
  return td(
    [
      el('span', { class: 'nowrap' }, text),
      lo === null || lo === undefined
        ? null
        : el(
            'span',
            { class: 'ci', title: '95% interval' },
            interval(lo, hi, (v) => percent(v, 0)),
          ),
    ],
    'num',
  );
}

export function effectText(r) {
  return r.effect === null
    ? 'nothing to compare: no map point where it was both taken and passed'
    : `${points(r.effect)} (${interval(r.effect_lower, r.effect_upper, points)})`;
}

// A row of the Cards, Ancients or Relics list: its effect read together
// with every other row (against a prior learnt from all of them), and its
// own estimate beside it.
export function shrunkText(r) {
  if (r.shrunk === null) return effectText(r);
  // The rows together may draw a row's effect to zero entirely: they show
  // none, which is no certainty of none, so no interval of 0 to 0 is shown.
  if (drawnToZero(r)) return `${points(0)}, drawn to zero by the other rows`;
  return `${points(r.shrunk)} (${interval(r.shrunk_lower, r.shrunk_upper, points)})`;
}

function drawnToZero(r) {
  return r.shrunk !== null && r.shrunk_lower === r.shrunk_upper;
}

// A table cell's text of the effect read together: where the other rows
// drew it to zero, "none shown" and the row's figure on its own under it,
// where touch and keyboard reach it.
export function shrunkCell(r) {
  if (!drawnToZero(r)) return shrunkText(r);
  return [
    el('span', { class: 'nowrap' }, 'none shown'),
    r.effect === null ? null : el('span', { class: 'ci' }, `on its own ${effectText(r)}`),
  ];
}

export function shrunkTip(r) {
  const own =
    r.effect === null
      ? 'no interval of its own (too few runs differ in outcome)'
      : `on its own ${effectText(r)}`;
  return (
    `Change in win rate from taking it, read together with every other row (95% interval). ` +
    `${r.clear > 0 ? 'Clearly helps. ' : r.clear < 0 ? 'Clearly hurts. ' : 'Not clearly different from no change. '}` +
    `The row ${own}.`
  );
}

// As the effect charts read a row: the figures read together.
export function asShrunk(r) {
  return { ...r, effect: r.shrunk, effect_lower: r.shrunk_lower, effect_upper: r.shrunk_upper };
}

// The three lists: their endpoint, the kind their rows' pages ask for, and
// their words.
export const KINDS = {
  cards: {
    api: 'cards',
    kind: 'card',
    title: 'Cards',
    noun: 'card',
    taken: 'picked',
    show: pretty,
  },
  ancients: {
    api: 'ancients',
    kind: 'ancient',
    title: 'Ancient options',
    noun: 'option',
    taken: 'chosen',
    show: prettyOption,
  },
  relics: {
    api: 'relics',
    kind: 'relic',
    title: 'Relics',
    noun: 'relic',
    taken: 'picked',
    show: pretty,
  },
};

export function baselineText(b) {
  if (!b.runs)
    return 'Baseline: no finished run under these filters, so no win rate to read against.';
  return (
    `Baseline: ${plural(b.runs, 'finished run')} under these filters, ` +
    `${percent(b.winrate)} won (95% interval ${interval(b.winlower, b.winupper)}).`
  );
}

// What addresses a name's page: the name, or for a very long one the key the
// server gives it, so that the address stays short enough to be requested.
export function addressOf(row) {
  return row.key ? { key: row.key } : { name: row.name };
}
