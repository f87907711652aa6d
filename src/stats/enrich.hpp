// Enrichment: turning one loaded run into rows.
//
// Enrich derives the run's summary and runs the enrichers of the table
// Enrichers() on the run, one after another, on the calling thread. It
// stores nothing: the caller (the scanner's worker) hands the rows to
// storage and decides what a failure means.
//
// Thread-safety: Enrich may run for several runs at once. The table of
// enrichers is constant; the catalogue enrichers share the seen sets they
// are given, each behind its own lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "model/run.hpp"
#include "stats/db.hpp"

namespace runsift::options {
class OptionSet;
}

namespace runsift::stats {

// The value of --steamid: the account id that picks whose numbers describe a
// run. Written by the option parsing; the entry and the interface read it
// and hand it on (enrichment takes it as an argument).
inline int64_t SteamId = 0;

// Declares --steamid into the option set (start-up initialisation).
void DeclareOptions(options::OptionSet& set);

using Rows = std::vector<Row>;

// What an enricher is given: the run, its summary, the account id that
// picks whose numbers describe the run (the --steamid value; 0 for none),
// and the catalogue keys stored already.
struct Input {
  const model::Run& run;
  const RunStat& stat;
  int64_t steam_id;
  Catalogues& seen;
};

// A producer of rows: reads only its input; the catalogue enrichers
// (enrichers.hpp) add to seen, the others leave it alone.
using EnrichFunc = Result<Rows> (*)(const Input& input);

// An enricher and its name, as the log names it.
struct Enricher {
  std::string_view name;
  EnrichFunc enrich;
};

// The enrichers, in the order their rows are stored: "act", "ancient
// choice", "card choice", "floor", "player", "player choice", "run end",
// "version".
const std::array<Enricher, 8>& Enrichers();

// Derives the summary of run (described by the player steam_id picks) and
// the rows of every enricher, one part per enricher in the order of
// Enrichers(); the catalogue rows are those seen does not hold yet. The parts
// hold the run, whose texts they view. Writes each enricher's debug lines
// ("[abcd] Starting card choice enrichment", then "[abcd] Collected 12
// entities (card choice)" or "[abcd] Finished card choice enrichment" when
// it made none). Returns the first enricher's failure, as it gave it.
Result<RunParts> Enrich(std::shared_ptr<const model::Run> run, int64_t steam_id, Catalogues& seen);

}  // namespace runsift::stats
