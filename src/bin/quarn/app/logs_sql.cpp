// `app logs sql`: the statement run by the platform over the scope's rows.
#include "app/logs_local.hpp"
#include "app/logs.hpp"
#include "json.hpp"
#include "logs/sql_table.hpp"

namespace quarn {

// Each scope kind adds its own fields. Resource, app and project scopes all put the project in
// scopeId, while the platform scope sends only scope set to "platform".
CliResult run_log_sql(const ApiClient& client, const logs::LogScope& scope, const logs::LogQuery& query,
                      const std::string& sql, const OutputContext& ctx) {
    JsonValue body = {{"sql", sql}};
    struct Visitor {
        JsonValue& body;
        void operator()(const logs::scope::Resource& s) { body["scopeId"] = s.project; body["resource"] = s.resource; }
        void operator()(const logs::scope::App& s) { body["scopeId"] = s.project; body["app"] = s.app; }
        void operator()(const logs::scope::Project& s) { body["scopeId"] = s.project; }
        void operator()(const logs::scope::Platform&) { body["scope"] = "platform"; }
    };
    std::visit(Visitor{body}, scope);
    // A bound is sent only when given, so an unset bound is absent from the body rather than null.
    if (query.since) body["since"] = *query.since;
    if (query.until) body["until"] = *query.until;
    net::Request req;
    req.method = net::Method::Post;
    req.url = api_url(client.base, "/v1/logs/query");
    req.body = dump_json(body);
    req.content_type = "application/json";
    // The answer is read under the large-answer byte limit, since a query can return many rows.
    req.max_body = net::kMaxLargeAnswerBytes;
    auto answer = query_answer(client, std::move(req));
    if (!answer) return std::unexpected(answer.error());
    return print_answer(*answer, ctx.json, logs::render_table);
}

}  // namespace quarn
