#include "export/json_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvo {
namespace {

using namespace std::string_literals;

TEST(JsonString, ValidUtf8IsKeptAndEveryOtherByteIsEscaped) {
  struct Case {
    const char* name;
    // The text is a std::string because one case ends in a NUL byte, where a plain C string would
    // stop.
    std::string text;
    std::string json;
  };
  // Raw literals spell escapes as text; ordinary literals hold the bytes themselves. For a, E2, 82
  // the lead byte promises three bytes and two are there, so both are escaped singly.
  const Case cases[] = {
      {"plain path", "/data/run 1/a.hits", R"("/data/run 1/a.hits")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"control bytes, NUL included", "\t\n\x01\x1f"s + '\0',
       R"("\u0009\u000a\u0001\u001f\u0000")"},
      {"DEL is not a control byte for JSON", "\x7f", "\"\x7f\""},
      {"two-, three- and four-byte characters", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"the smallest and largest of each length",
       "\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf "
       "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",
       "\"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\""},
      {"a Latin-1 byte", "caf\xe9", R"("caf\u00e9")"},
      {"a lone continuation byte", "a\x80z", R"("a\u0080z")"},
      {"a sequence cut by the end", "a\xe2\x82", R"("a\u00e2\u0082")"},
      {"a sequence cut by an ASCII byte", "\xf0\x9f\x98x", R"("\u00f0\u009f\u0098x")"},
      {"overlong forms", "\xc0\xaf \xc1\xbf \xe0\x80\xaf \xf0\x80\x80\xaf",
       R"("\u00c0\u00af \u00c1\u00bf \u00e0\u0080\u00af \u00f0\u0080\u0080\u00af")"},
      {"a surrogate", "\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},
      {"the largest byte before the surrogates", "\xed\x9f\xbf", "\"\xed\x9f\xbf\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
      {"bytes that never begin a character", "\xf5\x80\x80\x80\xff\xfe",
       R"("\u00f5\u0080\u0080\u0080\u00ff\u00fe")"},
      {"a valid character after an invalid byte", "\xff\xc3\xa9", "\"\\u00ff\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.name;
}

}  // namespace
}  // namespace talvo
