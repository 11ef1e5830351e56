// Feeds arbitrary annotation files and call arguments to the annotation
// entry points. Whatever the bytes, a call must return a code and never read
// or write outside the file or its result blocks (AddressSanitizer and
// UndefinedBehaviorSanitizer watch), and what it hands out must be freeable.
//
// Input: 16 bytes of arguments, then the file. With the low bit of the first
// byte set, the rest is read as a list of records (status, two lengths, two
// times, texts) and laid out as a well-formed file, with now and then one
// field spoiled, so that most inputs open and the searches run; otherwise
// the bytes are taken as the file and mostly refused.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_store.h"
#include "QRKHDADataAccess.h"

namespace {

using fuzzstore::FromSeconds;
using fuzzstore::Take;

// The store, with item F's annotation file made by a first append (which
// also makes its directory).
struct Store {
  fuzzstore::Store base{"qrkfuzzann"};
  std::string file = base.Path(2);
  Store() {
    FILETIME stamp{};
    WCHAR text[] = u"x";
    WCHAR* texts[] = {text};
    WCHAR* users[] = {text};
    AnnotationList first{1, &stamp, texts, &stamp, users};
    if (QRKHDAAppendAnnotation(u"F", 1, &first) != 0) std::abort();
  }
};

Store& TheStore() {
  static Store* store = new Store();
  return *store;
}

template <typename T>
void Put(std::string& out, size_t at, T v) {
  std::memcpy(&out[at], &v, sizeof(T));
}

// Records from the input, 8 bytes of description each (status, text and
// user lengths, time in seconds), then their texts from what follows.
std::string WellFormedFile(const uint8_t* data, size_t size, uint8_t spoil) {
  std::string records;
  uint32_t count = 0;
  size_t at = 0;
  while (at + 8 <= size && count < 64) {
    const uint8_t status = (data[at] & 1) ? 0x01 : 0x80;
    const uint32_t textLength = data[at + 1] % 9;
    const uint32_t userLength = data[at + 2] % 5;
    const uint64_t time = (static_cast<uint64_t>(Take<uint16_t>(data, at + 3) % 200) + QRK_SECONDS_1601_TO_1970) *
                          10000000ull;
    at += 8;
    std::string rec(32 + 2 * (textLength + userLength), '\0');
    rec[0] = static_cast<char>(status);
    Put<uint32_t>(rec, 4, textLength);
    Put<uint32_t>(rec, 8, userLength);
    Put<uint64_t>(rec, 16, time);
    Put<uint64_t>(rec, 24, time + 1);
    for (size_t i = 32; i < rec.size(); ++i) rec[i] = at < size ? static_cast<char>(data[at++]) : 'a';
    records += rec;
    ++count;
  }
  std::string file(32, '\0');
  std::memcpy(&file[0], "QRVSANNO", 8);
  Put<uint32_t>(file, 8, 1);
  Put<uint32_t>(file, 12, count);
  Put<uint64_t>(file, 16, records.size());
  file += records;
  // Now and then one field goes wrong: a count, a size, a length, a status,
  // or a tail cut off.
  switch (spoil % 8) {
    case 1: Put<uint32_t>(file, 12, count + 1 + spoil / 8); break;
    case 2: Put<uint64_t>(file, 16, records.size() + 1 + spoil / 8); break;
    case 3: if (count > 0) Put<uint32_t>(file, 32 + 4, 0xFFFFu + spoil); break;
    case 4: if (count > 0) file[32] = static_cast<char>(spoil); break;
    case 5: if (file.size() > 33) file.resize(file.size() - 1 - spoil % (file.size() - 33)); break;
    case 6: file += std::string(1 + spoil % 16, 'z'); break;  // an append cut short
    default: break;
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Store& store = TheStore();
  constexpr size_t kArgs = 16;
  if (size < kArgs || size > kArgs + 65536) return 0;
  const uint8_t flags = data[0];
  const uint8_t op = data[1];
  const uint8_t spoil = data[2];
  const int32_t start = Take<int32_t>(data, 4) % 200;
  const int32_t end = Take<int32_t>(data, 8) % 200;
  const int32_t at = Take<int32_t>(data, 12) % 200;

  const std::string image =
      (flags & 1) ? WellFormedFile(data + kArgs, size - kArgs, spoil)
                  : std::string(reinterpret_cast<const char*>(data + kArgs), size - kArgs);
  fuzzstore::WriteFile(store.file, image);

  const char16_t* id = u"F";
  switch (op % 4) {
    case 0: {
      AnnotationList* list = nullptr;
      QRKHDAReadAnnotation(FromSeconds(start), FromSeconds(end), id, 1, &list);
      QRKHDAFreeAnnotationList(list);
      break;
    }
    case 1: {
      FILETIME stamps[2] = {FromSeconds(at), FromSeconds(start)};
      WCHAR text[] = u"fuzz text";
      WCHAR user[] = u"fuzzer";
      WCHAR* texts[2] = {text, (flags & 2) ? nullptr : text};
      WCHAR* users[2] = {user, user};
      AnnotationList list{static_cast<DWORD>(1 + ((flags >> 2) & 1)), stamps, texts, stamps, users};
      QRKHDAAppendAnnotation(id, 1, &list);
      break;
    }
    case 2:
      QRKHDADeleteAnnotation(FromSeconds(start), FromSeconds(end), id, 1);
      break;
    case 3:
      QRKHDADeleteAnnotationAtTime(FromSeconds(at), id, 1);
      break;
  }
  // What a call left behind must read back whole or be refused.
  AnnotationList* list = nullptr;
  QRKHDAReadAnnotation(FromSeconds(1), FromSeconds(199), id, 1, &list);
  QRKHDAFreeAnnotationList(list);
  return 0;
}
