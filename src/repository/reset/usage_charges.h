#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "repository/charge.h"

// Charges of usage read with reset, in batches that carry an identity.
namespace skerro::repository {

// Whether a batch of charges goes to the store for the first time, or again after its answer was
// lost.
enum class Sending : std::uint8_t { kFirst, kAgain };

// How many replicas of the store took a batch's writes before it answered.
struct ReplicaAcknowledgement {
    int asked = 0;
    int acknowledged = 0;
    // The wait was refused, or its answer lost with the connection: none counts.
    std::optional<Error> error{};

    // Fewer acknowledged than asked: a failover may yet lose the batch.
    bool Short() const { return acknowledged < asked; }
};

// The outcome of a batch of charges that carries an identity.
struct BatchCharge {
    // One per charge, in order; empty when `unknown` is set.
    std::vector<Charge> charges{};
    // No answer told the batch's fate: it may be sent again, unchanged, under its identity.
    std::optional<Error> unknown{};
    // Set on the batch that found the store refusing scripts. From then on batches are charged
    // without identities: a charge of unknown fate is never sent again, and a batch sent again
    // cannot be resolved.
    std::optional<Error> scriptsRefused{};
    // Set when the store was asked to have replicas acknowledge the batch (with Sentinels): how
    // many did. The outcomes stand either way; a batch whose acknowledgement is short may be
    // sent again under its identity, which charges nothing again and writes its mark anew, so
    // that a replica that acknowledges that has the batch.
    std::optional<ReplicaAcknowledgement> replicas{};
};

// Where charges of usage read with reset go.
class UsageCharges {
public:
    virtual ~UsageCharges() = default;
    // Charges many users at once, as one atomic step of the store that carries the identity
    // `batch` (unique; see NewBatchId): the store applies a batch at most once, so a batch whose
    // answer was lost is sent again, unchanged, with `sending` kAgain. Each outcome carries the
    // daily quota left as the step found it.
    virtual BatchCharge ChargeBatch(std::string_view batch, std::span<const UsageCharge> charges,
                                    Sending sending) = 0;
};

}  // namespace skerro::repository
