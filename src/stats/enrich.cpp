#include "stats/enrich.hpp"

#include <string>
#include <utility>

#include "options.hpp"
#include "spool/spool.hpp"
#include "stats/enrichers.hpp"
#include "trace/trace.hpp"

namespace runsift::stats {

void DeclareOptions(options::OptionSet& set) {
  set.Int(&SteamId, "steamid", 's', 0, "steamid to match players to");
}

namespace {

// An enricher that reads no catalogue, as the table holds it.
template <Result<Rows> (*enrich)(const model::Run&, const RunStat&)>
Result<Rows> NoCatalogue(const model::Run& run, const RunStat& stat, Catalogues& /*seen*/) {
  return enrich(run, stat);
}

}  // namespace

const std::array<Enricher, 8>& Enrichers() {
  static constexpr std::array<Enricher, 8> kEnrichers = {{
      {"act", EnrichActs},
      {"ancient choice", NoCatalogue<EnrichAncients>},
      {"card choice", NoCatalogue<EnrichCardChoice>},
      {"floor", NoCatalogue<EnrichFloors>},
      {"player", NoCatalogue<EnrichPlayers>},
      {"player choice", NoCatalogue<EnrichPlayerChoices>},
      {"run end", NoCatalogue<EnrichRunEnd>},
      {"version", EnrichGameVersion},
  }};
  return kEnrichers;
}

Result<RunParts> Enrich(const model::Run& run, Catalogues& seen) {
  const std::string short_id = run.RunId.substr(0, 4);
  Result<RunParts> out;
  out.value.summary = NewRunStat(SteamId, run);
  out.value.parts.reserve(Enrichers().size());
  for (const Enricher& enricher : Enrichers()) {
    trace::Span span("enrich", enricher.name, short_id);
    spool::Debug("[{}] Starting {} enrichment\n", short_id, enricher.name);
    auto [rows, err] = enricher.enrich(run, out.value.summary, seen);
    if (err) return {{}, err};
    if (rows.empty()) {
      spool::Debug("[{}] Finished {} enrichment\n", short_id, enricher.name);
    } else {
      spool::Debug("[{}] Collected {} entities ({})\n", short_id, enricher.name, rows.size());
    }
    out.value.parts.push_back({enricher.name, std::move(rows)});
  }
  return out;
}

}  // namespace runsift::stats
