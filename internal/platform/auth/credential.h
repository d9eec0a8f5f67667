#pragma once

#include <string>
#include <string_view>

namespace quorrel::platform::auth {

// What a credential allows, from least to most: nothing of the guarded
// resources, reading them, or everything.
enum class Scope { kNone, kRead, kWrite };

// "none", "read" or "write".
std::string_view ScopeName(Scope scope) noexcept;

// Who a request was made by: the name of a token of the file, or the
// subject of a signed token (empty when it has none), and its scope.
struct Identity {
  std::string name{};
  Scope scope = Scope::kNone;
};

// Why a request was refused: no bearer credential; one that is malformed,
// unknown or wrongly signed; one outside its period of validity; one whose
// scope does not cover the request.
enum class Refusal { kMissing, kInvalid, kExpired, kScope };

// "missing", "invalid", "expired" or "scope".
std::string_view RefusalName(Refusal refusal) noexcept;

}  // namespace quorrel::platform::auth
