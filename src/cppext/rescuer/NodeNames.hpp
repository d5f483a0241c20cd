// The node reads of one node, looked up by name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cppext {

// Each name of the caller's list once, in the order given (a repeated name
// keeps its first place), found linearly among a few and through a hash map
// of views beyond that. Holds views into the list, which must outlive it.
class NodeNames {
public:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

    explicit NodeNames(const std::vector<std::string> &names) {
        for (const std::string &name : names) {
            if (find(name) == kNone) add(name);
        }
    }

    std::size_t size() const { return names_.size(); }
    const std::string &name(std::size_t index) const { return *names_[index]; }

    // The name's index, or kNone.
    std::size_t find(std::string_view name) const {
        if (names_.size() > kLinearSearchLimit) {
            const auto found = indexed_.find(name);
            return found == indexed_.end() ? kNone : found->second;
        }
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (*names_[i] == name) return i;
        }
        return kNone;
    }

    bool contains(std::string_view name) const { return find(name) != kNone; }

private:
    static constexpr std::size_t kLinearSearchLimit = 8;

    void add(const std::string &name) {
        names_.push_back(&name);
        if (names_.size() == kLinearSearchLimit + 1) {
            for (std::size_t i = 0; i < names_.size(); ++i) indexed_.emplace(*names_[i], i);
        } else if (names_.size() > kLinearSearchLimit + 1) {
            indexed_.emplace(name, names_.size() - 1);
        }
    }

    std::vector<const std::string *> names_;
    std::unordered_map<std::string_view, std::size_t> indexed_;
};

}  // namespace cppext
