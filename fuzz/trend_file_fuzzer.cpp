// Feeds arbitrary trend file images and arbitrary call arguments to the raw
// trend entry points. Whatever the bytes, a call must return a code and
// never read or write outside the file or its result blocks (AddressSanitizer
// and UndefinedBehaviorSanitizer watch).
//
// Input: 24 bytes of arguments, then the file image. With the low bit of the
// first byte set the head's recordCount is fitted to the image's length, so
// that most inputs open and walk; otherwise the image is taken as it is and
// mostly refused.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_store.h"
#include "QRKHDADataAccess.h"

namespace {

using fuzzstore::FromSeconds;
using fuzzstore::Take;

fuzzstore::Store& TheStore() {
  static auto* store = new fuzzstore::Store("qrkfuzz");
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzzstore::Store& store = TheStore();
  constexpr size_t kArgs = 24;
  if (size < kArgs || size > kArgs + 65536) return 0;
  const uint8_t flags = data[0];
  const uint8_t op = data[1];
  const DWORD numValues = data[2] % 8;
  const BOOL bounds = data[3] & 1;
  const int32_t start = Take<int32_t>(data, 4) % 200;
  const int32_t end = Take<int32_t>(data, 8) % 200;
  const int32_t at = Take<int32_t>(data, 12) % 200;

  std::string image(reinterpret_cast<const char*>(data + kArgs), size - kArgs);
  if ((flags & 1) != 0 && image.size() >= kQRVSTrHeadSize) {
    uint16_t valueSize;
    std::memcpy(&valueSize, &image[14], 2);
    const size_t recordSize = 12u + valueSize;
    const uint32_t count = static_cast<uint32_t>((image.size() - kQRVSTrHeadSize) / recordSize);
    image.resize(kQRVSTrHeadSize + count * recordSize);
    std::memcpy(&image[4], &count, 4);
    if (count != 0) {
      uint32_t next;
      std::memcpy(&next, &image[0], 4);
      next %= count;
      std::memcpy(&image[0], &next, 4);
    }
  }
  fuzzstore::WriteFile(store.trendFile, image);

  const char16_t* id = u"F";
  switch (op % 6) {
    case 0: {
      ValueList* list = nullptr;
      QRKHDAReadRaw(FromSeconds(start), FromSeconds(end), numValues, bounds, id, 1, &list);
      QRKHDAFreeValueList(list);
      break;
    }
    case 1: {
      FILETIME times[3] = {FromSeconds(start), FromSeconds(end), FromSeconds(at)};
      ValueList* list = nullptr;
      QRKHDAReadRawAtTime(3, times, id, 1, &list);
      QRKHDAFreeValueList(list);
      break;
    }
    case 2: {
      ModifiedValueList* list = nullptr;
      QRKHDAReadModifiedRaw(FromSeconds(start), FromSeconds(end), numValues, id, 1, &list);
      QRKHDAFreeModifiedValueList(list);
      break;
    }
    case 3:
      QRKHDADeleteRaw(FromSeconds(start), FromSeconds(end), id, 1);
      break;
    case 4:
      QRKHDADeleteRawAtTime(FromSeconds(at), id, 1);
      break;
    case 5: {
      FILETIME time = FromSeconds(at);
      DWORD quality = 0xC0;
      VARIANT value;
      VariantInit(&value);
      value.vt = static_cast<VARTYPE>(Take<uint16_t>(data, 16) % 24);
      if (value.vt == VT_BSTR) value.bstrVal = SysAllocString(u"fuzz text");
      ValueList list{1, &time, &quality, &value};
      if (flags & 2) {
        QRKHDAReplaceRaw(id, 1, &list);
      } else {
        QRKHDAAppendRaw(id, 1, &list);
      }
      VariantClear(&value);
      break;
    }
  }
  return 0;
}
