// The names list: the names of the reads rescued so far, which the calls
// change all at once, under the fork guard (docs/concurrency.md).
#include "cppext/Rescuer.hpp"

#include <iostream>
#include <unordered_set>

#include "PendingNames.hpp"
#include "process/Forks.hpp"

namespace cppext {

void Rescuer::reset_names_list(const std::vector<std::string> &t_names_list) const {
    if (&t_names_list == &names_list_) return;
    // Room for the names the next calls rescue: growing a list of 100,000
    // names copies all of them (and rehashes the set), which the first call to
    // rescue a read would pay.
    std::vector<std::string> names;
    names.reserve(t_names_list.size() + t_names_list.size() / 8);
    names.assign(t_names_list.begin(), t_names_list.end());
    std::unordered_set<std::string> set;
    set.reserve(names.capacity());
    set.insert(names.begin(), names.end());
    const auto guard = hold_off_forks();
    names_list_.swap(names);
    names_set_.swap(set);
}

void Rescuer::commit(PendingNames &&names, std::size_t early_stops) const {
    if (!names.added().empty()) {
        const auto guard = hold_off_forks();
        names.move_into(names_list_, names_set_);
    }
    for (std::size_t i = 0; i < early_stops; ++i) std::cout << "early stopping " << '\n';
}

}  // namespace cppext
