// The alignments of one node's count, by the sequences aligned.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "cppext/Rescuer.hpp"

namespace cppext {

// Reads clipped at the same breakpoint carry the same bases, so a node's
// count meets the same pair of sequences again and again (the screens'
// prefixes above all). SSW's result depends on the pair and the Rescuer's
// settings alone: a pair aligned once is not aligned again. The memo holds
// views of the sequences, which must outlive it, and at most kMaxResults
// results: a node in a region thousands of reads deep aligns each pair beyond
// them anew rather than holding them all.
class AlignmentMemo {
public:
    struct Result {
        std::optional<double> identity;
        Alignment alignment;
    };

    // The result of aligning query to target (traced or not), or null.
    const Result *find(std::string_view query, std::string_view target, bool traced) const {
        const auto found = results_.find(Key{query, target, traced});
        return found == results_.end() ? nullptr : &found->second;
    }
    void add(std::string_view query, std::string_view target, bool traced, const Result &result) {
        if (results_.size() < kMaxResults) results_.emplace(Key{query, target, traced}, result);
    }

    static constexpr std::size_t kMaxResults = std::size_t{1} << 16;

private:
    struct Key {
        std::string_view query;
        std::string_view target;
        bool traced;
        bool operator==(const Key &other) const {
            return traced == other.traced && query == other.query && target == other.target;
        }
    };
    struct KeyHash {
        std::size_t operator()(const Key &key) const {
            const std::hash<std::string_view> hash;
            return hash(key.query) * 31 ^ hash(key.target) ^ static_cast<std::size_t>(key.traced);
        }
    };
    std::unordered_map<Key, Result, KeyHash> results_;
};

}  // namespace cppext
