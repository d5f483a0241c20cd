// The names list as one call sees it.
#pragma once

#include <iterator>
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

    bool contains(const std::string &name) const {
        // Hashing the name is most of a lookup: none while a list is empty.
        if (!added_set_.empty() && added_set_.count(name) != 0) return true;
        return !listed_.empty() && listed_.count(name) != 0;
    }
    void add(std::string name) {
        added_set_.insert(name);
        added_.push_back(std::move(name));
    }
    const std::vector<std::string> &added() const { return added_; }

    // Moves the added names, in the order added (a name may come more than
    // once), onto the end of `list`, and their set's nodes into `set` (a name
    // it holds already stays there once); this then holds none. Nothing is
    // copied or hashed again; into an empty list and set, nothing is moved.
    void move_into(std::vector<std::string> &list, std::unordered_set<std::string> &set) {
        if (list.empty())
            list.swap(added_);
        else
            list.insert(list.end(), std::make_move_iterator(added_.begin()), std::make_move_iterator(added_.end()));
        added_.clear();
        if (set.empty())
            set.swap(added_set_);
        else
            set.merge(added_set_);
        added_set_.clear();
    }

private:
    const std::unordered_set<std::string> &listed_;
    std::vector<std::string> added_;
    std::unordered_set<std::string> added_set_;
};

}  // namespace cppext
