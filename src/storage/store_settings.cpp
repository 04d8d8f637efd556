/*
 * Asks a server for two sections of INFO, picks three settings out of the text and logs those that
 * put charges at risk. CheckStoreSettings does the asking and logging, while ParseStoreSettings
 * works on text alone. A risky setting is only logged; the check fails just when INFO cannot be
 * had.
 */
#include "storage/store_settings.h"

#include <charconv>

#include "storage/connector.h"

namespace skerro::storage {
namespace {

// The value of `name` in INFO's "name:value" lines; empty when it is not there.
std::string_view valueOf(std::string_view info, std::string_view name) {
    while (!info.empty()) {
        const std::size_t end = info.find('\n');
        std::string_view line = info.substr(0, end);
        info = end == std::string_view::npos ? std::string_view() : info.substr(end + 1);
        // INFO ends its lines with CR LF; a CR left on would make "1\r" differ from "1".
        if (line.ends_with('\r')) line.remove_suffix(1);
        // The colon must follow the name directly, or "maxmemory" would also match the line
        // "maxmemory_policy:noeviction".
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            return line.substr(name.size() + 1);
        }
    }
    return {};
}

Result<std::string> info(Connection& connection, std::string_view section) {
    SKERRO_ASSIGN_OR_RETURN(Reply reply, Call(connection, {"INFO", section}));
    // An error reply means the connection works but the server refused the command, hence a
    // different code from a failed call.
    if (reply.type == ReplyType::kError) return Fail(std::move(reply.text), ErrorCode::kRefused);
    return std::move(reply.text);
}

}  // namespace

StoreSettings ParseStoreSettings(std::string_view persistence, std::string_view memory) {
    StoreSettings settings;
    settings.appendOnly = valueOf(persistence, "aof_enabled") == "1";
    const std::string_view limit = valueOf(memory, "maxmemory");
    // An empty or non-numeric value leaves maxMemory untouched at 0, which reads as no limit.
    std::from_chars(limit.data(), limit.data() + limit.size(), settings.maxMemory);
    // Copied, because valueOf returns a view into `memory`, which the settings may outlive.
    settings.evictionPolicy = std::string(valueOf(memory, "maxmemory_policy"));
    return settings;
}

Status CheckStoreSettings(Connection& connection, const std::string& address,
                          const EvictionStake& stake, const Logger& log) {
    SKERRO_ASSIGN_OR_RETURN(std::string persistence, info(connection, "persistence"));
    SKERRO_ASSIGN_OR_RETURN(std::string memory, info(connection, "memory"));
    const StoreSettings settings = ParseStoreSettings(persistence, memory);
    // Without a limit nothing is evicted, whatever the policy. With a limit and no policy line,
    // the empty policy differs from "noeviction" and is logged.
    if (settings.maxMemory > 0 && settings.evictionPolicy != "noeviction") {
        // The daemon's own keys have no lifetime, so volatile-* policies pass them over, but take
        // the producer's keys that have one; allkeys-* policies may take the daemon's too.
        const logger::Field fields[] = {logger::Text("address", address),
                                        logger::Text("maxmemory_policy", settings.evictionPolicy),
                                        logger::Text("keys", stake.keys),
                                        logger::Text("at_stake", stake.atStake),
                                        logger::Text("setting", "maxmemory-policy noeviction")};
        log.Log(logger::LogLevel::kError, "store may evict charge records", fields);
    }
    // Checked apart from eviction, so one server can get both lines. A missing aof_enabled line
    // counts as off.
    if (!settings.appendOnly) {
        const logger::Field fields[] = {logger::Text("address", address),
                                        logger::Text("setting", "appendonly yes")};
        log.Log(logger::LogLevel::kError,
                "store keeps no append-only file: a crash loses recent charges", fields);
    }
    return {};
}

}  // namespace skerro::storage
