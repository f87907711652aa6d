// One run: act by act, the ancient's options and the cards offered at each
// floor, with the ones taken.
import { dataTable, td } from '../controls.js';
import { el, getJson, pretty, prettyOption, when } from '../util.js';

// An option or a card offered: ticked and marked when it was taken.
function chip(taken, title, ...content) {
  return el(
    'li',
    { class: taken ? 'chip chosen' : 'chip', title },
    taken ? '\u2713 ' : '',
    ...content,
  );
}

export async function run(p) {
  const data = await getJson('/api/run/' + encodeURIComponent(p.get('id') || ''));
  const r = data.run;
  const coop = data.players > 1;
  return [
    el(
      'h2',
      {},
      `${pretty(r.character)}, ascension ${r.ascension}: `,
      el(
        'span',
        { class: r.win ? 'won' : 'lost' },
        r.win ? 'won' : r.abandoned ? 'abandoned' : 'lost',
      ),
    ),
    el(
      'p',
      { class: 'hint' },
      `Started ${when(r.start)} on build ${r.version}; ` +
        `${r.floors} floors climbed. Run ${r.id}.`,
    ),
    data.acts.length ? null : el('p', { class: 'hint' }, 'No choices recorded for this run.'),
    data.acts.map((a) =>
      el(
        'section',
        { class: 'act' },
        el('h3', {}, `Act ${a.act}: ${pretty(a.name)}`),
        a.ancients.length
          ? el(
              'div',
              { class: 'ancient' },
              el('span', { class: 'label' }, 'ancient'),
              el(
                'ul',
                { class: 'chips' },
                a.ancients.map((o) =>
                  chip(
                    o.chosen,
                    o.chosen ? 'chosen' : 'passed over',
                    prettyOption(o.key),
                    el('small', {}, ` ${o.type}`),
                  ),
                ),
              ),
            )
          : null,
        a.floors.length
          ? dataTable(
              `Act ${a.act} card choices`,
              [
                { title: 'floor', cls: 'num' },
                coop && { title: 'player' },
                { title: 'cards offered' },
              ].filter(Boolean),
              a.floors,
              (f) => {
                const picked = f.cards.some((c) => c.picked);
                return [
                  td(f.floor, 'num'),
                  coop && td(f.player),
                  td(
                    el(
                      'ul',
                      { class: 'chips' },
                      f.cards.map((c) =>
                        chip(
                          c.picked,
                          c.picked ? 'picked' : 'not picked',
                          pretty(c.card),
                          c.upgrade ? '+' : '',
                        ),
                      ),
                      picked ? null : el('li', { class: 'chip skip' }, 'skipped'),
                    ),
                  ),
                ].filter(Boolean);
              },
            )
          : null,
      ),
    ),
  ];
}
