// The command line: NUL-separated words parsed against the real command tree.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "args/parse.hpp"
#include "fuzz_check.hpp"
#include "tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quarn;
    // Built once and reused for every input.
    static const args::CommandSpec tree = build_command_tree();
    const std::string_view input = fuzz::bytes(data, size);
    std::vector<std::string> argv;
    std::size_t start = 0;
    // The <= bound makes each NUL a separator with a word on both sides: empty input gives one
    // empty word, "a\0" gives "a" and "", and "a\0b" gives "a" and "b".
    while (start <= input.size()) {
        const std::size_t end = std::min(input.find('\0', start), input.size());
        argv.emplace_back(input.substr(start, end - start));
        start = end + 1;
    }
    auto m = args::parse(tree, argv);
    if (!m) {
        // A parse that stops without a match carries an exit status and text; only 0 and 2 are
        // expected.
        fuzz::check(m.error().status == 0 || m.error().status == 2, "a parse ends with status 0 or 2");
        fuzz::check(!m.error().text.empty() && m.error().text.back() == '\n', "a parse exit's text ends a line",
                    m.error().text);
        return 0;
    }
    fuzz::check(m->command != nullptr, "a successful parse names its command");
    (void)cli_from_matches(*m);
    return 0;
}
