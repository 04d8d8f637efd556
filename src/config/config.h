#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/value.h"
#include "delivery/trojan/config.h"
#include "delivery/vless/config.h"
#include "delivery/wireguard/config.h"
#include "logger/config.h"
#include "storage/config.h"
#include "telemetry/config.h"

namespace skerro::config {

// The daemon's whole configuration. Built once at start-up and never changed afterwards, so any
// thread may read it without a lock.
struct Config {
    std::shared_ptr<const delivery::wireguard::Config> Wireguard;
    std::shared_ptr<const delivery::trojan::Config> Trojan;
    std::shared_ptr<const delivery::vless::Config> VLess;
    std::shared_ptr<const storage::Config> Storage;
    std::shared_ptr<const logger::Config> Logger;
    std::shared_ptr<const telemetry::Config> Metrics;
    std::string Cycle;  // the accounting period, as duration text
    std::string File;   // the configuration file the settings came from; empty when none did
};

// The path of the optional configuration file.
inline constexpr std::string_view kConfigPath = "/etc/skerro/config";

// The record that holds the built-in default of every setting.
Config Defaults();

// Builds the configuration from the defaults, the mapping of the file (when there is a usable
// one) and `environment` ("NAME=value" entries), each layer overriding the one before key by
// key. Fails with the text of every decoding failure ("2 error(s) decoding:\n\n* ..."); a failure
// of a mapping that variables made names them, and a section that the file writes as one value
// fails also where variables set settings in it, rather than give way to them.
Result<std::shared_ptr<const Config>> BuildConfig(const std::optional<Value::Map>& file,
                                                  std::span<const std::string_view> environment);

// BuildConfig with the YAML file at `filePath`, skipped whole when it cannot be read or parsed.
Result<std::shared_ptr<const Config>> LoadConfig(const std::string& filePath,
                                                 std::span<const std::string_view> environment);

// Builds the configuration from kConfigPath and the process environment. Fails with the text of
// the line that reports it ("error unmarshalling config: 2 error(s) decoding: ...").
Result<std::shared_ptr<const Config>> NewConfig();

}  // namespace skerro::config
