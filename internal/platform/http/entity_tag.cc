#include "internal/platform/http/entity_tag.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "internal/base/ascii.h"

namespace quorrel::platform::http {

namespace {

bool isOWS(char c) { return c == ' ' || c == '\t'; }

void trimOWS(std::string_view& s) {
  while (!s.empty() && isOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOWS(s.back())) s.remove_suffix(1);
}

// One member of an entity-tag list: its opaque quoted text, and whether it
// was marked weak.
struct ListedTag {
  std::string_view opaque;  // with its quotes
  bool weak = false;
};

// Calls `visit` with each member of an entity-tag list until it returns true;
// returns whether one did. A member that is not an entity tag is skipped.
// Entity tags hold no commas, so splitting at commas is exact.
template <class F>
bool anyListed(std::string_view field, F&& visit) {
  while (!field.empty()) {
    const std::size_t comma = field.find(',');
    std::string_view member = field.substr(0, comma);
    field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
    trimOWS(member);
    ListedTag tag;
    if (member.starts_with("W/")) {
      tag.weak = true;
      member.remove_prefix(2);
    }
    if (member.size() < 2 || member.front() != '"' || member.back() != '"' ||
        member.substr(1, member.size() - 2).find('"') != std::string_view::npos) {
      continue;
    }
    tag.opaque = member;
    if (visit(tag)) return true;
  }
  return false;
}

// Whether a listed tag names the representation whose strong tag is `tag`,
// in any of its codings: `tag` itself or its gzip form.
bool namesRepresentation(std::string_view listed, std::string_view tag) {
  if (listed == tag) return true;
  constexpr std::string_view kGzipEnd = "-gzip\"";
  const std::string_view open = tag.substr(0, tag.empty() ? 0 : tag.size() - 1);
  return !tag.empty() && listed.size() == open.size() + kGzipEnd.size() && listed.starts_with(open) &&
         listed.ends_with(kGzipEnd);
}

bool isStar(std::string_view field) {
  trimOWS(field);
  return field == "*";
}

}  // namespace

// XXH3 rather than a cryptographic hash: the tag only has to change when the
// bytes do, and the list is hashed on every read, so speed matters and
// collision resistance against a deliberate attacker does not (anyone who can
// write the list can change it outright).
std::string StrongEntityTag(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out(34, '"');
  const uint64_t halves[] = {h.high64, h.low64};
  for (int half = 0; half < 2; ++half) {
    for (int i = 0; i < 16; ++i) {
      out[static_cast<std::size_t>(1 + half * 16 + i)] = kHex[(halves[half] >> (60 - 4 * i)) & 0xF];
    }
  }
  return out;
}

std::string ListField(const HeaderMap& headers, std::string_view name) {
  std::string out;
  for (const Header& h : headers.items()) {
    if (!base::EqualsFold(h.name, name)) continue;
    if (!out.empty()) out += ", ";
    out += h.value;
  }
  return out;
}

bool IfNoneMatchMatches(std::string_view field, std::string_view tag) {
  if (isStar(field)) return true;
  return anyListed(field, [&](const ListedTag& listed) { return namesRepresentation(listed.opaque, tag); });
}

bool IfMatchHolds(std::string_view field, bool exists, std::string_view tag) {
  if (!exists) return false;
  if (isStar(field)) return true;
  return anyListed(field, [&](const ListedTag& listed) { return !listed.weak && namesRepresentation(listed.opaque, tag);
  });
}

}  // namespace quorrel::platform::http
