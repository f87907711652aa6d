#include "web/server.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/core.h>
#include <simdjson.h>

#include "http/gate.hpp"
#include "spool/spool.hpp"
#include "web/assets.hpp"
#include "web/cache.hpp"
#include "web/choices.hpp"
#include "web/deaths.hpp"
#include "web/offers.hpp"
#include "web/overview.hpp"
#include "web/params.hpp"
#include "web/run.hpp"
#include "web/runs.hpp"
#include "web/sqlbox.hpp"
#include "web/tables.hpp"
#include "web/trends.hpp"

namespace runsift::web {
namespace {

using http::Lower;
using http::SameOrigin;

constexpr size_t kWorkers = 8;
// Statements of the query box that run at once; each may hold up to about
// 100 MB in the engine (100 columns of kMaxValueBytes) and its answer.
constexpr int kSqlAtOnce = 2;
constexpr int kExportRowsPerPiece = 500;
// Exports sent at once. An export holds its worker until its last byte is
// sent, as slowly as its client reads (up to the gate's answer
// deadline, http/gate.hpp): with fewer exports than workers, and the query box's two,
// workers stay free for the page's own requests. Beyond, 503.
constexpr int kExportsAtOnce = 4;
static_assert(kExportsAtOnce + kSqlAtOnce < static_cast<int>(kWorkers));
// When a refused export may be asked for again.
constexpr const char* kExportRetrySeconds = "5";
// The query box: how long a statement of the player's may run, and how many
// of its rows the page gets.
constexpr std::chrono::milliseconds kSqlBudget{5'000};
constexpr int64_t kSqlRowCap = 1000;

// A handler gets the request path after its route's prefix.
using Handler =
    std::function<void(const httplib::Request&, httplib::Response&, std::string_view rest)>;

struct Route {
  std::string_view prefix;
  bool exact;  // the path must equal prefix
  Handler handle;
};

// One of a bounded number of places, given back when the object goes.
class Place {
 public:
  // A place among the limit that count counts; none when all are taken.
  static std::shared_ptr<Place> Take(std::atomic<int>& count, int limit) {
    if (count.fetch_add(1) >= limit) {
      --count;
      return nullptr;
    }
    return std::shared_ptr<Place>(new Place(count));
  }
  ~Place() { --count_; }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  explicit Place(std::atomic<int>& count) : count_(count) {}
  std::atomic<int>& count_;
};

// --- Answers ---

void SendJson(httplib::Response& res, std::string json, int status = 200) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(std::move(json), "application/json");
}

// A CSV answer to save as file; a refusal stays JSON.
void SendCsv(httplib::Response& res, Answer answer, std::string_view file) {
  if (answer.status != 200) return SendJson(res, std::move(answer.json), answer.status);
  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Disposition", fmt::format("attachment; filename=\"{}\"", file));
  res.set_content(std::move(answer.json), "text/csv; charset=utf-8");
}

void SendError(httplib::Response& res, int status, std::string_view message) {
  Answer answer = Fail(status, Error(std::string(message)));
  SendJson(res, std::move(answer.json), answer.status);
}

// A Reader for one request, or an answered 503.
storage::Lease AcquireOrFail(ReaderPool& readers, httplib::Response& res) {
  auto [reader, err] = readers.Acquire();
  if (err) SendError(res, 503, "database: " + err.message());
  return std::move(reader);
}

// --- Endpoints ---

// Answers with what produce computes on a Reader.
void ServeDashboard(ReaderPool& readers, httplib::Response& res,
                    const std::function<Answer(Reader&)>& produce) {
  auto reader = AcquireOrFail(readers, res);
  if (!reader) return;
  Answer answer = produce(*reader);
  SendJson(res, std::move(answer.json), answer.status);
}

// The body of a query-box request: {"sql": "<statement>"}, and "format":
// "csv" for the rows as a CSV file.
void ServeSql(ReaderPool& readers, const httplib::Request& req, httplib::Response& res) {
  std::string sql;
  simdjson::dom::parser parser;
  simdjson::dom::element body;
  std::string_view text, format = "json";
  if (parser.parse(simdjson::padded_string(req.body)).get(body) != simdjson::SUCCESS ||
      body["sql"].get_string().get(text) != simdjson::SUCCESS ||
      (body["format"].error() != simdjson::NO_SUCH_FIELD &&
       body["format"].get_string().get(format) != simdjson::SUCCESS) ||
      (format != "json" && format != "csv")) {
    return SendError(res, 400,
                     "the body is {\"sql\": \"<statement>\"}, with \"format\": "
                     "\"csv\" for a CSV file");
  }
  sql = text;
  auto reader = AcquireOrFail(readers, res);
  if (!reader) return;
  if (format == "csv") {
    return SendCsv(res, RunSql(*reader, sql, kSqlBudget, kSqlRowCap, kSqlAnswerBytes, Format::kCsv),
                   "result.csv");
  }
  Answer answer = RunSql(*reader, sql, kSqlBudget, kSqlRowCap);
  SendJson(res, std::move(answer.json), answer.status);
}

// A file name safe in a Content-Disposition header.
std::string DownloadName(std::string_view name) {
  std::string out;
  for (char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '_' || c == '-' || c == '.';
    out += plain ? c : '_';
  }
  return out;
}

// The rows of a table or view that pass the facets of params (ParseFacets),
// as CSV or JSON. place is held until the export's last byte is sent or the
// answer fails.
void ServeExport(ReaderPool& readers, httplib::Response& res, std::string_view file,
                 const Params& params, std::shared_ptr<Place> place) {
  size_t dot = file.rfind('.');
  std::string_view extension = dot == std::string_view::npos ? "" : file.substr(dot);
  if (extension != ".csv" && extension != ".json") {
    return SendError(res, 404, "exports end in .csv or .json");
  }
  std::string_view name = file.substr(0, dot);
  Format format = extension == ".csv" ? Format::kCsv : Format::kJson;

  auto reader = AcquireOrFail(readers, res);
  if (!reader) return;
  Answer failed;
  auto relation = FindOrFail(*reader, name, failed);
  if (!relation) return SendJson(res, std::move(failed.json), failed.status);
  auto [columns, columns_err] = Columns(*reader, *relation);
  if (columns_err) return SendError(res, 500, columns_err.message());
  auto [facets, facets_err] = ParseFacets(params, columns);
  if (facets_err) return SendError(res, 400, facets_err.message());
  auto [started, err] = Export::Start(std::move(reader), *relation, format, facets);
  if (err) return SendError(res, 500, err.message());
  std::shared_ptr<Export> exporting = std::move(started);

  res.set_header("Cache-Control", "no-store");
  res.set_header("Content-Disposition",
                 fmt::format("attachment; filename=\"{}{}\"", DownloadName(name), extension));
  res.set_chunked_content_provider(
      format == Format::kCsv ? "text/csv; charset=utf-8" : "application/json",
      [exporting, place](size_t, httplib::DataSink& sink) {
        std::string piece;
        auto [more, next_err] = exporting->Next(piece, kExportRowsPerPiece);
        if (next_err) {
          // The answer has begun: ending the connection early is how the
          // client learns that the export is incomplete.
          spool::Debug("ui: export: {}\n", next_err.message());
          return false;
        }
        if (!piece.empty() && !sink.write(piece.data(), piece.size())) return false;
        if (!more) sink.done();
        return true;
      });
}

void ServeAsset(httplib::Response& res, std::string_view path) {
  auto [asset, err] = FindAsset(path);
  if (err) return SendError(res, 404, "not found");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(asset.bytes.data(), asset.bytes.size(), std::string(asset.type));
}

}  // namespace

struct Server::Impl {
  Impl(std::string database, const ingest::Progress& scan)
      : readers(std::move(database)), progress(scan) {}

  // The query box, at most kSqlAtOnce statements at a time.
  void ServeSqlBounded(const httplib::Request& req, httplib::Response& res) {
    auto place = Place::Take(sql_running, kSqlAtOnce);
    if (!place) {
      return SendError(res, 503,
                       fmt::format("the query box runs {} statements at a time; try again when "
                                   "one is done",
                                   kSqlAtOnce));
    }
    ServeSql(readers, req, res);
  }

  // The exports, at most kExportsAtOnce being sent at a time.
  void ServeExportBounded(httplib::Response& res, std::string_view file, const Params& params) {
    auto place = Place::Take(exports_running, kExportsAtOnce);
    if (!place) {
      res.set_header("Retry-After", kExportRetrySeconds);
      return SendError(
          res, 503,
          fmt::format("{} exports are being sent; try again when one is done", kExportsAtOnce));
    }
    ServeExport(readers, res, file, params, std::move(place));
  }

  // What computes figures: from a Reader, the request's parameters and the
  // stamp of the data it reads (web/cache.hpp), read once per request.
  using Produce = std::function<Answer(Reader&, const Params&, const std::string& stamp)>;

  // The figures computed on a Reader alone.
  static Produce OnReader(Answer (*produce)(Reader&, const Params&)) {
    return [produce](Reader& r, const Params& p, const std::string&) { return produce(r, p); };
  }

  // Routes answered from the dashboard's figures; their good answers are
  // kept until the data changes.
  Route Figures(std::string_view path, Produce produce) {
    return {path, true, [this, produce](const auto& req, auto& res, std::string_view) {
              ServeDashboard(readers, res, [&](Reader& r) {
                const std::string stamp = DataStamp(r);
                if (stamp.empty()) return produce(r, req.params, stamp);
                const std::string key = FigureKey(req.path, req.params);
                if (auto kept = figures.Find(stamp, key)) return Answer{200, *kept};
                Answer answer = produce(r, req.params, stamp);
                if (answer.status == 200) figures.Keep(stamp, key, answer.json);
                return answer;
              });
            }};
  }

  // Figures counted from the offers of the data as it stands.
  Produce FromOffers(Answer (*produce)(const Offers&, const Params&)) {
    return [this, produce](Reader& r, const Params& p, const std::string& stamp) {
      auto [held, err] = offers.For(r, stamp);
      return err ? Fail(500, err) : produce(*held, p);
    };
  }

  // The figures of one kind as a CSV file named after the path.
  Route FiguresCsv(std::string_view path, ChoiceKind kind) {
    return {path, true, [this, path, kind](const auto& req, auto& res, std::string_view) {
              auto reader = AcquireOrFail(readers, res);
              if (!reader) return;
              auto [held, err] = offers.For(*reader, DataStamp(*reader));
              if (err) return SendError(res, 500, err.message());
              SendCsv(res, ChoicesCsv(*held, req.params, kind), path.substr(path.rfind('/') + 1));
            }};
  }

  // Every route; the first whose prefix fits the path answers.
  std::vector<Route> Routes() {
    return {
        {"/api/status", true,
         [this](const auto&, auto& res, std::string_view) {
           ServeDashboard(readers, res, [this](Reader& r) { return Status(r, progress); });
         }},
        {"/api/filters", true,
         [this](const auto&, auto& res, std::string_view) {
           ServeDashboard(readers, res, [](Reader& r) { return FilterOptions(r); });
         }},
        Figures("/api/overview",
                [this](Reader& r, const Params& p, const std::string& /*stamp*/) {
                  return Overview(r, p, progress);
                }),
        Figures("/api/deaths",
                [this](Reader& r, const Params& p, const std::string& stamp) {
                  return Deaths(floors, r, p, stamp);
                }),
        Figures("/api/cards", FromOffers([](const Offers& o, const Params& p) {
                  return Choices(o, p, ChoiceKind::kCard);
                })),
        Figures("/api/ancients", FromOffers([](const Offers& o, const Params& p) {
                  return Choices(o, p, ChoiceKind::kAncient);
                })),
        Figures("/api/relics", FromOffers([](const Offers& o, const Params& p) {
                  return Choices(o, p, ChoiceKind::kRelic);
                })),
        Figures("/api/choice",
                FromOffers([](const Offers& o, const Params& p) { return ChoicePage(o, p); })),
        FiguresCsv("/api/cards.csv", ChoiceKind::kCard),
        FiguresCsv("/api/ancients.csv", ChoiceKind::kAncient),
        FiguresCsv("/api/relics.csv", ChoiceKind::kRelic),
        Figures("/api/runs", OnReader(Runs)),
        Figures("/api/trends", OnReader(Trends)),
        {"/api/run/", false,
         [this](const auto& req, auto& res, std::string_view id) {
           ServeDashboard(readers, res, [&](Reader& r) { return RunPage(r, id, req.params); });
         }},
        {"/api/sql", true,
         [this](const auto& req, auto& res, std::string_view) { ServeSqlBounded(req, res); }},
        {"/api/relations", true,
         [this](const auto& req, auto& res, std::string_view) {
           ServeDashboard(readers, res, [&](Reader& r) { return Relations(r, req.params); });
         }},
        {"/api/relations/", false,
         [this](const auto& req, auto& res, std::string_view name) {
           ServeDashboard(readers, res,
                          [&](Reader& r) { return RelationPage(r, name, req.params); });
         }},
        {"/export/", false,
         [this](const auto& req, auto& res, std::string_view file) {
           ServeExportBounded(res, file, req.params);
         }},
        {"/", false,
         [](const auto& req, auto& res, std::string_view) { ServeAsset(res, req.path); }},
    };
  }

  // The guards and the routing, ahead of httplib's own router; the gate has
  // refused other Host names and dropped Range headers before.
  httplib::Server::HandlerResponse Dispatch(const httplib::Request& req, httplib::Response& res) {
    // Answers go uncompressed. The library would compress every text answer
    // that the browser accepts compressed, with brotli at its slowest
    // setting: about a second for the page's script, a third of one for a
    // JSON answer, to save nothing over the loopback. The request is the
    // library's own mutable object, handed to this hook as const.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    bool query_box = req.path == "/api/sql";
    if (query_box && req.method == "POST") {
      // The query box takes a POST from the page itself only: a page of
      // another site may send one (a form, or a fetch without reading the
      // answer), but its browser names that site in Sec-Fetch-Site and
      // Origin, and a form cannot send a JSON body.
      if (!SameOrigin(req)) {
        SendError(res, 403, "cross-site request");
      } else if (!Lower(req.get_header_value("Content-Type")).starts_with("application/json")) {
        SendError(res, 415, "the body is JSON");
      } else {
        // httplib reads the body after this handler: its router answers.
        return httplib::Server::HandlerResponse::Unhandled;
      }
    } else if (query_box) {
      res.set_header("Allow", "POST");
      SendError(res, 405, "method not allowed");
    } else if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      SendError(res, 405, "method not allowed");
    } else if (Lower(req.get_header_value("Sec-Fetch-Site")) == "cross-site" &&
               (req.path.starts_with("/api/") || req.path.starts_with("/export/"))) {
      SendError(res, 403, "cross-site request");
    } else {
      Respond(req, res);
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  void Respond(const httplib::Request& req, httplib::Response& res) {
    for (const auto& route : routes) {
      std::string_view path = req.path;
      if (route.exact ? path == route.prefix : path.starts_with(route.prefix)) {
        route.handle(req, res, path.substr(route.prefix.size()));
        return;
      }
    }
    SendError(res, 404, "not found");
  }

  ReaderPool readers;
  const ingest::Progress& progress;  // the scan's, for the status and the Overview
  FigureCache figures;
  OffersCache offers;
  FloorsCache floors;
  std::vector<Route> routes = Routes();
  std::atomic<int> sql_running{0};
  std::atomic<int> exports_running{0};
  // Last, so that it goes first: its workers end before what they use.
  http::LocalServer gate{"ui", {.workers = kWorkers, .max_body = 64 * 1024}};
};

Server::Server(std::string database, const ingest::Progress& progress)
    : impl_(std::make_unique<Impl>(std::move(database), progress)) {
  http::LocalServer& gate = impl_->gate;
  gate.Post("/api/sql",
            [impl = impl_.get()](const auto& req, auto& res) { impl->Respond(req, res); });
  gate.Guard(
      [](httplib::Response& res, int status, std::string_view why) { SendError(res, status, why); },
      [impl = impl_.get()](const auto& req, auto& res) { return impl->Dispatch(req, res); });
  gate.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; base-uri 'none'; form-action 'self'; "
                   "frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cross-Origin-Resource-Policy", "same-origin");
  });
  gate.set_exception_handler(
      [](const auto&, auto& res, std::exception_ptr) { SendError(res, 500, "internal error"); });
}

Server::~Server() { Stop(); }

Error Server::Bind(const std::string& host, int port) {
  if (impl_->gate.Bind(host, port) <= 0) {
    const std::string& why = impl_->gate.bind_error();
    return Error(
        fmt::format("cannot listen on {}:{}{}{}", host, port, why.empty() ? "" : ": ", why));
  }
  return {};
}

void Server::Serve() { impl_->gate.Serve(); }

Error Server::ReadOffers() {
  auto [reader, err] = impl_->readers.Acquire();
  if (err) return err;
  const std::string stamp = DataStamp(*reader);
  if (Error e = impl_->offers.For(*reader, stamp).err) return e;
  return impl_->floors.For(*reader, stamp).err;
}

void Server::Stop() { impl_->gate.stop(); }

int Server::port() const { return impl_->gate.port(); }

}  // namespace runsift::web
