/*
 * Gives scopes and refusals their fixed names. Neither switch has a default label, so a compiler
 * can warn about a new enumerator; values without a case end up as "none" or "invalid".
 */
#include "internal/platform/auth/credential.h"

namespace quorrel::platform::auth {

std::string_view ScopeName(Scope scope) noexcept {
  switch (scope) {
    case Scope::kRead:
      return "read";
    case Scope::kWrite:
      return "write";
    case Scope::kNone:
      break;
  }
  return "none";
}

std::string_view RefusalName(Refusal refusal) noexcept {
  switch (refusal) {
    case Refusal::kMissing:
      return "missing";
    case Refusal::kExpired:
      return "expired";
    case Refusal::kScope:
      return "scope";
    case Refusal::kInvalid:
      break;
  }
  return "invalid";
}

}  // namespace quorrel::platform::auth
