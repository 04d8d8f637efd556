#pragma once

#include "config/config.h"

// Every setting is named here once, with its key; the defaults layer, the decoding and the tests
// all walk these lists, so a key cannot differ between them. A visitor offers
// Text(key, std::string&), Bool(key, bool&), TextList(key, std::vector<std::string>&),
// Group(key, T&) for a record nested in a section, whose defaults are those of T{}, and, at the
// top level, Section(key, std::shared_ptr<const T>&, const T& defaults).
namespace skerro::config {

template <typename Visitor>
void VisitSettings(delivery::wireguard::Config& section, Visitor& visit) {
    visit.Text("interface", section.Interface);
    visit.TextList("allowed_ips", section.AllowedIPs);
}

template <typename Visitor>
void VisitSettings(delivery::trojan::Config& section, Visitor& visit) {
    visit.Text("endpoint", section.Endpoint);
}

template <typename Visitor>
void VisitSettings(delivery::vless::Config& section, Visitor& visit) {
    visit.Text("flow", section.Flow);
    visit.Text("inbound", section.Inbound);
    visit.Text("endpoint", section.Endpoint);
    visit.Text("identifier", section.Identifier);
    visit.Text("encryption", section.Encryption);
    visit.Text("counters", section.Counters);
    visit.Text("node", section.Node);
    visit.Text("timeout", section.Timeout);
}

template <typename Visitor>
void VisitSettings(storage::SentinelConfig& group, Visitor& visit) {
    visit.TextList("addresses", group.Addresses);
    visit.Text("master", group.Master);
    visit.Text("password", group.Password);
    visit.Text("replicas", group.Replicas);
    visit.Text("replica_timeout", group.ReplicaTimeout);
}

template <typename Visitor>
void VisitSettings(storage::TlsConfig& group, Visitor& visit) {
    visit.Bool("enabled", group.Enabled);
    visit.Text("ca", group.CA);
    visit.Text("host", group.Host);
    visit.Text("cert", group.Cert);
    visit.Text("key", group.Key);
}

template <typename Visitor>
void VisitSettings(storage::Config& section, Visitor& visit) {
    visit.Text("endpoint", section.Endpoint);
    visit.Text("password", section.Password);
    visit.Text("proxy", section.Proxy);
    visit.Text("journal", section.Journal);
    visit.Group("sentinel", section.Sentinel);
    visit.Group("tls", section.Tls);
}

template <typename Visitor>
void VisitSettings(logger::Config& section, Visitor& visit) {
    visit.Text("encode", section.Encode);
    visit.Text("level", section.Level);
    visit.Bool("debug", section.Debug);
}

template <typename Visitor>
void VisitSettings(telemetry::Config& section, Visitor& visit) {
    visit.Text("listen", section.Listen);
}

template <typename Visitor>
void VisitRoot(Config& root, const Config& defaults, Visitor& visit) {
    visit.Section("wireguard", root.Wireguard, *defaults.Wireguard);
    visit.Section("trojan", root.Trojan, *defaults.Trojan);
    visit.Section("vless", root.VLess, *defaults.VLess);
    visit.Section("storage", root.Storage, *defaults.Storage);
    visit.Section("logger", root.Logger, *defaults.Logger);
    visit.Section("metrics", root.Metrics, *defaults.Metrics);
    visit.Text("cycle", root.Cycle);
}

}  // namespace skerro::config
