/*
 * Tests Table::render through parameterized cases. Each case gives a header row and data rows of
 * Cells, and the expected text for the no-rows message "  No rows.". As the cases show, each line
 * starts with one space, each column is padded to its widest shown cell plus four spaces, and
 * trailing white space is trimmed at line end. For example, "SLUG" beside "api-x" gets a width of
 * 5 + 4 = 9, so "SLUG" is followed by five spaces.
 */
#include "table.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn {
namespace {

// The second Cell field is the alignment flag; true asks for right alignment.
Cell right(std::string_view text) { return Cell{std::string(text), true}; }

struct TableCase {
    std::string name;
    Table table;
    std::string want;
};

class TableRender : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableRender, Lines) {
    const auto& c = GetParam();
    // With no rows, the expected result is the message alone, with no header line.
    EXPECT_EQ(c.table.render("  No rows."), c.want);
}

// A column is right-aligned only when its header and every present cell ask for it, and cells
// missing from short rows do not count against this. Cells beyond the header's columns are
// dropped. Width counts characters, so "é日" has width 2. Control characters are escaped before
// measuring, so "\x1b]0;x\x07" takes thirteen columns. The final lambda names each instance after
// its case, so a failure shows which case it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, TableRender,
    ::testing::Values(
        TableCase{"NoRowsGivesTheMessageOnly", {header_cells({"SLUG", "NAME"}), {}}, "  No rows."},
        TableCase{"LeftAligned",
                  {header_cells({"SLUG", "NAME"}),
                   {{cell("web"), cell("Web site")}, {cell("api-x"), cell("API")}}},
                  " SLUG     NAME\n"
                  " web      Web site\n"
                  " api-x    API\n"},
        TableCase{"RightAlignedColumn",
                  {{cell("SLUG"), right("NAME")},
                   {{cell("web"), right("Web site")}, {cell("api-x"), right("API")}}},
                  " SLUG         NAME\n"
                  " web      Web site\n"
                  " api-x         API\n"},
        TableCase{"OneLeftCellMakesTheColumnLeft",
                  {{right("N"), cell("X")}, {{right("1"), cell("a")}, {cell("22"), cell("b")}}},
                  " N     X\n"
                  " 1     a\n"
                  " 22    b\n"},
        TableCase{"LeftHeaderMakesTheColumnLeft",
                  {{cell("N")}, {{right("1")}, {right("22")}}},
                  " N\n"
                  " 1\n"
                  " 22\n"},
        TableCase{"MissingCellsDoNotCountAgainstRight",
                  {{cell("A"), right("N")}, {{cell("x"), right("10")}, {cell("y")}}},
                  " A     N\n"
                  " x    10\n"
                  " y\n"},
        TableCase{"ShortRowEndsAfterItsCell",
                  {header_cells({"A", "B", "C"}),
                   {{cell("1")}, {cell("1"), cell("2"), cell("3")}}},
                  " A    B    C\n"
                  " 1\n"
                  " 1    2    3\n"},
        TableCase{"ExtraCellsAreIgnored",
                  {header_cells({"A"}), {{cell("1"), cell("a-very-long-extra")}}},
                  " A\n"
                  " 1\n"},
        TableCase{"TrailingSpacesKeptInsideTrimmedAtLineEnd",
                  {header_cells({"A", "B"}), {{cell("x  "), cell("y  ")}, {cell("abcd"), cell("z")}}},
                  " A       B\n"
                  " x       y\n"
                  " abcd    z\n"},
        TableCase{"TrailingUnicodeWhiteSpaceTrimmed",
                  {header_cells({"A"}), {{cell("x\u3000\u00a0")}}},
                  " A\n"
                  " x\n"},
        TableCase{"WidthCountsCharactersNotBytes",
                  {header_cells({"A", "B"}), {{cell("—"), cell("1")}, {cell("é日"), cell("2")}}},
                  " A     B\n"
                  " —     1\n"
                  " é日    2\n"},
        // Server text cannot break a row or drive the terminal; escapes are measured as shown.
        TableCase{"ControlCharactersEscaped",
                  {header_cells({"AB", "C"}),
                   {{cell("\t"), cell("1")}, {cell("a\nb"), cell("2")}, {cell("\x1b]0;x\x07"), cell("\xc2\x9b")}}},
                  " AB              C\n"
                  " \t               1\n"
                  " a\\nb            2\n"
                  " \\x1b]0;x\\x07    \\u009b\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quarn
