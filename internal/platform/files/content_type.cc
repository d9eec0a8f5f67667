/*
 * Finds media types in two independent ways: by a file name's extension and by a look at the first
 * bytes of content. The extension path goes through a table that is filled once from the built-in
 * entries and the system file, then only read. The sniffing path keeps no state: it runs an
 * ordered series of checks, some driven by tables of masked byte patterns and some by small format
 * parsers, and the first hit wins. Both paths return views of text that lives as long as the
 * process, so callers needn't copy it.
 */
#include "internal/platform/files/content_type.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <unordered_map>

#include "internal/base/ascii.h"

namespace quorrel::platform::files {
namespace {

constexpr std::string_view kMimeTypesFile = "/etc/mime.types";

// A row of the built-in table. The extension must include its dot and be in lower case, because
// TypeByFileName looks up a lower-cased key that starts at the dot.
struct Entry {
  std::string_view ext;
  std::string_view type;
};

// Types browsers need exactly; they win over the system table.
constexpr Entry kBuiltinTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

using TypeTable = std::unordered_map<std::string, std::string>;

// Built once on first use and never destroyed: request threads may still
// look types up while the process exits.
const TypeTable& typeTable() {
  // Initialization of a function-local static runs once even when several threads arrive together;
  // the others wait for it. As the table is never changed or freed afterwards, views of its
  // strings stay valid without a lock.
  static const TypeTable* const kTable = [] {
    auto* table = new TypeTable();
    for (const Entry& e : kBuiltinTypes) table->emplace(e.ext, e.type);
    // When the file can't be opened, the table simply holds the built-in types.
    std::ifstream in{std::string(kMimeTypesFile)};
    if (in) {
      std::ostringstream text;
      // If the file lists an extension twice, the first listing counts, since emplace ignores a
      // key that is already there.
      text << in.rdbuf();
      // emplace keeps an existing entry, so the built-in types win.
      for (auto& [ext, type] : ParseMimeTypes(text.str())) table->emplace(ext, type);
    }
    return table;
  }();
  return *kTable;
}

// There is no '\n' here because ParseMimeTypes splits lines on it first. '\r' is included so that
// a file with CRLF line ends doesn't leave one stuck to the last extension of a line.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// --- Sniffing ---------------------------------------------------------------

using Bytes = std::basic_string_view<uint8_t>;

constexpr std::string_view kHTML = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

bool isWhitespaceByte(uint8_t b) {
  return b == 0x09 || b == 0x0A || b == 0x0C || b == 0x0D || b == 0x20;
}
bool isTagTerminatingByte(uint8_t b) { return b == 0x20 || b == 0x3E; }
// Control characters that occur in text are left out: tab, line feed, form feed, carriage return
// and escape (0x1B). Bytes from 0x80 up don't count as binary either, so UTF-8 text passes.
bool isBinaryDataByte(uint8_t b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// Returns the index of the first other byte, or data.size() when there is none, so callers can
// subtract the result from the size without wrapping.
std::size_t skipWhitespace(Bytes data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespaceByte(data[i])) ++i;
  return i;
}

// A byte pattern with a mask: byte i matches when (data[i] & mask[i]) ==
// pattern[i]. An empty mask means every bit counts.
struct Pattern {
  std::string_view pattern;
  // Must be empty or as long as the pattern, since matches() indexes both with the same i. Where a
  // mask byte is zero, the pattern byte must be zero too, or the entry can never match.
  std::string_view mask;
  bool skip_whitespace;
  std::string_view type;
};

bool matches(Bytes data, const Pattern& p) {
  const std::size_t start = p.skip_whitespace ? skipWhitespace(data) : 0;
  // Bytes that are masked out still have to be present: content shorter than the pattern never
  // matches.
  if (data.size() - start < p.pattern.size()) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    const auto mask = p.mask.empty() ? uint8_t{0xFF} : static_cast<uint8_t>(p.mask[i]);
    if ((data[start + i] & mask) != static_cast<uint8_t>(p.pattern[i])) return false;
  }
  return true;
}

// Returns the type of the earliest matching entry, or an empty view when none matches. Callers
// test for empty, so every entry needs a type that isn't.
std::string_view firstMatch(Bytes data, std::span<const Pattern> patterns) {
  for (const Pattern& p : patterns) {
    if (matches(data, p)) return p.type;
  }
  return {};
}

using namespace std::string_view_literals;

// Tags that mark HTML when they open the content (after whitespace), matched
// without letter case and followed by a blank or '>'.
constexpr std::string_view kHTMLTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
    "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
    "<!--",
};

bool matchesHTMLTag(Bytes data, std::string_view tag) {
  const std::size_t start = skipWhitespace(data);
  // The extra byte is the terminator, so content that ends right after the tag doesn't match.
  if (data.size() - start < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    const uint8_t want = static_cast<uint8_t>(tag[i]);
    uint8_t got = data[start + i];
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the tag has a
    // letter; '<', '!' and digits must match exactly, and masking would alter them.
    if (want >= 'A' && want <= 'Z') got &= 0xDF;  // letters without case
    if (got != want) return false;
  }
  // Without this check "<P" would also match "<pre>". A line feed after the tag name doesn't count
  // as a terminator.
  return isTagTerminatingByte(data[start + tag.size()]);
}

// XML may follow leading whitespace, but the PDF mark must be the very first bytes.
constexpr Pattern kScriptablePatterns[] = {
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"sv},
    {"%PDF-"sv, ""sv, false, "application/pdf"sv},
};

// The byte order mark entries end in masked-out zero bytes, so a mark is recognised only in
// content of at least four bytes.
constexpr Pattern kUnscriptablePatterns[] = {
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kText},
};

// The sv suffix matters in these tables: it takes the length from the literal, while a view built
// from a plain char pointer would stop at the first zero byte.
constexpr Pattern kImagePatterns[] = {
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"sv},
    {"BM"sv, ""sv, false, "image/bmp"sv},
    {"GIF87a"sv, ""sv, false, "image/gif"sv},
    {"GIF89a"sv, ""sv, false, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"sv},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"sv},
    // AVIF has no pattern of its own in the standard; browsers recognise
    // its file-type box.
    {"\x00\x00\x00\x00"
     "ftypavif"sv,
     "\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/avif"sv},
};

// AIFF, AVI and WAVE put four varying bytes between the container name and the format name, and
// the mask skips them. Some literals are split after \x00 because a following 'A' or 'f' would be
// read as another digit of the hex escape.
constexpr Pattern kAudioVideoPatterns[] = {
    {".snd"sv, ""sv, false, "audio/basic"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"sv},
    {"ID3"sv, ""sv, false, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, false, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"sv},
};

// Only the final two bytes, "LP", are compared; the mask ignores everything before them. Its
// length has to stay equal to that of kEOTPattern.
constexpr std::string_view kEOTMask =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv;
constexpr std::string_view kEOTPattern =
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv;

constexpr Pattern kFontPatterns[] = {
    {kEOTPattern, kEOTMask, false, "application/vnd.ms-fontobject"sv},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"sv},
    {"OTTO"sv, ""sv, false, "font/otf"sv},
    {"ttcf"sv, ""sv, false, "font/collection"sv},
    {"wOFF"sv, ""sv, false, "font/woff"sv},
    {"wOF2"sv, ""sv, false, "font/woff2"sv},
};

constexpr Pattern kArchivePatterns[] = {
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"sv},
    {"Rar \x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"sv},
};

// Reads four bytes without a bounds check, so the caller must make sure that at + 4 is within the
// data.
uint32_t bigEndian32(Bytes d, std::size_t at) {
  return static_cast<uint32_t>(d[at]) << 24 | static_cast<uint32_t>(d[at + 1]) << 16 |
         static_cast<uint32_t>(d[at + 2]) << 8 | static_cast<uint32_t>(d[at + 3]);
}

// Accepts an ftyp box whose major brand or one of whose compatible brands starts with "mp4", so
// "mp41" and "mp42" both pass.
bool isMP4(Bytes d) {
  if (d.size() < 12) return false;
  const uint32_t box_size = bigEndian32(d, 0);
  // The whole box must lie within the data. Together with the multiple of four, this keeps each
  // four-byte step of the brand loop inside it: a box of 24 bytes has brands checked at 16 and 20.
  if (d.size() < box_size || box_size % 4 != 0) return false;
  const auto at = [&d](std::size_t i, std::string_view s) {
    return d.substr(i, s.size()) == Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  if (!at(4, "ftyp")) return false;
  if (at(8, "mp4")) return true;
  // The compatible brands follow the major brand and its version.
  for (std::size_t i = 16; i < box_size; i += 4) {
    if (at(i, "mp4")) return true;
  }
  return false;
}

// The length of the EBML variable-size integer that starts at `at`.
std::size_t vintLength(Bytes d, std::size_t at) {
  uint8_t mask = 0x80;
  std::size_t length = 1;
  // The length is one more than the number of leading zero bits in the first byte, at most 8: 0x84
  // gives 1 and 0x42 gives 2. The count also stops at the end of the data. The caller must make
  // sure that `at` is a valid index.
  while (length < 8 && at + length < d.size() && (d[at] & mask) == 0) {
    mask = static_cast<uint8_t>(mask >> 1);
    ++length;
  }
  return length;
}

bool isWebM(Bytes d) {
  if (d.size() < 4 || bigEndian32(d, 0) != 0x1A45DFA3) return false;
  // Look for the DocType element (0x4282) in the EBML header and its value
  // "webm", which may be preceded by zero bytes.
  for (std::size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    // The first DocType found settles the answer; a value other than "webm" returns false without
    // searching on. For the bytes 42 82 84 "webm", the size field takes one byte, so j ends at i +
    // 3, on the 'w'.
    if (d[i] != 0x42 || d[i + 1] != 0x82) continue;
    std::size_t j = i + 2;
    if (j >= d.size()) break;
    j += vintLength(d, j);
    if (j + 4 > d.size()) break;
    while (j < d.size() && d[j] == 0) ++j;
    constexpr std::string_view kWebM = "webm";
    // Skipping zero bytes may leave fewer than four bytes; substr then yields a shorter view,
    // which compares unequal.
    return d.substr(j, 4) == Bytes(reinterpret_cast<const uint8_t*>(kWebM.data()), 4);
  }
  return false;
}

// MPEG audio frame header at `at`; returns the frame's length, or 0 when
// there is no valid header.
std::size_t mp3FrameLength(Bytes d, std::size_t at) {
  if (d.size() < at + 4) return 0;
  if (d[at] != 0xFF || (d[at + 1] & 0xE0) != 0xE0) return 0;
  const unsigned layer = (d[at + 1] & 0x06u) >> 1;
  const unsigned bitrate_index = (d[at + 2] & 0xF0u) >> 4;
  const unsigned rate_index = (d[at + 2] & 0x0Cu) >> 2;
  // Besides rejecting invalid headers, this keeps the table lookups below in bounds: the bitrate
  // tables have 15 entries and the sample rate table has 3.
  if (layer == 0 || bitrate_index == 15 || rate_index == 3) return 0;
  constexpr std::array<uint32_t, 15> kMP3Rates = {0,      32000,  40000,  48000,  56000,
                                                  64000,  80000,  96000,  112000, 128000,
                                                  160000, 192000, 224000, 256000, 320000};
  constexpr std::array<uint32_t, 15> kMP25Rates = {0,     8000,   16000,  24000,  32000,
                                                   40000, 48000,  56000,  64000,  80000,
                                                   96000, 112000, 128000, 144000, 160000};
  constexpr std::array<uint32_t, 3> kSampleRates = {44100, 48000, 32000};
  const unsigned version = (d[at + 1] & 0x18u) >> 3;
  const uint32_t bitrate =
      (version & 1) != 0 ? kMP3Rates[bitrate_index] : kMP25Rates[bitrate_index];
  const uint32_t freq = kSampleRates[rate_index];
  const bool pad = (d[at + 2] & 0x02) != 0;
  const uint32_t scale = version == 1 ? 72 : 144;
  // The bytes FF FB 90 00 give bitrate index 9 (128000), rate index 0 (44100) and no padding:
  // 128000 * 144 / 44100 is 417 after integer division.
  return static_cast<std::size_t>(bitrate * scale / freq) + (pad ? 1 : 0);
}

// MP3 without an ID3 tag: two consecutive valid frame headers.
bool isMP3WithoutID3(Bytes d) {
  const std::size_t length = mp3FrameLength(d, 0);
  // A frame shorter than its own four-byte header can't be real. The next header must also lie in
  // the sniffed bytes: after a 417-byte frame it ends at 421, within the 512.
  if (length < 4 || length > d.size()) return false;
  return mp3FrameLength(d, length) != 0;
}

}  // namespace

std::string_view TypeByFileName(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  // Dropping the directories first keeps a dot in one of them from being taken for an extension,
  // as in "conf.d/README".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const TypeTable& table = typeTable();
  // Only the part from the last dot counts, so "a.tar.gz" is looked up as ".gz" and ".profile" as
  // an extension of its own.
  const auto it = table.find(base::LowerCopy(name.substr(dot)));
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<std::pair<std::string, std::string>> ParseMimeTypes(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // The last line may lack a line feed; the rest of the text is then used up, which ends the
    // loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = line.substr(0, hash);
    }
    std::vector<std::string_view> words;
    while (true) {
      while (!line.empty() && isSpace(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size() && !isSpace(line[end])) ++end;
      words.push_back(line.substr(0, end));
      line.remove_prefix(end);
    }
    // The first word is the type and the rest are extensions: "text/html html HTM" yields ".html"
    // and ".htm". Lines that are blank, only a comment or only a type yield nothing.
    for (std::size_t i = 1; i < words.size(); ++i) {
      out.emplace_back("." + base::LowerCopy(words[i]), std::string(words[0]));
    }
  }
  return out;
}

std::string_view SniffContentType(std::string_view text) {
  const Bytes data(reinterpret_cast<const uint8_t*>(text.data()),
                   std::min(text.size(), kSniffLength));
  for (const std::string_view tag : kHTMLTags) {
    if (matchesHTMLTag(data, tag)) return kHTML;
  }
  if (auto t = firstMatch(data, kScriptablePatterns); !t.empty()) return t;
  // Byte order marks must be tested before isMP3WithoutID3, because the UTF-16 mark FF FE also
  // satisfies the sync bits of an MPEG audio header.
  if (auto t = firstMatch(data, kUnscriptablePatterns); !t.empty()) return t;
  // AVIF is matched here, ahead of isMP4, so a file with the major brand "avif" stays an image
  // even if it lists an mp4 brand as compatible.
  if (auto t = firstMatch(data, kImagePatterns); !t.empty()) return t;
  if (auto t = firstMatch(data, kAudioVideoPatterns); !t.empty()) return t;
  if (isMP4(data)) return "video/mp4";
  if (isWebM(data)) return "video/webm";
  if (isMP3WithoutID3(data)) return "audio/mpeg";
  if (auto t = firstMatch(data, kFontPatterns); !t.empty()) return t;
  if (auto t = firstMatch(data, kArchivePatterns); !t.empty()) return t;
  // Reached only when no signature matched. Empty content has no binary byte and so ends up as
  // plain text.
  if (std::any_of(data.begin(), data.end(), isBinaryDataByte)) return kBinary;
  return kText;
}

}  // namespace quorrel::platform::files
