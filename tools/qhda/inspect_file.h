// The decoder behind `qhda inspect`: a trend, annotation, close or message
// file's bytes, as
// they lie on disk, taken apart into the head, the records and what is wrong
// with them. Pure: it works on bytes in memory (read whole, never mapped),
// checks every offset before it reads, and writes nothing. What the storage
// library's Open refuses is a problem marked `corrupt`; what it accepts but a
// reader should know (a record time before 1970, a cut-short append) is a
// problem that is not.
#ifndef TOOLS_QHDA_INSPECT_FILE_H_
#define TOOLS_QHDA_INSPECT_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace qhda {

enum class InspectKind { kAuto, kTrend, kAnnotation, kClose, kMessage };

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

struct TrendHead {
  uint32_t nextRecord = 0;
  uint32_t recordCount = 0;
  uint32_t appendCount = 0;
  uint16_t dataType = 0;
  uint16_t valueSize = 0;
  uint64_t changeCount = 0;  // +1 by every writer; 0 in files no writer of this version changed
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
};

struct TrendInspection {
  TrendHead head;
  bool headComplete = false;   // the file holds the 32-byte head
  bool shapeValid = false;     // recordCount, valueSize acceptable: slots have a size
  uint32_t recordSize = 0;     // 12 + valueSize
  uint64_t expectedSize = 0;   // 32 + recordCount * recordSize
  std::vector<TrendSlot> slots;  // the slots wholly inside the file, by slot number
  uint32_t valid = 0, deleted = 0, empty = 0, other = 0;
  uint32_t stepBacks = 0;      // valid records whose time is not later than the one written before
  uint32_t superseded = 0;     // valid records superseded
  uint32_t rawReadable = 0;    // valid records a raw read returns
  int64_t oldestSlot = -1, newestSlot = -1;  // of the written slots, in ring order
  int32_t firstTime = 0, lastTime = 0;       // earliest and latest valid time (valid > 0)
};

// ---- Annotation files ----

struct AnnotationRecord {
  uint32_t number = 0;
  uint64_t offset = 0;
  uint8_t status = 0;  // 0x80 live, 0x01 deleted
  uint64_t time = 0;             // FILETIME, 100 ns since 1601
  uint64_t annotationTime = 0;
  std::string text;  // UTF-8 of the stored UTF-16
  std::string user;
  uint32_t timeOrder = 0;  // place among the live records in time order (equal times in write order)
};

struct AnnotationInspection {
  bool headComplete = false;
  std::string magic;  // the 8 bytes at offset 0, printable
  bool magicValid = false;
  uint32_t version = 0;
  uint32_t recordCount = 0;
  uint64_t dataSize = 0;
  std::vector<AnnotationRecord> records;  // the records that hold together, in write order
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
  int32_t count = 0;
  double total = 0, average = 0, timeAverage = 0, minimum = 0, minimumTime = 0, maximum = 0,
         maximumTime = 0, start = 0, end = 0, delta = 0;  // the two times are OLE dates
};

struct CloseInspection {
  bool headComplete = false;
  std::string magic;  // the 4 bytes at offset 0, printable
  uint32_t version = 0, fileType = 0, nextRecord = 0, appendCount = 0, recordCount = 0;
  uint64_t expectedSize = 0;      // 40 + recordCount * 100
  std::vector<CloseSlot> slots;  // the entries wholly inside the file (at most recordCount), by number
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

struct MessageEntry {
  uint32_t entry = 0;
  uint64_t offset = 0;
  uint8_t status = 0;
  MessageState state = MessageState::kEmpty;
  uint32_t textLength = 0;  // UTF-16 code units
  uint64_t textPos = 0;     // position in the text stream
  int32_t time = 0;         // seconds since 1970
  uint32_t category = 0;
  uint32_t quality = 0;
  int64_t age = -1;        // place in write order among the written entries, 0 the oldest; -1 empty
  int64_t timeOrder = -1;  // place of a current message in a forward read (time, then write order); -1 others
  bool textRead = false;   // the text bytes lie in the file and were read
  std::u16string text;     // the stored text (layout: doc/file-formats.md#message-text)
};

struct MessageInspection {
  bool headComplete = false;
  std::string magic;  // the 8 bytes at offset 0, printable
  uint32_t version = 0, entryCount = 0, textAreaSize = 0, nextEntry = 0, appendCount = 0;
  bool shapeValid = false;      // entryCount and textAreaSize within their limits
  uint64_t expectedSize = 0;    // 64 + 32 * entryCount + textAreaSize
  uint64_t textEnd = 0;         // end of the text stream, from the newest entry
  std::vector<MessageEntry> entries;  // the entries wholly inside the file, by number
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
// trend file.
InspectKind DetectKind(const std::string& path, const std::vector<uint8_t>& bytes);

// Takes the file apart. `kind` kAuto looks at the bytes only (the magic).
Inspection InspectBytes(const std::vector<uint8_t>& bytes, InspectKind kind);

// The value of a slot, decoded by the head's data type with the shared trend
// value codec: numbers as decimal text, VT_BOOL as true/false, strings as
// their UTF-8 text. `numeric` tells whether the text is a JSON number.
// A data type the codec refuses gives the field's bytes in hex.
std::string TrendValueText(const std::vector<uint8_t>& bytes, const TrendInspection& trend,
                           const TrendSlot& slot, bool* numeric = nullptr);

// Reads a regular file whole into `bytes`, holding the shared lock that the
// storage library's readers take. False, with `error` saying why,
// for a file that cannot be opened or read, or is not a regular file.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);

// Names for the output.
const char* SlotStateName(SlotState state);
const char* ReadFateName(ReadFate fate);
const char* MessageStateName(MessageState state);

}  // namespace qhda

#endif  // TOOLS_QHDA_INSPECT_FILE_H_
