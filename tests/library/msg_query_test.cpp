// The message category and attribute queries on the engine stand-in
// (fake_msg_engine.h): the engine's lists copied into blocks the caller owns,
// the body text attribute added, engine errors passed through, and every
// allocation failure (tests/support/failing_allocator.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "failing_allocator.h"
#include "msg_fixture.h"

namespace msgtest {
namespace {

using qrktest::alloc::FailAt;
using qrktest::alloc::LiveBlocks;

// The value appears in the trace as 0x27210001. Its top bit is clear, so FAILED() does not catch
// it; whether outputs were written has to be decided by comparing with S_OK.
constexpr HRESULT kOutOfWorkMemory = QRKHDA_S_OUT_OF_WORK_MEMORY;

// Sentinels that show an output was not written.
DWORD* const kUntouchedIds = reinterpret_cast<DWORD*>(0x10);
WCHAR** const kUntouchedDescriptions = reinterpret_cast<WCHAR**>(0x20);
VARTYPE* const kUntouchedTypes = reinterpret_cast<VARTYPE*>(0x30);
constexpr DWORD kUntouchedCount = 0xDEAD;

// Runs the category query once, on construction, and owns the blocks that a successful call hands
// over. Keep a result in one object: a copy would free the same blocks again.
struct Categories {
  HRESULT hr;
  DWORD count = kUntouchedCount;
  DWORD* ids = kUntouchedIds;
  WCHAR** descriptions = kUntouchedDescriptions;

  // The member initializers run before this body, so the sentinels are in place when the query
  // gets the addresses.
  Categories() { hr = QRKHDAQueryMessageCategories(&count, &ids, &descriptions); }
  bool Untouched() const {
    return count == kUntouchedCount && ids == kUntouchedIds && descriptions == kUntouchedDescriptions;
  }
  ~Categories() {
    // After any other result the pointers are still sentinels, which must not reach CoTaskMemFree.
    // SUCCEEDED() would let the out-of-memory code through, hence the exact comparison.
    if (hr != S_OK) return;
    // The strings go first, because their addresses are held in the array freed next.
    for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(ids);
  }
};

// Works as Categories does, with the type array as a fourth output that is checked and freed along
// with the others.
struct Attributes {
  HRESULT hr;
  DWORD count = kUntouchedCount;
  DWORD* ids = kUntouchedIds;
  WCHAR** descriptions = kUntouchedDescriptions;
  VARTYPE* types = kUntouchedTypes;

  explicit Attributes(DWORD category) {
    hr = QRKHDAQueryMessageAttributes(category, &count, &ids, &descriptions, &types);
  }
  bool Untouched() const {
    return count == kUntouchedCount && ids == kUntouchedIds && descriptions == kUntouchedDescriptions &&
           types == kUntouchedTypes;
  }
  // Needs a result of S_OK: otherwise count is 0xDEAD and descriptions is a sentinel, and the loop
  // would read through it.
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (DWORD i = 0; i < count; ++i) out.push_back(Narrow(descriptions[i]));
    return out;
  }
  ~Attributes() {
    if (hr != S_OK) return;
    for (DWORD i = 0; i < count; ++i) CoTaskMemFree(descriptions[i]);
    CoTaskMemFree(descriptions);
    CoTaskMemFree(ids);
    CoTaskMemFree(types);
  }
};

class MessageQuery : public MessageStore {
 public:
  // ExpectEveryAllocationFailure is a free function and cannot call the protected TraceLines(), so
  // the fixture opens it here.
  std::vector<std::string> TraceLinesNow() const { return TraceLines(); }

 protected:
  // Three different types, so a type paired with the wrong ID shows up in the comparison.
  void ThreeAttributes() {
    engine_.attributes[4] = {{7, Wide("Tank"), VT_BSTR}, {9, Wide("Level"), VT_R8}, {11, Wide("Count"), VT_I4}};
  }
  // The IDs are deliberately unsorted, so a query that sorted them would fail the order test. The
  // last description is empty but still costs an allocation of its own.
  void ThreeCategories() {
    engine_.categories = {{5, Wide("Alarm")}, {1, Wide("Event")}, {300, Wide("")}};
  }
};

// An empty list is a success with a count of 0, and the caller still gets two arrays to free.
TEST_F(MessageQuery, NoCategories) {
  const Categories c;
  ASSERT_EQ(c.hr, S_OK);
  EXPECT_EQ(c.count, 0u);
  EXPECT_NE(c.ids, nullptr);
  EXPECT_NE(c.descriptions, nullptr);
}

TEST_F(MessageQuery, CategoriesAreCopiedInTheEnginesOrder) {
  ThreeCategories();
  const Categories c;
  ASSERT_EQ(c.hr, S_OK);
  ASSERT_EQ(c.count, 3u);
  EXPECT_EQ(std::vector<DWORD>(c.ids, c.ids + 3), (std::vector<DWORD>{5, 1, 300}));
  // The copies outlive the engine's strings, which are released by now.
  EXPECT_EQ(Narrow(c.descriptions[0]), "Alarm");
  EXPECT_EQ(Narrow(c.descriptions[1]), "Event");
  // An empty description comes back as an allocated string holding just its terminator, not as
  // null, so callers can free and read it like the others.
  ASSERT_NE(c.descriptions[2], nullptr);
  EXPECT_EQ(c.descriptions[2][0], 0);
}

TEST_F(MessageQuery, NoAttributesGiveTheBodyTextAlone) {
  // Gives category 4 an empty list, which differs from a category without an entry: that one is
  // answered with E_INVALIDARG.
  engine_.attributes[4] = {};
  const Attributes a(4);
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(a.count, 1u);
  EXPECT_EQ(a.ids[0], QRKHDA_MSG_ATTR_BODY_TEXT);
  EXPECT_EQ(a.types[0], VT_BSTR);
  EXPECT_EQ(a.Texts(), std::vector<std::string>{"Event notification message"});
}

// The body text entry (ID 32, VT_BSTR) follows the engine's own, so three attributes give a count
// of 4 in the three arrays alike.
TEST_F(MessageQuery, ThreeAttributesAndTheBodyTextLast) {
  ThreeAttributes();
  const Attributes a(4);
  ASSERT_EQ(a.hr, S_OK);
  ASSERT_EQ(a.count, 4u);
  EXPECT_EQ(std::vector<DWORD>(a.ids, a.ids + 4), (std::vector<DWORD>{7, 9, 11, 32}));
  EXPECT_EQ(std::vector<VARTYPE>(a.types, a.types + 4),
            (std::vector<VARTYPE>{VT_BSTR, VT_R8, VT_I4, VT_BSTR}));
  EXPECT_EQ(a.Texts(), (std::vector<std::string>{"Tank", "Level", "Count", "Event notification message"}));
  EXPECT_EQ(engine_.attributeQueries, std::vector<DWORD>{4});
}

TEST_F(MessageQuery, EngineErrorsComeBackWithTheOutputsUntouched) {
  ThreeCategories();
  ThreeAttributes();
  // A category the engine does not know: its answer, whatever it is.
  const Attributes unknown(0xFFFFFFFFu);
  EXPECT_EQ(unknown.hr, E_INVALIDARG);
  EXPECT_TRUE(unknown.Untouched());
  EXPECT_EQ(engine_.attributeQueries, std::vector<DWORD>{0xFFFFFFFFu});
  // The lists stay filled, so the failures below can come from these result codes alone.
  engine_.categoriesResult = QRKHDA_MSG_E_NOT_STARTED;
  engine_.attributesResult = QRKHDA_MSG_E_NOT_STARTED;
  const Categories c;
  EXPECT_EQ(c.hr, QRKHDA_MSG_E_NOT_STARTED);
  EXPECT_TRUE(c.Untouched());
  const Attributes a(4);
  EXPECT_EQ(a.hr, QRKHDA_MSG_E_NOT_STARTED);
  EXPECT_TRUE(a.Untouched());
}

// Each call leaves out one output and passes valid pointers for the rest, so that one pointer is
// the reason for the refusal.
TEST_F(MessageQuery, MissingOutputsAreRefused) {
  DWORD count = 0;
  DWORD* ids = nullptr;
  WCHAR** descriptions = nullptr;
  VARTYPE* types = nullptr;
  EXPECT_EQ(QRKHDAQueryMessageCategories(nullptr, &ids, &descriptions), E_INVALIDARG);
  EXPECT_EQ(QRKHDAQueryMessageCategories(&count, nullptr, &descriptions), E_INVALIDARG);
  EXPECT_EQ(QRKHDAQueryMessageCategories(&count, &ids, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAQueryMessageAttributes(4, &count, &ids, &descriptions, nullptr), E_INVALIDARG);
  EXPECT_EQ(QRKHDAQueryMessageAttributes(4, nullptr, &ids, &descriptions, &types), E_INVALIDARG);
  // The attribute query checks its pointers before it asks the engine.
  EXPECT_TRUE(engine_.attributeQueries.empty());
}

TEST_F(MessageQuery, TraceNames) {
  // Counted relative to the lines already in the log. A query writes one line on entry and one on
  // exit, so the two queries add 4.
  const size_t before = TraceLines().size();
  { const Categories c; }
  { const Attributes a(99); }
  const std::vector<std::string> lines = TraceLines();
  ASSERT_EQ(lines.size(), before + 4);
  EXPECT_NE(lines[before].find("HDA OPC I/F -> Access Lib: QRKHDAQueryMessageCategories"), std::string::npos);
  EXPECT_NE(lines[before + 1].find("Access Lib -> HDA OPC I/F: QRKHDAQueryMessageCategories 0x00000000"),
            std::string::npos);
  EXPECT_NE(lines[before + 2].find("HDA OPC I/F -> Access Lib: QRKHDAQueryMessageAttributes"), std::string::npos);
  // Category 99 has no attributes entered, so the exit line carries E_INVALIDARG, 0x80070057.
  EXPECT_NE(lines[before + 3].find("Access Lib -> HDA OPC I/F: QRKHDAQueryMessageAttributes 0x80070057"),
            std::string::npos);
}

// Allocation k of a query fails, for every k the query makes: its result
// arrays (an exit record with E_OUTOFMEMORY before the one with the
// result) or a description copy; the result is 0x27210001, the outputs are
// untouched and nothing stays allocated.
struct Failure {
  // Counted from 1, starting at the FailAt call just before the query.
  long allocation;
  bool resultArray;  // one of the result arrays, not a description copy
};

// The callable makes one query, checks its result code and returns whether the outputs stayed
// untouched. It has to work that out while its result object is still alive.
template <typename Query>
void ExpectEveryAllocationFailure(MessageQuery* test, const char* name, const std::vector<Failure>& failures,
                                  Query query) {
  for (const Failure& f : failures) {
    SCOPED_TRACE("allocation " + std::to_string(f.allocation));
    // Both readings of LiveBlocks happen while this function holds no vector of trace lines, so
    // the comparison is about the query.
    const size_t live = LiveBlocks();
    const size_t before = test->TraceLinesNow().size();
    FailAt(f.allocation);
    const bool untouched = query();
    // Disarmed before anything else runs; if the query made fewer allocations than expected, the
    // pending failure would otherwise hit the test's own code.
    FailAt(0);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(LiveBlocks(), live);
    const std::vector<std::string> lines = test->TraceLinesNow();
    const std::string exit = std::string("Access Lib -> HDA OPC I/F: ") + name + " ";
    if (f.resultArray) {
      // Entry line, exit line with E_OUTOFMEMORY, then exit line with the final result. The size
      // is asserted first because the next check indexes into the lines.
      ASSERT_EQ(lines.size(), before + 3);
      EXPECT_NE(lines[before + 1].find(exit + "0x8007000E"), std::string::npos) << lines[before + 1];
    } else {
      // A failed description copy leaves no exit line of its own: just the entry and the final
      // result.
      ASSERT_EQ(lines.size(), before + 2);
    }
    EXPECT_NE(lines.back().find(exit + "0x27210001"), std::string::npos) << lines.back();
  }
}

TEST_F(MessageQuery, CategoriesOutOfMemory) {
  ThreeCategories();
  // The ID array, the description array, then the three copies.
  ExpectEveryAllocationFailure(this, "QRKHDAQueryMessageCategories",
                               {{1, true}, {2, true}, {3, false}, {4, false}, {5, false}}, [] {
                                 const Categories c;
                                 EXPECT_EQ(c.hr, kOutOfWorkMemory);
                                 return c.Untouched();
                               });
  // The sixth allocation is no longer the query's.
  FailAt(6);
  // Two arrays and three copies make 5 allocations. Success here proves that the list of failures
  // above leaves none out.
  const Categories c;
  // The sixth allocation may not have happened yet, so the failure is switched off before the
  // checks and the tear-down.
  FailAt(0);
  EXPECT_EQ(c.hr, S_OK);
}

TEST_F(MessageQuery, AttributesOutOfMemory) {
  ThreeAttributes();
  // The ID, description and type arrays, the three copies, the body text's.
  ExpectEveryAllocationFailure(
      this, "QRKHDAQueryMessageAttributes",
      {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}, {6, false}, {7, false}}, [] {
        const Attributes a(4);
        EXPECT_EQ(a.hr, kOutOfWorkMemory);
        return a.Untouched();
      });
  // Three arrays, three copies and the body text make 7, so a failure set for the eighth does not
  // reach the query.
  FailAt(8);
  const Attributes a(4);
  FailAt(0);
  EXPECT_EQ(a.hr, S_OK);
}

// The arrays are allocated even for empty lists: 2 allocations for the categories, and 3 plus the
// body text copy for the attributes.
TEST_F(MessageQuery, EmptyListsOutOfMemory) {
  engine_.attributes[4] = {};
  ExpectEveryAllocationFailure(this, "QRKHDAQueryMessageCategories", {{1, true}, {2, true}}, [] {
    const Categories c;
    EXPECT_EQ(c.hr, kOutOfWorkMemory);
    return c.Untouched();
  });
  ExpectEveryAllocationFailure(this, "QRKHDAQueryMessageAttributes", {{1, true}, {2, true}, {3, true}, {4, false}},
                               [] {
                                 const Attributes a(4);
                                 EXPECT_EQ(a.hr, kOutOfWorkMemory);
                                 return a.Untouched();
                               });
}

}  // namespace
}  // namespace msgtest
