#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorrel::platform::files {

// How many leading bytes of a file content sniffing looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type for a file name's extension, such as "text/css;
// charset=utf-8" for "site.css", or "" when the extension is unknown or the
// name has none. Extensions compare without letter case. A built-in table of
// the web's common types comes first; /etc/mime.types, read once on first
// use, fills in the rest when it exists. Thread-safe.
std::string_view TypeByFileName(std::string_view name);

// The entries of a mime.types text: each line is a media type followed by
// its extensions, blank-separated; '#' starts a comment. Returns
// (".ext", type) pairs with lower-case extensions, in the order of the text.
std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text);

// Guesses the media type of content that starts with `data` (at most the
// first kSniffLength bytes are looked at), following the WHATWG MIME Sniffing
// rules for a resource of unknown type, scripts allowed: HTML tags, XML, PDF,
// PostScript, byte order marks, images, audio and video, fonts, archives, and
// last "text/plain; charset=utf-8" for content without binary bytes or else
// "application/octet-stream". Safe on any input.
std::string_view SniffContentType(std::string_view data);

}  // namespace quorrel::platform::files
