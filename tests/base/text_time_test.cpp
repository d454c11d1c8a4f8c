#include <gtest/gtest.h>

#include <chrono>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"

using namespace std::chrono_literals;

namespace {

TEST(TextTest, TrimUnicodeSpace) {
  EXPECT_EQ(base::trimSpace(" \t\u00a0x y\u3000\n"), "x y");
  EXPECT_EQ(base::trimSpace("\u2003"), "");
  EXPECT_EQ(base::trimSpace("\xff "), "\xff") << "invalid bytes are kept, not trimmed";
}

TEST(TextTest, EqualFoldUsesSimpleCaseFolding) {
  EXPECT_TRUE(base::equalFold("HOME", "home"));
  EXPECT_TRUE(base::equalFold("Stra\u00dfe", "STRA\u00dfE"));
  EXPECT_TRUE(base::equalFold("\u041c\u043e\u0441\u043a\u0432\u0430", "\u043c\u043e\u0441\u043a\u0432\u0430"));
  EXPECT_TRUE(base::equalFold("\u212a", "k")) << "Kelvin sign folds to k";
  EXPECT_FALSE(base::equalFold("home", "homes"));
}

TEST(TextTest, UnicodeClasses) {
  EXPECT_TRUE(base::isLetter(U'\u00e9'));
  EXPECT_TRUE(base::isLetter(U'\u4e2d'));
  EXPECT_TRUE(base::isNumber(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(base::isLetter(U'-'));
  EXPECT_FALSE(base::isNumber(U'x'));
}

TEST(TextTest, Utf8AndUtf16) {
  EXPECT_EQ(base::toValidUTF8("a\xffz"), "a\ufffdz");
  EXPECT_TRUE(base::validUTF8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(base::validUTF8("\xed\xa0\x80")) << "surrogates are invalid";
  const std::string s = "caf\u00e9 \xf0\x9f\x98\x80";
  EXPECT_EQ(base::utf16FromUTF8(s).size(), 7u);
  EXPECT_EQ(base::utf8FromUTF16(base::utf16FromUTF8(s)), s);
}

TEST(TextTest, QuoteLikePercentQ) {
  EXPECT_EQ(base::quote("Office"), "\"Office\"");
  EXPECT_EQ(base::quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(base::quote("\x01\xff"), "\"\\x01\\xff\"");
  EXPECT_EQ(base::quote("Z\u00fcrich"), "\"Z\u00fcrich\"");
}

TEST(TimeTest, DurationText) {
  struct Case {
    base::Duration d;
    const char* want;
  } cases[] = {
      {0s, "0s"},           {5s, "5s"},           {60s, "1m0s"},         {72500ms, "1m12.5s"},
      {300ms, "300ms"},     {1500us, "1.5ms"},    {2us, "2\u00b5s"},     {7ns, "7ns"},
      {3661s, "1h1m1s"},    {-5s, "-5s"},         {10min, "10m0s"},      {1h, "1h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::formatDuration(c.d), c.want) << c.want;
}

TEST(TimeTest, RFC3339FormatAndParse) {
  base::Time t = base::Time::fromWall(std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 13h + 4min + 5s + 120ms);
  EXPECT_EQ(base::formatRFC3339(t), "2024-03-05T13:04:05Z");
  EXPECT_EQ(base::formatRFC3339Nano(t), "2024-03-05T13:04:05.12Z");
  t.offsetSec = -(3 * 3600 + 30 * 60);
  EXPECT_EQ(base::formatRFC3339(t), "2024-03-05T09:34:05-03:30");
  EXPECT_EQ(base::formatRFC3339Nano(base::Time{}), "0001-01-01T00:00:00Z");

  auto parsed = base::parseRFC3339("2024-03-05T09:34:05.12-03:30");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->sameInstant(t));
  EXPECT_EQ(parsed->offsetSec, t.offsetSec);
  auto zero = base::parseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->isZero());
  for (const char* bad : {"2024-02-30T00:00:00Z", "2024-03-05 13:04:05Z", "2024-03-05T13:04:05", "x",
                          "2024-03-05T13:04:05.Z", "2024-03-05T13:04:05+0100"}) {
    EXPECT_FALSE(base::parseRFC3339(bad)) << bad;
  }
}

TEST(JsonTest, StringEscaping) {
  EXPECT_EQ(base::jsonString("a\"\\\n\r\t\x01\x1f"), "\"a\\\"\\\\\\n\\r\\t\\u0001\\u001f\"");
  EXPECT_EQ(base::jsonString("\xffok"), "\"\ufffdok\"");
  EXPECT_EQ(base::jsonString("<a&b>"), "\"<a&b>\"");
  EXPECT_EQ(base::jsonString("<a&b>", true), "\"\\u003ca\\u0026b\\u003e\"");
}

TEST(JsonTest, WriterKeepsOrderAndIndents) {
  base::JsonWriter w({"  ", false});
  w.beginObject().key("z").number(1).key("a").beginArray().string("x").endArray().key("e").beginObject().endObject();
  w.key("l").beginArray().endArray().endObject();
  EXPECT_EQ(w.str(), "{\n  \"z\": 1,\n  \"a\": [\n    \"x\"\n  ],\n  \"e\": {},\n  \"l\": []\n}");
  base::JsonWriter flat;
  flat.beginObject().key("d").floating(1.5).key("b").boolean(false).endObject();
  EXPECT_EQ(flat.str(), "{\"d\":1.5,\"b\":false}");
  EXPECT_EQ(base::formatFloat(0.0001), "0.0001");
  EXPECT_EQ(base::formatFloat(10), "10");
}

TEST(RandomTest, RandomDurationStaysInRange) {
  EXPECT_EQ(base::randomDuration(0s), 0s);
  EXPECT_EQ(base::randomDuration(-1s), 0s);
  EXPECT_EQ(base::randomDuration(base::Duration(1)), base::Duration(0));
  bool sawOne = false;
  for (int i = 0; i < 200; ++i) {
    auto v = base::randomDuration(base::Duration(2));
    ASSERT_TRUE(v.count() == 0 || v.count() == 1);
    sawOne = sawOne || v.count() == 1;
  }
  EXPECT_TRUE(sawOne);
}

}  // namespace
