/*
 * Provides the real sleep step and the deadline computation that the wait loop uses.
 */
#include "wait.hpp"

#include <thread>

#include "util/duration.hpp"

namespace quarn {

namespace {
// Used when the --timeout text does not parse as a duration.
constexpr std::int64_t kDefaultTimeoutSecs = 300;
}  // namespace

void sleep_for(std::chrono::seconds step) {
    // Sleeps again until the clock reaches the target, so an early return still completes the
    // step.
    const auto until = WaitClock::now() + step;
    while (WaitClock::now() < until) std::this_thread::sleep_until(until);
}

std::optional<WaitClock::time_point> deploy_deadline(WaitClock::time_point now, std::string_view timeout) {
    std::int64_t secs = parse_duration_secs(timeout).value_or(kDefaultTimeoutSecs);
    if (secs < 1) secs = 1;
    using Rep = WaitClock::duration::rep;
    // Clock ticks per second. An overflow in secs × ticks or in now + ticks gives nullopt (no
    // deadline) instead of a wrapped time.
    const Rep per_sec = std::chrono::duration_cast<WaitClock::duration>(std::chrono::seconds(1)).count();
    Rep ticks = 0;
    Rep total = 0;
    if (__builtin_mul_overflow(static_cast<Rep>(secs), per_sec, &ticks) ||
        __builtin_add_overflow(now.time_since_epoch().count(), ticks, &total))
        return std::nullopt;
    return WaitClock::time_point(WaitClock::duration(total));
}

}  // namespace quarn
