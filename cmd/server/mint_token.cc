/*
 * Prints a freshly minted token and its token-file line, with errors kept on the other stream.
 */
#include "cmd/server/mint_token.h"

#include "internal/platform/auth/token_file.h"

namespace quorrel::server {

namespace auth = platform::auth;

int mintTokenCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err) {
  const bool scope_ok = args.size() == 2 && (args[1] == "read" || args[1] == "write");
  if (!scope_ok) {
    err << "usage: server mint-token NAME read|write\n";
    return 2;
  }
  auto minted = auth::MintToken(args[0], args[1] == "write" ? auth::Scope::kWrite : auth::Scope::kRead);
  if (!minted) {
    err << "mint-token: " << minted.error().text() << "\n";
    return minted.error().code() == std::errc::invalid_argument ? 2 : 1;
  }
  out << minted->token << "\n" << minted->line << "\n";
  // The flush makes a failed write show as status 1, so a lost token never passes for success.
  return out.flush() ? 0 : 1;
}

}  // namespace quorrel::server
