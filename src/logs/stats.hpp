// The human form of a stats answer, read from its text so that every count shows the digits
// the server sent: the histogram of its buckets, its total and the top values of each facet.
#pragma once

#include <functional>
#include <string>

#include "json_stream.hpp"

namespace quarn::logs {

// Appends the form to `out`. `drain` is there to match render_table: a stats answer is small,
// and `out` is not offered to it.
void render_stats(std::string& out, const JsonText& answer, const std::function<void(std::string&)>& drain);

}  // namespace quarn::logs
