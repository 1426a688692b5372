// The one wait loop of the command layer (deploy, VM and database waits, `app events
// --follow`, `app logs --follow`, the pairing sign-in): poll, show, stop at a terminal answer
// or the deadline, else pause and poll again. Its steps (poll, sleep, clock) are functions so
// that tests drive every outcome without sleeping; a shape per resource says what an answer means.
#pragma once

#include <chrono>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/text.hpp"
#include "out.hpp"

namespace quarn {

using WaitClock = std::chrono::steady_clock;

// The pause between two polls unless a shape gives its own.
inline constexpr std::chrono::seconds kPollEvery{2};

// The seams of a wait: one poll (a round of requests), a sleep, the clock. `now` is read
// only against a deadline.
template <class Answer, class Time = WaitClock::time_point>
struct WaitSteps {
    std::function<std::expected<Answer, CliError>()> poll;
    std::function<void(std::chrono::seconds)> sleep;
    std::function<Time()> now = nullptr;
};

// What a wait makes of each answer. `verdict` is always given, and asked only when a terminal
// answer or a deadline ends the wait; `event` is given whenever `status_line` is; every other
// member may be absent.
template <class Answer, class Result>
struct WaitShape {
    // The status line, emitted ("  " and the line, escaped whole in human mode) whenever it
    // changes, with `event`'s data as its event; an empty first line shows nothing.
    std::function<std::string(const Answer&)> status_line = nullptr;
    std::function<JsonValue(const Answer&)> event = nullptr;
    // What else an answer shows, after its status line (rows, events).
    std::function<void(const Answer&)> show = nullptr;
    // Whether the answer ends the wait; absent: none does, and only a failing poll ends it.
    std::function<bool(const Answer&)> terminal = nullptr;
    // The outcome of the last answer: at a terminal answer, or past the deadline (`timed_out`).
    std::function<std::expected<Result, CliError>(Answer, bool timed_out)> verdict = nullptr;
    // The pause before the next poll: kPollEvery unless given; zero polls again at once.
    std::function<std::chrono::seconds(const Answer&)> pause = nullptr;
    // The first answer is in hand and shown already: the wait begins with a pause.
    bool pause_first = false;
};

// Polls until a terminal answer or, once an answer has come, the deadline (absent: none);
// the verdict of the last answer, or the first failing poll's error. There is always at
// least one poll, and no sleep after the last.
template <class Answer, class Result, class Time>
std::expected<Result, CliError> run_wait(const WaitSteps<Answer, Time>& steps,
                                         std::optional<std::type_identity_t<Time>> deadline,
                                         const WaitShape<Answer, Result>& shape, const OutputContext& ctx) {
    std::string shown;
    std::chrono::seconds pause = shape.pause_first ? kPollEvery : std::chrono::seconds(0);
    for (;;) {
        if (pause > std::chrono::seconds(0)) steps.sleep(pause);
        auto answer = steps.poll();
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (shape.status_line) {
            std::string line = shape.status_line(*answer);
            if (line != shown) {
                emit_event(ctx, "  " + escape_controls(line), shape.event(*answer));
                shown = std::move(line);
            }
        }
        if (shape.show) shape.show(*answer);
        const bool terminal = shape.terminal && shape.terminal(*answer);
        const bool timed_out = !terminal && deadline && steps.now() >= *deadline;
        if (terminal || timed_out) {
            if (!shape.verdict) std::abort();
            return shape.verdict(std::move(*answer), timed_out);
        }
        pause = shape.pause ? shape.pause(*answer) : kPollEvery;
    }
}

// The real sleep step: the whole step even when a signal interrupts it.
void sleep_for(std::chrono::seconds step);

// now + the --timeout text (300 s when it is not a duration, at least 1 s); absent when
// the sum cannot be represented. The app and VM waits both take their deadline here.
std::optional<WaitClock::time_point> deploy_deadline(WaitClock::time_point now, std::string_view timeout);

}  // namespace quarn
