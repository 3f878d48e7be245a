#include "formats/json_string.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

TEST(JsonString, EscapesWhatIsNotValidUtf8) {
  struct Case {
    const char* name;
    std::string text;
    std::string json;
  };
  // F4 8F BF BF is U+10FFFF and stays as it is; F4 90 80 80 would be 0x110000, so its four bytes
  // are escaped one by one. Texts with a NUL need an explicit length, or the string would end
  // there.
  const Case cases[] = {
      {"plain", "runs/a b.hits", "\"runs/a b.hits\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"control bytes, DEL", std::string("\t\n\x01\x7f", 4), "\"\\u0009\\u000a\\u0001\\u007f\""},
      {"NUL byte", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"two, three and four byte sequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a lone continuation byte", "a\x80z", "\"a\\u0080z\""},
      {"Latin-1 byte", "caf\xe9", "\"caf\\u00e9\""},
      {"truncated sequence at the end", "\xe2\x82", "\"\\u00e2\\u0082\""},
      {"lead byte followed by ASCII", "\xc3(", "\"\\u00c3(\""},
      {"overlong slash", "\xc0\xaf", "\"\\u00c0\\u00af\""},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\\u00e0\\u0080\\u00af\""},
      {"UTF-16 surrogate", "\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"0xff", "\xff", "\"\\u00ff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.name;
}

}  // namespace
}  // namespace talvo
