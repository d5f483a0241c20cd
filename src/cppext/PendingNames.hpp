// The names list as one call sees it.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "cppext/Rescuer.hpp"

namespace cppext {

// The Rescuer's names list and, after it, the names that the call has
// rescued so far, which join the list only when the call commits them
// (Rescuer::commit).
class PendingNames {
public:
    explicit PendingNames(const Rescuer &rescuer) : listed_(rescuer.names_set_) {}

    bool contains(const std::string &name) const { return listed_.count(name) != 0 || added_set_.count(name) != 0; }
    void add(const std::string &name) {
        added_.push_back(name);
        added_set_.insert(name);
    }
    const std::vector<std::string> &added() const { return added_; }

private:
    const std::unordered_set<std::string> &listed_;
    std::vector<std::string> added_;
    std::unordered_set<std::string> added_set_;
};

}  // namespace cppext
