#pragma once

#include <ostream>
#include <span>
#include <string_view>

namespace quorrel::server {

// `server mint-token NAME read|write`: writes a fresh token on the first
// line of `out` and its line for the token file (NAME SCOPE SHA256HEX) on
// the second. The token is shown this once; the file keeps only its digest.
// Returns the exit status: 0, or 2 with a usage line on `err` for other
// arguments, 1 when no token could be made. `args` follow "mint-token".
int mintTokenCommand(std::span<const std::string_view> args, std::ostream& out, std::ostream& err);

}  // namespace quorrel::server
