#pragma once

// The one user that the repository tests charge.
namespace skerro::repository {

inline constexpr const char* kKey = "0f8e2b6a1c3d4e5f8a9b0c1d2e3f4a5b";
inline constexpr const char* kUUID = "0f8e2b6a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

}  // namespace skerro::repository
