// Reads a TOML document on stdin and prints it as toml-test's tagged JSON on stdout;
// a document the reader rejects gives the report on stderr and exit status 1.
//
// With --batch, stdin holds many documents, each as "<byte count>\n<bytes>", and each answer is
// "<status> <stdout byte count> <stderr byte count>\n<stdout><stderr>", flushed as it is written:
// per document the same bytes and status as a run of its own, without a process per document.
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "toml.hpp"

namespace {

using nlohmann::ordered_json;
namespace toml = quarn::toml;

// Pads to at least two digits: 5 becomes "05", while 123 stays "123".
std::string two(int n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
}

std::string datetime_text(toml::Type type, const toml::DateTime& d) {
    // The year is zero-padded to four digits, so year 7 is written as "0007".
    std::string date = std::to_string(d.year);
    while (date.size() < 4) date.insert(0, "0");
    date += "-" + two(d.month) + "-" + two(d.day);
    std::string time = two(d.hour) + ":" + two(d.minute) + ":" + two(d.second);
    // A fraction appears only when nanoseconds are nonzero, left-padded to nine digits: 5000000
    // becomes ".005000000".
    if (d.nanosecond != 0) {
        std::string frac = std::to_string(d.nanosecond);
        while (frac.size() < 9) frac.insert(0, "0");
        time += "." + frac;
    }
    // The local types return only their own parts and never an offset.
    if (type == toml::Type::LocalDate) return date;
    if (type == toml::Type::LocalTime) return time;
    if (type == toml::Type::LocalDateTime) return date + "T" + time;
    // A zero offset prints as "Z". Otherwise the sign comes from the offset and the magnitude is
    // split into hours and minutes, so -330 gives "-05:30".
    const int off = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
    return date + "T" + time + (off == 0 ? std::string("Z") : (d.offset_minutes < 0 ? "-" : "+") + two(off / 60) + ":" + two(off % 60));
}

// ordered_json keeps "type" before "value" in the output.
ordered_json tagged(const char* type, std::string value) { return ordered_json{{"type", type}, {"value", std::move(value)}}; }

ordered_json to_json(const toml::Node& node) {
    switch (node.type()) {
        case toml::Type::String: return tagged("string", std::string(node.string()));
        case toml::Type::Integer: return tagged("integer", std::to_string(node.integer()));
        case toml::Type::Float: {
            const double v = node.floating();
            // NaN and infinities have no JSON number form, so they are written as the words "nan",
            // "inf" and "-inf".
            if (std::isnan(v)) return tagged("float", "nan");
            if (std::isinf(v)) return tagged("float", v < 0 ? "-inf" : "inf");
            char buf[64];
            // to_chars writes the shortest text that reads back to the same double. Its output
            // fits easily in 64 bytes.
            const auto res = std::to_chars(buf, buf + sizeof buf, v);
            return tagged("float", std::string(buf, res.ptr));
        }
        case toml::Type::Boolean: return tagged("bool", node.boolean() ? "true" : "false");
        case toml::Type::OffsetDateTime: return tagged("datetime", datetime_text(node.type(), node.datetime()));
        case toml::Type::LocalDateTime: return tagged("datetime-local", datetime_text(node.type(), node.datetime()));
        case toml::Type::LocalDate: return tagged("date-local", datetime_text(node.type(), node.datetime()));
        case toml::Type::LocalTime: return tagged("time-local", datetime_text(node.type(), node.datetime()));
        case toml::Type::Array: {
            ordered_json out = ordered_json::array();
            const toml::Array a = node.array();
            for (std::size_t i = 0; i < a.size(); ++i) out.push_back(to_json(a[i]));
            return out;
        }
        // Tables leave the switch and are built by the shared code below it.
        case toml::Type::Table: break;
    }
    ordered_json out = ordered_json::object();
    const toml::Table t = node.table();
    for (std::size_t i = 0; i < t.size(); ++i) {
        const toml::Item item = t[i];
        out[std::string(item.key)] = to_json(item.value);
    }
    return out;
}

// The status of a run on `text`, with what it writes to stdout and stderr.
int decode(const std::string& text, std::string& out, std::string& err) {
    const auto doc = toml::parse(text);
    if (!doc) {
        // c_str() stops at the first NUL, so err holds exactly what fputs would have printed.
        err = doc.error().report.c_str();  // as fputs wrote it, up to a NUL
        return 1;
    }
    ordered_json json = ordered_json::object();
    const toml::Table root = doc->root();
    for (std::size_t i = 0; i < root.size(); ++i) {
        const toml::Item item = root[i];
        json[std::string(item.key)] = to_json(item.value);
    }
    // An indent of -1 gives compact output, and ensure_ascii false keeps UTF-8 as it is. The
    // replace handler substitutes invalid UTF-8 instead of throwing.
    out = json.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
    return 0;
}

// Reads fd 0 in 64 KiB chunks until end of input. A read error returns false, which the callers
// turn into status 2.
bool read_all(std::string& text) {
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buf, static_cast<std::size_t>(n));
    }
}

int batch() {
    std::string input;
    if (!read_all(input)) return 2;
    std::string_view rest = input;
    while (!rest.empty()) {
        const std::size_t eol = rest.find('\n');
        std::size_t size = 0;
        // A header line with no newline is malformed, and the whole batch ends with status 2.
        if (eol == std::string_view::npos) return 2;
        const auto [end, ec] = std::from_chars(rest.data(), rest.data() + eol, size);
        // The count must fill the whole header line as decimal digits and fit in the bytes left.
        // For "3\nabc", size is 3 and "abc" is decoded.
        if (ec != std::errc() || end != rest.data() + eol || size > rest.size() - eol - 1) return 2;
        std::string out, err;
        const int status = decode(std::string(rest.substr(eol + 1, size)), out, err);
        rest.remove_prefix(eol + 1 + size);
        const std::string answer = std::to_string(status) + " " + std::to_string(out.size()) + " " +
                                   std::to_string(err.size()) + "\n" + out + err;
        std::fwrite(answer.data(), 1, answer.size(), stdout);
        // Each answer is flushed at once, so a reader can wait for it before sending the next
        // document.
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument other than a lone --batch falls through to single-document mode.
    if (argc == 2 && std::strcmp(argv[1], "--batch") == 0) return batch();
    std::string text, out, err;
    if (!read_all(text)) return 2;
    const int status = decode(text, out, err);
    // stderr is written before stdout, and decode leaves one of them empty.
    std::fwrite(err.data(), 1, err.size(), stderr);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return status;
}
