// The interface's HTTP server: the page and its assets, the JSON data
// endpoints and the exports, over the interface's read-only connections.
//
// Endpoints, each with its method (GET also answers HEAD; any other method
// gets 405 with Allow), and the room that computes and describes its
// answer. The figures take the filters of web/filters.hpp; long lists are
// paged as web/params.hpp reads page and size.
//   GET  /                        the page (web/index.html); other asset paths
//                                 serve the built-in file "web/<path>"
//                                 (web/assets.hpp)
//   GET  /api/status              the scan's progress (web/overview.hpp)
//   GET  /api/filters             what the filter controls offer (ibid.)
//   GET  /api/overview            runs, wins and win rates under the filters
//                                 (ibid.)
//   GET  /api/cards, /api/ancients, /api/relics
//                                 the figures of each name offered
//                                 (web/choices.hpp)
//   GET  /api/cards.csv, /api/ancients.csv, /api/relics.csv
//                                 the same figures as a CSV file (ibid.)
//   GET  /api/choice              ?kind=card|ancient|relic&name=<name>: one
//                                 name's page (ibid.)
//   GET  /api/runs                one page of the runs under the filters
//                                 (web/runs.hpp)
//   GET  /api/run/<RunId>         one run act by act (ibid.)
//   POST /api/sql                 the query box (web/sqlbox.hpp): a JSON body
//                                 {"sql": "<statement>"}, "format": "csv" for
//                                 a CSV file; Content-Type application/json,
//                                 from the page's own origin only (else 403,
//                                 415); another method gets 405 with Allow:
//                                 POST
//   GET  /api/relations           every table and view with its row count
//                                 (web/tables.hpp)
//   GET  /api/relations/<name>    one page of a table or view:
//                                 ?page=1&size=50&sort=<column>&dir=asc|desc
//                                 (ibid.)
//   GET  /export/<name>.csv|.json every row of a table or view, streamed
//                                 (ibid.)
// The answers of /api/overview, /api/runs and the figures of choices are
// kept until the data changes (web/cache.hpp).
//
// Guards, before any route: the gate (http/gate.hpp) answers 403 to a
// request whose Host header is not the server's own address (127.0.0.1,
// localhost or [::1], with its port), so a page of another site cannot read
// the data through DNS rebinding, and ignores Range headers. A data request
// (/api/, /export/) that a browser marks cross-site gets 403. Every response
// carries a Content-Security-Policy limited to the server's own origin and
// X-Content-Type-Options: nosniff; none carries CORS headers.
//
// Limits: connections are held as the gate holds them (http/gate.hpp: a
// request's head is at most 16 KB and 64 header lines, a whole request is
// due within 10 s, at most 64 connections, an answer ends after 60 s), a
// body is at most 64 KB, the query box runs two statements at a time and
// four exports are sent at a time (503 beyond, an export's with
// Retry-After). The gate records the requests for /debug/pprof/requests;
// they are not written to the console.
//
// Further endpoints go into Routes() in server.cpp: their answers are
// computed in a room of their own, as web::Answer, written with web::Json.
//
// Thread-safety: Bind, then Serve on one thread; Stop and ReadOffers from
// any thread.
// Requests are answered on a pool of worker threads ("ui-<i>").
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "error.hpp"

namespace runsift::ingest {
class Progress;
}

namespace runsift::web {

class Server {
 public:
  // Serves the database at database (read-only), with the progress of the
  // scan that fills it (which outlives the server).
  Server(std::string database, const ingest::Progress& progress);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds host and port (0: any free port) and listens. Fails with the
  // reason, for example "cannot listen on 127.0.0.1:4213: Address already
  // in use".
  Error Bind(const std::string& host, int port);

  // Answers requests until Stop. Call after a successful Bind.
  void Serve();

  // Makes Serve return; requests in progress finish first.
  void Stop();

  // Reads the offers that the figures of cards, ancient options and relics
  // are counted from (web/offers.hpp), and the floors of the Deaths page
  // (web/deaths.hpp), so that the first of those requests need not; they
  // are read again when the data has changed.
  Error ReadOffers();

  // The bound port.
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace runsift::web
