// Names of result codes, qualities and data types, and their parsers.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QRKHDAHistorian.h"
#include "qhda.h"

namespace qhda {

namespace {

// Translates between the library's numbers and the words a user sees: both ways for qualities and
// data types, one way for result codes. Naming and parsing scan the same constant tables, so an
// entry added there serves both directions. A number without a name falls back to hex, while a
// word that is not known gives nullopt. The functions at the end sort result codes into failures,
// which throw, and remarks on stderr, both worded by CodeName.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast is needed because tolower is undefined for a negative char, which a byte of a UTF-8
  // text can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null means the code has no name here, and CodeName then picks its fallback.
const char* KnownCodeName(uint32_t code) {
  switch (code) {
    case 0x00000000u: return "S_OK";
    case 0x00000001u: return "S_FALSE";
    case 0x27216001u: return "item not found";
    case 0x27216002u: return "period not found";
    case 0x27216003u: return "too many values asked";
    case 0x27216004u: return "more data";
    case 0x27216005u: return "no data";
    case 0x27216009u: return "no close data";
    case 0x27210001u: return "out of working memory";
    case 0x40041002u: return "no value known for this item";
    case 0xC0040007u: return "unknown item ID";
    case 0xC0041008u: return "unknown attribute ID";
    case 0x80004001u: return "E_NOTIMPL";
    case 0x80004005u: return "E_FAIL";
    case 0x80070057u: return "E_INVALIDARG";
    case 0x8007000Eu: return "E_OUTOFMEMORY";
    case 0x80070002u: return "file not found";
    case 0x80070003u: return "path not found";
    case 0x80070005u: return "access denied";
    case 0x80070006u: return "invalid handle";
    case 0x8007000Du: return "invalid data (the file changed or has another shape)";
    case 0x8007001Du: return "write fault";
    case 0x8007001Eu: return "read fault";
    case 0x80070020u: return "sharing violation";
    case 0x80070021u: return "lock violation";
    case 0x80070026u: return "end of file";
    case 0x80070050u: return "file exists";
    case 0x80070070u: return "disk full";
    case 0x8007007Bu: return "invalid name";
    case 0x800700DFu: return "file too large";
    default: return nullptr;
  }
}

struct SubStatus {
  uint32_t bits;  // quality & 0xFC
  const char* name;
};
// Each entry includes the two top quality bits, so 0x14 (bad) and 0x54 (uncertain) are different
// names. The two lowest bits are the limit and stay out of this table.
constexpr SubStatus kSubStatus[] = {
    {0x04, "bad:config-error"},       {0x08, "bad:not-connected"},
    {0x0C, "bad:device-failure"},     {0x10, "bad:sensor-failure"},
    {0x14, "bad:last-known"},         {0x18, "bad:comm-failure"},
    {0x1C, "bad:out-of-service"},     {0x20, "bad:waiting-for-initial-data"},
    {0x44, "uncertain:last-usable"},  {0x50, "uncertain:sensor-not-accurate"},
    {0x54, "uncertain:eu-exceeded"},  {0x58, "uncertain:sub-normal"},
    {0xD8, "good:local-override"},
};

struct HdaFlag {
  uint32_t bit;
  const char* name;
};
// QualityName appends flags in this order. Each entry is a single bit, which lets it be cleared
// once it is named.
constexpr HdaFlag kHdaFlags[] = {
    {0x00010000u, "extradata"}, {0x00020000u, "interpolated"}, {0x00040000u, "raw"},
    {0x00080000u, "calculated"}, {0x00100000u, "nobound"},     {0x00200000u, "nodata"},
    {0x00400000u, "datalost"},  {0x00800000u, "conversion"},   {0x01000000u, "partial"},
};

// The index is the value of the two lowest quality bits, in naming and in parsing alike, so the
// order must not change.
constexpr const char* kLimits[] = {"", ":low-limited", ":high-limited", ":constant"};

struct VtNameEntry {
  VARTYPE vt;
  const char* name;
};
constexpr VtNameEntry kVtNames[] = {
    {VT_EMPTY, "EMPTY"}, {VT_NULL, "NULL"}, {VT_I2, "I2"},     {VT_I4, "I4"},     {VT_R4, "R4"},
    {VT_R8, "R8"},       {VT_CY, "CY"},     {VT_DATE, "DATE"}, {VT_BSTR, "BSTR"}, {VT_ERROR, "ERROR"},
    {VT_BOOL, "BOOL"},   {VT_I1, "I1"},     {VT_UI1, "UI1"},   {VT_UI2, "UI2"},   {VT_UI4, "UI4"},
    {VT_I8, "I8"},       {VT_UI8, "UI8"},   {VT_INT, "INT"},   {VT_UINT, "UINT"},
};

}  // namespace

std::string CodeName(HRESULT hr) {
  const uint32_t code = static_cast<uint32_t>(hr);
  const char* name = KnownCodeName(code);
  if (name != nullptr) return std::string(name) + " (" + Hex(code, 8) + ")";
  // Codes of the form 0x8007xxxx wrap a system error number in the low 16 bits: 0x80070091 becomes
  // "system error 145 (0x80070091)".
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    return "system error " + std::to_string(code & 0xFFFFu) + " (" + Hex(code, 8) + ")";
  }
  return Hex(code, 8);
}

// Builds the name from the OPC half, then the flags. 0x00040045 splits into 0x45 and the raw flag;
// 0x45 without its limit bits is 0x44, so the result is "uncertain:last-usable:low-limited+raw".
std::string QualityName(DWORD quality) {
  const uint32_t q = static_cast<uint32_t>(quality);
  const uint32_t opc = q & 0xFFFFu;
  const uint32_t flags = q & 0xFFFF0000u;
  std::string name;
  // The library's no-bound and no-data entries carry no OPC quality: the
  // flag is the whole story.
  const bool flag_only = opc == 0 && (flags & (0x00100000u | 0x00200000u)) != 0;
  if (!flag_only) {
    // The name tables cover one byte only, so a wider OPC part such as 0x1C0 is shown whole, as
    // "0x01C0".
    if (opc > 0xFF) {
      name = Hex(opc, 4);
    } else {
      for (const SubStatus& s : kSubStatus) {
        if (s.bits == (opc & 0xFC)) name = s.name;
      }
      if (name.empty()) {
        // Reached when no table entry fits. 0xC4 takes "good" from its top bits and ends as
        // "good:0xC4".
        switch (opc & 0xC0) {
          case 0xC0: name = "good"; break;
          case 0x40: name = "uncertain"; break;
          case 0x00: name = "bad"; break;
          default: name = "quality-0x80"; break;
        }
        // A sub-status without a name of its own keeps its bits visible.
        if ((opc & 0x3C) != 0) name += ":" + Hex(opc & 0xFC, 2);
      }
      name += kLimits[opc & 3];
    }
  }
  // Holds the flags not yet named. Clearing a bit once it is written keeps it from being named
  // twice and leaves unknown bits for the hex at the end.
  uint32_t rest = flags;
  // The distinguishing flag first: "nobound+raw" rather than "raw+nobound".
  for (uint32_t first : {0x00100000u, 0x00200000u}) {
    if (flag_only && (rest & first) != 0) {
      name += name.empty() ? "" : "+";
      name += first == 0x00100000u ? "nobound" : "nodata";
      rest &= ~first;
    }
  }
  for (const HdaFlag& f : kHdaFlags) {
    if ((rest & f.bit) != 0) {
      name += "+";
      name += f.name;
      rest &= ~f.bit;
    }
  }
  if (rest != 0) name += "+" + Hex(rest, 8);
  return name;
}

std::optional<DWORD> ParseQuality(std::string_view text) {
  const std::string lower = Lower(text);
  if (lower.empty()) return std::nullopt;
  // No name starts with a digit, so the first character decides between number and name. Base 0
  // takes 0xC0 as hex, 192 as decimal and a leading 0 as octal.
  if (std::isdigit(static_cast<unsigned char>(lower[0]))) {
    char* end = nullptr;
    const unsigned long long value = std::strtoull(lower.c_str(), &end, 0);
    // Trailing characters are refused. A number too big for strtoull comes back as its maximum,
    // which the range test refuses too.
    if (*end != '\0' || value > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<DWORD>(value);
  }
  // base[:substatus][:limit] then +flag...
  const size_t plus = lower.find('+');
  const std::string base = lower.substr(0, plus);
  uint32_t q = 0;
  bool known = false;
  std::string status = base;
  uint32_t limit = 0;
  // The limit is cut off the end first so that the rest can be compared with whole names:
  // "uncertain:last-usable:low-limited" leaves "uncertain:last-usable" and limit 1.
  for (uint32_t i = 1; i < 4; ++i) {
    const std::string suffix = kLimits[i];
    if (status.size() > suffix.size() && status.compare(status.size() - suffix.size(), suffix.size(), suffix) == 0) {
      status.erase(status.size() - suffix.size());
      limit = i;
    }
  }
  if (status == "good") q = 0xC0, known = true;
  if (status == "uncertain") q = 0x40, known = true;
  if (status == "bad") q = 0x00, known = true;
  for (const SubStatus& s : kSubStatus) {
    if (status == s.name) q = s.bits, known = true;
  }
  uint32_t flags = 0;
  // These words replace a quality, as flag_only does in QualityName: the OPC half stays 0, so a
  // limit has nothing to qualify and is refused.
  if (!known && (status == "nobound" || status == "nodata")) {
    flags |= status == "nobound" ? 0x00100000u : 0x00200000u;
    known = true;
    if (limit != 0) return std::nullopt;
  }
  if (!known) return std::nullopt;
  q |= limit;
  size_t at = plus;
  // Each pass takes the word between one plus and the next. In "good+" that word is empty, matches
  // no flag and refuses the whole text.
  while (at != std::string::npos) {
    const size_t next = lower.find('+', at + 1);
    const std::string flag = lower.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    bool found = false;
    for (const HdaFlag& f : kHdaFlags) {
      if (flag == f.name) flags |= f.bit, found = true;
    }
    if (!found) return std::nullopt;
    at = next;
  }
  return static_cast<DWORD>(q | flags);
}

std::string VtName(VARTYPE vt) {
  for (const VtNameEntry& e : kVtNames) {
    if (e.vt == vt) return std::string("VT_") + e.name;
  }
  // An array of R8 has type 0x2005, which is not in the table, and reads "VT_0x2005".
  return "VT_" + Hex(vt, 4);
}

std::optional<VARTYPE> ParseVt(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Runs after the upper-casing, so "vt_r8" loses its prefix as well.
  if (upper.rfind("VT_", 0) == 0) upper.erase(0, 3);
  for (const VtNameEntry& e : kVtNames) {
    if (upper == e.name) return e.vt;
  }
  return std::nullopt;
}

bool IsFailure(HRESULT hr) {
  // FAILED looks at bit 31 alone, which is clear in these library codes, so they have to be
  // listed.
  return FAILED(hr) || hr == QRKHDA_S_ITEM_NOT_FOUND || hr == QRKHDA_S_PERIOD_NOT_FOUND ||
         hr == QRKHDA_S_TOO_MANY_VALUES;
}

HRESULT Check(HRESULT hr, std::string_view what) {
  if (IsFailure(hr)) throw Failure(hr, std::string(what) + ": " + CodeName(hr));
  // The code is handed back so that a caller can still tell "no data" or "more data" from S_OK.
  return hr;
}

void Note(HRESULT hr, std::string_view what) {
  // The length is passed explicitly because a string_view need not end in a NUL.
  if (hr != S_OK) std::fprintf(stderr, "qhda: %.*s: %s\n", static_cast<int>(what.size()), what.data(), CodeName(hr).c_str());
}

}  // namespace qhda
