#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace skerro::delivery::vless {

// Usage that the store certainly did not take, kept per user key until a later charge succeeds.
// Used by the accounting loop alone.
class CarriedUsage {
public:
    struct Entry {
        std::string key;
        std::string uuid;
        double usage = 0;
    };

    void Add(const std::string& key, const std::string& uuid, double usage);
    // The usage carried for `key`, which is no longer kept; 0 when there is none.
    double Take(const std::string& key);
    // Every entry, none of which is kept any more.
    std::vector<Entry> TakeAll();
    bool Empty() const { return byKey_.empty(); }

private:
    struct Carried {
        std::string uuid;
        double usage = 0;
    };
    std::unordered_map<std::string, Carried> byKey_;
};

}  // namespace skerro::delivery::vless
