/*
 * Tallies the views by address in one pass, then keeps the address whose epoch, votes and position
 * rank highest.
 */
#include "storage/sentinel_vote.h"

#include <map>
#include <tuple>

namespace skerro::storage {

std::string ChooseMaster(std::span<const SentinelView> views) {
    struct Tally {
        std::int64_t epoch = -1;  // the highest under which it was named; -1: none told
        int votes = 0;
        std::size_t first = 0;  // where it was first named
    };
    std::map<std::string, Tally> tallies;
    for (std::size_t i = 0; i < views.size(); ++i) {
        auto [at, added] = tallies.try_emplace(views[i].address, Tally{.first = i});
        Tally& tally = at->second;
        // The votes count views of every epoch: an address named under 3 and under 7 has epoch 7
        // and two votes.
        tally.epoch = std::max(tally.epoch, views[i].epoch.value_or(-1));
        ++tally.votes;
    }
    const std::string* best = nullptr;
    std::tuple<std::int64_t, int, std::size_t> bestRank{};
    for (const auto& [address, tally] : tallies) {
        // Earlier positions rank higher.
        const auto rank = std::make_tuple(tally.epoch, tally.votes, views.size() - tally.first);
        // No two addresses share a first position, so ranks never tie and the map's alphabetical
        // order cannot decide.
        if (best == nullptr || rank > bestRank) {
            best = &address;
            bestRank = rank;
        }
    }
    return best == nullptr ? std::string() : *best;
}

}  // namespace skerro::storage
