// The message text layout: DivideMsg on texts written by hand (counts that
// lie, missing parts, escapes), QRVSComposeMsg, and the round trip compose,
// store, read, divide.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "msg_test_files.h"

namespace {

using msgtest::Text;
using qrktest::W;

// The two vectors run in parallel: ids[i] belongs to values[i], and the printer below relies on
// equal lengths. The count stays a text because it need not agree with the number of attributes.
struct Divided {
  Text body;
  Text countText;
  std::vector<Text> ids;
  std::vector<Text> values;
  bool operator==(const Divided& o) const {
    return body == o.body && countText == o.countText && ids == o.ids && values == o.values;
  }
};

std::ostream& operator<<(std::ostream& os, const Divided& d) {
  auto put = [&](const Text& t) {
    os << '"';
    for (char16_t c : t) {
      if (c >= 0x20 && c < 0x7F) {
        os << static_cast<char>(c);
      } else {
        // Shows separators as hex, RS as \x1e, so a failed comparison reveals them. The switch
        // back to decimal matters because the stream keeps its base.
        os << "\\x" << std::hex << static_cast<int>(c) << std::dec;
      }
    }
    os << '"';
  };
  os << "{body ";
  put(d.body);
  os << ", count ";
  put(d.countText);
  for (size_t i = 0; i < d.ids.size(); ++i) {
    os << ", ";
    put(d.ids[i]);
    os << "=";
    put(d.values[i]);
  }
  return os << "}";
}

// Divides and checks what every caller relies on: no null member, arrays of
// attrCount entries ended by a null.
Divided Divide(CQRVSMsgDataRecCtl& ctl, const WCHAR* text) {
  // ASSERT_EQ can't be used in a function that returns a value, so failures are recorded and the
  // null check below returns early instead of building a string from a null pointer.
  EXPECT_EQ(ctl.DivideMsg(text), S_OK);
  Divided d;
  EXPECT_NE(ctl.bodyText, nullptr);
  EXPECT_NE(ctl.attrCountText, nullptr);
  if (ctl.bodyText == nullptr || ctl.attrCountText == nullptr) return d;
  // Copies the texts, so the result stays usable after ctl divides something else.
  d.body = ctl.bodyText;
  d.countText = ctl.attrCountText;
  // Walks attrCount, the number of attributes found, and not the number written in the count text.
  for (DWORD i = 0; i < ctl.attrCount; ++i) {
    d.ids.emplace_back(ctl.attrIdTexts[i]);
    d.values.emplace_back(ctl.attrValueTexts[i]);
  }
  EXPECT_EQ(ctl.attrIdTexts[ctl.attrCount], nullptr);
  EXPECT_EQ(ctl.attrValueTexts[ctl.attrCount], nullptr);
  return d;
}

// RS, US and ESC written as '|', '=' and '\' in the cases below.
Text Layout(const char* s) {
  // The C++ literal "a\\|b" holds a\|b and becomes a, ESC, RS, b. A real '|', '=' or '\' can't be
  // written this way.
  Text t;
  for (const char* p = s; *p != 0; ++p) {
    switch (*p) {
      case '|': t.push_back(0x1E); break;
      case '=': t.push_back(0x1F); break;
      case '\\': t.push_back(0x1B); break;
      default: t.push_back(static_cast<char16_t>(*p));
    }
  }
  return t;
}

struct DivideCase {
  const char* name;
  const char* text;
  Divided expected;
};

TEST(MsgText, DivideTextsWrittenByHand) {
  // Unescaped RS splits the text into body, count and attributes, and the first unescaped US
  // splits an attribute into ID and value. So "b|1|7=a=b" gives ID 7 and value a US b. The count
  // never limits the attributes: a claim of 1000000 with two fields yields two. With no RS at all
  // the count reads "0", but with an RS and nothing after it the count is empty.
  const DivideCase cases[] = {
      {"plain_text_is_a_body", "Tank high, level 95%", {W(u"Tank high, level 95%"), W(u"0"), {}, {}}},
      {"empty", "", {W(u""), W(u"0"), {}, {}}},
      {"two_attributes", "Alarm|2|7@x=3|9=95.5", {W(u"Alarm"), W(u"2"), {W(u"7@x"), W(u"9")}, {W(u"3"), W(u"95.5")}}},
      {"count_claims_a_million", "b|1000000|1=a|2=b", {W(u"b"), W(u"1000000"), {W(u"1"), W(u"2")}, {W(u"a"), W(u"b")}}},
      {"count_claims_fewer", "b|1|1=a|2=b|3=c", {W(u"b"), W(u"1"), {W(u"1"), W(u"2"), W(u"3")}, {W(u"a"), W(u"b"), W(u"c")}}},
      {"count_only", "b|5", {W(u"b"), W(u"5"), {}, {}}},
      {"empty_count", "b|", {W(u"b"), W(u""), {}, {}}},
      {"attribute_without_value", "b|1|7", {W(u"b"), W(u"1"), {W(u"7")}, {W(u"")}}},
      {"empty_value", "b|1|7=", {W(u"b"), W(u"1"), {W(u"7")}, {W(u"")}}},
      {"empty_attribute_field", "b|2||7=1", {W(u"b"), W(u"2"), {W(u""), W(u"7")}, {W(u""), W(u"1")}}},
      {"second_separator_in_value", "b|1|7=a=b", {W(u"b"), W(u"1"), {W(u"7")}, {Layout("a=b")}}},
      {"escaped_separators_in_body", "a\\|b\\=c\\\\d", {Layout("a|b=c\\d"), W(u"0"), {}, {}}},
      {"escaped_in_id_and_value", "b|1|7\\=x=v\\|w", {W(u"b"), W(u"1"), {Layout("7=x")}, {Layout("v|w")}}},
      {"escaped_ordinary_character", "\\ab", {W(u"ab"), W(u"0"), {}, {}}},
      {"escape_at_the_end_stands_for_itself", "ab\\", {W(u"ab\x1B"), W(u"0"), {}, {}}},
      {"separator_in_body_is_literal_unit", "a=b", {Layout("a=b"), W(u"0"), {}, {}}},
  };
  for (const DivideCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object per case, so no result depends on the case before it.
    CQRVSMsgDataRecCtl ctl;
    const Text text = Layout(c.text);
    EXPECT_EQ(Divide(ctl, text.c_str()), c.expected);
  }
}

TEST(MsgText, MembersBeforeAndBetweenDivides) {
  CQRVSMsgDataRecCtl ctl;
  // A new object must already look like one that divided an empty text, with non-null texts and
  // ended arrays.
  EXPECT_EQ(Text(ctl.bodyText), Text());
  EXPECT_EQ(Text(ctl.attrCountText), W(u"0"));
  EXPECT_EQ(ctl.attrCount, 0u);
  EXPECT_EQ(ctl.attrIdTexts[0], nullptr);
  const Text first = Layout("one|2|1=a|2=b");
  ASSERT_EQ(ctl.DivideMsg(first.c_str()), S_OK);
  // Makes sure there are two attributes to lose before the divide of a null text.
  EXPECT_EQ(ctl.attrCount, 2u);
  // The same object divides again: nothing of the first text is left.
  EXPECT_EQ(Divide(ctl, nullptr), (Divided{W(u""), W(u"0"), {}, {}}));
  const Text second = Layout("two|1|3=c");
  // Has fewer attributes than the first text, so a leftover ID or value, or an end mark in the
  // wrong place, would show.
  EXPECT_EQ(Divide(ctl, second.c_str()), (Divided{W(u"two"), W(u"1"), {W(u"3")}, {W(u"c")}}));
}

TEST(MsgText, ComposeEscapesWhatWouldBeRead) {
  const Text id0 = Layout("7@Tank|1"), value0 = Layout("a\\b"), value1 = Layout("=");
  // The null ID is deliberate: it must come out as an empty ID, leaving the second field as just
  // US, ESC, US.
  const WCHAR* ids[] = {id0.c_str(), nullptr};
  const WCHAR* values[] = {value0.c_str(), value1.c_str()};
  const Text body = Layout("body|with=sep\\");
  DWORD length = 0;
  // With no buffer the call succeeds and reports the length without the NUL, here 38: 17 for the
  // escaped body, 3 for the count and its separators, 14 for the first attribute, 4 for the second
  // with its separator.
  ASSERT_EQ(QRVSComposeMsg(body.c_str(), 2, ids, values, nullptr, 0, &length), S_OK);
  // The '#' filling makes visible whether the refused call below wrote anything.
  std::vector<WCHAR> out(length + 1, u'#');
  // Offers exactly 38 units, one short of what text and NUL need.
  EXPECT_EQ(QRVSComposeMsg(body.c_str(), 2, ids, values, out.data(), length, &length), kQRVSBufferTooSmall)
      << "no room for the NUL";
  EXPECT_EQ(out[0], u'#') << "untouched";
  ASSERT_EQ(QRVSComposeMsg(body.c_str(), 2, ids, values, out.data(), length + 1, &length), S_OK);
  EXPECT_EQ(Text(out.data()), Layout("body\\|with\\=sep\\\\|2|7@Tank\\|1=a\\\\b|=\\="));
  EXPECT_EQ(out[length], 0);

  CQRVSMsgDataRecCtl ctl;
  EXPECT_EQ(Divide(ctl, out.data()),
            (Divided{body, W(u"2"), {Layout("7@Tank|1"), W(u"")}, {Layout("a\\b"), Layout("=")}}));

  // Without attributes the text is the body alone, as a plain text is.
  ASSERT_EQ(QRVSComposeMsg(W(u"plain").c_str(), 0, nullptr, nullptr, out.data(), static_cast<DWORD>(out.size()), &length),
            S_OK);
  EXPECT_EQ(Text(out.data()), W(u"plain"));
  // A null array with a count of 1 is refused, unlike a null element inside an array, which passed
  // above.
  EXPECT_EQ(QRVSComposeMsg(W(u"x").c_str(), 1, nullptr, values, out.data(), 100, &length), kQRVSBadArgument);
  // The length pointer is required even when the buffer is large enough.
  EXPECT_EQ(QRVSComposeMsg(W(u"x").c_str(), 0, nullptr, nullptr, out.data(), 100, nullptr), kQRVSBadArgument);
}

// Random bodies, IDs and values, separators and escapes among them, composed
// and divided by one object (its storage reused and grown): each comes back
// as it went in.
TEST(MsgText, RandomComposeDivideRoundTrips) {
  // The fixed seed and plain modulo, in place of a library distribution, give the same texts on
  // every run, so a failing round can be repeated.
  std::mt19937 random(20261222);
  // RS and ESC are listed twice to come up more often: 5 of the 12 units are separators or
  // escapes. NUL is left out because the texts are passed NUL-terminated.
  const WCHAR alphabet[] = {u'a', u'7', u'@', u' ', 0x1E, 0x1F, 0x1B, 0x1E, 0x1B, u'\\', 0xE4, 0x20AC};
  auto randomText = [&](size_t most) {
    // The length runs from 0 to most inclusive, so empty texts occur too.
    Text t(random() % (most + 1), u'x');
    for (WCHAR& c : t) c = alphabet[random() % std::size(alphabet)];
    return t;
  };
  CQRVSMsgDataRecCtl ctl;
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    // Every seventh round has up to 299 attributes, the others at most 3. Bodies of up to 2000
    // units come every fifth round, so both meet in rounds 0, 35, 70 and so on.
    const size_t n = round % 7 == 0 ? random() % 300 : random() % 4;
    Divided in{randomText(round % 5 == 0 ? 2000 : 30), Text(), {}, {}};
    for (size_t a = 0; a < n; ++a) {
      in.ids.push_back(randomText(8));
      in.values.push_back(randomText(12));
    }
    // Pointers are collected after the last push_back on in.ids and in.values, because a growing
    // vector moves its strings and would leave earlier c_str() pointers dangling.
    std::vector<const WCHAR*> ids, values;
    for (size_t a = 0; a < n; ++a) {
      ids.push_back(in.ids[a].c_str());
      values.push_back(in.values[a].c_str());
    }
    DWORD length = 0;
    ASSERT_EQ(QRVSComposeMsg(in.body.c_str(), static_cast<DWORD>(n), ids.data(), values.data(), nullptr, 0, &length),
              S_OK);
    std::vector<WCHAR> text(length + 1);
    ASSERT_EQ(QRVSComposeMsg(in.body.c_str(), static_cast<DWORD>(n), ids.data(), values.data(), text.data(),
                             length + 1, &length),
              S_OK);
    const std::string count = std::to_string(n);
    // Without attributes the composed text has no count field, and DivideMsg then reports "0".
    in.countText = n == 0 ? W(u"0") : Text(count.begin(), count.end());
    ASSERT_EQ(Divide(ctl, text.data()), in);
  }
}

// Compose, store, read back, divide: every part comes back as it went in.
TEST(MsgText, RoundTripThroughTheFile) {
  msgtest::Store s;
  // 16 entries for five messages, so none has to give way to a later one.
  ASSERT_EQ(s.Create(16), S_OK);
  struct Message {
    Text body;
    std::vector<Text> ids;
    std::vector<Text> values;
  } messages[] = {
      {W(u"Tank 1 level high"), {W(u"7@Tank1"), W(u"9")}, {W(u"3"), W(u"95.500000")}},
      {Layout("sep|ar=ated\\"), {Layout("1|")}, {Layout("=|\\")}},
      {W(u""), {}, {}},
      {W(u"no attributes"), {}, {}},
      {W(u"\u00c4rger \u20ac"), {W(u"12@Quelle")}, {W(u"")}},
  };
  {
    // The writer lives in its own block and is closed before the reader opens the file, so the
    // texts are read through a separate object.
    CQRVSMsgFileAccess f;
    ASSERT_EQ(f.CreateOpen(s.base.c_str(), msgtest::kReadWrite, kQRVSOpenExisting), S_OK);
    // Times run from 1000 to 1004, one second apart, so a forward read returns the messages in the
    // order of the array.
    int32_t t = 1000;
    for (const Message& m : messages) {
      std::vector<const WCHAR*> ids, values;
      for (const Text& x : m.ids) ids.push_back(x.c_str());
      for (const Text& x : m.values) values.push_back(x.c_str());
      DWORD length = 0;
      ASSERT_EQ(QRVSComposeMsg(m.body.c_str(), static_cast<DWORD>(ids.size()), ids.data(), values.data(),
                               nullptr, 0, &length),
                S_OK);
      std::vector<WCHAR> text(length + 1);
      ASSERT_EQ(QRVSComposeMsg(m.body.c_str(), static_cast<DWORD>(ids.size()), ids.data(), values.data(),
                               text.data(), length + 1, &length),
                S_OK);
      // Passes length without the NUL, so the terminator is not stored as part of the message.
      ASSERT_EQ(msgtest::Append(f, t++, Text(text.data(), length)), S_OK);
    }
    ASSERT_EQ(f.Close(), S_OK);
  }
  CQRVSMsgFileAccess f;
  ASSERT_EQ(f.CreateOpen(s.base.c_str(), msgtest::kRead, kQRVSOpenExisting), S_OK);
  HRESULT code;
  // The limit of 10 is above the five messages stored, so a surplus message would show in the size
  // check.
  const auto read = msgtest::ReadRange(f, msgtest::FileTimeOfSeconds(0), msgtest::AllOnes(), true, 10,
                                       kQRVSMsgKindCurrent, 0, code);
  // Must stop the test on a mismatch, since the loop indexes messages by the number read.
  ASSERT_EQ(read.size(), std::size(messages));
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    CQRVSMsgDataRecCtl ctl;
    const Message& m = messages[i];
    // The expected count is built as a single digit, u'0' + 2 giving "2", which holds for up to
    // nine attributes per message.
    EXPECT_EQ(Divide(ctl, read[i].text.c_str()),
              (Divided{m.body, m.ids.empty() ? Text(W(u"0")) : Text(1, static_cast<WCHAR>(u'0' + m.ids.size())),
                       m.ids, m.values}));
  }
}

}  // namespace
