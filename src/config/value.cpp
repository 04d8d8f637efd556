#include "config/value.h"

namespace skerro::config {

const char* Value::KindName() const {
    static constexpr const char* kNames[] = {"null",    "text",      "an integer", "an integer",
                                             "a float", "a boolean", "a list",     "a mapping"};
    return kNames[data.index()];
}

void Merge(Value::Map& store, const Value::Map& layer) {
    for (const auto& [key, value] : layer) {
        auto it = store.find(key);
        if (it == store.end()) {
            store.emplace(key, value);
            continue;
        }
        Value::Map* storeMap = it->second.AsMap();
        const Value::Map* layerMap = value.AsMap();
        if (storeMap != nullptr && layerMap != nullptr) {
            Merge(*storeMap, *layerMap);
        } else {
            it->second = value;
        }
    }
}

}  // namespace skerro::config
