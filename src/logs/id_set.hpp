// The set of row ids the follow loop has printed. Flat: each id is kept once in one arena, and
// the table holds 8 bytes per slot (a tag from the id's hash and the id's index), so a lookup
// costs one probe run and, on a tag hit, one comparison of the full id. The hash is seeded per
// process so that a server cannot choose ids that all land in one probe run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::logs {

class IdSet {
public:
    IdSet() = default;
    IdSet(std::initializer_list<std::string_view> ids);

    // True when `id` was not in the set before.
    bool insert(std::string_view id);
    bool contains(std::string_view id) const;
    std::size_t size() const { return ends_.size(); }

    // The same ids, whatever the order they came in.
    bool operator==(const IdSet& other) const;

private:
    std::string_view id_at(std::size_t index) const;
    // The slot that holds `id`, or the empty slot where it would go.
    std::size_t find_slot(std::string_view id, std::uint64_t hash) const;
    void grow();

    std::string arena_;                 // every id, back to back
    std::vector<std::uint64_t> ends_;   // where id i ends in the arena
    std::vector<std::uint64_t> slots_;  // 0: empty; else (hash's high 32 bits << 32) | (index + 1)
};

}  // namespace quarn::logs
