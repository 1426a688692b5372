/*
 * Keeps a set of strings using open addressing with linear probing. insert appends each new id to
 * one arena string and records where it ends, then stores a packed tag and index in a power-of-two
 * slot table found by find_slot. grow rebuilds that table from the arena, because slots keep only
 * the high half of each hash. The hash is seeded once per process, so slot positions differ from
 * run to run.
 */
#include "logs/id_set.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform.hpp"

namespace quarn::logs {
namespace {

__extension__ using Wide = unsigned __int128;

// Folds the whole 128-bit product into 64 bits by xoring its halves, so both halves of the product
// affect the result.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    const Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t make_seed() {
    std::uint64_t seed = 0;
    if (!platform::random_bytes(&seed, sizeof seed)) seed = 0;
    if (seed == 0) {
        // No entropy source: the clock and an address still differ from run to run.
        seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               reinterpret_cast<std::uintptr_t>(&seed);
    }
    // Setting the low bit keeps the seed odd and never zero.
    return seed | 1;
}

const std::uint64_t kSeed = make_seed();

std::uint64_t hash_of(std::string_view id) {
    constexpr std::uint64_t k0 = 0xa0761d6478bd642full, k1 = 0xe7037ed1a0b428dbull, k2 = 0x8ebc6af09c88c6e3ull;
    const char* p = id.data();
    std::size_t n = id.size();
    std::uint64_t h = mix(kSeed ^ k0, n ^ k1);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(h ^ w, k1 ^ kSeed);
        p += 8;
        n -= 8;
    }
    std::uint64_t tail = 0;
    // Copies only the n < 8 bytes left into a zeroed word; for an empty id n is 0 and nothing is
    // read.
    std::memcpy(&tail, p, n);
    return mix(h ^ tail ^ k2, k0 ^ kSeed);
}

constexpr std::size_t kMinSlots = 16;

}  // namespace

IdSet::IdSet(std::initializer_list<std::string_view> ids) {
    for (auto id : ids) insert(id);
}

std::string_view IdSet::id_at(std::size_t index) const {
    // Id 0 starts at offset 0 and id i starts where id i-1 ends. Example: ids "ab" and "cde" give
    // ends_ {2, 5}, so index 1 is arena_[2, 5).
    const std::uint64_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(arena_).substr(begin, ends_[index] - begin);
}

std::size_t IdSet::find_slot(std::string_view id, std::uint64_t hash) const {
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t tag = hash >> 32;
    // The loop always stops: insert keeps the table at most 70% full, so an empty slot exists, and
    // contains returns early on an empty table.
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return i;
        // The low 32 bits hold index + 1 so that 0 can mean empty; the tag check skips most full
        // comparisons.
        if ((slot >> 32) == tag && id_at((slot & 0xffffffffu) - 1) == id) return i;
    }
}

void IdSet::grow() {
    // Old slots are dropped rather than copied, and each id is placed again from its hash; ids are
    // distinct, so no equality check is needed.
    std::vector<std::uint64_t> bigger(slots_.empty() ? kMinSlots : slots_.size() * 2, 0);
    slots_.swap(bigger);
    for (std::size_t index = 0; index < ends_.size(); ++index) {
        const std::uint64_t hash = hash_of(id_at(index));
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i] != 0) i = (i + 1) & mask;
        slots_[i] = ((hash >> 32) << 32) | (index + 1);
    }
}

bool IdSet::insert(std::string_view id) {
    // At most 70% full, so probe runs stay short.
    if ((ends_.size() + 1) * 10 > slots_.size() * 7) grow();
    const std::uint64_t hash = hash_of(id);
    const std::size_t i = find_slot(id, hash);
    if (slots_[i] != 0) return false;
    // The slot keeps the index in its low 32 bits.
    if (ends_.size() >= 0xffffffffu) std::abort();
    arena_ += id;
    ends_.push_back(arena_.size());
    // After push_back, ends_.size() is the new id's index plus one.
    slots_[i] = ((hash >> 32) << 32) | ends_.size();
    return true;
}

bool IdSet::contains(std::string_view id) const {
    if (slots_.empty()) return false;
    return slots_[find_slot(id, hash_of(id))] != 0;
}

bool IdSet::operator==(const IdSet& other) const {
    // Neither set holds duplicates, so equal sizes plus every id of this set being found in other
    // means the sets are the same.
    if (size() != other.size()) return false;
    for (std::size_t i = 0; i < ends_.size(); ++i)
        if (!other.contains(id_at(i))) return false;
    return true;
}

}  // namespace quarn::logs
