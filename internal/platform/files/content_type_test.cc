/*
 * Checks media types in three ways: sniffing short byte strings, looking up file names, and
 * parsing mime.types text. The first two run tables of cases through a loop and trace the case's
 * name, so that a failure can be told apart. Lookups of built-in extensions give the same answer
 * on any machine, since those entries win over the system table; the test that depends on
 * /etc/mime.types skips itself where that file cannot be read.
 */
#include "internal/platform/files/content_type.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace quorrel::platform::files {
namespace {

using namespace std::string_literals;

// One MPEG-1 layer III frame of 417 bytes (128 kbit/s, 44.1 kHz) followed by
// the header of the next.
std::string mp3Frames() {
  std::string out = "\xFF\xFB\x90\x64"s;
  // resize counts the four header bytes, so the second header starts at offset 417, exactly where
  // the computed frame length makes the sniffer look.
  out.resize(417, '\x55');
  return out + "\xFF\xFB\x90\x64"s;
}

TEST(SniffContentTypeTest, Signatures) {
  struct Case {
    std::string name;
    // A std::string, because much of the data holds zero bytes. Those literals need the s suffix,
    // or they would end at the first zero.
    std::string data;
    std::string_view want;
  };
  // The two ftyp cases share a box size of 0x18 = 24 and the major brand isom, and differ in the
  // brand at offset 20: iso2 against mp41. The last case puts its zero byte at offset 512, just
  // past the sniffed prefix, so it stays text.
  const Case cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \r\n\t<html><body>", "text/html; charset=utf-8"},
      {"tag without case", "<h1 class=x>", "text/html; charset=utf-8"},
      {"comment", "<!-- c -->", "text/html; charset=utf-8"},
      {"tag must end", "<h1x>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"ico", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"bmp", "BM6\0\0\0"s, "image/bmp"},
      {"gif", "GIF89a\1\0"s, "image/gif"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"avif",
       "\0\0\0\x1C"
       "ftypavif\0\0\0\0"s,
       "image/avif"},
      {"basic audio", ".snd\0\0\0\x18"s, "audio/basic"},
      {"aiff", "FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"mp3 with id3", "ID3\3\0"s, "audio/mpeg"},
      {"ogg", "OggS\0\2"s, "application/ogg"},
      {"midi", "MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"avi", "RIFF\0\0\0\0AVI LIST"s, "video/avi"},
      {"wave", "RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"ftyp without an mp4 brand",
       "\0\0\0\x18"
       "ftypisom\0\0\2\0isomiso2"s,
       "application/octet-stream"},
      {"mp4 brand",
       "\0\0\0\x18"
       "ftypisom\0\0\2\0isommp41"s,
       "video/mp4"},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"mp3 frames", mp3Frames(), "audio/mpeg"},
      {"eot", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", "\0\1\0\0\0\x10"s, "font/ttf"},
      {"otf", "OTTO\0\x0A"s, "font/otf"},
      {"collection", "ttcf\0\1"s, "font/collection"},
      {"woff", "wOFF\0\1"s, "font/woff"},
      {"woff2", "wOF2\0\1"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\3\4\x14\0"s, "application/zip"},
      {"rar", "Rar \x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"control byte", "hello\x01", "application/octet-stream"},
      {"escape is text", "\x1B[1mbold", "text/plain; charset=utf-8"},
      {"utf-8 text", "caf\xC3\xA9\n", "text/plain; charset=utf-8"},
      {"only the first 512 bytes", std::string(512, 'a') + '\0', "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SniffContentType(c.data), c.want);
  }
}

TEST(TypeByFileNameTest, BuiltInTableComesFirst) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  // Only the last extension counts, so "app.js.map" is looked up as ".map". "trailing." is looked
  // up as ".", which is no key in the table because parsed extensions are not empty.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"A.HTML", "text/html; charset=utf-8"},
      {"assets/app.min.js", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"site.webmanifest", "application/manifest+json"},
      {"app.js.map", "application/json"},
      {"feed.xml", "text/xml; charset=utf-8"},  // the system table says application/xml
      {"f.wasm", "application/wasm"},
      {"f.woff2", "font/woff2"},
      {"f.avif", "image/avif"},
      {"noext", ""},
      {"dir.d/noext", ""},
      {"trailing.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TypeByFileName(c.name), c.want);
  }
}

TEST(TypeByFileNameTest, SystemTableFillsIn) {
  if (::access("/etc/mime.types", R_OK) != 0) GTEST_SKIP() << "no /etc/mime.types here";
  // ".odt" is not built in, so this answer can only come from the system file.
  EXPECT_EQ(TypeByFileName("letter.odt"), "application/vnd.oasis.opendocument.text");
}

TEST(ParseMimeTypesTest, ReadsTypesAndExtensions) {
  // Covers an upper-case extension, a type without extensions, a CRLF line and a last line without
  // newline.
  const auto got = ParseMimeTypes(
      "# comment\n"
      "text/x-a\ta1  A2 # trailing comment\n"
      "application/none\n"
      "\n"
      "  image/x-b b1\r\n"
      "font/x-c c1");
  const std::vector<std::pair<std::string, std::string>> want = {
      {".a1", "text/x-a"}, {".a2", "text/x-a"}, {".b1", "image/x-b"}, {".c1", "font/x-c"}};
  // Vectors compare element by element, so the order of the pairs is checked as well.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quorrel::platform::files
