#pragma once

#include <string_view>

namespace quorrel::server {

// The version of the build, or "unknown".
std::string_view BuildVersion() noexcept;
// The commit the binary was built from (`git rev-parse HEAD` at build time),
// or "unknown" when the sources were not a git checkout.
std::string_view BuildCommit() noexcept;

}  // namespace quorrel::server
