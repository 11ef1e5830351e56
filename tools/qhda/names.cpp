// Names of result codes, qualities and data types, and their parsers.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "QRKHDAHistorian.h"
#include "QRVValueTypes.h"
#include "qhda.h"

namespace qhda {

namespace {

// Turns result codes, quality words and value types into the text the tool shows, and reads
// quality and type texts back. QualityName and ParseQuality work from the same three tables
// (kSubStatus, kHdaFlags, kLimits), so changing an entry changes what is printed and what is
// accepted together. Result codes go one way: CodeName words them, and Check and Note put that
// wording into an exception or a line on stderr. No call leaves state behind for the next.
std::string Hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%0*X", digits, static_cast<unsigned>(value));
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Null for a code without a name here; CodeName then falls back to a system error number or plain
// hex.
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
// The bits include the two main quality bits, so 0x44 is uncertain (0x40) with sub-status 0x04.
// Names must stay in lower case, because ParseQuality lowers its input before comparing.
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
// The order here is the order in which QualityName writes the flags.
constexpr HdaFlag kHdaFlags[] = {
    {0x00010000u, "extradata"}, {0x00020000u, "interpolated"}, {0x00040000u, "raw"},
    {0x00080000u, "calculated"}, {0x00100000u, "nobound"},     {0x00200000u, "nodata"},
    {0x00400000u, "datalost"},  {0x00800000u, "conversion"},   {0x01000000u, "partial"},
};

// Indexed by the two lowest bits of a quality; entry 0 is empty because no limit adds no text.
constexpr const char* kLimits[] = {"", ":low-limited", ":high-limited", ":constant"};

}  // namespace

std::string CodeName(HRESULT hr) {
  const uint32_t code = static_cast<uint32_t>(hr);
  const char* name = KnownCodeName(code);
  if (name != nullptr) return std::string(name) + " (" + Hex(code, 8) + ")";
  // 0x8007 marks a wrapped Win32 error whose number is in the low 16 bits: 0x80070091 gives
  // "system error 145 (0x80070091)".
  if ((code & 0xFFFF0000u) == 0x80070000u) {
    return "system error " + std::to_string(code & 0xFFFFu) + " (" + Hex(code, 8) + ")";
  }
  return Hex(code, 8);
}

// Writes the status, then the limit, then the flags. 0x00040055 has the OPC part 0x55: 0x54 gives
// "uncertain:eu-exceeded", the low bits 1 give ":low-limited", and the flag adds "+raw".
std::string QualityName(DWORD quality) {
  const uint32_t q = static_cast<uint32_t>(quality);
  const uint32_t opc = q & 0xFFFFu;
  const uint32_t flags = q & 0xFFFF0000u;
  std::string name;
  // The library's no-bound and no-data entries carry no OPC quality: the
  // flag is the whole story.
  const bool flag_only = opc == 0 && (flags & (0x00100000u | 0x00200000u)) != 0;
  if (!flag_only) {
    // The names cover only the low byte. With bits above it the whole 16-bit word is written as
    // hex, its limit bits included, so no limit suffix may follow.
    if (opc > 0xFF) {
      name = Hex(opc, 4);
    } else {
      for (const SubStatus& s : kSubStatus) {
        if (s.bits == (opc & 0xFC)) name = s.name;
      }
      // No table entry matched, so the two main bits choose the word. 0x24 becomes "bad:0x24": the
      // hex is the whole status byte without its limit, the form StatusBits expects.
      if (name.empty()) {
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
  uint32_t rest = flags;
  // The distinguishing flag first: "nobound+raw" rather than "raw+nobound".
  for (uint32_t first : {0x00100000u, 0x00200000u}) {
    // A flag written here is cleared from rest so that the table loop below does not name it
    // twice. With an OPC part present this step is skipped, and 0x001000C0 becomes "good+nobound".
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
  // Only bits outside kHdaFlags are left, and the low 16 are zero, as ParseQuality demands of a
  // hex flag: 0x020400C0 ends as "good+raw+0x02000000".
  if (rest != 0) name += "+" + Hex(rest, 8);
  return name;
}

namespace {

// "0x" and 1 to 8 hex digits.
std::optional<uint32_t> HexNumber(std::string_view text) {
  // Accepts lower case only, so callers pass text already lowered. At most eight digits means the
  // shifts below lose no bits.
  if (text.size() < 3 || text.size() > 10 || text[0] != '0' || text[1] != 'x') return std::nullopt;
  uint32_t value = 0;
  for (const char c : text.substr(2)) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  return value;
}

// False for empty text, which ParseQuality relies on: std::stoull throws when it finds no digits.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The OPC part of a quality name without its limit: "good", "bad:comm-failure",
// "uncertain:0x48", "quality-0x80".
std::optional<uint32_t> StatusBits(std::string_view status) {
  // Full names go first; "bad:comm-failure" would otherwise match the base "bad" below and be
  // refused, as its tail is not hex.
  for (const SubStatus& s : kSubStatus) {
    if (status == s.name) return s.bits;
  }
  struct Base {
    const char* name;
    uint32_t bits;
  };
  static constexpr Base kBases[] = {{"good", 0xC0}, {"uncertain", 0x40}, {"bad", 0x00}, {"quality-0x80", 0x80}};
  for (const Base& b : kBases) {
    const std::string_view name = b.name;
    if (status == name) return b.bits;
    // A sub-status without a name of its own, as its bits: "bad:0x24".
    if (status.size() > name.size() && status.compare(0, name.size(), name) == 0 && status[name.size()] == ':') {
      const std::optional<uint32_t> bits = HexNumber(status.substr(name.size() + 1));
      // The hex must fit its word and leave the limit bits clear. "bad:0x24" is taken; "good:0x24"
      // is refused because its main bits say bad, and "bad:0x25" because a limit is written as a
      // suffix.
      if (bits && *bits <= 0xFF && (*bits & 0xC0) == b.bits && (*bits & 0x03) == 0) return *bits;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The extern declaration in qhda.h gives this constant external linkage; a const array at
// namespace scope would otherwise be private to its source file.
const char kQualityForms[] =
    "a name (good, uncertain or bad, with a sub-status, limit or flags as the tool writes them: bad:comm-failure, "
    "uncertain:last-usable:low-limited, good+raw) or a hex number (0xC0)";

// The text before the first '+' sets the starting word, and each part after it ORs in flag bits. A
// refusal returns nullopt and fills *why when given; on success *why is left untouched.
std::optional<DWORD> ParseQuality(std::string_view text, std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<DWORD> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  const std::string unknown = std::string("is not a quality: write ") + kQualityForms;
  // Longer than any name with every flag.
  if (text.size() > 256) return refuse(unknown);
  // The string views below point into this string, so it must stay alive and unchanged until the
  // return.
  const std::string lower = Lower(text);
  const size_t plus = lower.find('+');
  const std::string_view head = std::string_view(lower).substr(0, plus);
  // The order of the tests matters: digits only and at most ten of them keep std::stoull from
  // throwing. A larger number falls through and gets the general message.
  if (AllDigits(head) && head.size() <= 10 && std::stoull(std::string(head)) <= 0xFFFFFFFFull) {
    // A decimal is refused: in a CSV line "1,5" it is likely the second half
    // of a number with a decimal comma, not a quality.
    return refuse("is a decimal number (" + Hex(static_cast<uint32_t>(std::stoull(std::string(head))), 2) +
                  " in hex): write " + kQualityForms);
  }
  uint32_t quality = 0;
  // A hex head is the complete word and may hold limit and flag bits already, as in "0x000400C0".
  if (const std::optional<uint32_t> number = HexNumber(head)) {
    quality = *number;
  } else if (head == "nobound" || head == "nodata") {
    // The library's entries without a value carry the flag alone.
    quality = head == "nobound" ? 0x00100000u : 0x00200000u;
  } else {
    std::string_view status = head;
    uint32_t limit = 0;
    // Starts at 1 because the empty entry 0 would match every text. The index is the limit value:
    // "uncertain:last-usable:low-limited" loses its suffix with limit 1, and 0x44 | 1 gives 0x45.
    for (uint32_t i = 1; i < 4; ++i) {
      const std::string_view suffix = kLimits[i];
      if (status.size() > suffix.size() && status.substr(status.size() - suffix.size()) == suffix) {
        status.remove_suffix(suffix.size());
        limit = i;
        break;
      }
    }
    const std::optional<uint32_t> bits = StatusBits(status);
    if (!bits) return refuse(unknown);
    quality = *bits | limit;
  }
  size_t at = plus;
  // Each round reads the text between one '+' and the next. A trailing '+' gives an empty flag,
  // which is refused.
  while (at != std::string::npos) {
    const size_t next = lower.find('+', at + 1);
    const std::string_view flag =
        std::string_view(lower).substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    bool found = false;
    for (const HdaFlag& f : kHdaFlags) {
      if (flag == f.name) quality |= f.bit, found = true;
    }
    // Flag bits without a name of their own, as the names write them.
    const std::optional<uint32_t> bits = found ? std::nullopt : HexNumber(flag);
    // A hex flag may not touch the OPC part, so "+0x02000000" is accepted while "+0x02000001" and
    // "+0x0" are refused.
    if (bits && (*bits & 0xFFFFu) == 0 && *bits != 0) quality |= *bits, found = true;
    if (!found) return refuse(unknown);
    at = next;
  }
  return static_cast<DWORD>(quality);
}

// The reason from ParseQuality begins with "is", so it reads on from the quoted text: "--quality:
// '192' is a decimal number (0xC0 in hex): ...".
DWORD QualityOption(std::string_view text, std::string_view option) {
  std::string why;
  const std::optional<DWORD> quality = ParseQuality(text, &why);
  if (!quality) throw UsageError(std::string(option) + ": '" + std::string(text) + "' " + why);
  return *quality;
}

std::string VtName(VARTYPE vt) {
  const QRVValueType* type = QRVFindValueType(vt);
  return "VT_" + (type != nullptr ? std::string(type->name) : Hex(vt, 4));
}

std::optional<VARTYPE> ParseVt(std::string_view text) {
  // Only the prefix is compared in lower case here; the rest goes to the lookup as written.
  if (text.size() >= 3 && Lower(text.substr(0, 3)) == "vt_") text.remove_prefix(3);
  const QRVValueType* type = QRVFindValueTypeNamed(text);
  if (type == nullptr) return std::nullopt;
  return type->vt;
}

bool IsFailure(HRESULT hr) {
  // FAILED looks only at bit 31, which is clear in these three codes, so they have to be compared
  // one by one.
  return FAILED(hr) || hr == QRKHDA_S_ITEM_NOT_FOUND || hr == QRKHDA_S_PERIOD_NOT_FOUND ||
         hr == QRKHDA_S_TOO_MANY_VALUES;
}

// A success code comes back unchanged, so the caller can still tell "no data" from S_OK and hand
// it to Note.
HRESULT Check(HRESULT hr, std::string_view what) {
  if (IsFailure(hr)) throw Failure(hr, std::string(what) + ": " + CodeName(hr));
  return hr;
}

void Note(HRESULT hr, std::string_view what) {
  // A string_view need not end in a null, hence the explicit length. Failure codes are printed
  // too, without a throw.
  if (hr != S_OK) std::fprintf(stderr, "qhda: %.*s: %s\n", static_cast<int>(what.size()), what.data(), CodeName(hr).c_str());
}

}  // namespace qhda
