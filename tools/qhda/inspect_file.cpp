// The decoder behind `qhda inspect` (inspect_file.h). The layouts are the
// storage library's (doc/file-formats.md); the checks are the ones its Open
// applies, each reported with the byte it concerns instead of one code.
#include "inspect_file.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "QRKHDACloseCmn.h"
#include "QRVSTrendValue.h"
#include "QRVSvrCmn.h"

namespace qhda {
namespace {

constexpr uint64_t kTrendHeadSize = 32;
constexpr uint64_t kAnnHeadSize = 32;
constexpr uint64_t kAnnRecordFixedSize = 32;
constexpr char kAnnMagic[8] = {'Q', 'R', 'V', 'S', 'A', 'N', 'N', 'O'};
constexpr uint32_t kAnnVersion = 1;
constexpr uint32_t kAnnMaxLength = 65535;
// A damaged file can hold a problem in every slot; past this many of one
// kind the rest are counted in one line.
constexpr uint32_t kProblemsPerKind = 10;

// Bounds-checked little-endian loads: every read is checked against the
// buffer; a load past the end yields 0 (callers check Has() first, so that
// never decides anything).
class ByteReader {
 public:
  explicit ByteReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  uint64_t Size() const { return bytes_.size(); }
  bool Has(uint64_t at, uint64_t n) const { return at <= Size() && n <= Size() - at; }
  uint8_t U8(uint64_t at) const { return Has(at, 1) ? bytes_[static_cast<size_t>(at)] : 0; }
  uint16_t U16(uint64_t at) const {
    return static_cast<uint16_t>(U8(at) | (U8(at + 1) << 8));
  }
  uint32_t U32(uint64_t at) const {
    return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16);
  }
  uint64_t U64(uint64_t at) const {
    return static_cast<uint64_t>(U32(at)) | (static_cast<uint64_t>(U32(at + 4)) << 32);
  }
  const uint8_t* At(uint64_t at, uint64_t n) const {
    return Has(at, n) ? bytes_.data() + at : nullptr;
  }

 private:
  const std::vector<uint8_t>& bytes_;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

void Add(std::vector<InspectProblem>& problems, uint64_t offset, std::string text, bool corrupt) {
  problems.push_back(InspectProblem{offset, std::move(text), corrupt});
}

// Counts problems of one kind and keeps the first kProblemsPerKind.
struct ProblemCap {
  uint32_t seen = 0;
  uint64_t firstDropped = 0;
  bool Take(uint64_t offset) {
    if (++seen <= kProblemsPerKind) return true;
    if (seen == kProblemsPerKind + 1) firstDropped = offset;
    return false;
  }
  void Finish(std::vector<InspectProblem>& problems, const char* what, bool corrupt) const {
    if (seen > kProblemsPerKind) {
      Add(problems, firstDropped,
          Format("and %" PRIu32 " more %s from byte %" PRIu64, seen - kProblemsPerKind, what,
                 firstDropped),
          corrupt);
    }
  }
};

const char* TypeName(uint16_t vt) {
  switch (vt) {
    case VT_EMPTY: return "VT_EMPTY";
    case VT_NULL: return "VT_NULL";
    case VT_I2: return "VT_I2";
    case VT_I4: return "VT_I4";
    case VT_R4: return "VT_R4";
    case VT_R8: return "VT_R8";
    case VT_CY: return "VT_CY";
    case VT_DATE: return "VT_DATE";
    case VT_BSTR: return "VT_BSTR";
    case VT_ERROR: return "VT_ERROR";
    case VT_BOOL: return "VT_BOOL";
    case VT_I1: return "VT_I1";
    case VT_UI1: return "VT_UI1";
    case VT_UI2: return "VT_UI2";
    case VT_UI4: return "VT_UI4";
    case VT_I8: return "VT_I8";
    case VT_UI8: return "VT_UI8";
    case VT_INT: return "VT_INT";
    case VT_UINT: return "VT_UINT";
    default: return nullptr;
  }
}

std::string TypeText(uint16_t vt) {
  const char* name = TypeName(vt);
  return name != nullptr ? std::string(name) : Format("type 0x%04X", vt);
}

// UTF-8 of UTF-16 code units; a lone surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <typename Unit>
std::string Utf16ToUtf8(Unit unit, uint64_t length) {
  std::string out;
  for (uint64_t i = 0; i < length; ++i) {
    const uint32_t c = unit(i);
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < length) {
      const uint32_t low = unit(i + 1);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    AppendUtf8(out, c >= 0xD800 && c < 0xE000 ? 0xFFFD : c);
  }
  return out;
}

std::string Printable(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Format(i == 0 ? "%02X" : " %02X", p[i]);
  return out;
}

// ---- Trend files ----

void CheckTrendHead(const ByteReader& in, TrendInspection& t, std::vector<InspectProblem>& problems) {
  TrendHead& h = t.head;
  h.nextRecord = in.U32(0);
  h.recordCount = in.U32(4);
  h.appendCount = in.U32(8);
  h.dataType = in.U16(12);
  h.valueSize = in.U16(14);
  h.changeCount = in.U64(16);
  for (uint64_t i = 24; i < 32; ++i) h.reservedZero = h.reservedZero && in.U8(i) == 0;

  if (h.recordCount != 0 && h.nextRecord >= h.recordCount) {
    Add(problems, 0,
        Format("nextRecord %" PRIu32 " at byte 0 is not below recordCount %" PRIu32, h.nextRecord,
               h.recordCount),
        true);
  }
  if (h.recordCount == 0) {
    Add(problems, 4, "recordCount 0 at byte 4: a trend file has at least one slot", true);
  }
  if (!QRVSIsTrendValueType(h.dataType)) {
    Add(problems, 12,
        Format("dataType 0x%04X at byte 12 is not a type a trend file can carry: no value decodes, "
               "and a read that returns one fails",
               h.dataType),
        true);
  }
  if (h.valueSize > kQRVSTrMaxValueSize) {
    Add(problems, 14,
        Format("valueSize %u at byte 14 is above %u, the widest value field (VT_BSTR)",
               static_cast<unsigned>(h.valueSize), static_cast<unsigned>(kQRVSTrMaxValueSize)),
        true);
  } else if (h.dataType != VT_BSTR && h.valueSize > 8) {
    Add(problems, 14,
        Format("valueSize %u at byte 14 is above 8 for %s: only VT_BSTR values are wider than 8 bytes",
               static_cast<unsigned>(h.valueSize), TypeText(h.dataType).c_str()),
        true);
  }
  if (!h.reservedZero) {
    Add(problems, 24, "reserved head bytes 24 to 31 are not zero (kept as found, not read)", false);
  }
  t.recordSize = static_cast<uint32_t>(kQRVSTrRecordFixedSize) + h.valueSize;
  t.expectedSize = kTrendHeadSize + static_cast<uint64_t>(h.recordCount) * t.recordSize;
  t.shapeValid = h.recordCount != 0 && h.valueSize <= kQRVSTrMaxValueSize &&
                 (h.dataType == VT_BSTR || h.valueSize <= 8);
}

void CheckTrendSize(const ByteReader& in, TrendInspection& t, std::vector<InspectProblem>& problems) {
  const uint64_t size = in.Size();
  if (t.head.recordCount == 0 || size == t.expectedSize) return;
  const std::string said =
      Format("file is %" PRIu64 " bytes, head says 32 + %" PRIu32 " × %" PRIu32 " = %" PRIu64, size,
             t.head.recordCount, t.recordSize, t.expectedSize);
  if (size < t.expectedSize) {
    const uint64_t firstCut = (size - kTrendHeadSize) / t.recordSize;
    Add(problems, size,
        said + Format(": %" PRIu64 " bytes missing from byte %" PRIu64 " (slots %" PRIu64 " to %" PRIu32
                      ")",
                      t.expectedSize - size, size, firstCut, t.head.recordCount - 1),
        true);
  } else {
    Add(problems, t.expectedSize,
        said + Format(": %" PRIu64 " bytes too many from byte %" PRIu64, size - t.expectedSize,
                      t.expectedSize),
        true);
  }
}

void ReadTrendSlots(const ByteReader& in, TrendInspection& t, std::vector<InspectProblem>& problems) {
  if (t.head.recordCount == 0) return;
  const uint64_t whole = (in.Size() - kTrendHeadSize) / t.recordSize;
  const uint32_t present =
      static_cast<uint32_t>(std::min<uint64_t>(whole, t.head.recordCount));
  t.slots.resize(present);
  ProblemCap unknownStatus, negativeTime;
  for (uint32_t s = 0; s < present; ++s) {
    TrendSlot& slot = t.slots[s];
    slot.slot = s;
    slot.offset = kTrendHeadSize + static_cast<uint64_t>(s) * t.recordSize;
    slot.status = in.U8(slot.offset + kQRVSTrRecStatus);
    slot.quality = in.U32(slot.offset + kQRVSTrRecQuality);
    slot.time = static_cast<int32_t>(in.U32(slot.offset + kQRVSTrRecTime));
    switch (slot.status) {
      case 0: slot.state = SlotState::kEmpty; ++t.empty; break;
      case kQRVSStatusValid: slot.state = SlotState::kValid; ++t.valid; break;
      case kQRVSStatusDeleted: slot.state = SlotState::kDeleted; ++t.deleted; break;
      default:
        slot.state = SlotState::kOther;
        ++t.other;
        if (unknownStatus.Take(slot.offset)) {
          Add(problems, slot.offset,
              Format("slot %" PRIu32 " at byte %" PRIu64
                     ": status 0x%02X is not valid (0x80), deleted (0x01) or empty (0): no read "
                     "visits it",
                     s, slot.offset, slot.status),
              false);
        }
        break;
    }
    if ((slot.state == SlotState::kValid || slot.state == SlotState::kDeleted) && slot.time < 0 &&
        negativeTime.Take(slot.offset + kQRVSTrRecTime)) {
      Add(problems, slot.offset + kQRVSTrRecTime,
          Format("slot %" PRIu32 " at byte %" PRIu64 ": time %" PRId32
                 " is before 1970-01-01: a read that reaches this record fails (E_FAIL)",
                 s, slot.offset, slot.time),
          false);
    }
  }
  unknownStatus.Finish(problems, "slots of unknown status", false);
  negativeTime.Finish(problems, "record times before 1970", false);
}

// Marks, among the records of one state in write order, those that a
// later-written record of the same state supersedes: the first later one
// whose time is not later than theirs (the nearest such, found with a stack
// of candidates from the newest side in one pass).
void MarkSuperseded(std::vector<TrendSlot*>& written, ReadFate kept, ReadFate superseded) {
  std::vector<const TrendSlot*> candidates;  // times strictly rising from the top down
  for (auto it = written.rbegin(); it != written.rend(); ++it) {
    TrendSlot& slot = **it;
    while (!candidates.empty() && candidates.back()->time > slot.time) candidates.pop_back();
    if (candidates.empty()) {
      slot.fate = kept;
    } else {
      slot.fate = superseded;
      slot.supersededBy = candidates.back()->slot;
    }
    candidates.push_back(&slot);
  }
}

void OrderTrendRing(TrendInspection& t, std::vector<InspectProblem>& problems) {
  const TrendHead& h = t.head;
  if (h.recordCount == 0 || h.nextRecord >= h.recordCount || t.slots.empty()) return;
  // Ring order: from nextRecord (the oldest once the ring has wrapped) round
  // to nextRecord - 1 (the newest), as the walks of the reads take it.
  // Only the slots the file holds whole take part: nextRecord up to the
  // last of them, then 0 up to nextRecord.
  const uint32_t present = static_cast<uint32_t>(t.slots.size());
  std::vector<uint32_t> ring;
  for (uint32_t s = h.nextRecord; s < present; ++s) ring.push_back(s);
  for (uint32_t s = 0; s < h.nextRecord && s < present; ++s) ring.push_back(s);
  std::vector<TrendSlot*> valid, deleted;
  int64_t age = 0;
  for (const uint32_t s : ring) {
    TrendSlot& slot = t.slots[s];
    if (slot.state == SlotState::kEmpty) continue;
    slot.age = age++;
    if (t.oldestSlot < 0) t.oldestSlot = s;
    t.newestSlot = s;
    if (slot.state == SlotState::kValid) valid.push_back(&slot);
    if (slot.state == SlotState::kDeleted) deleted.push_back(&slot);
  }
  for (size_t i = 0; i < valid.size(); ++i) {
    if (i > 0 && valid[i]->time <= valid[i - 1]->time) {
      valid[i]->stepBack = true;
      ++t.stepBacks;
    }
    if (i == 0 || valid[i]->time < t.firstTime) t.firstTime = valid[i]->time;
    if (i == 0 || valid[i]->time > t.lastTime) t.lastTime = valid[i]->time;
  }
  MarkSuperseded(valid, ReadFate::kRaw, ReadFate::kSuperseded);
  MarkSuperseded(deleted, ReadFate::kModified, ReadFate::kSupersededDeleted);
  for (const TrendSlot* slot : valid) {
    if (slot->fate == ReadFate::kSuperseded) ++t.superseded; else ++t.rawReadable;
  }
  // An append writes its record, then the head: killed between the two, it
  // leaves a record at nextRecord that the head does not count yet.
  if (h.appendCount == h.nextRecord && h.nextRecord < t.slots.size() &&
      t.slots[h.nextRecord].state != SlotState::kEmpty && t.empty > 0) {
    const TrendSlot& slot = t.slots[h.nextRecord];
    Add(problems, slot.offset,
        Format("slot %" PRIu32 " at byte %" PRIu64 " (nextRecord) holds a record though appendCount %" PRIu32
               " says the ring has not wrapped: an append cut short before it wrote the head; reads "
               "take it as the oldest record, the next append writes over it",
               slot.slot, slot.offset, h.appendCount),
        false);
  }
}

void InspectTrend(const ByteReader& in, Inspection& out) {
  TrendInspection& t = out.trend;
  if (in.Size() < kTrendHeadSize) {
    Add(out.problems, in.Size(),
        Format("file is %" PRIu64 " bytes, shorter than the 32-byte trend head", in.Size()), true);
    return;
  }
  t.headComplete = true;
  CheckTrendHead(in, t, out.problems);
  CheckTrendSize(in, t, out.problems);
  ReadTrendSlots(in, t, out.problems);
  OrderTrendRing(t, out.problems);
}

// ---- Annotation files ----

void ReadAnnotationRecords(const ByteReader& in, AnnotationInspection& a,
                           std::vector<InspectProblem>& problems) {
  const uint64_t available = in.Size() - kAnnHeadSize;
  const bool pastEnd = a.dataSize > available;
  const uint64_t limit = kAnnHeadSize + (pastEnd ? available : a.dataSize);
  const char* bound = pastEnd ? "the end of the file" : "dataSize";
  uint64_t at = kAnnHeadSize;
  ProblemCap badStatus;
  for (uint32_t r = 0; r < a.recordCount; ++r) {
    if (limit - at < kAnnRecordFixedSize) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64 " runs past %s: its fixed part "
                 "needs 32 bytes, %" PRIu64 " left before byte %" PRIu64,
                 r, at, bound, limit - at, limit),
          true);
      return;
    }
    AnnotationRecord rec;
    rec.number = r;
    rec.offset = at;
    rec.status = in.U8(at);
    if (rec.status != kQRVSStatusValid && rec.status != kQRVSStatusDeleted && badStatus.Take(at)) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64
                 ": status 0x%02X is neither live (0x80) nor deleted (0x01)",
                 r, at, rec.status),
          true);
    }
    const uint32_t textLength = in.U32(at + 4);
    const uint32_t userLength = in.U32(at + 8);
    if (textLength > kAnnMaxLength || userLength > kAnnMaxLength) {
      const bool text = textLength > kAnnMaxLength;
      Add(problems, at + (text ? 4 : 8),
          Format("annotation record %" PRIu32 " at byte %" PRIu64 ": %s %" PRIu32 " at byte %" PRIu64
                 " is above 65535",
                 r, at, text ? "textLength" : "userLength", text ? textLength : userLength,
                 at + (text ? 4 : 8)),
          true);
      return;
    }
    const uint64_t need = kAnnRecordFixedSize + 2 * (static_cast<uint64_t>(textLength) + userLength);
    if (limit - at < need) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64 " runs past %s: it needs 32 + 2 × (%" PRIu32
                 " + %" PRIu32 ") = %" PRIu64 " bytes, %" PRIu64 " left before byte %" PRIu64,
                 r, at, bound, textLength, userLength, need, limit - at, limit),
          true);
      return;
    }
    rec.time = in.U64(at + 16);
    rec.annotationTime = in.U64(at + 24);
    const uint64_t textAt = at + kAnnRecordFixedSize;
    const uint64_t userAt = textAt + 2 * static_cast<uint64_t>(textLength);
    rec.text = Utf16ToUtf8([&](uint64_t i) { return in.U16(textAt + 2 * i); }, textLength);
    rec.user = Utf16ToUtf8([&](uint64_t i) { return in.U16(userAt + 2 * i); }, userLength);
    if (rec.status == kQRVSStatusValid) ++a.live;
    if (rec.status == kQRVSStatusDeleted) ++a.deleted;
    a.records.push_back(std::move(rec));
    at += need;
  }
  badStatus.Finish(problems, "annotation records of unknown status", true);
  if (!pastEnd && at != limit) {
    Add(problems, at,
        Format("the %" PRIu32 " records end at byte %" PRIu64 ", dataSize %" PRIu64
               " says they end at byte %" PRIu64 ": %" PRIu64 " bytes from byte %" PRIu64
               " belong to no record",
               a.recordCount, at, a.dataSize, limit, limit - at, at),
        true);
  }
}

void InspectAnnotation(const ByteReader& in, Inspection& out) {
  AnnotationInspection& a = out.annotation;
  const uint64_t size = in.Size();
  if (size == 0) {
    Add(out.problems, 0,
        "file is 0 bytes: no annotations (a file just created; a writer gives it its head at once)",
        false);
    return;
  }
  if (size < kAnnHeadSize) {
    Add(out.problems, size,
        Format("file is %" PRIu64 " bytes, shorter than the 32-byte annotation head", size), true);
    return;
  }
  a.headComplete = true;
  const uint8_t* magic = in.At(0, 8);
  a.magic = Printable(magic, 8);
  a.magicValid = std::memcmp(magic, kAnnMagic, sizeof kAnnMagic) == 0;
  a.version = in.U32(8);
  a.recordCount = in.U32(12);
  a.dataSize = in.U64(16);
  if (!a.magicValid) {
    Add(out.problems, 0,
        Format("magic at byte 0 is \"%s\" (%s), not QRVSANNO", a.magic.c_str(), Hex(magic, 8).c_str()),
        true);
  }
  if (a.version != kAnnVersion) {
    Add(out.problems, 8, Format("version %" PRIu32 " at byte 8 is not 1", a.version), true);
  }
  const uint64_t available = size - kAnnHeadSize;
  if (a.recordCount > a.dataSize / kAnnRecordFixedSize) {
    Add(out.problems, 12,
        Format("recordCount %" PRIu32 " at byte 12 needs at least %" PRIu32 " × 32 = %" PRIu64
               " bytes of records, dataSize is %" PRIu64,
               a.recordCount, a.recordCount, static_cast<uint64_t>(a.recordCount) * 32, a.dataSize),
        true);
  }
  if (a.dataSize > available) {
    Add(out.problems, 16,
        Format("dataSize %" PRIu64 " at byte 16 runs past the end of the file: the file holds %" PRIu64
               " bytes after the head, %" PRIu64 " missing from byte %" PRIu64,
               a.dataSize, available, a.dataSize - available, size),
        true);
  } else if (available > a.dataSize) {
    a.trailingBytes = available - a.dataSize;
    Add(out.problems, kAnnHeadSize + a.dataSize,
        Format("%" PRIu64 " bytes after dataSize, from byte %" PRIu64
               ": an append cut short; reads pass over them, the next append cuts them off",
               a.trailingBytes, kAnnHeadSize + a.dataSize),
        false);
  }
  // A wrong magic or version: whatever follows is not records of this format.
  if (!a.magicValid || a.version != kAnnVersion) return;
  ReadAnnotationRecords(in, a, out.problems);

  std::vector<AnnotationRecord*> live;
  for (AnnotationRecord& rec : a.records) {
    if (rec.status == kQRVSStatusValid) live.push_back(&rec);
  }
  std::stable_sort(live.begin(), live.end(),
                   [](const AnnotationRecord* x, const AnnotationRecord* y) { return x->time < y->time; });
  for (size_t i = 0; i < live.size(); ++i) live[i]->timeOrder = static_cast<uint32_t>(i);
}

std::string NumberText(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

// What the close-data library's Open checks, the same way: a head of its
// shape, a known file type, a size that fits recordCount.
void InspectClose(const ByteReader& in, Inspection& out) {
  CloseInspection& c = out.close;
  const uint64_t size = in.Size();
  if (size < kQRKCloseImageHeadSize) {
    Add(out.problems, size,
        Format("file is %" PRIu64 " bytes, shorter than the 40-byte close file head", size), true);
    return;
  }
  c.headComplete = true;
  const uint8_t* magic = in.At(kQRKCloseHeadMagic, 4);
  c.magic = Printable(magic, 4);
  c.version = in.U32(kQRKCloseHeadVersion);
  c.fileType = in.U32(kQRKCloseHeadFileType);
  c.nextRecord = in.U32(kQRKCloseHeadNextRecord);
  c.appendCount = in.U32(kQRKCloseHeadAppendCount);
  c.recordCount = in.U32(kQRKCloseHeadRecordCount);
  c.expectedSize = kQRKCloseImageHeadSize + uint64_t{c.recordCount} * kQRKCloseImageEntrySize;
  if (std::memcmp(magic, "QRKC", 4) != 0) {
    Add(out.problems, 0, Format("magic at byte 0 is \"%s\" (%s), not QRKC", c.magic.c_str(), Hex(magic, 4).c_str()),
        true);
  }
  if (c.version != kQRKCloseFormatVersion) {
    Add(out.problems, kQRKCloseHeadVersion, Format("version %" PRIu32 " at byte 4 is not 1", c.version), true);
  }
  if (c.fileType != kQRKCloseFileTypeHour && c.fileType != kQRKCloseFileTypeDay &&
      c.fileType != kQRKCloseFileTypeMonth) {
    Add(out.problems, kQRKCloseHeadFileType,
        Format("file type %" PRIu32 " at byte 8 is none of 11 (hour), 12 (day), 13 (month)", c.fileType), true);
  }
  if (c.recordCount == 0) {
    Add(out.problems, kQRKCloseHeadRecordCount, "recordCount at byte 20 is 0: a close file has at least one slot",
        true);
  } else if (c.nextRecord >= c.recordCount) {
    Add(out.problems, kQRKCloseHeadNextRecord,
        Format("nextRecord %" PRIu32 " at byte 12 is not below recordCount %" PRIu32, c.nextRecord, c.recordCount),
        true);
  }
  if (size != c.expectedSize) {
    Add(out.problems, std::min(size, c.expectedSize),
        Format("file is %" PRIu64 " bytes; recordCount %" PRIu32 " makes it %" PRIu64, size, c.recordCount,
               c.expectedSize),
        true);
  }
  const uint64_t fit = (size - kQRKCloseImageHeadSize) / kQRKCloseImageEntrySize;
  const uint32_t slots = static_cast<uint32_t>(std::min<uint64_t>(fit, c.recordCount));
  c.slots.reserve(slots);
  const auto real = [&](uint64_t at) {
    const uint64_t bits = in.U64(at);
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  };
  for (uint32_t n = 0; n < slots; ++n) {
    CloseSlot e;
    e.slot = n;
    e.offset = kQRKCloseImageHeadSize + uint64_t{n} * kQRKCloseImageEntrySize;
    e.status = in.U8(e.offset + kQRKCloseEntryStatus);
    e.time = static_cast<int32_t>(in.U32(e.offset + kQRKCloseEntryTime));
    e.quality = in.U32(e.offset + kQRKCloseEntryQuality);
    e.held = in.U32(e.offset + kQRKCloseEntryHeld);
    e.count = static_cast<int32_t>(in.U32(e.offset + kQRKCloseEntryCount));
    e.total = real(e.offset + kQRKCloseEntryTotal);
    e.average = real(e.offset + kQRKCloseEntryAverage);
    e.timeAverage = real(e.offset + kQRKCloseEntryTimeAverage);
    e.minimum = real(e.offset + kQRKCloseEntryMinimum);
    e.minimumTime = real(e.offset + kQRKCloseEntryMinimumTime);
    e.maximum = real(e.offset + kQRKCloseEntryMaximum);
    e.maximumTime = real(e.offset + kQRKCloseEntryMaximumTime);
    e.start = real(e.offset + kQRKCloseEntryStart);
    e.end = real(e.offset + kQRKCloseEntryEnd);
    e.delta = real(e.offset + kQRKCloseEntryDelta);
    if (e.status == 0) {
      e.state = SlotState::kEmpty;
      ++c.empty;
    } else if (e.status == kQRKCloseStatusValid) {
      e.state = SlotState::kValid;
      ++c.valid;
    } else if (e.status == kQRKCloseStatusDeleted) {
      e.state = SlotState::kDeleted;
      ++c.deleted;
    } else {
      e.state = SlotState::kOther;
      ++c.other;
      Add(out.problems, e.offset + kQRKCloseEntryStatus,
          Format("slot %" PRIu32 ": status 0x%02X is none of 0, 0x80, 0x01: no read visits it", n, e.status), false);
    }
    c.slots.push_back(e);
  }
}

// ---- Message files ----

namespace {

constexpr uint64_t kMsgHeadSize = 64;
constexpr uint64_t kMsgEntrySize = 32;
constexpr char kMsgMagic[8] = {'Q', 'R', 'V', 'S', 'M', 'S', 'G', 'F'};
constexpr uint32_t kMsgVersion = 1;
constexpr uint32_t kMsgMaxEntries = 16777216;
constexpr uint32_t kMsgMaxTextLength = 65535;
constexpr uint32_t kMsgMinTextArea = 4 * (kMsgMaxTextLength + 1);
constexpr uint32_t kMsgMaxTextArea = 1073741824;
// Entry fields.
constexpr uint64_t kMsgEntStatus = 0, kMsgEntTextLength = 4, kMsgEntTextPos = 8, kMsgEntTime = 16,
                   kMsgEntCategory = 20, kMsgEntQuality = 24;

bool MsgStatusKnown(uint8_t status) { return status == 0x01 || status == 0x02 || status == 0x04; }

const char* MsgStatusText(uint8_t status) {
  switch (status) {
    case 0x01: return "current";
    case 0x02: return "replaced";
    case 0x04: return "deleted";
    default: return "unknown";
  }
}

// The head, checked as the message file's Open checks it.
void CheckMessageHead(const ByteReader& in, MessageInspection& m, std::vector<InspectProblem>& problems) {
  const uint8_t* magic = in.At(0, 8);
  m.magic = Printable(magic, 8);
  m.version = in.U32(8);
  m.entryCount = in.U32(12);
  m.textAreaSize = in.U32(16);
  m.nextEntry = in.U32(20);
  m.appendCount = in.U32(24);
  if (std::memcmp(magic, kMsgMagic, sizeof kMsgMagic) != 0) {
    Add(problems, 0, Format("magic at byte 0 is \"%s\" (%s), not QRVSMSGF", m.magic.c_str(), Hex(magic, 8).c_str()),
        true);
  }
  if (m.version != kMsgVersion) {
    Add(problems, 8, Format("version %" PRIu32 " at byte 8 is not 1", m.version), true);
  }
  const bool entriesValid = m.entryCount >= 1 && m.entryCount <= kMsgMaxEntries;
  const bool areaValid =
      m.textAreaSize >= kMsgMinTextArea && m.textAreaSize <= kMsgMaxTextArea && m.textAreaSize % 2 == 0;
  if (!entriesValid) {
    Add(problems, 12,
        Format("entryCount %" PRIu32 " at byte 12 is not from 1 to %" PRIu32, m.entryCount, kMsgMaxEntries), true);
  }
  if (!areaValid) {
    Add(problems, 16,
        Format("textAreaSize %" PRIu32 " at byte 16 is not an even number from %" PRIu32 " to %" PRIu32,
               m.textAreaSize, kMsgMinTextArea, kMsgMaxTextArea),
        true);
  }
  if (entriesValid && m.nextEntry >= m.entryCount) {
    Add(problems, 20,
        Format("nextEntry %" PRIu32 " at byte 20 is not below entryCount %" PRIu32, m.nextEntry, m.entryCount), true);
  }
  bool reservedZero = true;
  for (uint64_t i = 28; i < kMsgHeadSize; ++i) reservedZero = reservedZero && in.U8(i) == 0;
  if (!reservedZero) Add(problems, 28, "reserved head bytes 28 to 63 are not zero (kept as found, not read)", false);
  m.shapeValid = entriesValid && areaValid;
  m.expectedSize = kMsgHeadSize + uint64_t{m.entryCount} * kMsgEntrySize + m.textAreaSize;
  const uint64_t size = in.Size();
  if (size != m.expectedSize) {
    const std::string said = Format("file is %" PRIu64 " bytes; entryCount %" PRIu32 " and textAreaSize %" PRIu32
                                    " make it 64 + 32 × %" PRIu32 " + %" PRIu32 " = %" PRIu64,
                                    size, m.entryCount, m.textAreaSize, m.entryCount, m.textAreaSize, m.expectedSize);
    if (size < m.expectedSize) {
      Add(problems, size, said + Format(": %" PRIu64 " bytes missing from byte %" PRIu64, m.expectedSize - size, size),
          true);
    } else {
      Add(problems, m.expectedSize,
          said + Format(": %" PRIu64 " bytes too many from byte %" PRIu64, size - m.expectedSize, m.expectedSize),
          true);
    }
  }
}

// The newest entry gives the end of the text stream; the open refuses the
// file when it does not hold together on its own terms.
bool ReadTextEnd(const ByteReader& in, MessageInspection& m, std::vector<InspectProblem>& problems) {
  if (m.entryCount == 0 || m.nextEntry >= m.entryCount) return false;
  const uint32_t newest = m.nextEntry == 0 ? m.entryCount - 1 : m.nextEntry - 1;
  const uint64_t at = kMsgHeadSize + uint64_t{newest} * kMsgEntrySize;
  if (!in.Has(at, kMsgEntrySize)) return false;
  const uint8_t status = in.U8(at + kMsgEntStatus);
  if (status == 0) return true;
  const uint32_t length = in.U32(at + kMsgEntTextLength);
  const uint64_t textPos = in.U64(at + kMsgEntTextPos);
  bool ok = true;
  if (!MsgStatusKnown(status)) {
    Add(problems, at + kMsgEntStatus,
        Format("entry %" PRIu32 " (the newest, before nextEntry) at byte %" PRIu64
               ": status 0x%02X is none of 0, 0x01, 0x02, 0x04",
               newest, at, status),
        true);
    ok = false;
  }
  if (length > kMsgMaxTextLength) {
    Add(problems, at + kMsgEntTextLength,
        Format("entry %" PRIu32 " (the newest) at byte %" PRIu64 ": textLength %" PRIu32 " is above %" PRIu32, newest,
               at, length, kMsgMaxTextLength),
        true);
    ok = false;
  }
  if (textPos > (uint64_t{1} << 62)) {
    Add(problems, at + kMsgEntTextPos,
        Format("entry %" PRIu32 " (the newest) at byte %" PRIu64 ": textPos %" PRIu64 " is beyond any text stream",
               newest, at, textPos),
        true);
    ok = false;
  }
  if (ok) m.textEnd = textPos + 2ull * length;
  return ok;
}

}  // namespace

// What the message file's Open checks, the same way (a head of its shape,
// a size that fits it, a newest entry that holds together), and what its
// reads refuse: an entry of unknown status, a text longer than the longest
// or outside the last textAreaSize bytes of the stream (but the cut-short
// append at nextEntry, which they pass over).
void InspectMessage(const ByteReader& in, Inspection& out) {
  MessageInspection& m = out.message;
  const uint64_t size = in.Size();
  if (size < kMsgHeadSize) {
    Add(out.problems, size, Format("file is %" PRIu64 " bytes, shorter than the 64-byte message file head", size),
        true);
    return;
  }
  m.headComplete = true;
  CheckMessageHead(in, m, out.problems);
  if (m.entryCount == 0 || m.entryCount > kMsgMaxEntries) return;  // no entry has a place
  const bool endKnown = ReadTextEnd(in, m, out.problems);
  const uint32_t newest = m.nextEntry == 0 ? m.entryCount - 1 : m.nextEntry - 1;
  const uint64_t fit = (size - kMsgHeadSize) / kMsgEntrySize;
  const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(fit, m.entryCount));
  const uint64_t area = kMsgHeadSize + uint64_t{m.entryCount} * kMsgEntrySize;
  m.entries.resize(present);
  ProblemCap brokenCap;
  for (uint32_t n = 0; n < present; ++n) {
    MessageEntry& e = m.entries[n];
    e.entry = n;
    e.offset = kMsgHeadSize + uint64_t{n} * kMsgEntrySize;
    e.status = in.U8(e.offset + kMsgEntStatus);
    e.textLength = in.U32(e.offset + kMsgEntTextLength);
    e.textPos = in.U64(e.offset + kMsgEntTextPos);
    e.time = static_cast<int32_t>(in.U32(e.offset + kMsgEntTime));
    e.category = in.U32(e.offset + kMsgEntCategory);
    e.quality = in.U32(e.offset + kMsgEntQuality);
    if (e.status == 0) {
      e.state = MessageState::kEmpty;
      ++m.empty;
      continue;
    }
    std::string broken;
    uint64_t brokenAt = e.offset;
    const uint64_t bytes = 2ull * e.textLength;
    if (!MsgStatusKnown(e.status)) {
      broken = Format("status 0x%02X is none of 0, 0x01, 0x02, 0x04", e.status);
    } else if (e.textLength > kMsgMaxTextLength) {
      broken = Format("textLength %" PRIu32 " is above %" PRIu32, e.textLength, kMsgMaxTextLength);
      brokenAt = e.offset + kMsgEntTextLength;
    } else if (endKnown && (e.textPos > m.textEnd || bytes > m.textEnd - e.textPos)) {
      if (n == m.nextEntry && m.entryCount > 1) {
        e.state = MessageState::kCutShort;
        ++m.cutShort;
        Add(out.problems, e.offset,
            Format("entry %" PRIu32 " at byte %" PRIu64 " (nextEntry) holds a %s message whose text lies past the end "
                   "of the text stream (%" PRIu64 "): an append cut short before it moved nextEntry; reads pass "
                   "over it, the next append writes over it",
                   n, e.offset, MsgStatusText(e.status), m.textEnd),
            false);
        continue;
      }
      broken = Format("text at stream position %" PRIu64 " (%" PRIu32 " code units) runs past the end of the text "
                      "stream, %" PRIu64,
                      e.textPos, e.textLength, m.textEnd);
      brokenAt = e.offset + kMsgEntTextPos;
    } else if (endKnown && m.textEnd > m.textAreaSize && e.textPos < m.textEnd - m.textAreaSize) {
      broken = Format("text at stream position %" PRIu64 " lies before the last %" PRIu32
                      " bytes of the stream (from %" PRIu64 "): newer texts have overwritten it",
                      e.textPos, m.textAreaSize, m.textEnd - m.textAreaSize);
      brokenAt = e.offset + kMsgEntTextPos;
    }
    if (!broken.empty()) {
      e.state = MessageState::kBroken;
      ++m.broken;
      // The newest entry's own faults are told once, as the open's.
      if (n != newest && brokenCap.Take(brokenAt)) {
        Add(out.problems, brokenAt,
            Format("entry %" PRIu32 " at byte %" PRIu64 ": ", n, e.offset) + broken +
                ": the reads refuse the file (0x8007000D)",
            true);
      }
      continue;
    }
    e.state = e.status == 0x01 ? MessageState::kCurrent : e.status == 0x02 ? MessageState::kReplaced
                                                                           : MessageState::kDeleted;
    ++(e.state == MessageState::kCurrent ? m.current : e.state == MessageState::kReplaced ? m.replaced : m.deleted);
    // The text, round the area, when the area lies in the file.
    if (m.textAreaSize > 0 && in.Has(area, m.textAreaSize) && endKnown) {
      e.text.resize(e.textLength);
      const uint64_t start = e.textPos % m.textAreaSize;
      for (uint32_t i = 0; i < e.textLength; ++i) {
        const uint64_t at = area + (start + 2ull * i) % m.textAreaSize;
        e.text[i] = static_cast<char16_t>(in.U16(at));
      }
      e.textRead = true;
    }
  }
  brokenCap.Finish(out.problems, "entries the reads refuse", true);

  // Ring order from nextEntry (the oldest once the ring has wrapped).
  std::vector<MessageEntry*> written;
  for (uint32_t k = 0; k < m.entryCount; ++k) {
    const uint32_t n = static_cast<uint32_t>((uint64_t{m.nextEntry} + k) % m.entryCount);
    if (n >= present) continue;
    MessageEntry& e = m.entries[n];
    // A cut-short append is no message yet: it has no place in the ring.
    if (e.state == MessageState::kEmpty || e.state == MessageState::kCutShort) continue;
    e.age = static_cast<int64_t>(written.size());
    if (m.oldestEntry < 0) m.oldestEntry = n;
    m.newestEntry = n;
    if (e.state != MessageState::kBroken) {
      if (written.empty() || e.time < m.firstTime) m.firstTime = e.time;
      if (written.empty() || e.time > m.lastTime) m.lastTime = e.time;
    }
    written.push_back(&e);
  }
  std::vector<MessageEntry*> current;
  for (MessageEntry* e : written) {
    if (e->state == MessageState::kCurrent) current.push_back(e);
  }
  std::stable_sort(current.begin(), current.end(),
                   [](const MessageEntry* a, const MessageEntry* b) { return a->time < b->time; });
  for (size_t i = 0; i < current.size(); ++i) current[i]->timeOrder = static_cast<int64_t>(i);
}

InspectKind DetectKind(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (bytes.size() >= sizeof kAnnMagic && std::memcmp(bytes.data(), kAnnMagic, sizeof kAnnMagic) == 0) {
    return InspectKind::kAnnotation;
  }
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "QRKC", 4) == 0) return InspectKind::kClose;
  if (bytes.size() >= sizeof kMsgMagic && std::memcmp(bytes.data(), kMsgMagic, sizeof kMsgMagic) == 0) {
    return InspectKind::kMessage;
  }
  // B/Annotation/PeriodNNNN/<item>: a directory of that name on the way.
  size_t from = 0;
  while (from < path.size()) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) break;  // the last component is the file itself
    if (path.compare(from, to - from, "Annotation") == 0) return InspectKind::kAnnotation;
    if (path.compare(from, to - from, "Close") == 0) return InspectKind::kClose;
    if (path.compare(from, to - from, "Message") == 0) return InspectKind::kMessage;
    from = to + 1;
  }
  return InspectKind::kTrend;
}

Inspection InspectBytes(const std::vector<uint8_t>& bytes, InspectKind kind) {
  Inspection out;
  out.fileSize = bytes.size();
  if (kind == InspectKind::kAuto) kind = DetectKind("", bytes);
  out.kind = kind;
  const ByteReader in(bytes);
  if (kind == InspectKind::kAnnotation) {
    InspectAnnotation(in, out);
  } else if (kind == InspectKind::kClose) {
    InspectClose(in, out);
  } else if (kind == InspectKind::kMessage) {
    InspectMessage(in, out);
  } else {
    InspectTrend(in, out);
  }
  std::stable_sort(out.problems.begin(), out.problems.end(),
                   [](const InspectProblem& x, const InspectProblem& y) { return x.offset < y.offset; });
  return out;
}

std::string TrendValueText(const std::vector<uint8_t>& bytes, const TrendInspection& trend,
                           const TrendSlot& slot, bool* numeric) {
  if (numeric != nullptr) *numeric = false;
  const ByteReader in(bytes);
  const uint16_t valueSize = trend.head.valueSize;
  const uint8_t* field = in.At(slot.offset + kQRVSTrRecValue, valueSize);
  if (field == nullptr) return "";
  VARIANT v;
  VariantInit(&v);
  if (QRVSDecodeTrendValue(trend.head.dataType, field, valueSize, &v) != S_OK) {
    return Hex(field, std::min<size_t>(valueSize, 32)) + (valueSize > 32 ? " …" : "");
  }
  std::string text;
  bool number = true;
  switch (v.vt) {
    case VT_EMPTY: text = "empty"; number = false; break;
    case VT_NULL: text = "null"; number = false; break;
    case VT_I1: text = std::to_string(static_cast<int>(v.cVal)); break;
    case VT_UI1: text = std::to_string(static_cast<unsigned>(v.bVal)); break;
    case VT_I2: text = std::to_string(v.iVal); break;
    case VT_UI2: text = std::to_string(v.uiVal); break;
    case VT_I4: text = std::to_string(v.lVal); break;
    case VT_UI4: text = std::to_string(v.ulVal); break;
    case VT_INT: text = std::to_string(v.intVal); break;
    case VT_UINT: text = std::to_string(v.uintVal); break;
    case VT_I8: text = std::to_string(v.llVal); break;
    case VT_UI8: text = std::to_string(v.ullVal); break;
    case VT_R4: text = NumberText(static_cast<double>(v.fltVal)); break;
    case VT_R8: text = NumberText(v.dblVal); break;
    case VT_DATE: text = NumberText(v.date); break;
    case VT_CY: {
      const int64_t units = v.cyVal.int64;
      const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
      text = Format("%s%" PRIu64 ".%04" PRIu64, units < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
      break;
    }
    case VT_BOOL: text = v.boolVal != 0 ? "true" : "false"; number = false; break;
    case VT_ERROR: text = Format("0x%08" PRIX32, static_cast<uint32_t>(v.scode)); number = false; break;
    case VT_BSTR: {
      const BSTR s = v.bstrVal;
      const uint64_t n = s != nullptr ? SysStringLen(s) : 0;
      text = Utf16ToUtf8([&](uint64_t i) { return static_cast<uint32_t>(s[i]); }, n);
      number = false;
      break;
    }
    default: number = false; break;
  }
  VariantClear(&v);
  if (number && (text.find("inf") != std::string::npos || text.find("nan") != std::string::npos)) {
    number = false;
  }
  if (numeric != nullptr) *numeric = number;
  return text;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // The readers' shared lock, as the storage library takes it: a writer of
  // this system finishes its call first, so no record is read half written.
  // (A program that ignores the lock may still change the file; the bytes
  // read are then described as they are.)
  while (flock(fileno(f), LOCK_SH) != 0 && errno == EINTR) {
  }
  // Read to the end rather than trusting the size: the file may change.
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes->insert(bytes->end(), buffer, buffer + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    *error = path + ": read error";
    return false;
  }
  return true;
}

const char* SlotStateName(SlotState state) {
  switch (state) {
    case SlotState::kValid: return "valid";
    case SlotState::kDeleted: return "deleted";
    case SlotState::kEmpty: return "empty";
    case SlotState::kOther: return "unknown";
  }
  return "?";
}

const char* MessageStateName(MessageState state) {
  switch (state) {
    case MessageState::kEmpty: return "empty";
    case MessageState::kCurrent: return "current";
    case MessageState::kReplaced: return "replaced";
    case MessageState::kDeleted: return "deleted";
    case MessageState::kCutShort: return "cut short";
    case MessageState::kBroken: return "broken";
  }
  return "?";
}

const char* ReadFateName(ReadFate fate) {
  switch (fate) {
    case ReadFate::kNone: return "-";
    case ReadFate::kRaw: return "raw read";
    case ReadFate::kSuperseded: return "superseded";
    case ReadFate::kModified: return "modified read";
    case ReadFate::kSupersededDeleted: return "superseded (deleted)";
  }
  return "?";
}

}  // namespace qhda
