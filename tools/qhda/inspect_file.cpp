// The decoder behind `qhda inspect` (inspect_file.h). The layouts are the
// storage library's (doc/file-formats.md); the checks are the ones its Open
// applies, each reported with the byte it concerns instead of one code.
// Files are walked in pieces of at most kBlockBytes: fixed-size records in
// blocks, forward or backward, annotation records through a window, so
// what a walk holds is the piece, the counts and the selected records.
#include "inspect_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "QRKHDACloseFormat.h"
#include "QRKLittleEndian.h"
#include "QRVSAnnotationFormat.h"
#include "QRVSMsgFormat.h"
#include "QRVSTrendFormat.h"
#include "QRVSTrendValue.h"
#include "QRVValueTypes.h"
#include "number_text.h"

namespace qhda {

// ---- Sources ----

bool MemorySource::Read(uint64_t at, uint64_t n, uint8_t* out) {
  if (at > bytes_.size() || n > bytes_.size() - at) return false;
  if (n > 0) std::memcpy(out, bytes_.data() + at, static_cast<size_t>(n));
  return true;
}

FileSource::~FileSource() {
  if (fd_ >= 0) close(fd_);  // lets the lock go
}

bool FileSource::Open(const std::string& path, std::string* error) {
  path_ = path;
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    return false;
  }
  // Non-blocking, so that a path changed to a FIFO since the stat cannot
  // hang the open; the descriptor is checked again below.
  fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // (A program that ignores the lock may still change the file; the bytes
  // read are then described as they are.)
  while (flock(fd_, LOCK_SH) != 0 && errno == EINTR) {
  }
  if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path + ": not a regular file";
    close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

bool FileSource::Read(uint64_t at, uint64_t n, uint8_t* out) {
  if (fd_ < 0 || at > size_ || n > size_ - at) return false;
  while (n > 0) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, size_t{1} << 30));
    const ssize_t got = pread(fd_, out, piece, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (error_.empty()) {
        error_ = path_ + (got < 0 ? ": read error: " + std::string(std::strerror(errno))
                                  : ": read error: the file became shorter while it was read");
      }
      return false;
    }
    at += static_cast<uint64_t>(got);
    out += got;
    n -= static_cast<uint64_t>(got);
  }
  return true;
}

uint64_t FileSource::Region(uint64_t at, bool* hole) {
  *hole = false;
  const off_t data = lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
  if (data < 0) {
    // No data from `at` on; any other failure: the file system tells no
    // holes, so all of it is read. A file cut shorter since it was opened
    // is read too, and the read says so.
    struct stat st;
    *hole = errno == ENXIO && fstat(fd_, &st) == 0 && static_cast<uint64_t>(st.st_size) >= size_;
    return size_;
  }
  if (static_cast<uint64_t>(data) > at) {
    *hole = true;
    return std::min<uint64_t>(static_cast<uint64_t>(data), size_);
  }
  const off_t end = lseek(fd_, static_cast<off_t>(at), SEEK_HOLE);
  return end < 0 ? size_ : std::min<uint64_t>(std::max<uint64_t>(static_cast<uint64_t>(end), at + 1), size_);
}

namespace {

// A damaged file can hold a problem in every slot; past this many of one
// kind the rest are counted in one line.
constexpr uint32_t kProblemsPerKind = 10;
// The bytes DetectKind needs: the longest magic.
constexpr uint64_t kLongestMagic = std::max({sizeof kQRVSAnnMagic, sizeof kQRKCloseMagic, sizeof kQRVSMsgMagic});
// The most a walk reads at once.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;

// Bounds-checked little-endian loads: every read is checked against the
// buffer; a load past the end yields 0 (callers check Has() first, so that
// never decides anything).
class ByteReader {
 public:
  ByteReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}
  explicit ByteReader(const std::vector<uint8_t>& bytes) : ByteReader(bytes.data(), bytes.size()) {}
  uint64_t Size() const { return size_; }
  bool Has(uint64_t at, uint64_t n) const { return at <= Size() && n <= Size() - at; }
  uint8_t U8(uint64_t at) const { return Has(at, 1) ? data_[at] : 0; }
  uint16_t U16(uint64_t at) const { return Has(at, 2) ? qrkle::Load16(data_ + at) : 0; }
  uint32_t U32(uint64_t at) const { return Has(at, 4) ? qrkle::Load32(data_ + at) : 0; }
  uint64_t U64(uint64_t at) const { return Has(at, 8) ? qrkle::Load64(data_ + at) : 0; }
  const uint8_t* At(uint64_t at, uint64_t n) const { return Has(at, n) ? data_ + at : nullptr; }

 private:
  const uint8_t* data_;
  uint64_t size_;
};

// The first `n` bytes of the source (fewer when it is shorter): a head.
std::vector<uint8_t> ReadHead(ByteSource& in, uint64_t n) {
  std::vector<uint8_t> head(static_cast<size_t>(std::min(n, in.Size())));
  if (!in.Read(0, head.size(), head.data())) head.clear();
  return head;
}

// A table of fixed-size records: record r at start + r * recordSize.
struct RecordTable {
  uint64_t start = 0;
  uint64_t recordSize = 1;
  uint64_t Offset(uint64_t r) const { return start + r * recordSize; }
};

// Visits records [from, to) of `table` in blocks of at most kBlockBytes,
// forward or backward (the blocks, not the records in them, in that
// order): visit(first, count, bytes) with the count records' bytes, or
// with bytes null for records wholly in a hole of the file, which read as
// zeros and are passed over whole. False when a read fails; the walk ends
// there.
template <typename Visit>
bool WalkTable(ByteSource& in, const RecordTable& table, uint64_t from, uint64_t to, bool backward,
               Visit&& visit) {
  std::vector<uint8_t> buffer;
  const uint64_t perBlock = std::max<uint64_t>(1, kBlockBytes / table.recordSize);
  const auto read = [&](uint64_t first, uint64_t count) {
    buffer.resize(static_cast<size_t>(count * table.recordSize));
    if (!in.Read(table.Offset(first), buffer.size(), buffer.data())) return false;
    visit(first, count, static_cast<const uint8_t*>(buffer.data()));
    return true;
  };
  if (!backward) {
    uint64_t regionEnd = 0;  // the region last asked for: [.., regionEnd), a hole or data
    bool hole = false;
    for (uint64_t r = from; r < to;) {
      const uint64_t at = table.Offset(r);
      if (at >= regionEnd) regionEnd = in.Region(at, &hole);
      const uint64_t inHole = hole ? std::min(to - r, (regionEnd - at) / table.recordSize) : 0;
      if (inHole > 0) {
        visit(r, inHole, static_cast<const uint8_t*>(nullptr));
        r += inHole;
        continue;
      }
      const uint64_t count = std::min(to - r, perBlock);
      if (!read(r, count)) return false;
      r += count;
    }
    return true;
  }
  // Holes are found forward only: a block that lies in one is widened
  // backward by doubling steps while the hole reaches it.
  for (uint64_t r = to; r > from;) {
    uint64_t first = r - std::min(r - from, perBlock);
    bool hole = false;
    if (in.Region(table.Offset(first), &hole) >= table.Offset(r) && hole) {
      for (uint64_t step = r - first; first > from; step *= 2) {
        const uint64_t wider = first - std::min(step, first - from);
        bool wideHole = false;
        if (in.Region(table.Offset(wider), &wideHole) < table.Offset(r) || !wideHole) break;
        first = wider;
      }
      visit(first, r - first, static_cast<const uint8_t*>(nullptr));
    } else if (!read(first, r - first)) {
      return false;
    }
    r = first;
  }
  return true;
}

// Sequential reads of records of varying size: Get(at, n) gives the bytes
// [at, at + n) (n at most kBlockBytes, inside the source) from a buffer
// refilled from `at` when they are not in it; null when a read fails.
class Window {
 public:
  explicit Window(ByteSource& in) : in_(in) {}
  const uint8_t* Get(uint64_t at, uint64_t n) {
    if (at >= start_ && at - start_ <= buffer_.size() && n <= buffer_.size() - (at - start_)) {
      return buffer_.data() + (at - start_);
    }
    buffer_.resize(static_cast<size_t>(std::min(std::max(n, kBlockBytes), in_.Size() - at)));
    start_ = at;
    if (n > buffer_.size() || !in_.Read(at, buffer_.size(), buffer_.data())) {
      buffer_.clear();
      return nullptr;
    }
    return buffer_.data();
  }

 private:
  ByteSource& in_;
  std::vector<uint8_t> buffer_;
  uint64_t start_ = 0;
};

// The newest `limit` items offered (0: all of them), oldest first.
template <typename T>
struct Newest {
  explicit Newest(uint64_t limit) : limit(limit) {}
  uint64_t limit;
  std::deque<T> items;
  void Offer(T item) {
    items.push_back(std::move(item));
    if (limit > 0 && items.size() > limit) items.pop_front();
  }
};

// The newest `limit` of the items of `older` followed by those of `newer`.
template <typename T>
std::vector<T> Join(Newest<T>& older, Newest<T>& newer, uint64_t limit) {
  std::vector<T> out;
  const size_t fromOlder = limit == 0 ? older.items.size()
                                      : static_cast<size_t>(std::min<uint64_t>(older.items.size(),
                                                                               limit - newer.items.size()));
  for (size_t i = older.items.size() - fromOlder; i < older.items.size(); ++i) out.push_back(std::move(older.items[i]));
  for (T& item : newer.items) out.push_back(std::move(item));
  return out;
}

// Whether record `number` is among those selected by number, `kept` of
// them kept already.
bool SelectedByNumber(const RecordSelection& sel, uint64_t number, size_t kept) {
  return sel.byNumber && number >= sel.first && number <= sel.last && (sel.limit == 0 || kept < sel.limit);
}

// Records [first, first + count) lie in a hole, so each is empty; those
// selected by number are kept, as `zeroRecord(n)` decodes record n.
template <typename Record, typename ZeroRecord>
void KeepSelectedInHole(const RecordSelection& sel, uint64_t first, uint64_t count, std::vector<Record>& kept,
                        ZeroRecord zeroRecord) {
  for (uint64_t n = std::max(first, sel.first); n < first + count && SelectedByNumber(sel, n, kept.size()); ++n) {
    kept.push_back(zeroRecord(n));
  }
}

// The places of kept records in a read's order (by key: time, then write
// order) among all the records the read visits, without holding those:
// the kept keys first, then Count() of every visited record's key, then
// Place(key) of a kept key: how many counted keys are below it.
template <typename Key>
class PlaceAmong {
 public:
  explicit PlaceAmong(std::vector<Key> kept) : sorted_(std::move(kept)), below_(sorted_.size() + 1, 0) {
    std::sort(sorted_.begin(), sorted_.end());
  }
  bool Empty() const { return sorted_.empty(); }
  // A counted key is below the kept keys from the first above it on.
  void Count(const Key& key) { ++below_[std::upper_bound(sorted_.begin(), sorted_.end(), key) - sorted_.begin()]; }
  // Once every key is counted.
  uint64_t Place(const Key& key) {
    if (!summed_) {
      for (size_t i = 1; i < below_.size(); ++i) below_[i] += below_[i - 1];
      summed_ = true;
    }
    return below_[std::lower_bound(sorted_.begin(), sorted_.end(), key) - sorted_.begin()];
  }

 private:
  std::vector<Key> sorted_;
  std::vector<uint64_t> below_;
  bool summed_ = false;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Messages longer than 511 characters are cut, not overrun. The declaration above lets the
  // compiler check arguments against the format.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// Problems are collected in the order the checks find them; InspectBytes sorts them by offset at
// the end. corrupt separates damage from remarks such as reserved bytes that are not zero.
void Add(std::vector<InspectProblem>& problems, uint64_t offset, std::string text, bool corrupt) {
  problems.push_back(InspectProblem{offset, std::move(text), corrupt});
}

// Counts problems of one kind and keeps the first kProblemsPerKind.
struct ProblemCap {
  uint32_t seen = 0;
  uint64_t firstDropped = 0;
  bool Take(uint64_t offset) {
    // Call this once per problem, since it counts as well as answers. Problems 1 to 10 are
    // reported in full, and the offset of the eleventh is remembered for the summary.
    if (++seen <= kProblemsPerKind) return true;
    if (seen == kProblemsPerKind + 1) firstDropped = offset;
    return false;
  }
  void Finish(std::vector<InspectProblem>& problems, const char* what, bool corrupt) const {
    // With 14 bad slots, ten have their own line and this adds "and 4 more" with the offset of the
    // eleventh. Up to ten, nothing is added.
    if (seen > kProblemsPerKind) {
      Add(problems, firstDropped,
          Format("and %" PRIu32 " more %s from byte %" PRIu64, seen - kProblemsPerKind, what,
                 firstDropped),
          corrupt);
    }
  }
};

std::string TypeText(uint16_t vt) {
  const QRVValueType* type = QRVFindValueType(vt);
  return type != nullptr ? "VT_" + std::string(type->name) : Format("type 0x%04X", vt);
}

// UTF-8 of UTF-16 code units; a lone surrogate becomes U+FFFD.
void AppendUtf8(std::string& out, uint32_t c) {
  // Expects a whole code point: pairing surrogates and replacing lone ones is the work of
  // Utf16ToUtf8.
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
  // unit(i) supplies the code unit, so the same loop serves bytes in a file and a string in
  // memory. The length decides where it ends; a zero unit in the text does not.
  std::string out;
  for (uint64_t i = 0; i < length; ++i) {
    const uint32_t c = unit(i);
    // A high surrogate as the last unit has no partner, and the length test keeps the look-ahead
    // from reading beyond the text. It then falls through to U+FFFD.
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
  // Anything outside visible ASCII and the blank shows as a dot, so a damaged magic cannot put
  // control characters on the terminal. Messages show Hex of the same bytes beside it.
  for (size_t i = 0; i < n; ++i) out += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
  return out;
}

std::string Hex(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += Format(i == 0 ? "%02X" : " %02X", p[i]);
  return out;
}

// The file's head of `headSize` bytes (`what`: "trend head", ...); empty
// when the file is shorter (a problem the storage library refuses it for)
// or the read fails.
std::vector<uint8_t> ReadWholeHead(ByteSource& src, uint32_t headSize, const char* what,
                                   std::vector<InspectProblem>& problems) {
  const uint64_t size = src.Size();
  if (size < headSize) {
    Add(problems, size, Format("file is %" PRIu64 " bytes, shorter than the %" PRIu32 "-byte %s", size, headSize, what),
        true);
    return {};
  }
  std::vector<uint8_t> head = ReadHead(src, headSize);
  if (head.size() < headSize) head.clear();
  return head;
}

// The `size` bytes of magic at byte `at` of `head`, printable into *text;
// false, with the problem, when they are not `magic`.
bool CheckMagic(const uint8_t* head, uint32_t at, const void* magic, size_t size, std::string* text,
                std::vector<InspectProblem>& problems) {
  *text = Printable(head + at, size);
  if (std::memcmp(head + at, magic, size) == 0) return true;
  Add(problems, at,
      Format("magic at byte %" PRIu32 " is \"%s\" (%s), not %.*s", at, text->c_str(), Hex(head + at, size).c_str(),
             static_cast<int>(size), static_cast<const char*>(magic)),
      true);
  return false;
}

// The problem of a version at byte `at` that is not `expected`.
void CheckVersion(uint32_t version, uint32_t at, uint32_t expected, std::vector<InspectProblem>& problems) {
  if (version != expected) {
    Add(problems, at, Format("version %" PRIu32 " at byte %" PRIu32 " is not %" PRIu32, version, at, expected), true);
  }
}


// ---- Trend files ----

// The head as the trend file's Open checks it; `head` holds its 32 bytes.
void CheckTrendHead(const uint8_t* head, TrendInspection& t, std::vector<InspectProblem>& problems) {
  TrendHead& h = t.head;
  QRVSDecodeTrendHead(head, &h);
  for (const uint8_t b : h.reserved) h.reservedZero = h.reservedZero && b == 0;

  if (h.recordCount != 0 && h.nextRecord >= h.recordCount) {
    Add(problems, kQRVSTrHeadNextRecord,
        Format("nextRecord %" PRIu32 " at byte %" PRIu32 " is not below recordCount %" PRIu32, h.nextRecord,
               kQRVSTrHeadNextRecord, h.recordCount),
        true);
  }
  if (h.recordCount == 0) {
    Add(problems, kQRVSTrHeadRecordCount,
        Format("recordCount 0 at byte %" PRIu32 ": a trend file has at least one slot", kQRVSTrHeadRecordCount),
        true);
  }
  if (!QRVSIsTrendValueType(h.dataType)) {
    Add(problems, kQRVSTrHeadDataType,
        Format("dataType 0x%04X at byte %" PRIu32 " is not a type a trend file can carry: no value decodes, "
               "and a read that returns one fails",
               h.dataType, kQRVSTrHeadDataType),
        true);
  }
  if (h.valueSize > kQRVSTrMaxValueSize) {
    Add(problems, kQRVSTrHeadValueSize,
        Format("valueSize %u at byte %" PRIu32 " is above %u, the widest value field (VT_BSTR)",
               static_cast<unsigned>(h.valueSize), kQRVSTrHeadValueSize,
               static_cast<unsigned>(kQRVSTrMaxValueSize)),
        true);
  } else if (h.dataType != VT_BSTR && h.valueSize > kQRVSTrMaxNumberValueSize) {
    Add(problems, kQRVSTrHeadValueSize,
        Format("valueSize %u at byte %" PRIu32 " is above %u for %s: only VT_BSTR values are wider than %u bytes",
               static_cast<unsigned>(h.valueSize), kQRVSTrHeadValueSize,
               static_cast<unsigned>(kQRVSTrMaxNumberValueSize), TypeText(h.dataType).c_str(),
               static_cast<unsigned>(kQRVSTrMaxNumberValueSize)),
        true);
  }
  if (!h.reservedZero) {
    Add(problems, kQRVSTrHeadReserved,
        Format("reserved head bytes %" PRIu32 " to %" PRIu32 " are not zero (kept as found, not read)",
               kQRVSTrHeadReserved, kQRVSTrHeadSize - 1),
        false);
  }
  t.recordSize = QRVSTrendRecordSize(h.valueSize);
  t.expectedSize = QRVSTrendFileSize(h.recordCount, h.valueSize);
  t.shapeValid = QRVSTrendShapeIsValid(h.recordCount, h.dataType, h.valueSize);
}

void CheckTrendSize(uint64_t size, TrendInspection& t, std::vector<InspectProblem>& problems) {
  if (t.head.recordCount == 0 || size == t.expectedSize) return;
  const std::string said =
      Format("file is %" PRIu64 " bytes, head says %" PRIu32 " + %" PRIu32 " × %" PRIu32 " = %" PRIu64, size,
             kQRVSTrHeadSize, t.head.recordCount, t.recordSize, t.expectedSize);
  if (size < t.expectedSize) {
    const uint64_t firstCut = (size - kQRVSTrHeadSize) / t.recordSize;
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

SlotState TrendState(uint8_t status) {
  switch (status) {
    case 0: return SlotState::kEmpty;
    case kQRVSStatusValid: return SlotState::kValid;
    case kQRVSStatusDeleted: return SlotState::kDeleted;
    default: return SlotState::kOther;
  }
}

// A slot whole, from its record's recordSize bytes.
TrendSlot DecodeTrendSlot(const TrendInspection& t, uint64_t s, const uint8_t* record) {
  TrendSlot slot;
  slot.slot = static_cast<uint32_t>(s);
  slot.offset = kQRVSTrHeadSize + s * t.recordSize;
  slot.status = QRVSTrendRecordStatus(record);
  slot.state = TrendState(slot.status);
  slot.quality = QRVSTrendRecordQuality(record);
  slot.time = QRVSTrendRecordTime(record);
  const uint8_t* value = QRVSTrendRecordValue(record);
  slot.value.assign(value, value + t.head.valueSize);
  return slot;
}

// Counts and checks every slot the file holds whole, in slot order, and
// keeps the slots selected by number, or, when nextRecord gives no ring
// order, the newest written ones by number (the ring walk keeps them
// otherwise). `nextState`: the state of the slot at nextRecord.
void ReadTrendSlots(ByteSource& src, TrendInspection& t, const RecordSelection& sel, bool ring,
                    SlotState* nextState, std::vector<InspectProblem>& problems) {
  if (t.head.recordCount == 0) return;
  const uint64_t whole = (src.Size() - kQRVSTrHeadSize) / t.recordSize;
  const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(whole, t.head.recordCount));
  t.slotsInFile = present;
  const RecordTable table{kQRVSTrHeadSize, t.recordSize};
  const std::vector<uint8_t> zeros(t.recordSize, 0);
  ProblemCap unknownStatus, negativeTime;
  Newest<uint32_t> newest{sel.limit};
  WalkTable(src, table, 0, present, false, [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    if (bytes == nullptr) {
      t.empty += static_cast<uint32_t>(count);
      KeepSelectedInHole(sel, first, count, t.slots, [&](uint64_t s) { return DecodeTrendSlot(t, s, zeros.data()); });
      return;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t s = static_cast<uint32_t>(first + i);
      const uint8_t* record = bytes + i * t.recordSize;
      const uint64_t offset = table.Offset(s);
      const uint8_t status = QRVSTrendRecordStatus(record);
      const int32_t time = QRVSTrendRecordTime(record);
      const SlotState state = TrendState(status);
      switch (state) {
        case SlotState::kEmpty: ++t.empty; break;
        case SlotState::kValid: ++t.valid; break;
        case SlotState::kDeleted: ++t.deleted; break;
        case SlotState::kOther:
          ++t.other;
          if (unknownStatus.Take(offset)) {
            Add(problems, offset,
                Format("slot %" PRIu32 " at byte %" PRIu64
                       ": status 0x%02X is not valid (0x%02X), deleted (0x%02X) or empty (0): no read "
                       "visits it",
                       s, offset, status, kQRVSStatusValid, kQRVSStatusDeleted),
                false);
          }
          break;
      }
      if ((state == SlotState::kValid || state == SlotState::kDeleted) && time < 0 &&
          negativeTime.Take(offset + kQRVSTrRecTime)) {
        Add(problems, offset + kQRVSTrRecTime,
            Format("slot %" PRIu32 " at byte %" PRIu64 ": time %" PRId32
                   " is before 1970-01-01: a read that reaches this record fails (E_FAIL)",
                   s, offset, time),
            false);
      }
      if (s == t.head.nextRecord) *nextState = state;
      if (SelectedByNumber(sel, s, t.slots.size())) {
        t.slots.push_back(DecodeTrendSlot(t, s, record));
      } else if (!sel.byNumber && !ring && state != SlotState::kEmpty) {
        newest.Offer(s);
      }
    }
  });
  unknownStatus.Finish(problems, "slots of unknown status", false);
  negativeTime.Finish(problems, "record times before 1970", false);
  std::vector<uint8_t> record(t.recordSize);
  for (const uint32_t s : newest.items) {
    if (src.Read(table.Offset(s), record.size(), record.data())) {
      t.slots.push_back(DecodeTrendSlot(t, s, record.data()));
    }
  }
}

// The ring in write order, from nextRecord (the oldest once the ring has
// wrapped) round to nextRecord - 1 (the newest), as the walks of the reads
// take it; only the slots the file holds whole take part. Walked from the
// newest back: the place of each written slot, the step-backs, and which
// records a later-written record of the same state supersedes: the first
// later one whose time is not later than theirs, found with a stack of the
// later candidates (each the nearest later one not later in time than the
// one above it, so the stack holds at most one per step-back). Keeps the
// newest slots when those are selected.
void OrderTrendRing(ByteSource& src, TrendInspection& t, const RecordSelection& sel) {
  struct Candidate {
    uint32_t slot;
    int32_t time;
  };
  // Whether a record of this time is superseded by a later one of
  // `later`, and by which; then it is a candidate for the earlier ones.
  const auto supersede = [](std::vector<Candidate>& later, uint32_t slot, int32_t time, int64_t* by) {
    while (!later.empty() && later.back().time > time) later.pop_back();
    *by = later.empty() ? int64_t{-1} : int64_t{later.back().slot};
    later.push_back({slot, time});
    return *by >= 0;
  };
  std::vector<Candidate> validLater, deletedLater;
  const uint64_t written = uint64_t{t.valid} + t.deleted + t.other;
  uint64_t seen = 0;  // written slots met so far, from the newest
  bool anyValid = false;
  int64_t newerValid = -1, newerValidKept = -1;  // the valid record written after the one at hand
  int32_t newerValidTime = 0;
  const auto visit = [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    if (bytes == nullptr) return;  // empty slots: no place in the ring
    for (uint64_t i = count; i-- > 0;) {
      const uint8_t* record = bytes + i * t.recordSize;
      const SlotState state = TrendState(QRVSTrendRecordStatus(record));
      if (state == SlotState::kEmpty) continue;
      const uint32_t s = static_cast<uint32_t>(first + i);
      const int32_t time = QRVSTrendRecordTime(record);
      const int64_t age = static_cast<int64_t>(written) - 1 - static_cast<int64_t>(seen++);
      if (t.newestSlot < 0) t.newestSlot = s;
      t.oldestSlot = s;
      int64_t kept = -1;
      if (sel.byNumber) {
        if (s >= sel.first && s - sel.first < t.slots.size()) kept = static_cast<int64_t>(s - sel.first);
      } else if (sel.limit == 0 || t.slots.size() < sel.limit) {
        t.slots.push_back(DecodeTrendSlot(t, s, record));
        kept = static_cast<int64_t>(t.slots.size()) - 1;
      }
      if (kept >= 0) t.slots[kept].age = age;
      int64_t by = -1;
      if (state == SlotState::kValid) {
        if (!anyValid || time < t.firstTime) t.firstTime = time;
        if (!anyValid || time > t.lastTime) t.lastTime = time;
        anyValid = true;
        if (newerValid >= 0 && newerValidTime <= time) {
          ++t.stepBacks;
          t.stepBackSlots.push_back(static_cast<uint32_t>(newerValid));
          if (newerValidKept >= 0) t.slots[newerValidKept].stepBack = true;
        }
        newerValid = s;
        newerValidTime = time;
        newerValidKept = kept;
        const bool superseded = supersede(validLater, s, time, &by);
        ++(superseded ? t.superseded : t.rawReadable);
        if (kept >= 0) t.slots[kept].fate = superseded ? ReadFate::kSuperseded : ReadFate::kRaw;
      } else if (state == SlotState::kDeleted) {
        const bool superseded = supersede(deletedLater, s, time, &by);
        if (kept >= 0) t.slots[kept].fate = superseded ? ReadFate::kSupersededDeleted : ReadFate::kModified;
      }
      if (kept >= 0) t.slots[kept].supersededBy = by;
    }
  };
  const RecordTable table{kQRVSTrHeadSize, t.recordSize};
  const uint32_t next = std::min(t.head.nextRecord, t.slotsInFile);
  if (WalkTable(src, table, 0, next, true, visit)) WalkTable(src, table, next, t.slotsInFile, true, visit);
  if (!sel.byNumber) std::reverse(t.slots.begin(), t.slots.end());
  std::sort(t.stepBackSlots.begin(), t.stepBackSlots.end());
}

void InspectTrend(ByteSource& src, const RecordSelection& sel, Inspection& out) {
  TrendInspection& t = out.trend;
  const uint64_t size = src.Size();
  const std::vector<uint8_t> head = ReadWholeHead(src, kQRVSTrHeadSize, "trend head", out.problems);
  if (head.empty()) return;
  t.headComplete = true;
  CheckTrendHead(head.data(), t, out.problems);
  CheckTrendSize(size, t, out.problems);
  const TrendHead& h = t.head;
  const bool ring = h.recordCount != 0 && h.nextRecord < h.recordCount;
  SlotState nextState = SlotState::kEmpty;
  ReadTrendSlots(src, t, sel, ring, &nextState, out.problems);
  if (!ring || t.slotsInFile == 0) return;
  OrderTrendRing(src, t, sel);
  // An append writes its record, then the head: killed between the two, it
  // leaves a record at nextRecord that the head does not count yet.
  if (h.appendCount == h.nextRecord && h.nextRecord < t.slotsInFile && nextState != SlotState::kEmpty &&
      t.empty > 0) {
    const uint64_t offset = kQRVSTrHeadSize + uint64_t{h.nextRecord} * t.recordSize;
    Add(out.problems, offset,
        Format("slot %" PRIu32 " at byte %" PRIu64 " (nextRecord) holds a record though appendCount %" PRIu32
               " says the ring has not wrapped: an append cut short before it wrote the head; reads "
               "take it as the oldest record, the next append writes over it",
               h.nextRecord, offset, h.appendCount),
        false);
  }
}

// ---- Annotation files ----

// The text and user of a record, UTF-8 of the stored UTF-16.
void ReadAnnotationTexts(ByteSource& src, AnnotationRecord& rec) {
  std::vector<uint8_t> bytes(static_cast<size_t>(2 * (uint64_t{rec.textLength} + rec.userLength)));
  const uint64_t text = QRVSAnnotationTextOffset();
  if (!src.Read(rec.offset + text, bytes.size(), bytes.data())) return;
  const ByteReader in(bytes);
  const uint64_t user = QRVSAnnotationUserOffset(rec.textLength) - text;
  rec.text = Utf16ToUtf8([&](uint64_t i) { return in.U16(2 * i); }, rec.textLength);
  rec.user = Utf16ToUtf8([&](uint64_t i) { return in.U16(user + 2 * i); }, rec.userLength);
}

// Walks the records in write order while they hold together, counting and
// checking each; keeps those selected by number with their texts, and
// offers every other one to `newest` when the newest are selected.
void ReadAnnotationRecords(ByteSource& src, AnnotationInspection& a, const RecordSelection& sel,
                           Newest<AnnotationRecord>& newest, std::vector<InspectProblem>& problems) {
  const uint64_t available = src.Size() - kQRVSAnnHeadSize;
  const bool pastEnd = a.dataSize > available;
  const uint64_t limit = kQRVSAnnHeadSize + (pastEnd ? available : a.dataSize);
  const char* bound = pastEnd ? "the end of the file" : "dataSize";
  Window window(src);
  uint64_t at = kQRVSAnnHeadSize;
  ProblemCap badStatus;
  for (uint32_t r = 0; r < a.recordCount; ++r) {
    if (limit - at < kQRVSAnnRecordFixedSize) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64 " runs past %s: its fixed part "
                 "needs %" PRIu32 " bytes, %" PRIu64 " left before byte %" PRIu64,
                 r, at, bound, kQRVSAnnRecordFixedSize, limit - at, limit),
          true);
      return;
    }
    const uint8_t* bytes = window.Get(at, kQRVSAnnRecordFixedSize);
    if (bytes == nullptr) return;  // the read failed
    AnnotationRecord rec;
    static_cast<QRVSAnnotationFixed&>(rec) = QRVSDecodeAnnotationFixed(bytes);
    rec.number = r;
    rec.offset = at;
    if (rec.status != kQRVSAnnStatusLive && rec.status != kQRVSAnnStatusDeleted && badStatus.Take(at)) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64
                 ": status 0x%02X is neither live (0x%02X) nor deleted (0x%02X)",
                 r, at, rec.status, kQRVSAnnStatusLive, kQRVSAnnStatusDeleted),
          true);
    }
    if (rec.textLength > kQRVSAnnMaxTextLength || rec.userLength > kQRVSAnnMaxTextLength) {
      const bool text = rec.textLength > kQRVSAnnMaxTextLength;
      const uint64_t field = at + (text ? kQRVSAnnRecTextLength : kQRVSAnnRecUserLength);
      Add(problems, field,
          Format("annotation record %" PRIu32 " at byte %" PRIu64 ": %s %" PRIu32 " at byte %" PRIu64
                 " is above %" PRIu32,
                 r, at, text ? "textLength" : "userLength", text ? rec.textLength : rec.userLength, field,
                 static_cast<uint32_t>(kQRVSAnnMaxTextLength)),
          true);
      return;
    }
    const uint64_t need = QRVSAnnotationRecordSize(rec.textLength, rec.userLength);
    if (limit - at < need) {
      Add(problems, at,
          Format("annotation record %" PRIu32 " at byte %" PRIu64 " runs past %s: it needs %" PRIu32
                 " + 2 × (%" PRIu32 " + %" PRIu32 ") = %" PRIu64 " bytes, %" PRIu64 " left before byte %" PRIu64,
                 r, at, bound, kQRVSAnnRecordFixedSize, rec.textLength, rec.userLength, need, limit - at, limit),
          true);
      return;
    }
    if (rec.status == kQRVSAnnStatusLive) ++a.live;
    if (rec.status == kQRVSAnnStatusDeleted) ++a.deleted;
    ++a.recordsRead;
    if (SelectedByNumber(sel, r, a.records.size())) {
      ReadAnnotationTexts(src, rec);
      a.records.push_back(std::move(rec));
    } else if (!sel.byNumber) {
      newest.Offer(std::move(rec));
    }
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

// The places of the kept live records in a read's order (time, equal times
// in write order) among all the live records: a second walk over the
// records that held together.
void PlaceLiveRecords(ByteSource& src, AnnotationInspection& a) {
  using Key = std::pair<uint64_t, uint32_t>;  // time, record number
  std::vector<Key> kept;
  for (const AnnotationRecord& rec : a.records) {
    if (rec.status == kQRVSAnnStatusLive) kept.emplace_back(rec.time, rec.number);
  }
  PlaceAmong<Key> places(std::move(kept));
  if (places.Empty()) return;
  Window window(src);
  uint64_t at = kQRVSAnnHeadSize;
  for (uint32_t r = 0; r < a.recordsRead; ++r) {
    const uint8_t* bytes = window.Get(at, kQRVSAnnRecordFixedSize);
    if (bytes == nullptr) return;  // the read failed
    const QRVSAnnotationFixed fixed = QRVSDecodeAnnotationFixed(bytes);
    if (fixed.status == kQRVSAnnStatusLive) places.Count({fixed.time, r});
    at += QRVSAnnotationRecordSize(fixed.textLength, fixed.userLength);
  }
  for (AnnotationRecord& rec : a.records) {
    if (rec.status == kQRVSAnnStatusLive) rec.timeOrder = static_cast<uint32_t>(places.Place({rec.time, rec.number}));
  }
}

void InspectAnnotation(ByteSource& src, const RecordSelection& sel, Inspection& out) {
  AnnotationInspection& a = out.annotation;
  const uint64_t size = src.Size();
  if (size == 0) {
    Add(out.problems, 0,
        "file is 0 bytes: no annotations (a file just created; a writer gives it its head at once)",
        false);
    return;
  }
  const std::vector<uint8_t> head = ReadWholeHead(src, kQRVSAnnHeadSize, "annotation head", out.problems);
  if (head.empty()) return;
  a.headComplete = true;
  static_cast<QRVSAnnotationHead&>(a) = QRVSDecodeAnnotationHead(head.data());
  a.magicValid =
      CheckMagic(head.data(), kQRVSAnnHeadMagic, kQRVSAnnMagic, sizeof kQRVSAnnMagic, &a.magic, out.problems);
  CheckVersion(a.version, kQRVSAnnHeadVersion, kQRVSAnnVersion, out.problems);
  const uint64_t available = size - kQRVSAnnHeadSize;
  if (a.recordCount > a.dataSize / kQRVSAnnRecordFixedSize) {
    Add(out.problems, kQRVSAnnHeadRecordCount,
        Format("recordCount %" PRIu32 " at byte %" PRIu32 " needs at least %" PRIu32 " × %" PRIu32 " = %" PRIu64
               " bytes of records, dataSize is %" PRIu64,
               a.recordCount, kQRVSAnnHeadRecordCount, a.recordCount, kQRVSAnnRecordFixedSize,
               static_cast<uint64_t>(a.recordCount) * kQRVSAnnRecordFixedSize, a.dataSize),
        true);
  }
  if (a.dataSize > available) {
    Add(out.problems, kQRVSAnnHeadDataSize,
        Format("dataSize %" PRIu64 " at byte %" PRIu32 " runs past the end of the file: the file holds %" PRIu64
               " bytes after the head, %" PRIu64 " missing from byte %" PRIu64,
               a.dataSize, kQRVSAnnHeadDataSize, available, a.dataSize - available, size),
        true);
  } else if (available > a.dataSize) {
    a.trailingBytes = available - a.dataSize;
    Add(out.problems, kQRVSAnnHeadSize + a.dataSize,
        Format("%" PRIu64 " bytes after dataSize, from byte %" PRIu64
               ": an append cut short; reads pass over them, the next append cuts them off",
               a.trailingBytes, kQRVSAnnHeadSize + a.dataSize),
        false);
  }
  // A wrong magic or version: whatever follows is not records of this format.
  if (!a.magicValid || a.version != kQRVSAnnVersion) return;
  Newest<AnnotationRecord> newest{sel.limit};
  ReadAnnotationRecords(src, a, sel, newest, out.problems);
  for (AnnotationRecord& rec : newest.items) {
    ReadAnnotationTexts(src, rec);
    a.records.push_back(std::move(rec));
  }
  PlaceLiveRecords(src, a);
}


// ---- Close files ----

SlotState CloseState(uint8_t status) {
  switch (status) {
    case 0: return SlotState::kEmpty;
    case kQRKCloseStatusValid: return SlotState::kValid;
    case kQRKCloseStatusDeleted: return SlotState::kDeleted;
    default: return SlotState::kOther;
  }
}

// An entry whole, from its bytes.
CloseSlot DecodeCloseSlot(uint64_t n, const uint8_t* entry) {
  CloseSlot e;
  e.slot = static_cast<uint32_t>(n);
  e.offset = kQRKCloseImageHeadSize + n * kQRKCloseImageEntrySize;
  e.status = QRKCloseEntryStatusOf(entry);
  e.state = CloseState(e.status);
  e.time = QRKCloseEntryTimeOf(entry);
  e.quality = QRKCloseEntryQualityOf(entry);
  e.held = QRKCloseEntryHeldOf(entry);
  std::memcpy(e.entry.data(), entry, e.entry.size());
  return e;
}

// What the close-data library's Open checks, the same way: a head of its
// shape, a known file type, a size that fits recordCount.
void InspectClose(ByteSource& src, const RecordSelection& sel, Inspection& out) {
  CloseInspection& c = out.close;
  const uint64_t size = src.Size();
  const std::vector<uint8_t> head = ReadWholeHead(src, kQRKCloseImageHeadSize, "close file head", out.problems);
  if (head.empty()) return;
  c.headComplete = true;
  static_cast<QRKCloseHead&>(c) = QRKCloseDecodeHead(head.data());
  c.expectedSize = QRKCloseFileSize(c.recordCount);
  CheckMagic(head.data(), kQRKCloseHeadMagic, kQRKCloseMagic, sizeof kQRKCloseMagic, &c.magic, out.problems);
  CheckVersion(c.version, kQRKCloseHeadVersion, kQRKCloseFormatVersion, out.problems);
  if (!QRKCloseIsFileType(c.fileType)) {
    Add(out.problems, kQRKCloseHeadFileType,
        Format("file type %" PRIu32 " at byte %" PRIu32 " is none of %u (hour), %u (day), %u (month)", c.fileType,
               kQRKCloseHeadFileType, static_cast<unsigned>(kQRKCloseFileTypeHour),
               static_cast<unsigned>(kQRKCloseFileTypeDay), static_cast<unsigned>(kQRKCloseFileTypeMonth)),
        true);
  }
  if (c.recordCount == 0) {
    Add(out.problems, kQRKCloseHeadRecordCount,
        Format("recordCount at byte %" PRIu32 " is 0: a close file has at least one slot", kQRKCloseHeadRecordCount),
        true);
  } else if (c.nextRecord >= c.recordCount) {
    Add(out.problems, kQRKCloseHeadNextRecord,
        Format("nextRecord %" PRIu32 " at byte %" PRIu32 " is not below recordCount %" PRIu32, c.nextRecord,
               kQRKCloseHeadNextRecord, c.recordCount),
        true);
  }
  if (size != c.expectedSize) {
    Add(out.problems, std::min(size, c.expectedSize),
        Format("file is %" PRIu64 " bytes; recordCount %" PRIu32 " makes it %" PRIu64, size, c.recordCount,
               c.expectedSize),
        true);
  }
  const uint64_t fit = (size - kQRKCloseImageHeadSize) / kQRKCloseImageEntrySize;
  const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(fit, c.recordCount));
  c.slotsInFile = present;
  if (present == 0) return;
  // The newest are shown in ring order from nextRecord round the entries
  // the file holds.
  const uint32_t ringStart = c.nextRecord % present;
  Newest<CloseSlot> older{sel.limit}, newer{sel.limit};  // from ringStart on; before it
  const std::vector<uint8_t> zeros(kQRKCloseImageEntrySize, 0);
  ProblemCap unknownStatus;
  const RecordTable table{kQRKCloseImageHeadSize, kQRKCloseImageEntrySize};
  WalkTable(src, table, 0, present, false, [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    if (bytes == nullptr) {
      c.empty += static_cast<uint32_t>(count);
      KeepSelectedInHole(sel, first, count, c.slots, [&](uint64_t n) { return DecodeCloseSlot(n, zeros.data()); });
      return;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t n = first + i;
      const uint8_t* entry = bytes + i * kQRKCloseImageEntrySize;
      const uint8_t status = QRKCloseEntryStatusOf(entry);
      const SlotState state = CloseState(status);
      switch (state) {
        case SlotState::kEmpty: ++c.empty; break;
        case SlotState::kValid: ++c.valid; break;
        case SlotState::kDeleted: ++c.deleted; break;
        case SlotState::kOther: {
          ++c.other;
          const uint64_t at = table.Offset(n) + kQRKCloseEntryStatus;
          if (unknownStatus.Take(at)) {
            Add(out.problems, at,
                Format("slot %" PRIu64 ": status 0x%02X is none of 0, 0x%02X, 0x%02X: no read visits it", n, status,
                       kQRKCloseStatusValid, kQRKCloseStatusDeleted),
                false);
          }
          break;
        }
      }
      if (SelectedByNumber(sel, n, c.slots.size())) {
        c.slots.push_back(DecodeCloseSlot(n, entry));
      } else if (!sel.byNumber && state != SlotState::kEmpty) {
        (n >= ringStart ? older : newer).Offer(DecodeCloseSlot(n, entry));
      }
    }
  });
  unknownStatus.Finish(out.problems, "slots of unknown status", false);
  if (!sel.byNumber) c.slots = Join(older, newer, sel.limit);
}

// ---- Message files ----

// The statuses a message entry may have, as a message names them.
const char* const kMsgStatusesText = "0, 0x01, 0x02, 0x04";
static_assert(kQRVSMsgStatusCurrent == 0x01 && kQRVSMsgStatusReplaced == 0x02 && kQRVSMsgStatusDeleted == 0x04,
              "the statuses as kMsgStatusesText names them");

const char* MsgStatusText(uint8_t status) {
  switch (status) {
    case kQRVSMsgStatusCurrent: return "current";
    case kQRVSMsgStatusReplaced: return "replaced";
    case kQRVSMsgStatusDeleted: return "deleted";
    default: return "unknown";
  }
}

// The head, checked as the message file's Open checks it; `head` holds its
// 64 bytes.
void CheckMessageHead(const uint8_t* head, uint64_t size, MessageInspection& m,
                      std::vector<InspectProblem>& problems) {
  static_cast<QRVSMsgHead&>(m) = QRVSDecodeMsgHead(head);
  CheckMagic(head, kQRVSMsgHeadMagic, kQRVSMsgMagic, sizeof kQRVSMsgMagic, &m.magic, problems);
  CheckVersion(m.version, kQRVSMsgHeadVersion, kQRVSMsgVersion, problems);
  const bool entriesValid = QRVSMsgEntryCountIsValid(m.entryCount);
  const bool areaValid = QRVSMsgTextAreaSizeIsValid(m.textAreaSize);
  if (!entriesValid) {
    Add(problems, kQRVSMsgHeadEntryCount,
        Format("entryCount %" PRIu32 " at byte %" PRIu32 " is not from 1 to %" PRIu32, m.entryCount,
               kQRVSMsgHeadEntryCount, static_cast<uint32_t>(kQRVSMsgMaxEntries)),
        true);
  }
  if (!areaValid) {
    Add(problems, kQRVSMsgHeadTextAreaSize,
        Format("textAreaSize %" PRIu32 " at byte %" PRIu32 " is not an even number from %" PRIu32 " to %" PRIu32,
               m.textAreaSize, kQRVSMsgHeadTextAreaSize, static_cast<uint32_t>(kQRVSMsgMinTextAreaSize),
               static_cast<uint32_t>(kQRVSMsgMaxTextAreaSize)),
        true);
  }
  if (entriesValid && m.nextEntry >= m.entryCount) {
    Add(problems, kQRVSMsgHeadNextEntry,
        Format("nextEntry %" PRIu32 " at byte %" PRIu32 " is not below entryCount %" PRIu32, m.nextEntry,
               kQRVSMsgHeadNextEntry, m.entryCount),
        true);
  }
  bool reservedZero = true;
  for (uint64_t i = kQRVSMsgHeadReserved; i < kQRVSMsgHeadSize; ++i) reservedZero = reservedZero && head[i] == 0;
  if (!reservedZero) {
    Add(problems, kQRVSMsgHeadReserved,
        Format("reserved head bytes %" PRIu32 " to %" PRIu32 " are not zero (kept as found, not read)",
               kQRVSMsgHeadReserved, kQRVSMsgHeadSize - 1),
        false);
  }
  m.shapeValid = entriesValid && areaValid;
  m.expectedSize = QRVSMsgFileSize(m.entryCount, m.textAreaSize);
  if (size != m.expectedSize) {
    const std::string said = Format("file is %" PRIu64 " bytes; entryCount %" PRIu32 " and textAreaSize %" PRIu32
                                    " make it %" PRIu32 " + %" PRIu32 " × %" PRIu32 " + %" PRIu32 " = %" PRIu64,
                                    size, m.entryCount, m.textAreaSize, kQRVSMsgHeadSize, kQRVSMsgEntrySize,
                                    m.entryCount, m.textAreaSize, m.expectedSize);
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
bool ReadTextEnd(ByteSource& src, MessageInspection& m, std::vector<InspectProblem>& problems) {
  if (m.entryCount == 0 || m.nextEntry >= m.entryCount) return false;
  const uint32_t newest = m.nextEntry == 0 ? m.entryCount - 1 : m.nextEntry - 1;
  const uint64_t at = QRVSMsgEntryOffset(newest);
  uint8_t entry[kQRVSMsgEntrySize];
  if (at > src.Size() || src.Size() - at < kQRVSMsgEntrySize || !src.Read(at, kQRVSMsgEntrySize, entry)) return false;
  const QRVSMsgEntry fields = QRVSDecodeMsgEntry(entry);
  const uint8_t status = fields.status;
  if (status == 0) return true;
  const uint32_t length = fields.textLength;
  const uint64_t textPos = fields.textPos;
  bool ok = true;
  if (!QRVSMsgStatusIsKnown(status)) {
    Add(problems, at + kQRVSMsgEntStatus,
        Format("entry %" PRIu32 " (the newest, before nextEntry) at byte %" PRIu64 ": status 0x%02X is none of %s",
               newest, at, status, kMsgStatusesText),
        true);
    ok = false;
  }
  if (length > kQRVSMsgMaxTextLength) {
    Add(problems, at + kQRVSMsgEntTextLength,
        Format("entry %" PRIu32 " (the newest) at byte %" PRIu64 ": textLength %" PRIu32 " is above %" PRIu32, newest,
               at, length, static_cast<uint32_t>(kQRVSMsgMaxTextLength)),
        true);
    ok = false;
  }
  if (textPos > kQRVSMsgMaxTextPos) {
    Add(problems, at + kQRVSMsgEntTextPos,
        Format("entry %" PRIu32 " (the newest) at byte %" PRIu64 ": textPos %" PRIu64 " is beyond any text stream",
               newest, at, textPos),
        true);
    ok = false;
  }
  if (ok) m.textEnd = textPos + 2ull * length;
  return ok;
}

// An entry's fields from its 32 bytes.
MessageEntry DecodeMessageEntry(uint64_t n, const uint8_t* bytes) {
  MessageEntry e;
  static_cast<QRVSMsgEntry&>(e) = QRVSDecodeMsgEntry(bytes);
  e.entry = static_cast<uint32_t>(n);
  e.offset = QRVSMsgEntryOffset(static_cast<uint32_t>(n));
  return e;
}

// What the reads make of an entry; for one they refuse, why (`broken`) and
// the byte it concerns.
struct EntryVerdict {
  MessageState state = MessageState::kEmpty;
  std::string broken;
  uint64_t brokenAt = 0;
};

EntryVerdict JudgeMessageEntry(const MessageInspection& m, bool endKnown, const MessageEntry& e) {
  EntryVerdict v;
  if (e.status == 0) return v;
  v.brokenAt = e.offset;
  const uint64_t bytes = 2ull * e.textLength;
  if (!QRVSMsgStatusIsKnown(e.status)) {
    v.broken = Format("status 0x%02X is none of %s", e.status, kMsgStatusesText);
  } else if (e.textLength > kQRVSMsgMaxTextLength) {
    v.broken = Format("textLength %" PRIu32 " is above %" PRIu32, e.textLength,
                      static_cast<uint32_t>(kQRVSMsgMaxTextLength));
    v.brokenAt = e.offset + kQRVSMsgEntTextLength;
  } else if (endKnown && (e.textPos > m.textEnd || bytes > m.textEnd - e.textPos)) {
    if (e.entry == m.nextEntry && m.entryCount > 1) {
      v.state = MessageState::kCutShort;
      return v;
    }
    v.broken = Format("text at stream position %" PRIu64 " (%" PRIu32 " code units) runs past the end of the text "
                      "stream, %" PRIu64,
                      e.textPos, e.textLength, m.textEnd);
    v.brokenAt = e.offset + kQRVSMsgEntTextPos;
  } else if (endKnown && m.textEnd > m.textAreaSize && e.textPos < m.textEnd - m.textAreaSize) {
    v.broken = Format("text at stream position %" PRIu64 " lies before the last %" PRIu32
                      " bytes of the stream (from %" PRIu64 "): newer texts have overwritten it",
                      e.textPos, m.textAreaSize, m.textEnd - m.textAreaSize);
    v.brokenAt = e.offset + kQRVSMsgEntTextPos;
  }
  v.state = !v.broken.empty()   ? MessageState::kBroken
            : e.status == kQRVSMsgStatusCurrent ? MessageState::kCurrent
            : e.status == kQRVSMsgStatusReplaced ? MessageState::kReplaced
                               : MessageState::kDeleted;
  return v;
}

// The stored text of an entry, round the text area.
void ReadMessageText(ByteSource& src, const MessageInspection& m, MessageEntry& e) {
  const uint64_t area = QRVSMsgTextAreaOffset(m.entryCount);
  std::vector<uint8_t> bytes(2 * size_t{e.textLength});
  uint64_t from = e.textPos % m.textAreaSize;
  for (size_t done = 0; done < bytes.size();) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(bytes.size() - done, m.textAreaSize - from));
    if (!src.Read(area + from, piece, bytes.data() + done)) return;
    done += piece;
    from = 0;
  }
  const ByteReader in(bytes);
  e.text.resize(e.textLength);
  for (uint32_t i = 0; i < e.textLength; ++i) e.text[i] = static_cast<char16_t>(in.U16(2ull * i));
  e.textRead = true;
}

// What the message file's Open checks, the same way (a head of its shape,
// a size that fits it, a newest entry that holds together), and what its
// reads refuse: an entry of unknown status, a text longer than the longest
// or outside the last textAreaSize bytes of the stream (but the cut-short
// append at nextEntry, which they pass over).
void InspectMessage(ByteSource& src, const RecordSelection& sel, Inspection& out) {
  MessageInspection& m = out.message;
  const uint64_t size = src.Size();
  const std::vector<uint8_t> head = ReadWholeHead(src, kQRVSMsgHeadSize, "message file head", out.problems);
  if (head.empty()) return;
  m.headComplete = true;
  CheckMessageHead(head.data(), size, m, out.problems);
  if (!QRVSMsgEntryCountIsValid(m.entryCount)) return;  // no entry has a place
  const bool endKnown = ReadTextEnd(src, m, out.problems);
  const uint32_t newest = m.nextEntry == 0 ? m.entryCount - 1 : m.nextEntry - 1;
  const uint64_t fit = (size - kQRVSMsgHeadSize) / kQRVSMsgEntrySize;
  const uint32_t present = static_cast<uint32_t>(std::min<uint64_t>(fit, m.entryCount));
  m.entriesInFile = present;
  if (present == 0) return;
  // Ring order (write order) from nextEntry, the oldest once the ring has
  // wrapped: the entries from ringStart on, then those before it. The
  // newest are shown in ring order round the entries the file holds.
  const uint32_t ringStart = m.nextEntry % m.entryCount;
  const uint32_t shownStart = m.nextEntry % present;
  const auto ringPlace = [&](uint32_t n) { return (uint64_t{n} + m.entryCount - ringStart) % m.entryCount; };
  Newest<MessageEntry> older{sel.limit}, newer{sel.limit};  // from shownStart on; before it
  // Written entries (a cut-short append is no message yet: it has no place
  // in the ring), counted in entry order: a kept one's age is its count
  // until the walk is done.
  uint64_t written = 0, writtenBefore = 0;  // all; those before ringStart
  int64_t firstFrom = -1, lastBefore = -1, lastFrom = -1;  // written entries from ringStart on, and before it
  bool firstFromBroken = false, firstBeforeBroken = false;
  int64_t firstBefore = -1;
  bool anyTime = false;
  int32_t minTime = 0, maxTime = 0;  // of the written entries the reads take
  ProblemCap brokenCap;
  const std::vector<uint8_t> zeros(kQRVSMsgEntrySize, 0);
  const RecordTable table{kQRVSMsgHeadSize, kQRVSMsgEntrySize};
  const auto keep = [&](MessageEntry&& e, const EntryVerdict& v, uint64_t rank) {
    e.state = v.state;
    if (v.state != MessageState::kEmpty && v.state != MessageState::kCutShort) e.age = static_cast<int64_t>(rank);
    if (SelectedByNumber(sel, e.entry, m.entries.size())) {
      m.entries.push_back(std::move(e));
    } else if (!sel.byNumber && v.state != MessageState::kEmpty) {
      (e.entry >= shownStart ? older : newer).Offer(std::move(e));
    }
  };
  WalkTable(src, table, 0, present, false, [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    if (bytes == nullptr) {
      m.empty += static_cast<uint32_t>(count);
      KeepSelectedInHole(sel, first, count, m.entries, [&](uint64_t n) { return DecodeMessageEntry(n, zeros.data()); });
      return;
    }
    for (uint64_t i = 0; i < count; ++i) {
      const uint32_t n = static_cast<uint32_t>(first + i);
      MessageEntry e = DecodeMessageEntry(n, bytes + i * kQRVSMsgEntrySize);
      const EntryVerdict v = JudgeMessageEntry(m, endKnown, e);
      switch (v.state) {
        case MessageState::kEmpty: ++m.empty; break;
        case MessageState::kCutShort:
          ++m.cutShort;
          Add(out.problems, e.offset,
              Format("entry %" PRIu32 " at byte %" PRIu64 " (nextEntry) holds a %s message whose text lies past "
                     "the end of the text stream (%" PRIu64 "): an append cut short before it moved nextEntry; "
                     "reads pass over it, the next append writes over it",
                     n, e.offset, MsgStatusText(e.status), m.textEnd),
              false);
          break;
        case MessageState::kBroken:
          ++m.broken;
          // The newest entry's own faults are told once, as the open's.
          if (n != newest && brokenCap.Take(v.brokenAt)) {
            Add(out.problems, v.brokenAt,
                Format("entry %" PRIu32 " at byte %" PRIu64 ": ", n, e.offset) + v.broken +
                    ": the reads refuse the file (0x8007000D)",
                true);
          }
          break;
        case MessageState::kCurrent: ++m.current; break;
        case MessageState::kReplaced: ++m.replaced; break;
        case MessageState::kDeleted: ++m.deleted; break;
      }
      const uint64_t rank = written;
      if (v.state != MessageState::kEmpty && v.state != MessageState::kCutShort) {
        ++written;
        const bool broken = v.state == MessageState::kBroken;
        if (n < ringStart) {
          ++writtenBefore;
          if (firstBefore < 0) {
            firstBefore = n;
            firstBeforeBroken = broken;
          }
          lastBefore = n;
        } else {
          if (firstFrom < 0) {
            firstFrom = n;
            firstFromBroken = broken;
          }
          lastFrom = n;
        }
        if (!broken) {
          if (!anyTime || e.time < minTime) minTime = e.time;
          if (!anyTime || e.time > maxTime) maxTime = e.time;
          anyTime = true;
        }
      }
      keep(std::move(e), v, rank);
    }
  });
  brokenCap.Finish(out.problems, "entries the reads refuse", true);
  if (!sel.byNumber) m.entries = Join(older, newer, sel.limit);

  m.oldestEntry = firstFrom >= 0 ? firstFrom : firstBefore;
  m.newestEntry = lastBefore >= 0 ? lastBefore : lastFrom;
  // The times run over the written entries in ring order, starting from
  // the oldest's; when that one is refused they start from 0.
  const bool oldestBroken = firstFrom >= 0 ? firstFromBroken : firstBeforeBroken;
  if (m.oldestEntry >= 0) {
    m.firstTime = oldestBroken ? std::min(0, anyTime ? minTime : 0) : minTime;
    m.lastTime = oldestBroken ? std::max(0, anyTime ? maxTime : 0) : maxTime;
  }
  using Key = std::pair<int32_t, uint64_t>;  // time, place in the ring
  std::vector<Key> current;
  const uint64_t area = QRVSMsgTextAreaOffset(m.entryCount);
  const bool areaInFile = m.textAreaSize > 0 && area <= size && m.textAreaSize <= size - area;
  for (MessageEntry& e : m.entries) {
    if (e.age >= 0) e.age = e.entry < ringStart ? e.age + static_cast<int64_t>(written - writtenBefore)
                                                : e.age - static_cast<int64_t>(writtenBefore);
    const bool read = e.state == MessageState::kCurrent || e.state == MessageState::kReplaced ||
                      e.state == MessageState::kDeleted;
    // The text, round the area, when the area lies in the file.
    if (read && areaInFile && endKnown) ReadMessageText(src, m, e);
    if (e.state == MessageState::kCurrent) current.emplace_back(e.time, ringPlace(e.entry));
  }
  // The order of a forward read: the current messages by time, equal times
  // in write order; a second walk over the entries counts those before
  // each kept one.
  PlaceAmong<Key> places(std::move(current));
  if (places.Empty()) return;
  WalkTable(src, table, 0, present, false, [&](uint64_t first, uint64_t count, const uint8_t* bytes) {
    if (bytes == nullptr) return;
    for (uint64_t i = 0; i < count; ++i) {
      const MessageEntry e = DecodeMessageEntry(first + i, bytes + i * kQRVSMsgEntrySize);
      if (e.status == kQRVSMsgStatusCurrent && JudgeMessageEntry(m, endKnown, e).state == MessageState::kCurrent) {
        places.Count({e.time, ringPlace(e.entry)});
      }
    }
  });
  for (MessageEntry& e : m.entries) {
    if (e.state == MessageState::kCurrent) {
      e.timeOrder = static_cast<int64_t>(places.Place({e.time, ringPlace(e.entry)}));
    }
  }
}

}  // namespace

double CloseSlot::Field(DWORD aggregateId) const {
  const QRKCloseAggregate* a = QRKCloseFindStoredAggregate(aggregateId);
  return a != nullptr ? QRKCloseAggregateField(entry.data(), *a) : 0;
}

Inspection Inspect(ByteSource& source, InspectKind kind, const RecordSelection& selection) {
  Inspection out;
  out.fileSize = source.Size();
  if (kind == InspectKind::kAuto) kind = DetectKind("", ReadHead(source, kLongestMagic));
  out.kind = kind;
  if (kind == InspectKind::kAnnotation) {
    InspectAnnotation(source, selection, out);
  } else if (kind == InspectKind::kClose) {
    InspectClose(source, selection, out);
  } else if (kind == InspectKind::kMessage) {
    InspectMessage(source, selection, out);
  } else {
    InspectTrend(source, selection, out);
  }
  std::stable_sort(out.problems.begin(), out.problems.end(),
                   [](const InspectProblem& x, const InspectProblem& y) { return x.offset < y.offset; });
  return out;
}

Inspection InspectBytes(const std::vector<uint8_t>& bytes, InspectKind kind, const RecordSelection& selection) {
  MemorySource source(bytes);
  return Inspect(source, kind, selection);
}

InspectKind DetectKind(const std::string& path, const std::vector<uint8_t>& bytes) {
  static_assert(kQRVSAnnHeadMagic == 0 && kQRKCloseHeadMagic == 0 && kQRVSMsgHeadMagic == 0,
                "every magic opens its file");
  if (bytes.size() >= sizeof kQRVSAnnMagic && QRVSIsAnnotationMagic(bytes.data())) return InspectKind::kAnnotation;
  if (bytes.size() >= sizeof kQRKCloseMagic && QRKCloseIsMagic(bytes.data())) return InspectKind::kClose;
  if (bytes.size() >= sizeof kQRVSMsgMagic && QRVSIsMsgMagic(bytes.data())) return InspectKind::kMessage;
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

std::string TrendValueText(const TrendInspection& trend, const TrendSlot& slot, bool* numeric) {
  if (numeric != nullptr) *numeric = false;
  const uint16_t valueSize = trend.head.valueSize;
  if (slot.value.size() != valueSize) return "";
  const uint8_t none = 0;  // a field of no bytes still has a place
  const uint8_t* field = valueSize > 0 ? slot.value.data() : &none;
  VARIANT v;
  VariantInit(&v);
  if (QRVSDecodeTrendValue(trend.head.dataType, field, valueSize, &v) != S_OK) {
    return Hex(field, std::min<size_t>(valueSize, 32)) + (valueSize > 32 ? " …" : "");
  }
  std::string text;
  bool number = true;
  // A value decodes only in a type of the table.
  const QRVValueType& type = *QRVFindValueType(v.vt);
  switch (type.valueClass) {
    case QRVValueClass::kNone:
      // "empty", "null": the type's name.
      for (const char* c = type.name; *c != '\0'; ++c) text += static_cast<char>(std::tolower(*c));
      number = false;
      break;
    case QRVValueClass::kSigned: text = std::to_string(QRVSignedValue(v, type.size)); break;
    case QRVValueClass::kUnsigned: text = std::to_string(QRVUnsignedValue(v, type.size)); break;
    case QRVValueClass::kReal: text = type.size == 4 ? NumberText(v.fltVal) : NumberText(v.dblVal); break;
    case QRVValueClass::kDate: text = NumberText(v.date); break;
    case QRVValueClass::kCurrency: {
      const int64_t units = v.cyVal.int64;
      const uint64_t magnitude = units < 0 ? 0 - static_cast<uint64_t>(units) : static_cast<uint64_t>(units);
      text = Format("%s%" PRIu64 ".%04" PRIu64, units < 0 ? "-" : "", magnitude / 10000, magnitude % 10000);
      break;
    }
    case QRVValueClass::kBoolean: text = v.boolVal != 0 ? "true" : "false"; number = false; break;
    case QRVValueClass::kError:
      text = Format("0x%08" PRIX32, static_cast<uint32_t>(v.scode));
      number = false;
      break;
    case QRVValueClass::kText: {
      const BSTR s = v.bstrVal;
      const uint64_t n = s != nullptr ? SysStringLen(s) : 0;
      text = Utf16ToUtf8([&](uint64_t i) { return static_cast<uint32_t>(s[i]); }, n);
      number = false;
      break;
    }
  }
  VariantClear(&v);
  if (number && (text.find("inf") != std::string::npos || text.find("nan") != std::string::npos)) {
    number = false;
  }
  if (numeric != nullptr) *numeric = number;
  return text;
}

const char* SlotStateName(SlotState state) {
  // There is no default on purpose in these name switches: a compiler that warns about missing
  // enumerators can then point here when a state is added. The question mark covers a number
  // outside the enum.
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
  // A dash marks a record no fate was set for: empty or unknown slots, or a file whose ring could
  // not be ordered.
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
