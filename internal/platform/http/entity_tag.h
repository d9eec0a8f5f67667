#pragma once

#include <string>
#include <string_view>

#include "internal/platform/http/http.h"

namespace quorrel::platform::http {

// A strong entity tag for a representation: a quoted text of 32 hexadecimal
// digits, the 128-bit XXH3 hash of `bytes`. Equal bytes give equal tags in
// every process and on every machine, so instances behind one load balancer
// agree on a tag without talking to each other.
std::string StrongEntityTag(std::string_view bytes);

// Every field value named `name` joined by ", ", as a list-valued field sent
// on several lines means; empty when there is none.
std::string ListField(const HeaderMap& headers, std::string_view name);

// Both checks below take a listed tag for `tag` when it is `tag` or the tag
// of its gzip form (GzipEntityTag): a client holding either coding of one
// representation holds that representation.
//
// Whether an If-None-Match field value matches the current representation,
// whose strong tag is `tag`: the value is "*", or lists a tag equal to `tag`
// by weak comparison (W/"x" matches "x"). Members that are not entity tags
// match nothing.
bool IfNoneMatchMatches(std::string_view field, std::string_view tag);

// Whether an If-Match field value holds for the current representation,
// whose strong tag is `tag`, or which does not exist when `exists` is false:
// "*" holds for any existing representation; otherwise a listed tag must
// equal `tag` by strong comparison, so weak tags never hold. Nothing holds
// for a representation that does not exist.
bool IfMatchHolds(std::string_view field, bool exists, std::string_view tag);

}  // namespace quorrel::platform::http
