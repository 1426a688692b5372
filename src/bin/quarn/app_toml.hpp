// The app.toml document: its model, reading ./app.toml into it, and writing it back as text.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "out.hpp"

namespace quarn {

inline constexpr std::string_view kAppTomlFile = "app.toml";

// [deploy]
struct DeployTable {
    std::optional<std::string> image;
    bool operator==(const DeployTable&) const = default;
};

// [http.checks]; interval and timeout are kept as written (parse_duration_secs reads them).
struct HttpChecks {
    std::optional<std::string> path;
    std::optional<std::string> interval;
    std::optional<std::string> timeout;
    bool operator==(const HttpChecks&) const = default;
};

// [http]
struct HttpTable {
    std::optional<std::int64_t> port;
    HttpChecks checks;
    bool operator==(const HttpTable&) const = default;
};

// [scale]
struct ScaleTable {
    std::optional<std::int64_t> replicas;
    std::optional<std::string> size;
    bool operator==(const ScaleTable&) const = default;
};

// [network]
struct NetworkTable {
    std::optional<std::string> network;
    std::optional<std::vector<std::string>> security_groups;
    bool operator==(const NetworkTable&) const = default;
};

// [cron]
struct CronTable {
    std::optional<std::string> schedule;
    std::optional<std::vector<std::string>> command;
    bool operator==(const CronTable&) const = default;
};

// [static]
struct StaticTable {
    std::optional<std::string> dir;
    bool spa = false;
    std::optional<std::string> not_found;
    std::optional<std::vector<std::string>> immutable;
    bool operator==(const StaticTable&) const = default;
};

// The whole document. Every table is always present, empty when the file lacks it;
// members are in the order the writer emits them.
struct AppToml {
    std::string app;
    std::optional<std::string> project;
    std::string kind = "web";
    DeployTable deploy;
    HttpTable http;
    std::map<std::string, std::string> env;  // ascending byte order of names
    ScaleTable scale;
    NetworkTable network;
    CronTable cron;
    StaticTable static_;  // the [static] section
    bool operator==(const AppToml&) const = default;
};

// Reads ./app.toml afresh on every call. Unreadable (missing, a directory, not UTF-8):
// kind NotFound; a syntax error, a wrong type or a missing `app`: kind Usage,
// "invalid app.toml: {report}".
std::expected<AppToml, CliError> load_app_toml();
// ./app.toml, or nothing when it is missing or cannot be read: the commands that do not
// need the file treat every failure as its absence.
std::optional<AppToml> lenient_app_toml();

// Maps a TOML text onto AppToml; the error is the reader's report (several lines, each
// ended by a line feed), without the "invalid app.toml: " prefix.
std::expected<AppToml, std::string> parse_app_toml(std::string_view text);

// The document text of `doc`, ending with a line feed; reads back to an equal AppToml.
std::expected<std::string, std::string> serialize_app_toml(const AppToml& doc);

}  // namespace quarn
