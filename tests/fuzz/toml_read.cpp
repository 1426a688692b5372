// The TOML reader on any bytes: it returns a document or an error, never crashes, and every
// position it gives lies inside the text with its line and column counted correctly; the
// app.toml mapping on top of it returns an AppToml or a report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app_toml.hpp"
#include "toml.hpp"

namespace {

namespace toml = quarn::toml;

void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

void check_position(std::string_view text, const toml::Position& p) {
    check(p.offset <= text.size() && p.length <= text.size() - p.offset, "position inside the text");
    std::uint32_t line = 1;
    std::uint32_t column = 1;
    for (std::size_t i = 0; i < p.offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;
        }
    }
    check(p.line == line && p.column == column, "line and column of the offset");
}

void walk(std::string_view text, const toml::Node& node, std::size_t depth) {
    check(depth <= toml::kMaxDepth + 1, "bounded depth");
    check_position(text, node.position());
    if (node.type() == toml::Type::Array) {
        const toml::Array a = node.array();
        for (std::size_t i = 0; i < a.size(); ++i) walk(text, a[i], depth + 1);
    } else if (node.type() == toml::Type::Table) {
        const toml::Table t = node.table();
        for (std::size_t i = 0; i < t.size(); ++i) {
            check_position(text, t[i].key_position);
            walk(text, t[i].value, depth + 1);
        }
    } else if (node.type() == toml::Type::String) {
        (void)node.string();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto doc = toml::parse(text);
    if (!doc) {
        check(doc.error().report.starts_with("TOML parse error at line "), "a report");
        return 0;
    }
    const toml::Table root = doc->root();
    for (std::size_t i = 0; i < root.size(); ++i) {
        check_position(doc->text(), root[i].key_position);
        walk(doc->text(), root[i].value, 1);
    }
    const auto app = quarn::parse_app_toml(text);
    if (!app) check(!app.error().empty() && app.error().back() == '\n', "a report ended by a line feed");
    return 0;
}
