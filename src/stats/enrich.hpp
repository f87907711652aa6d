// Enrichment: turning one loaded run into stored rows.
//
// Enrich derives the run's summary, runs every registered enricher on the
// run at the same time (on the shared task pool), and hands the enrichers'
// rows and, last, the summary to storage as one whole run (StoreRun), so that
// a run counts as indexed only once all its rows are in. The storage's
// writer thread stores it; the calling worker goes on to its next file.
//
// Thread-safety: Enrich may run for several runs at once. The registry is
// filled at start-up and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "model/run.hpp"
#include "stats/db.hpp"

namespace runsift::options {
class OptionSet;
}

namespace runsift::stats {

// The value of --steamid: the account id that picks whose numbers describe a
// run. Read-only once the command line is parsed.
inline int64_t SteamId = 0;

// Declares --steamid into the option set (start-up initialisation).
void DeclareOptions(options::OptionSet& set);

using Rows = std::vector<Row>;

// A named producer of rows. Enrich only reads its arguments.
class Enricher {
 public:
  virtual ~Enricher() = default;
  virtual Result<Rows> Enrich(const model::Run& run, const RunStat& stat) const = 0;
};

// A plain function with the arguments and results of Enricher::Enrich.
using EnrichFunc = Result<Rows> (*)(const model::Run& run, const RunStat& stat);

// An Enricher that calls one EnrichFunc.
class EnrichFuncWrapper final : public Enricher {
 public:
  explicit EnrichFuncWrapper(EnrichFunc fn) : f(fn) {}
  Result<Rows> Enrich(const model::Run& run, const RunStat& stat) const override {
    return f(run, stat);
  }
  EnrichFunc f;
};

// The registry, by name: "act", "version", "ancient choice", "card choice",
// and for the rest of the run "run end", "player", "floor", "player choice".
using Registry = std::map<std::string, std::unique_ptr<Enricher>>;
const Registry& Enrichers();

// Enriches and stores one run. Writes "[abcd] digested run" once the run's
// rows are committed (a copy of a run taken on already: at once), on the
// storage's writer thread. An enricher or store failure is fatal; returns an error
// only when the storage was closed (an orderly stop), in which case nothing
// of the run is stored. The stored runs in replaces (the run itself, when
// it may be stored already; an earlier version of it) are removed in the
// commit that stores it.
Error Enrich(const model::Run& run, std::vector<std::string> replaces = {});

// Fills the seen sets from the catalogues already stored (a kept database),
// so that a restart never offers a stored key again.
Error LoadCatalogues();

// The number of runs digested by this process so far.
int64_t DigestedRuns();

}  // namespace runsift::stats
