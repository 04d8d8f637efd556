#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

// The identities of batches of charges, and where the store keeps the marks of those it applied.
namespace skerro::repository {

// Where the store keeps the marks of applied batches: hashes under this prefix, which the
// producer never writes under.
inline constexpr std::string_view kChargeMarkerPrefix = "skerro:charge:";
// The sorted set of the hashes of marks, each scored by its latest mark's time on the store's
// clock: how the store finds the hashes to delete once they have aged out.
inline constexpr std::string_view kChargeMarkIndex = "skerro:charge:index";
// How long a mark lives in the store at the least. A batch must not be sent again once its mark
// may be gone.
inline constexpr std::chrono::seconds kChargeMarkerLifetime = std::chrono::hours(24);
// Marks kept in one hash: few enough that Redis keeps the hash compact (a few bytes a mark).
inline constexpr std::uint64_t kMarksPerHash = 64;

// A new batch identity: the run's own 128 random bits from the kernel, as 32 hex digits, a
// colon, and the batch's number in the run. Nodes that share a store, and restarts of one node,
// need no setting to keep theirs apart.
std::string NewBatchId();

// The mark of a batch: a field of the hash that holds the marks of its run's batches numbered
// alike but for the last few bits. The hash lives kChargeMarkerLifetime past its latest mark, and
// is then deleted by the next batch applied.
struct ChargeMark {
    std::string key;
    std::string field;
};
ChargeMark MarkOf(std::string_view batch);

}  // namespace skerro::repository
