// What the files of `app logs` share beyond logs.hpp; included by them alone (app/logs.cpp,
// app/logs_rows.cpp, app/logs_sql.cpp): the verbs as the dispatcher calls them, and the
// writing of an analytics answer.
#pragma once

#include <functional>
#include <string>

#include "api.hpp"
#include "app/logs.hpp"
#include "logs/query.hpp"
#include "out.hpp"
#include "tree.hpp"

namespace quarn {

// The rows of `query`: its first page, the rows around that page's hits (-q with --context),
// or, with `follow`, the tail after it until a poll fails.
CliResult run_log_rows(const ApiClient& client, const LogsArgs& args, const logs::LogScope& scope,
                       logs::LogQuery query, Instant now, bool follow, bool colour, const OutputContext& ctx);
CliResult run_log_sql(const ApiClient& client, const logs::LogScope& scope, const logs::LogQuery& query,
                      const std::string& sql, const OutputContext& ctx);

// An analytics answer (stats, SQL): its JSON (--json) or `render`'s text on stdout, then its
// cost line, when it has one, on stderr.
using Render = void (*)(std::string& out, const JsonText& answer, const std::function<void(std::string&)>& drain);
CliResult print_answer(const JsonText& answer, bool json, Render render);

}  // namespace quarn
