// The decoder behind `qhda inspect`: a trend, annotation, close or message
// file's bytes, as they lie on disk, taken apart into the head, the records
// and what is wrong with them. It reads through a ByteSource in pieces of a
// bounded size, walking the records in order, so a file of any size is
// inspected in memory that does not grow with it: every record is counted
// and checked, and only the records a selection asks for are kept whole.
// It checks every offset before it reads, and writes nothing. What the
// storage library's Open refuses is a problem marked `corrupt`; what it
// accepts but a reader should know (a record time before 1970, a cut-short
// append) is a problem that is not.
#ifndef TOOLS_QHDA_INSPECT_FILE_H_
#define TOOLS_QHDA_INSPECT_FILE_H_

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "QRKHDACloseFormat.h"
#include "QRVSAnnotationFormat.h"
#include "QRVSMsgFormat.h"
#include "QRVSTrendFormat.h"

namespace qhda {

enum class InspectKind { kAuto, kTrend, kAnnotation, kClose, kMessage };

// ---- Reading ----

// The bytes the decoder reads: a file (FileSource) or bytes in memory
// (MemorySource). An I/O seam: the decoder asks for the pieces it needs,
// in order, and never for more than a bounded piece at a time.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Copies bytes [at, at + n) to `out`; false when they are not all in the
  // source or cannot be read.
  virtual bool Read(uint64_t at, uint64_t n, uint8_t* out) = 0;
  // The region that starts at `at` (below Size()): its end, and whether it
  // is a hole of a sparse file, known to read as zeros without being read.
  // A source that knows no holes calls everything data.
  virtual uint64_t Region(uint64_t /*at*/, bool* hole) {
    *hole = false;
    return Size();
  }
};

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  bool Read(uint64_t at, uint64_t n, uint8_t* out) override;

 private:
  const std::vector<uint8_t>& bytes_;
};

// A regular file, opened under the shared lock that the storage library's
// readers take (a writer of this system finishes its call first, so no
// record is read half written), held until the source is destroyed. Its
// size is the one it had when the lock was taken.
class FileSource : public ByteSource {
 public:
  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // False, with `error` saying why, for a file that cannot be opened, or is
  // not a regular file.
  bool Open(const std::string& path, std::string* error);
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t at, uint64_t n, uint8_t* out) override;
  uint64_t Region(uint64_t at, bool* hole) override;
  // Why a read failed ("PATH: read error: ..."); empty while none has.
  const std::string& Error() const { return error_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::string path_;
  std::string error_;
};

// Which records an inspection keeps whole, with their values and texts
// (the others are counted and checked, then let go): records first to last
// by number, at most `limit` of them; or, with byNumber false, the newest
// `limit` written ones, as the file's order shows them. limit 0: no bound.
struct RecordSelection {
  bool byNumber = true;
  uint64_t first = 0;
  uint64_t last = std::numeric_limits<uint64_t>::max();
  uint64_t limit = 0;
};

struct InspectProblem {
  uint64_t offset = 0;  // the byte the problem is at
  std::string text;     // what is wrong, with the numbers found
  bool corrupt = false;  // the storage library refuses the file for it
};

// ---- Trend files ----

enum class SlotState { kEmpty, kValid, kDeleted, kOther };

// What the reads make of a slot.
enum class ReadFate {
  kNone,                // empty or unknown status: no read visits it
  kRaw,                 // valid: a raw read of its time returns it
  kSuperseded,          // valid, but a later-written valid record has a time not later
  kModified,            // deleted: a modified read returns it
  kSupersededDeleted,   // deleted, superseded among the deleted records
};

// The head's fields as the format's codec decodes them (QRVSTrendFormat.h).
struct TrendHead : tagQRVSTrFileHead {
  TrendHead() : tagQRVSTrFileHead{} {}
  bool reservedZero = true;
};

struct TrendSlot {
  uint32_t slot = 0;
  uint64_t offset = 0;  // byte of the slot in the file
  uint8_t status = 0;
  SlotState state = SlotState::kEmpty;
  uint32_t quality = 0;
  int32_t time = 0;
  int64_t age = -1;  // place in write order among written slots, 0 the oldest; -1 empty
  ReadFate fate = ReadFate::kNone;
  int64_t supersededBy = -1;  // slot of the first later-written record that supersedes it
  bool stepBack = false;  // valid, and its time is not later than the valid one written before
  std::vector<uint8_t> value;  // the value field's valueSize bytes
};

struct TrendInspection {
  TrendHead head;
  bool headComplete = false;   // the file holds the 32-byte head
  bool shapeValid = false;     // recordCount, valueSize acceptable: slots have a size
  uint32_t recordSize = 0;     // 12 + valueSize
  uint64_t expectedSize = 0;   // 32 + recordCount * recordSize
  uint32_t slotsInFile = 0;     // the slots wholly inside the file (at most recordCount)
  // The selected slots: by slot number, or the newest in write order (by
  // slot number when nextRecord gives no order).
  std::vector<TrendSlot> slots;
  uint32_t valid = 0, deleted = 0, empty = 0, other = 0;
  uint32_t stepBacks = 0;      // valid records whose time is not later than the one written before
  std::vector<uint32_t> stepBackSlots;  // their slots, by slot number
  uint32_t superseded = 0;     // valid records superseded
  uint32_t rawReadable = 0;    // valid records a raw read returns
  int64_t oldestSlot = -1, newestSlot = -1;  // of the written slots, in ring order
  int32_t firstTime = 0, lastTime = 0;       // earliest and latest valid time (valid > 0)
};

// ---- Annotation files ----

// The record's fixed part as the format's codec decodes it
// (QRVSAnnotationFormat.h): status, the lengths in UTF-16 code units, the
// two FILETIMEs (100 ns since 1601).
struct AnnotationRecord : QRVSAnnotationFixed {
  uint32_t number = 0;
  uint64_t offset = 0;
  std::string text;  // UTF-8 of the stored UTF-16
  std::string user;
  uint32_t timeOrder = 0;  // place among the live records in time order (equal times in write order)
};

// The head's fields as the format's codec decodes them.
struct AnnotationInspection : QRVSAnnotationHead {
  bool headComplete = false;
  std::string magic;  // the magic's bytes at offset 0, printable
  bool magicValid = false;
  uint32_t recordsRead = 0;  // the records that hold together
  std::vector<AnnotationRecord> records;  // the selected ones among them, in write order
  uint32_t live = 0, deleted = 0;
  uint64_t trailingBytes = 0;  // bytes after the head's dataSize
};

// ---- Close files ----

struct CloseSlot {
  uint32_t slot = 0;
  uint64_t offset = 0;
  uint8_t status = 0;  // 0 unwritten, 0x80 valid, 0x01 deleted
  SlotState state = SlotState::kEmpty;
  int32_t time = 0;  // the period's start, seconds since 1970
  uint32_t quality = 0;
  uint32_t held = 0;  // bit (1 << aggregate ID) per value written
  std::array<uint8_t, kQRKCloseImageEntrySize> entry{};  // the entry's bytes

  // The field of a stored aggregate (kQRKCloseAggregates), held or not: a
  // COUNT as its whole number, the actual times as OLE dates; 0 for an ID
  // with no field.
  double Field(DWORD aggregateId) const;
};

// The head's fields as the format's codec decodes them (QRKHDACloseFormat.h).
struct CloseInspection : QRKCloseHead {
  bool headComplete = false;
  std::string magic;  // the magic's bytes at offset 0, printable
  uint64_t expectedSize = 0;      // 40 + recordCount * 100
  uint32_t slotsInFile = 0;       // the entries wholly inside the file (at most recordCount)
  // The selected entries: by number, or the newest in ring order.
  std::vector<CloseSlot> slots;
  uint32_t valid = 0, deleted = 0, empty = 0, other = 0;
};

// ---- Message files ----

enum class MessageState {
  kEmpty,     // status 0: no message
  kCurrent,   // 0x01: the reads return it
  kReplaced,  // 0x02: an older version; the modified read returns it
  kDeleted,   // 0x04: the modified read returns it
  kCutShort,  // the append at nextEntry that was cut short: passed over, written over next
  kBroken,    // breaks the file's rules (unknown status, a text outside the stream): reads refuse the file
};

// The entry's fields as the format's codec decodes them (QRVSMsgFormat.h):
// status, textLength in UTF-16 code units, textPos in the text stream,
// time in seconds since 1970, category, quality.
struct MessageEntry : QRVSMsgEntry {
  uint32_t entry = 0;
  uint64_t offset = 0;
  MessageState state = MessageState::kEmpty;
  int64_t age = -1;        // place in write order among the written entries, 0 the oldest; -1 empty
  int64_t timeOrder = -1;  // place of a current message in a forward read (time, then write order); -1 others
  bool textRead = false;   // the text bytes lie in the file and were read
  std::u16string text;     // the stored text (layout: doc/file-formats.md#message-text)
};

// The head's fields as the format's codec decodes them.
struct MessageInspection : QRVSMsgHead {
  bool headComplete = false;
  std::string magic;  // the magic's bytes at offset 0, printable
  bool shapeValid = false;      // entryCount and textAreaSize within their limits
  uint64_t expectedSize = 0;    // 64 + 32 * entryCount + textAreaSize
  uint64_t textEnd = 0;         // end of the text stream, from the newest entry
  uint32_t entriesInFile = 0;   // the entries wholly inside the file (at most entryCount)
  // The selected entries, with their texts: by number, or the newest in
  // ring order.
  std::vector<MessageEntry> entries;
  uint32_t current = 0, replaced = 0, deleted = 0, empty = 0, cutShort = 0, broken = 0;
  int64_t oldestEntry = -1, newestEntry = -1;  // of the written entries, in ring order
  int32_t firstTime = 0, lastTime = 0;         // earliest and latest message time (written entries)
};

struct Inspection {
  InspectKind kind = InspectKind::kTrend;
  uint64_t fileSize = 0;
  std::vector<InspectProblem> problems;  // in the order of their bytes
  TrendInspection trend;
  AnnotationInspection annotation;
  CloseInspection close;
  MessageInspection message;

  bool Corrupt() const {
    for (const InspectProblem& p : problems) {
      if (p.corrupt) return true;
    }
    return false;
  }
};

// The kind of the file: an annotation file starts with QRVSANNO, a close
// file with QRKC, a message file with QRVSMSGF; a file whose path runs
// through a directory named "Annotation", "Close" or "Message" is taken as
// one too (so a damaged magic is reported as such); anything else is a
// trend file. `bytes`: the file's first bytes (8 are enough).
InspectKind DetectKind(const std::string& path, const std::vector<uint8_t>& bytes);

// Takes the file apart, keeping the records `selection` asks for. `kind`
// kAuto looks at the bytes only (the magic). A read of the source that
// fails ends the walk where it failed (FileSource::Error says why).
Inspection Inspect(ByteSource& source, InspectKind kind, const RecordSelection& selection);

// The same on bytes in memory; by default every record is kept.
Inspection InspectBytes(const std::vector<uint8_t>& bytes, InspectKind kind,
                        const RecordSelection& selection = RecordSelection{});

// The value of a slot, decoded by the head's data type with the shared trend
// value codec: numbers as decimal text, VT_BOOL as true/false, strings as
// their UTF-8 text. `numeric` tells whether the text is a JSON number.
// A data type the codec refuses gives the field's bytes in hex.
std::string TrendValueText(const TrendInspection& trend, const TrendSlot& slot, bool* numeric = nullptr);

// Names for the output.
const char* SlotStateName(SlotState state);
const char* ReadFateName(ReadFate fate);
const char* MessageStateName(MessageState state);

}  // namespace qhda

#endif  // TOOLS_QHDA_INSPECT_FILE_H_
