// Message writes and deletes through the entry points, on a real message
// file: the append's "category,text" split and its error path, the refused
// message lists, the replace, and the deletes of a range and at a time.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "msg_fixture.h"

namespace msgtest {
namespace {

// A one-entry message list the test owns.
class Message {
 public:
  explicit Message(const std::string& text, DWORD quality = kQuality, int64_t time = 1000)
      : Message(Wide(text), quality, time) {}
  // Code unit by code unit: the BSTR holds all of `units`, NULs included.
  explicit Message(const WString& units, DWORD quality = kQuality, int64_t time = 1000) {
    time_ = Seconds(time);
    quality_ = quality;
    value_.vt = VT_BSTR;
    value_.bstrVal = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    list_ = {1, &time_, &quality_, &value_};
  }
  ~Message() { VariantClear(&value_); }
  ValueList* get() { return &list_; }
  VARIANT& value() { return value_; }

 private:
  FILETIME time_;
  DWORD quality_;
  VARIANT value_;
  ValueList list_;
};

class MessageWrite : public MessageStore {
 protected:
  // The current messages as (category, text).
  std::vector<std::pair<DWORD, std::string>> Current() {
    std::vector<std::pair<DWORD, std::string>> out;
    for (const Stored& m : StoredMessages()) out.emplace_back(m.category, m.text);
    return out;
  }
  std::vector<int32_t> CurrentTimes() {
    std::vector<int32_t> out;
    for (const Stored& m : StoredMessages()) out.push_back(m.time);
    return out;
  }
  // The file made again, holding messages at `times`.
  void Refill(const std::vector<int32_t>& times) {
    // Creation starts from a missing file, so no message of an earlier case survives. An ASSERT
    // that fails in here returns from this helper, not from the calling test.
    std::filesystem::remove(path_);
    ASSERT_EQ(QRVSCreateMsgFile(path_, 256, kQRVSMsgMinTextAreaSize), S_OK);
    PutAt(times);
  }
};

TEST_F(MessageWrite, AppendSplitsTheCategoryFromTheText) {
  struct SplitCase {
    const char* text;
    DWORD category;
    const char* stored;
  };
  const SplitCase cases[] = {
      {"5,Tank high", 5, "Tank high"}, {"5,a,b", 5, "a,b"},     {",x", 0, "x"},
      {"abc,x", 0, "x"},               {"-1,x", 0xFFFFFFFFu, "x"}, {"5,", 5, ""},
      {" +12x,y", 12, "y"},            {"4294967295,z", 0xFFFFFFFFu, "z"},
      {"-2147483648,x", 0x80000000u, "x"},
      {"000000000000000000000000042,x", 42, "x"},  // many digits, a small number
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.text);
    Refill({});
    Message m(c.text, 192);
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(QRKHDAAppendMessage(m.get()), S_OK);
    const int32_t after = static_cast<int32_t>(std::time(nullptr));
    const std::vector<Stored> stored = StoredMessages();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].category, c.category);
    EXPECT_EQ(stored[0].text, c.stored);
    EXPECT_EQ(stored[0].quality, 192u);
    // The time of the append, not the caller's timestamp (1000 s).
    EXPECT_GE(stored[0].time, before);
    EXPECT_LE(stored[0].time, after);
  }
}

TEST_F(MessageWrite, AppendWithoutACommaReportsABadMessageAndStoresNothing) {
  VARIANT nullText{};
  nullText.vt = VT_BSTR;  // no text at all counts as no comma
  for (bool withNull : {false, true}) {
    SCOPED_TRACE(withNull ? "null BSTR" : "no comma");
    Message m("Tank high");
    if (withNull) {
      // The constructor's string is freed before the VARIANT is overwritten. The destructor later
      // clears a VT_BSTR with a null pointer, which frees nothing.
      VariantClear(&m.value());
      m.value() = nullText;
    }
    // Both logs keep growing over the two rounds of the loop, so the checks compare with the
    // counts taken just before the call.
    const size_t traceBefore = TraceLines().size();
    const size_t errorsBefore = ErrorLines().size();
    EXPECT_EQ(QRKHDAAppendMessage(m.get()), E_INVALIDARG);
    EXPECT_TRUE(StoredMessages().empty());
    const std::vector<std::string> errors = ErrorLines();
    ASSERT_EQ(errors.size(), errorsBefore + 1);
    EXPECT_NE(errors.back().find("error=8546 code=0x80070057 "
                                 "OPCHDA/libQRKHDADataAccess/libQRKHDAMsgDataAccess:761 Bat Message"),
              std::string::npos)
        << errors.back();
    const std::vector<std::string> lines = TraceLines();
    // Entry record, text record, exit record, in this order. The text gives the code in decimal
    // and the exit in hex: 2147942487 is 0x80070057, E_INVALIDARG.
    ASSERT_EQ(lines.size(), traceBefore + 3);
    EXPECT_NE(lines[traceBefore + 1].find("lvl=3 Access Lib: Bat Message  ErrCode = 2147942487"),
              std::string::npos)
        << lines[traceBefore + 1];
    EXPECT_NE(lines[traceBefore + 2].find("Access Lib -> HDA OPC I/F: QRKHDAAppendMessage 0x80070057"),
              std::string::npos)
        << lines[traceBefore + 2];
  }
}

// What the append and the replace could not store as given is refused
// whole, with nothing written and nothing reported: a lone surrogate (it
// would become U+FFFD), a NUL inside the BSTR (the text would be cut at it:
// a BSTR's length is its length), and a category that no 32-bit number
// holds (it would wrap: 18446744073709551621 to 5).
TEST_F(MessageWrite, AppendAndReplaceRefuseWhatTheyCouldNotStoreAsGiven) {
  using namespace std::literals;
  Put(20, 1, "old");
  struct RefusedCase {
    const char* name;
    WString units;
    bool appendOnly;  // the replace takes the whole text, no category
  };
  const RefusedCase cases[] = {
      {"lone high surrogate", qrktest::W(u"5,a\xD800" u"b"), false},
      {"lone low surrogate", qrktest::W(u"5,\xDC00"), false},
      {"high surrogate at the end", qrktest::W(u"5,a\xD83D"), false},
      {"pair the wrong way round", qrktest::W(u"5,\xDE00\xD83D"), false},
      {"NUL in the text", qrktest::W(u"5,a\0b"sv), false},
      {"NUL at the end", qrktest::W(u"5,ab\0"sv), false},
      {"NUL in the category", qrktest::W(u"5\0,x"sv), false},
      {"20-digit category", Wide("18446744073709551621,x"), true},
      {"category 2^32", Wide("4294967296,x"), true},
      {"category below -2^31", Wide("-2147483649,x"), true},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    Message m(c.units, kQuality, 20);
    EXPECT_EQ(QRKHDAAppendMessage(m.get()), E_INVALIDARG);
    if (!c.appendOnly) {
      EXPECT_EQ(QRKHDAReplaceMessage(m.get()), E_INVALIDARG);
    }
  }
  EXPECT_EQ(Current(), (std::vector<std::pair<DWORD, std::string>>{{1, "old"}}));
  EXPECT_TRUE(StoredMessages(kQRVSMsgKindModified).empty());
  EXPECT_TRUE(ErrorLines().empty()) << "no \"Bat Message\": each had its comma";

  // Well-formed texts go in code unit for code unit, a surrogate pair kept
  // (the append takes the text after the comma as it is).
  Message replacing(qrktest::W(u"n\xD83D\xDE00"), kQuality, 20);
  EXPECT_EQ(QRKHDAReplaceMessage(replacing.get()), S_OK);
  Message appending(qrktest::W(u"7,\xD83D\xDE00 \x00E9\x4E2D"), kQuality, 20);
  EXPECT_EQ(QRKHDAAppendMessage(appending.get()), S_OK);
  const std::vector<Stored> stored = StoredMessages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].units, qrktest::W(u"n\xD83D\xDE00"));
  EXPECT_EQ(stored[0].category, 1u);
  EXPECT_EQ(stored[1].units, qrktest::W(u"\xD83D\xDE00 \x00E9\x4E2D"));
  EXPECT_EQ(stored[1].category, 7u);
}

TEST_F(MessageWrite, AppendWhenTheFileCannotBeOpenedLooksAtNoText) {
  ASSERT_TRUE(std::filesystem::remove(path_));
  // With a file that opens, the text without a comma would end in E_INVALIDARG. Here both texts
  // give the file's code, which shows that the open comes before the split.
  for (const char* text : {"no comma", "5,with comma"}) {
    SCOPED_TRACE(text);
    Message m(text);
    const size_t traceBefore = TraceLines().size();
    EXPECT_EQ(QRKHDAAppendMessage(m.get()), kQRVSFileNotFound);
    EXPECT_TRUE(ErrorLines().empty());
    EXPECT_EQ(TraceLines().size(), traceBefore + 2);  // entry and exit only
  }
  // A failed append must not leave a new file behind.
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// Entry 0 of the list is read whatever it holds: a list without it, or
// with a value that is no string, is refused before the file is opened.
TEST_F(MessageWrite, AppendAndReplaceRefuseListsWithoutATextEntry) {
  // This message has the same second as the timestamp used in the lists, so a replace that got
  // past the checks would find it and change it.
  Put(20, 1, "old");
  FILETIME time = Seconds(20);
  DWORD quality = kQuality;
  VARIANT text;
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(Wide("5,x").c_str());
  VARIANT number;
  number.vt = VT_I4;
  // The integer shares its storage with bstrVal. Without a check of vt, 0x1234 would be taken for
  // the address of a string.
  number.lVal = 0x1234;
  struct ListCase {
    const char* name;
    ValueList list;
    bool replaceOnly;  // the append reads no timestamp
  };
  ListCase cases[] = {
      {"count 0", {0, &time, &quality, &text}, false},
      {"no qualities", {1, &time, nullptr, &text}, false},
      {"no values", {1, &time, &quality, nullptr}, false},
      {"value not a string", {1, &time, &quality, &number}, false},
      {"no timestamps", {1, nullptr, &quality, &text}, true},
  };
  // A delete that passes its argument checks flushes the engine once, as DeleteOfARange shows. An
  // unchanged count here means the refusal came before that step.
  const int flushesBefore = engine_.flushes;
  EXPECT_EQ(QRKHDAAppendMessage(nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAReplaceMessage(nullptr), E_INVALIDARG);
  for (ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.replaceOnly) {
      EXPECT_EQ(QRKHDAAppendMessage(&c.list), E_INVALIDARG);
    }
    EXPECT_EQ(QRKHDAReplaceMessage(&c.list), E_INVALIDARG);
  }
  EXPECT_EQ(engine_.flushes, flushesBefore);
  EXPECT_TRUE(ErrorLines().empty());
  EXPECT_EQ(Current(), (std::vector<std::pair<DWORD, std::string>>{{1, "old"}}));
  EXPECT_TRUE(StoredMessages(kQRVSMsgKindModified).empty());
  // With the timestamps the append reads nothing else: the list is taken.
  ValueList noTimes{1, nullptr, &quality, &text};
  EXPECT_EQ(QRKHDAAppendMessage(&noTimes), S_OK);
  // The lists borrow this one string, so it is freed once, after the last call that reads it.
  VariantClear(&text);
}

TEST_F(MessageWrite, ReplaceKeepsTheOldMessageAsAModifiedOne) {
  Put(10, 3, "first");
  Put(20, 3, "old");
  Message m("5,new", 0x40, 20);
  EXPECT_EQ(QRKHDAReplaceMessage(m.get()), S_OK);
  const std::vector<Stored> current = StoredMessages();
  // The count stays at two: the new text takes the place of the message at 20, and the old text
  // moves to the modified ones.
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[1].text, "5,new");  // no category split
  EXPECT_EQ(current[1].time, 20);
  // The category is that of the replaced message. The 5 in "5,new" is plain text to a replace.
  EXPECT_EQ(current[1].category, 3u);
  EXPECT_EQ(current[1].quality, 0x40u);
  const std::vector<Stored> modified = StoredMessages(kQRVSMsgKindModified);
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0].text, "old");
  // No message exactly at the time: nothing changed.
  Message missing("x", kQuality, 15);
  EXPECT_EQ(QRKHDAReplaceMessage(missing.get()), QRKHDA_S_NO_DATA);
  EXPECT_EQ(StoredMessages().size(), 2u);
}

TEST_F(MessageWrite, DeleteOfARange) {
  struct DeleteCase {
    const char* name;
    int64_t start, end;
    HRESULT hr;
    std::vector<int32_t> left;
  };
  // Both bounds belong to the range: 20 to 40 removes 20, 30 and 40 and leaves 10 and 50. A time
  // of 0 means the bound is absent, so 40 with no end removes 40 and 50.
  const std::vector<DeleteCase> cases = {
      {"both bounds", 20, 40, S_OK, {10, 50}},
      {"bounds in either order", 40, 20, S_OK, {10, 50}},
      {"only a start runs to the latest", 40, 0, S_OK, {10, 20, 30}},
      {"only an end runs back to the oldest", 0, 20, S_OK, {30, 40, 50}},
      {"nothing in the range", 60, 70, QRKHDA_S_NO_DATA, {10, 20, 30, 40, 50}},
      {"both bounds zero", 0, 0, E_INVALIDARG, {10, 20, 30, 40, 50}},
  };
  for (const DeleteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Refill({10, 20, 30, 40, 50});
    const int flushesBefore = engine_.flushes;
    EXPECT_EQ(QRKHDADeleteMessage(Seconds(c.start), Seconds(c.end)), c.hr);
    EXPECT_EQ(CurrentTimes(), c.left);
    // A range without messages still costs one flush, since that is known only after the file has
    // been looked at. The refused call with two zero bounds does none.
    EXPECT_EQ(engine_.flushes - flushesBefore, c.hr == E_INVALIDARG ? 0 : 1);
  }
}

TEST_F(MessageWrite, DeleteAtATime) {
  // Two messages share second 30, and the delete at 30 must take both. Nothing is stored at 35,
  // and the neighbours at 30 and 40 do not stand in for it.
  PutAt({10, 20, 30, 30, 40});
  EXPECT_EQ(QRKHDADeleteMessageAtTime(Seconds(0)), E_INVALIDARG);
  EXPECT_EQ(QRKHDADeleteMessageAtTime(Seconds(35)), QRKHDA_S_NO_DATA);
  EXPECT_EQ(QRKHDADeleteMessageAtTime(Seconds(30)), S_OK);
  EXPECT_EQ(CurrentTimes(), (std::vector<int32_t>{10, 20, 40}));
  // Deleted messages stay in the file as modified ones, one for each of the two at 30.
  EXPECT_EQ(StoredMessages(kQRVSMsgKindModified).size(), 2u);
  // With the file gone, calls whose arguments are valid report the missing file instead of no
  // data.
  ASSERT_TRUE(std::filesystem::remove(path_));
  EXPECT_EQ(QRKHDADeleteMessageAtTime(Seconds(10)), kQRVSFileNotFound);
  EXPECT_EQ(QRKHDADeleteMessage(Seconds(10), Seconds(20)), kQRVSFileNotFound);
  Message m("x", kQuality, 10);
  EXPECT_EQ(QRKHDAReplaceMessage(m.get()), kQRVSFileNotFound);
}

TEST_F(MessageWrite, TraceNamesAndCodes) {
  // Declared before the table because the lambdas capture it by reference and run later, in the
  // loop.
  Message m("5,x");
  struct TraceCase {
    const char* name;
    std::function<HRESULT()> call;
    const char* code;
  };
  // The codes cover a success, two refusals and a range without messages: the append stores its
  // message at the current time, so seconds 1 to 2 stay empty and the delete gives the no-data
  // code.
  const TraceCase cases[] = {
      {"QRKHDAAppendMessage", [&] { return QRKHDAAppendMessage(m.get()); }, "0x00000000"},
      {"QRKHDAReplaceMessage", [&] { return QRKHDAReplaceMessage(nullptr); }, "0x80070057"},
      {"QRKHDADeleteMessage", [&] { return QRKHDADeleteMessage(Seconds(1), Seconds(2)); }, "0x27216005"},
      {"QRKHDADeleteMessageAtTime", [&] { return QRKHDADeleteMessageAtTime(Seconds(0)); }, "0x80070057"},
  };
  for (const TraceCase& c : cases) {
    const size_t before = TraceLines().size();
    // The result is dropped on purpose; the code is checked in the exit record.
    c.call();
    const std::vector<std::string> lines = TraceLines();
    ASSERT_EQ(lines.size(), before + 2) << c.name;
    EXPECT_NE(lines[before].find(std::string("HDA OPC I/F -> Access Lib: ") + c.name), std::string::npos)
        << lines[before];
    EXPECT_NE(lines[before + 1].find(std::string("Access Lib -> HDA OPC I/F: ") + c.name + " " + c.code),
              std::string::npos)
        << lines[before + 1];
  }
}

}  // namespace
}  // namespace msgtest
