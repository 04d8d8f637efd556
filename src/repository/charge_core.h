#pragma once

#include <string>
#include <string_view>

namespace skerro::repository {

// The Lua that both charge scripts share: chargeBoth(daily, total, key, by) applies the decrement
// `by` to both quota counters of `key` as one, so that a counter that refuses it (a field that is
// no number, a key of another type) leaves neither charged, its daily counter put back to the
// byte. It answers the daily quota left, or false and the refusal.
inline constexpr std::string_view kChargeBothFunction = R"lua(
local function chargeBoth(daily, total, key, by)
    local before = redis.pcall('HGET', daily, key)
    local left = redis.pcall('HINCRBYFLOAT', daily, key, by)
    if type(left) == 'table' then return false, left end
    local charged = redis.pcall('HINCRBYFLOAT', total, key, by)
    if type(charged) == 'table' then
        if before then
            redis.call('HSET', daily, key, before)
        else
            redis.call('HDEL', daily, key)
        end
        return false, charged
    end
    return left
end
)lua";

// A script of `body` that may call chargeBoth. Shebang flags make the store check for memory
// before the script starts, never in the middle of it, so a run is never cut short after its
// first write.
inline std::string ScriptWithChargeCore(std::string_view body) {
    std::string script = "#!lua";
    script += kChargeBothFunction;
    script += body;
    return script;
}

}  // namespace skerro::repository
