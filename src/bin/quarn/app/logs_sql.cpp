// `app logs sql`: the statement run by the platform over the scope's rows.
#include "app/logs_local.hpp"
#include "json.hpp"

namespace quarn {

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
    if (query.since) body["since"] = *query.since;
    if (query.until) body["until"] = *query.until;
    auto answer = api_post(client, "/v1/logs/query", body, net::kMaxLargeAnswerBytes);
    if (!answer) return std::unexpected(answer.error());
    return print_answer(*answer, ctx.json, logs::render_table);
}

}  // namespace quarn
