// Reads one TOML file with the reader and prints how many values it holds (bench/toml).
#include <cstdio>
#include <string>

#include "toml.hpp"
#include "util/file.hpp"

namespace {

// Counts the node itself plus every value nested in its arrays and tables, so a table holding two
// scalars counts 3.
std::size_t count(const quarn::toml::Node& n) {
    if (n.type() == quarn::toml::Type::Array) {
        std::size_t c = 1;
        for (std::size_t i = 0; i < n.array().size(); ++i) c += count(n.array()[i]);
        return c;
    }
    if (n.type() == quarn::toml::Type::Table) {
        std::size_t c = 1;
        const auto t = n.table();
        for (std::size_t i = 0; i < t.size(); ++i) c += count(t[i].value);
        return c;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 means bad usage or an unreadable file, and 1 means a parse error, whose report
    // goes to stderr.
    if (argc != 2) return 2;
    const auto text = quarn::read_file(argv[1]);
    if (!text) return 2;
    const auto doc = quarn::toml::parse(*text);
    if (!doc) {
        std::fputs(doc.error().report.c_str(), stderr);
        return 1;
    }
    std::size_t values = 0;
    const auto root = doc->root();
    // The root table itself is not counted, only the values of its entries.
    for (std::size_t i = 0; i < root.size(); ++i) values += count(root[i].value);
    std::printf("%zu\n", values);
    return 0;
}
