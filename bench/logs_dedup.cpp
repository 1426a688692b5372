// The follow loop's de-duplication cost per batch of 200 new rows as the seen-id set grows.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/logs.hpp"

namespace {

// A page of rows {"id":"row-N"}, as the server sends it.
quarn::logs::Page page_of(const std::vector<std::size_t>& ids) {
    std::string text = "[";
    for (std::size_t id : ids) {
        if (text.size() > 1) text.push_back(',');
        text += "{\"id\":\"row-" + std::to_string(id) + "\"}";
    }
    text.push_back(']');
    return std::move(*quarn::logs::page_of_text(std::move(text)));
}

}  // namespace

int main() {
    using clock = std::chrono::steady_clock;
    quarn::IdSet seen;
    constexpr std::size_t kBatch = 200;
    const std::size_t marks[] = {10'000, 100'000, 1'000'000, 10'000'000};
    std::size_t next_id = 0;
    std::printf("%12s  %14s  %12s\n", "ids seen", "us per batch", "ns per row");
    for (std::size_t mark : marks) {
        // Grow the set to the mark through the same function the loop uses.
        while (seen.size() + kBatch <= mark) {
            std::vector<std::size_t> ids;
            for (std::size_t i = 0; i < kBatch; ++i) ids.push_back(next_id++);
            (void)quarn::dedup_rows_by_id(page_of(ids), seen);
        }
        // Then time batches of half new, half repeated ids.
        constexpr int kRounds = 200;
        double total = 0;
        for (int r = 0; r < kRounds; ++r) {
            std::vector<std::size_t> ids;
            for (std::size_t i = 0; i < kBatch / 2; ++i) ids.push_back(next_id++);
            for (std::size_t i = 0; i < kBatch / 2; ++i) ids.push_back(i * 7);
            auto rows = page_of(ids);
            const auto t0 = clock::now();
            auto kept = quarn::dedup_rows_by_id(std::move(rows), seen);
            total += std::chrono::duration<double, std::micro>(clock::now() - t0).count();
            if (kept.row_count() != kBatch / 2) return 1;
        }
        std::printf("%12zu  %14.1f  %12.1f\n", seen.size(), total / kRounds, total / kRounds * 1000 / kBatch);
    }
    return 0;
}
