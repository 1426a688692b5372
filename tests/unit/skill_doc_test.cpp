// Structural checks on the compiled-in skill document: an edit to its prose
// must not break what agents and `cli skill` rely on.
#include "cli/skill_doc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/utf8.hpp"

namespace {

// Splits on '\n' and drops the separator. A trailing newline adds no empty last line, because the
// loop stops once text is empty: "a\nb\n" gives {"a", "b"}, while "a\n\nb" keeps the empty middle
// line. An empty input gives no lines.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Heading lines outside fenced blocks: the shell and TOML examples hold "#" comments.
std::vector<std::string> heading_lines(std::string_view text) {
    std::vector<std::string> headings;
    bool in_fence = false;
    for (const auto line : split_lines(text)) {
        // Any line that begins with three backticks toggles the state, so a fence carrying a
        // language tag also opens or closes a block.
        if (line.starts_with("```")) {
            in_fence = !in_fence;
        } else if (!in_fence && line.starts_with("#")) {
            headings.emplace_back(line);
        }
    }
    return headings;
}

TEST(SkillDocTest, FrontMatterComesFirst) {
    const auto lines = split_lines(quarn::skill_document());
    ASSERT_GE(lines.size(), 5u);
    // The front matter must open the document, with the name and a folded description in this
    // order.
    EXPECT_EQ(lines[0], "---");
    EXPECT_EQ(lines[1], "name: quarn");
    EXPECT_EQ(lines[2], "description: >-");
    std::size_t i = 3;
    while (i < lines.size() && lines[i].starts_with("  ") && lines[i].size() > 2) ++i;
    EXPECT_GT(i, 3u) << "the folded description has no lines";
    // Makes sure lines[i + 2] exists before the three checks that index it.
    ASSERT_LT(i + 2, lines.size());
    EXPECT_EQ(lines[i], "---") << "front matter not closed right after the description";
    EXPECT_EQ(lines[i + 1], "");
    EXPECT_EQ(lines[i + 2], "# quarn — the quarn PaaS CLI");
}

TEST(SkillDocTest, HeadingsInOrder) {
    const std::vector<std::string> expected = {
        "# quarn — the quarn PaaS CLI",
        "## Authoritative, version-matched reference — check this before composing commands",
        "## Agent contract (how to drive it non-interactively)",
        "## Context resolution (project & app)",
        "## The golden path",
        "## app.toml (the deploy spec)",
        "## Virtual machines (`quarn vm`)",
        "## Common tasks → command",
        "## Reading logs",
        "### `--json` is the agent switch",
        "### Counts instead of lines",
        "### SQL, when a filter is not enough",
        "### Cost, caps and looping safely",
        "## Deployments, migrations & upgrade safety",
        "## Gotchas",
    };
    // Compares the full list, so adding, renaming, removing or reordering a heading outside a
    // fence fails here.
    EXPECT_EQ(heading_lines(quarn::skill_document()), expected);
}

// An unclosed fence would hide every later heading and swallow the prose.
TEST(SkillDocTest, FencesAreBalanced) {
    std::size_t fences = 0;
    for (const auto line : split_lines(quarn::skill_document())) {
        if (line.starts_with("```")) ++fences;
    }
    // Only the parity of the fence count is checked.
    EXPECT_EQ(fences % 2, 0u);
}

TEST(SkillDocTest, EndsWithOneLineEndAndIsUtf8) {
    const auto doc = quarn::skill_document();
    ASSERT_GE(doc.size(), 2u);
    EXPECT_EQ(doc.back(), '\n');
    // Printing strips trailing white space and adds one "\n": it must give the same bytes.
    const char before = doc[doc.size() - 2];
    EXPECT_TRUE(before != '\n' && before != ' ' && before != '\t' && before != '\r');
    EXPECT_TRUE(quarn::is_valid_utf8(doc));
    // A NUL byte inside the view would be printed and could cut the text short for C-string
    // consumers.
    EXPECT_EQ(doc.find('\0'), std::string_view::npos);
}

TEST(SkillDocTest, AgentContractListsEveryExitCode) {
    const auto doc = quarn::skill_document();
    const std::vector<std::string> rows = {
        "| 0 | ok |",       "| 1 | failure |",  "| 2 | usage |",
        "| 3 | auth |",     "| 4 | not_found |", "| 5 | conflict |",
        "| 6 | deploy_failed |", "| 7 | timeout |", "| 8 | network |",
        "| 9 | budget_exhausted |",
    };
    for (const auto& row : rows) {
        // Each row must appear verbatim, including pipes and spacing, somewhere in the document;
        // the order of the rows is not checked.
        EXPECT_NE(doc.find(row), std::string_view::npos) << row;
    }
}

}  // namespace
