// The message search through its entry point, on a real message file: the
// filter's groups, categories, body and attribute patterns, the limit and
// read modes, the refused filters; and the search class's matching members
// on their own (value texts, attribute IDs, attribute walks).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "msg_fixture.h"

namespace msgtest {
namespace {

using qrkhda::CQRKHDAMsgSearchAccess;
using qrkhda::WideString;
using Texts = std::vector<std::string>;
using Attributes = std::vector<std::pair<std::string, std::string>>;  // ID text, value text

// A message text in the layout the message file class divides: the body,
// then RS, the count, and RS before each attribute, US between its ID and
// value. `count` is the count text written (by default the real number).
std::string Text(const std::string& body, const Attributes& attributes = {}, const char* count = nullptr) {
  // With no attributes and no given count the text is the bare body, without any RS. Otherwise the
  // count part is always written: body "a" with attribute 7 = "3" becomes a RS 1 RS 7 US 3. A
  // given count need not agree with the attributes that follow it.
  if (attributes.empty() && count == nullptr) return body;
  std::string text = body + "\x1E" + (count != nullptr ? count : std::to_string(attributes.size()));
  for (const auto& [id, value] : attributes) text += "\x1E" + id + "\x1F" + value;
  return text;
}

// The VARIANT returned owns a new BSTR, so exactly one owner has to clear it: a Filter it is added
// to, or the test itself.
VARIANT Str(const std::string& s) {
  VARIANT v;
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(Wide(s).c_str());
  return v;
}
VARIANT I4(LONG n) {
  VARIANT v;
  v.vt = VT_I4;
  v.lVal = n;
  return v;
}
VARIANT Bool(bool b) {
  VARIANT v;
  v.vt = VT_BOOL;
  // VARIANT_TRUE is -1, not 1, which is why a true value is later expected as the text "-1".
  v.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
  return v;
}
VARIANT R8(double d) {
  VARIANT v;
  v.vt = VT_R8;
  v.dblVal = d;
  return v;
}
VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

constexpr DWORD kAny = QRKHDA_MSG_CATEGORY_ANY;
constexpr DWORD kContinue = QRKHDA_MSG_CATEGORY_CONTINUE;
constexpr DWORD kBody = QRKHDA_MSG_ATTR_BODY_TEXT;

// A filter the test owns: entries (attribute, value, category).
class Filter {
 public:
  // Takes over the value: the VARIANT is copied bitwise, string pointer included, and the
  // destructor clears it. A caller that also cleared its own copy would free the string twice.
  // Returning the filter lets entries be chained in group order.
  Filter& Add(DWORD attrId, VARIANT value, DWORD category) {
    attrIds_.push_back(attrId);
    values_.push_back(value);
    categories_.push_back(category);
    return *this;
  }
  ~Filter() {
    for (VARIANT& v : values_) VariantClear(&v);
  }
  // The structure returned points into the vectors and into this object, so it holds only until
  // the next Add, which may reallocate them, or until the Filter is destroyed. Call it after the
  // last Add.
  const MessageFilter* get() {
    filter_ = {static_cast<DWORD>(attrIds_.size()), attrIds_.data(), values_.data(), categories_.data()};
    return &filter_;
  }

 private:
  std::vector<DWORD> attrIds_;
  std::vector<VARIANT> values_;
  std::vector<DWORD> categories_;
  MessageFilter filter_{};
};

class MessageSearch : public MessageStore {
 protected:
  // Times are plain seconds, and 0 for start or end stands for an absent bound.
  ReadResult Search(int64_t start, int64_t end, DWORD count, const MessageFilter* filter) {
    ValueList* list = nullptr;
    const HRESULT hr = QRKHDASearchReadMessage(Seconds(start), Seconds(end), count, filter, &list);
    return Take(hr, list);
  }
  // The bodies of the messages a search of all times returns (the texts
  // cut at the first RS).
  Texts Bodies(const MessageFilter* filter, HRESULT expected = S_OK) {
    // Both bounds are given, so count 0 is allowed and sets no maximum. A message put outside
    // seconds 1 to 1000 would not be seen here.
    const ReadResult r = Search(1, 1000, 0, filter);
    EXPECT_EQ(r.hr, expected) << std::hex << r.hr;
    Texts bodies;
    // For a text without RS, find returns npos and substr keeps the whole text, so bare bodies
    // need no case of their own.
    for (const std::string& t : r.texts) bodies.push_back(t.substr(0, t.find('\x1E')));
    return bodies;
  }
};

TEST_F(MessageSearch, EmptyFilterPassesNothing) {
  Put(10, 1, "a");
  // Null arrays are accepted here because the entry count is 0; with a count of 2 the same nulls
  // are refused as invalid arguments. No group exists, so no message can pass, and the result is
  // "no data" with no list.
  MessageFilter none{0, nullptr, nullptr, nullptr};
  const ReadResult r = Search(1, 100, 0, &none);
  EXPECT_EQ(r.hr, QRKHDA_S_NO_DATA);
  EXPECT_FALSE(r.handedOver);
}

TEST_F(MessageSearch, RefusedFiltersNeverReachTheFile) {
  Put(10, 1, "a");
  DWORD ids[] = {kBody, kBody};
  VARIANT values[] = {Str("*"), Str("*")};
  // The first entry has no group before it that it could continue, so this filter is malformed
  // although its second entry is fine.
  DWORD continued[] = {kContinue, kAny};
  DWORD categories[] = {kAny, kAny};
  struct RefusedCase {
    const char* name;
    const MessageFilter* filter;
  };
  const MessageFilter firstContinues{2, ids, values, continued};
  const MessageFilter noIds{2, nullptr, values, categories};
  const MessageFilter noValues{2, ids, nullptr, categories};
  const MessageFilter noCategories{2, ids, values, nullptr};
  const RefusedCase cases[] = {
      {"first entry continues a group", &firstContinues},
      {"no filter", nullptr},
      {"no attribute IDs", &noIds},
      {"no values", &noValues},
      {"no categories", &noCategories},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A search that goes on to the file lets the engine flush its cache first. An unchanged flush
    // count therefore shows that the filter was refused before that step.
    const int flushesBefore = engine_.flushes;
    const ReadResult r = Search(1, 100, 0, c.filter);
    EXPECT_EQ(r.hr, E_INVALIDARG);
    EXPECT_FALSE(r.handedOver);
    EXPECT_EQ(engine_.flushes, flushesBefore);
  }
  // All the filters above share these two strings, so they are freed once, after the last case.
  for (VARIANT& v : values) VariantClear(&v);
}

TEST_F(MessageSearch, BodyPatternIsCaseSensitive) {
  Put(10, 1, "high alarm");
  Put(20, 2, "Alarm low");
  Put(30, 3, "alarm");
  Put(40, 4, "no trouble");
  Filter f;
  // A star also matches no characters, so the bare "alarm" passes along with "high alarm", while
  // the capital in "Alarm low" keeps it out.
  f.Add(kBody, Str("*alarm*"), kAny);
  EXPECT_EQ(Bodies(f.get()), (Texts{"high alarm", "alarm"}));
}

TEST_F(MessageSearch, GroupsAreAnOrOfAnds) {
  // A: category 5 and body '*tank*'; B continues A: attribute 7 is 3;
  // C: any category, body 'pump*'.
  Put(10, 5, Text("tank high", {{"7", "3"}}));  // A and B
  Put(20, 5, Text("tank high", {{"7", "4"}}));  // B fails
  Put(30, 6, Text("tank high", {{"7", "3"}}));  // A's category fails
  Put(40, 6, Text("pump off"));                 // C
  Put(50, 5, Text("pump tank", {{"7", "3"}}));  // A and B, and C
  Put(60, 5, Text("valve"));                    // nothing
  Filter f;
  // An entry with a category of its own opens a group, and kContinue adds a further condition to
  // the group before it. This gives (A and B) or C. The message at 30 meets both text conditions
  // of the first group but has category 6, and its body does not begin with "pump", so it fails.
  // The message at 50 satisfies both groups and is still returned once.
  f.Add(kBody, Str("*tank*"), 5).Add(7, I4(3), kContinue).Add(kBody, Str("pump*"), kAny);
  const ReadResult r = Search(1, 100, 0, f.get());
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.times, (std::vector<int64_t>{10, 40, 50}));
}

TEST_F(MessageSearch, AttributeIdIsThePartBeforeTheAt) {
  Put(10, 1, Text("a", {{"7@x", "3"}}));
  Put(20, 1, Text("b", {{"7@x", "30"}}));
  Put(30, 1, Text("c", {{"07", "3"}}));
  Put(40, 1, Text("d", {{"17", "3"}}));
  Put(50, 1, Text("e", {{"7", "1"}, {"7@y", "3"}}));  // the ID twice: the second matches
  Filter f;
  // The number 3 is compared as the whole text "3", so "30" does not match. IDs are compared as
  // texts too: "07" is not 7, and "17" does not match by its ending.
  f.Add(7, I4(3), kAny);
  EXPECT_EQ(Bodies(f.get()), (Texts{"a", "e"}));
}

TEST_F(MessageSearch, ResultsCarryTheMessagesTimeQualityAndWholeText) {
  const std::string text = Text("tank high", {{"7@Tank1", "3"}, {"9", "95.5"}});
  Put(10, 1, text, 0x40);
  Put(20, 1, "other", 0x41);
  Filter f;
  // The value is given as a string on purpose: a VT_R8 of 95.5 would become "95.500000" and miss
  // the stored "95.5".
  f.Add(9, Str("95.5"), kAny);
  const ReadResult r = Search(1, 100, 0, f.get());
  EXPECT_EQ(r.hr, S_OK);
  EXPECT_EQ(r.texts, Texts{text});
  EXPECT_EQ(r.times, std::vector<int64_t>{10});
  EXPECT_EQ(r.qualities, std::vector<DWORD>{0x40});
}

TEST_F(MessageSearch, LimitAndReadModes) {
  for (int32_t t : {10, 20, 30, 40, 50}) Put(t, 1, "pass");
  Put(60, 1, "fail");
  Put(70, 1, "pass");
  Filter f;
  f.Add(kBody, Str("pass"), kAny);
  struct LimitCase {
    const char* name;
    int64_t start, end;
    DWORD count;
    HRESULT hr;
    std::vector<int64_t> times;
  };
  // The count applies to passing messages, not to those looked at: backward from 70 with count 3,
  // the failing message at 60 is skipped and 70, 50, 40 come back. More data is reported only when
  // both bounds are given and another passing message lies in the range. From 40 to 60 with count
  // 2, only the failing 60 is left, so the result is S_OK.
  const std::vector<LimitCase> cases = {
      {"only the start, more pass than the count: quiet", 10, 0, 3, S_OK, {10, 20, 30}},
      {"only the end, backward", 0, 70, 3, S_OK, {70, 50, 40}},
      {"both bounds, more pass than the count", 10, 50, 3, QRKHDA_S_MORE_DATA, {10, 20, 30}},
      {"both bounds, exactly the count pass", 30, 60, 3, S_OK, {30, 40, 50}},
      {"more data needs a passing message beyond", 40, 60, 2, S_OK, {40, 50}},
      {"backward range", 50, 20, 2, QRKHDA_S_MORE_DATA, {50, 40}},
      {"no message in the range", 80, 90, 0, QRKHDA_S_NO_DATA, {}},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Search(c.start, c.end, c.count, f.get());
    EXPECT_EQ(r.hr, c.hr) << std::hex << r.hr;
    EXPECT_EQ(r.times, c.times);
    // Unlike the range read, which hands over an empty list when it finds no data, the search
    // hands over none.
    EXPECT_EQ(r.handedOver, c.hr != QRKHDA_S_NO_DATA);
  }
}

TEST_F(MessageSearch, ArgumentsAndLimitAsInTheRangeRead) {
  Put(10, 1, "a");
  Filter f;
  f.Add(kBody, Str("*"), kAny);
  struct ArgCase {
    const char* name;
    int64_t start, end;
    DWORD count;
    HRESULT hr;
  };
  // The limit is set directly, without a start. It is compared with the count asked for, not with
  // the messages found: the file holds one message, yet count 5 is refused, while count 4 is still
  // allowed.
  qrkhda::g_numRecMessage = 4;
  const ArgCase cases[] = {
      {"both bounds absent", 0, 0, 1, E_INVALIDARG},
      {"one bound, count 0", 5, 0, 0, E_INVALIDARG},
      {"count equal to the limit", 5, 20, 4, S_OK},
      {"count above the limit", 5, 20, 5, QRKHDA_S_TOO_MANY_VALUES},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadResult r = Search(c.start, c.end, c.count, f.get());
    EXPECT_EQ(r.hr, c.hr);
    EXPECT_EQ(r.handedOver, c.hr == S_OK);
  }
  ValueList* list = nullptr;
  EXPECT_EQ(QRKHDASearchReadMessage(Seconds(5), Seconds(20), 0, f.get(), nullptr), E_INVALIDARG);
  // The file is removed last because the cases above need it. The open error then comes back
  // unchanged and the list pointer stays null.
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_EQ(QRKHDASearchReadMessage(Seconds(5), Seconds(20), 0, f.get(), &list), kQRVSFileNotFound);
  EXPECT_EQ(list, nullptr);
}

TEST_F(MessageSearch, ModifiedMessagesAreNotSearched) {
  Put(10, 1, "old");
  Put(20, 1, "gone");
  {
    // The inner block ends this file object's life before the search opens the same file.
    CQRVSMsgFileAccess file;
    ASSERT_EQ(file.CreateOpen(base_.c_str(), kQRVSGenericRead | kQRVSGenericWrite, kQRVSOpenExisting), S_OK);
    VARIANT v = Str("new");
    ASSERT_EQ(file.ReplaceMessage(Seconds(10), kQuality, &v), S_OK);
    VariantClear(&v);
    ASSERT_EQ(file.DeleteAtTime(Seconds(20)), S_OK);
  }
  Filter f;
  f.Add(kBody, Str("*"), kAny);
  // The star would match "old" and "gone" as well, so their absence shows that replaced and
  // deleted messages are left out by their state, not by their text.
  EXPECT_EQ(Bodies(f.get()), Texts{"new"});
}

TEST_F(MessageSearch, EmptyValueTextMatchesOnlyStarAndTheEmptyPattern) {
  Put(10, 1, Text("a", {{"9", ""}}));
  struct PatternCase {
    const char* name;
    VARIANT value;
    bool passes;
  };
  // An empty text has a rule of its own: only the pattern of exactly one star, or an empty
  // pattern, matches it. Two stars fail, although as wildcards they would match nothing at all
  // just as well.
  PatternCase cases[] = {
      {"star", Str("*"), true},           {"empty text", Str(""), true},
      {"VT_EMPTY", Empty(), true},        {"question mark", Str("?"), false},
      {"a letter", Str("x"), false},      {"two stars", Str("**"), false},
  };
  for (PatternCase& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    // The filter now owns this string and frees it at the end of the pass, so the case's own copy
    // must not be cleared or used again.
    f.Add(9, c.value, kAny);
    EXPECT_EQ(Bodies(f.get(), c.passes ? S_OK : QRKHDA_S_NO_DATA), c.passes ? Texts{"a"} : Texts{});
  }
}

TEST_F(MessageSearch, FilterValuesAreComparedAsTheirTexts) {
  Put(10, 1, Text("true", {{"3", "-1"}}));
  Put(20, 1, Text("false", {{"3", "0"}}));
  Put(30, 1, Text("long", {{"4", "2.500000"}}));
  Put(40, 1, Text("short", {{"4", "2.5"}}));
  Put(50, 1, Text("text", {{"5", "abc"}}));
  struct ValueCase {
    const char* name;
    DWORD attrId;
    VARIANT value;
    Texts bodies;
  };
  // The stored texts differ although the numbers are equal: 2.5 as VT_R8 becomes "2.500000" and
  // finds only "long", while the string pattern "2.5*" finds both spellings.
  ValueCase cases[] = {
      {"VT_BOOL true is -1", 3, Bool(true), {"true"}},
      {"VT_BOOL false is 0", 3, Bool(false), {"false"}},
      {"VT_R8 is written with six decimals", 4, R8(2.5), {"long"}},
      {"a string pattern matches both", 4, Str("2.5*"), {"long", "short"}},
      {"VT_EMPTY matches only empty texts", 5, Empty(), {}},
  };
  for (ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Filter f;
    f.Add(c.attrId, c.value, kAny);
    EXPECT_EQ(Bodies(f.get(), c.bodies.empty() ? QRKHDA_S_NO_DATA : S_OK), c.bodies);
  }
}

// A message's count text may claim any number of attributes; the search
// looks only at those the text holds.
TEST_F(MessageSearch, CountTextClaimingMoreAttributesThanTheTextHolds) {
  // The walk has to end with the text, not with the claimed million, and still find attribute 8 in
  // second place.
  Put(10, 1, Text("liar", {{"7", "1"}, {"8", "2"}}, "1000000"));
  // A count lower than the real number also holds: only the first attribute is looked at, so
  // attribute 8 is not found.
  Put(20, 1, Text("fewer", {{"7", "1"}, {"8", "2"}}, "1"));
  Put(30, 1, Text("none", {{"8", "2"}}, "-3"));
  // The count is read as a leading number: the space and plus sign are accepted and reading stops
  // at "x", giving 2. That covers the one attribute present, while the -3 above covers none.
  Put(40, 1, Text("blank", {{"8", "2"}}, " +2x"));
  Filter second;
  second.Add(8, I4(2), kAny);
  EXPECT_EQ(Bodies(second.get()), (Texts{"liar", "blank"}));
  Filter absent;
  // A star matches any value but not a missing attribute. Since nothing matches, each message is
  // also walked as far as it goes, including the one claiming a million.
  absent.Add(9, Str("*"), kAny);
  EXPECT_EQ(Bodies(absent.get(), QRKHDA_S_NO_DATA), Texts{});
}

TEST_F(MessageSearch, TraceRecords) {
  Filter f;
  f.Add(kBody, Str("*"), kAny);
  const size_t before = TraceLines().size();
  // With both bounds absent the call is refused with E_INVALIDARG, 0x80070057, and even so it
  // writes both its entry and its exit record.
  Search(0, 0, 1, f.get());
  const std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), before + 2);
  EXPECT_NE(lines[before].find("HDA OPC I/F -> Access Lib: QRKHDASearchReadMessage"), std::string::npos);
  EXPECT_NE(lines[before + 1].find("Access Lib -> HDA OPC I/F: QRKHDASearchReadMessage 0x80070057"),
            std::string::npos)
      << lines[before + 1];
}

// ---- The matching members on their own -------------------------------------------------

std::string NarrowText(const WideString& s) { return Narrow(s.c_str()); }

TEST(FilterValueToText, EachTypeAsItsText) {
  struct TextCase {
    const char* name;
    VARIANT value;
    const char* text;
  };
  VARIANT i2{}, r4{}, date{}, cy{}, ui1{}, null{}, i8{}, cut{};
  i2.vt = VT_I2;
  i2.iVal = -5;
  r4.vt = VT_R4;
  r4.fltVal = 2.5f;
  date.vt = VT_DATE;
  date.date = 3.25;
  cy.vt = VT_CY;
  // A CY is an integer scaled by 10000, so 25000 stands for 2.5 and is written with six decimals
  // like the floating types.
  cy.cyVal.int64 = 25000;  // 2.5
  ui1.vt = VT_UI1;
  ui1.bVal = 200;
  null.vt = VT_NULL;
  i8.vt = VT_I8;
  i8.llVal = 5;
  const WCHAR withNul[] = {'a', 0, 'b', 0};
  cut.vt = VT_BSTR;
  // The explicit length 3 puts the NUL and the "b" inside the BSTR. The text must still end at the
  // first NUL, leaving "a".
  cut.bstrVal = SysAllocStringLen(withNul, 3);
  VARIANT nullString{};
  nullString.vt = VT_BSTR;
  TextCase cases[] = {
      {"VT_I2", i2, "-5"},
      {"VT_BOOL true", Bool(true), "-1"},
      {"VT_BOOL false", Bool(false), "0"},
      {"VT_I4", I4(-2147483647 - 1), "-2147483648"},
      {"VT_R4", r4, "2.500000"},
      {"VT_R8", R8(-1), "-1.000000"},
      {"VT_DATE", date, "3.250000"},
      {"VT_CY", cy, "2.500000"},
      {"VT_UI1", ui1, "200"},
      {"VT_BSTR", Str("2.5*"), "2.5*"},
      {"VT_BSTR up to its first NUL", cut, "a"},
      {"null BSTR", nullString, ""},
      {"VT_EMPTY", Empty(), ""},
      {"VT_NULL", null, ""},
      {"another type", i8, ""},
  };
  for (TextCase& c : cases) {
    EXPECT_EQ(NarrowText(CQRKHDAMsgSearchAccess::FilterValueToText(c.value)), c.text) << c.name;
    // Clearing frees the strings and is harmless for the plain numbers and the null BSTR, so each
    // case is treated alike.
    VariantClear(&c.value);
  }
}

TEST(MatchValueText, WildcardsOnTextAndTheEmptyTextRule) {
  // Besides star and question mark, "#" is a wildcard, standing for one digit.
  const WString star = Wide("*"), empty, abc = Wide("abc"), pattern = Wide("a?c"), digit = Wide("#");
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchValueText(pattern.c_str(), abc.c_str()));
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchValueText(Wide("A?C").c_str(), abc.c_str()));
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchValueText(digit.c_str(), Wide("7").c_str()));
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchValueText(empty.c_str(), abc.c_str()));
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchValueText(nullptr, abc.c_str()));
  // A null text and an empty one must behave the same. The cast gives both list elements one type,
  // which the braced list needs.
  for (const WCHAR* text : {static_cast<const WCHAR*>(nullptr), empty.c_str()}) {
    EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchValueText(star.c_str(), text));
    EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchValueText(empty.c_str(), text));
    EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchValueText(nullptr, text));
    EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchValueText(Wide("**").c_str(), text));
    EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchValueText(Wide("?").c_str(), text));
  }
}

TEST(MatchAttrIdText, ExactIdBeforeTheAt) {
  const WString id12 = Wide("12");
  struct IdCase {
    std::string text;
    bool matches;
  };
  const IdCase cases[] = {
      {"12", true},   {"12@Source", true}, {"12@", true}, {"012", false},
      {"123", false}, {"1", false},        {"", false},   {"@12", false},
  };
  for (const IdCase& c : cases) {
    // The member's result is tested against 0, so the comparison does not depend on which nonzero
    // value means a match.
    EXPECT_EQ(CQRKHDAMsgSearchAccess::MatchAttrIdText(id12.c_str(), Wide(c.text).c_str()) != 0, c.matches)
        << c.text;
  }
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchAttrIdText(id12.c_str(), nullptr));
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchAttrIdText(Wide("-2147483648").c_str(), Wide("-2147483648@x").c_str()));
}

// The working copy of an ID text holds 1023 characters: a longer text is
// cut there, never written past the copy.
TEST(MatchAttrIdText, TextsLongerThanTheWorkingCopyAreCut) {
  // The lengths lie on both sides of the 1023 characters the copy holds, then go far beyond it.
  for (size_t length : {1022u, 1023u, 1024u, 1025u, 4096u, 70000u}) {
    SCOPED_TRACE(length);
    const WString digits(length, static_cast<WCHAR>('1'));
    EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchAttrIdText(Wide("11").c_str(), digits.c_str()));
    // A prefix pattern of any length matches what the copy holds.
    const WString pattern = Wide("1*");
    // From length 1023 on, the "@x" lies beyond the cut and is never seen; the ID is then simply
    // what was copied. The star shows that wildcards work in the ID pattern too.
    EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchAttrIdText(pattern.c_str(), (digits + Wide("@x")).c_str()));
    // The cut leaves exactly 1023 characters.
    const WString exact(length < 1023 ? length : 1023, static_cast<WCHAR>('1'));
    // The pattern has no wildcard, so it matches only if the copy holds exactly this many
    // characters; one more or one fewer would fail.
    EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchAttrIdText(exact.c_str(), digits.c_str()));
  }
}

TEST_F(MessageSearch, LongAttributeIdTextsDoNotStopTheWalk) {
  const std::string longId(5000, '7');
  // The cut ID must not upset the position in the text: the walk has to step past all 5000 digits
  // and reach the real attribute 7 behind them.
  Put(10, 1, Text("long", {{longId + "@x", "3"}, {"7", "3"}}));
  Put(20, 1, Text("only long", {{longId, "3"}}));
  Filter f;
  f.Add(7, I4(3), kAny);
  EXPECT_EQ(Bodies(f.get()), Texts{"long"});
}

TEST(MatchFilterEntry, CategoryBeforeTheText) {
  tagQRVSMsgFileDataRec record{};
  record.msgCategory = 5;
  const WString text = Wide(Text("tank", {{"7", "3"}}));
  VARIANT any = Str("*");
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), kBody, any, 5));
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), kBody, any, kAny));
  // A continuing entry puts no condition on the category; that was checked by the entry that
  // opened its group.
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), kBody, any, kContinue));
  // The star fits the body, so only the category can make this fail.
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), kBody, any, 6));
  EXPECT_TRUE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), 7, I4(3), kAny));
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), 8, any, kAny));
  // Attribute 32 is the body, whatever attributes the text has.
  EXPECT_FALSE(CQRKHDAMsgSearchAccess::MatchFilterEntry(record, text.c_str(), kBody, I4(3), kAny));
  // No Filter owns this string, so the test frees it itself; the I4 values hold no memory.
  VariantClear(&any);
}

}  // namespace
}  // namespace msgtest
