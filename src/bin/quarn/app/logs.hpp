// `app logs`: the rows verb with its follow mode and context expansion (logs_rows.cpp), the
// SQL verb (logs_sql.cpp), and the dispatcher, stats and the requests and answers the verbs
// share (logs.cpp). The steps that
// wait or fetch are taken as functions so that tests drive them without a network or a clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api.hpp"
#include "globals.hpp"
#include "logs/id_set.hpp"
#include "logs/query.hpp"
#include "logs/rows.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

using logs::Instant;
using PageResult = std::expected<logs::Page, CliError>;

// The options of `app logs` made a scope and a query, then the rows (no verb), stats or sql.
CliResult run_logs(const Globals& g, const app_cmd::Logs& group, const OutputContext& ctx);

// The kind of a failed log request: BudgetExhausted for a 429 or a quota or budget code,
// else the status's kind as for every request.
ErrorKind log_failure_kind(int status, std::optional<std::string_view> code);
// One GET of a rows page at `path`.
PageResult query_logs(const ApiClient& client, std::string_view path);
// A received rows answer as a page or an error: a 2xx body that is not JSON is an error.
PageResult page_from_response(int status, std::optional<std::string_view> link,
                              std::optional<std::string_view> meta_header, std::string body);

// An answer passed on as the server wrote it (stats, SQL, events), read as text by the lenient
// reader: its numbers keep their digits and a lone surrogate escape does not spoil it. A blank
// answer is null; a failure status fails as every request does (status_failure).
std::expected<JsonText, CliError> query_answer(const ApiClient& client, net::Request request);

using logs::IdSet;
std::optional<Instant> newest_created_at(const logs::Page& page);
IdSet collect_row_ids(const logs::Page& page);
// The rows whose string "id" is not in `seen` (rows without one are kept); new ids join `seen`.
logs::Page dedup_rows_by_id(logs::Page page, IdSet& seen);

using FetchStep = std::function<PageResult(const logs::LogScope&, const logs::LogQuery&)>;
// The rows around each hit of the first page (the first 20 rows only), merged, newest first.
// The first page is let go once its hits are known.
PageResult expand_context(const FetchStep& fetch, const logs::LogScope& scope, logs::Page first, Instant window,
                          std::int64_t limit);

using PollStep = std::function<PageResult(const logs::LogQuery&)>;
using SleepStep = std::function<void(std::chrono::seconds)>;
using ClockStep = std::function<Instant()>;
// Prints one batch of new rows; `may_miss` when the poll came back full or partial.
using PrintStep = std::function<void(const logs::Page&, const logs::LogQuery&, bool may_miss)>;
// Follows the tail from the first page, whose request was sent at `sent` (`now` being the
// command's clock): a pause (2 s), a poll, its new rows, and again; `clock` tells when each
// poll is sent. Returns only with the error that ends it.
CliError follow_loop(const logs::Page& first, logs::LogQuery query, Instant now, Instant sent, const PollStep& poll,
                     const SleepStep& sleep, const PrintStep& print, const ClockStep& clock);

// Writes the page's rows (oldest first) to stdout, then its metadata line (--json) or
// cost line (human) to stderr.
void emit(const logs::Page& page, const logs::LogScope& scope, const logs::LogQuery& query, bool json, bool colour,
          bool utc);

}  // namespace quarn
