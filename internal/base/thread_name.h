#pragma once

#include <string_view>

namespace quorrel::base {

// Names the calling thread for ps, top and debuggers ("http-io-3"). The
// kernel keeps 15 bytes of a name; longer names are cut. Best effort: a
// name the system refuses changes nothing else.
void NameThisThread(std::string_view name) noexcept;

}  // namespace quorrel::base
