// The library's dynamic symbol table (Linux) or export table (Windows) holds
// exactly its entry points: read from the built file itself. The two export
// lists in the sources, exports.map and QRKHDADataAccess.def, name the same.
#if !defined(_WIN32)
#include <elf.h>
#endif
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <set>
#include <string>
#include <vector>

namespace {

// The entry points implemented so far, and the DLL entry.
const std::set<std::string> kEntryPoints = {
    "DllMain",
    "QRKHDAStartHistorian",
    "QRKHDAStopHistorian",
    "QRKHDAValidateItemID",
    "QRKHDAReadItemIDs",
    "QRKHDAReadAttribute",
    "QRKHDAReadRaw",
    "QRKHDAReadRawAtTime",
    "QRKHDAReadModifiedRaw",
    "QRKHDAAppendRaw",
    "QRKHDAReplaceRaw",
    "QRKHDADeleteRaw",
    "QRKHDADeleteRawAtTime",
    "QRKHDAStartCloseHistorian",
    "QRKHDAStopClose",
    "QRKHDAReadProcessedClose",
    "QRKHDAReadProcessedClose2",
    "QRKHDAReadModifiedClose",
    "QRKHDAAppendClose",
    "QRKHDAReplaceClose",
    "QRKHDADeleteClose",
    "QRKHDADeleteCloseAtTime",
    "QRKHDAReadProcessedTrend",
    "QRKHDAReadProcessed",
    "QRKHDAReadAnnotation",
    "QRKHDAAppendAnnotation",
    "QRKHDADeleteAnnotation",
    "QRKHDADeleteAnnotationAtTime",
    "QRKHDAStartMessageHistorian",
    "QRKHDAStopMessageHistorian",
    "QRKHDAReadMessage",
    "QRKHDAReadMessageAtTime",
    "QRKHDAReadModifiedMessage",
    "QRKHDASearchReadMessage",
    "QRKHDAAppendMessage",
    "QRKHDAReplaceMessage",
    "QRKHDADeleteMessage",
    "QRKHDADeleteMessageAtTime",
    "QRKHDAQueryMessageCategories",
    "QRKHDAQueryMessageAttributes",
};

// Binary mode keeps Windows from translating line ends, which would shift every offset. A file
// that cannot be opened gives an empty vector, so callers check the size or compare the result.
std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Checks the bounds before copying, so a damaged offset throws and fails the test instead of
// reading past the image. The copy is by memcpy because file offsets need not be aligned for T.
// Values are taken in the byte order of the machine running the test.
template <typename T>
T At(const std::vector<char>& image, uint64_t offset) {
  T value{};
  if (offset + sizeof(T) > image.size()) throw std::runtime_error("truncated library file");
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

#if !defined(_WIN32)
// Names of the symbols the file defines and exports (global or weak).
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedDynamicSymbols(const std::vector<char>& image) {
  // The path is from the file header to the section headers, from the dynamic symbol section to
  // its string table, and from each symbol's offset to a name.
  const Ehdr header = At<Ehdr>(image, 0);
  std::set<std::string> names;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Shdr section = At<Shdr>(image, header.e_shoff + static_cast<uint64_t>(i) * header.e_shentsize);
    if (section.sh_type != SHT_DYNSYM) continue;
    // For a symbol table, sh_link is the index of the section holding its names.
    const Shdr strings = At<Shdr>(image, header.e_shoff + static_cast<uint64_t>(section.sh_link) * header.e_shentsize);
    for (uint64_t off = 0; off + sizeof(Sym) <= section.sh_size; off += sizeof(Sym)) {
      const Sym sym = At<Sym>(image, section.sh_offset + off);
      // The upper four bits of st_info are the binding: 0x12 is binding 1, global, and type 2,
      // function.
      const unsigned bind = sym.st_info >> 4;
      // Undefined entries are imports from other libraries, and the table's empty first entry is
      // undefined too. Local symbols are not exported.
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      const uint64_t nameAt = strings.sh_offset + sym.st_name;
      if (nameAt >= image.size()) throw std::runtime_error("bad symbol name");
      // The length is limited to the rest of the image, so a name without its ending zero cannot
      // run past the end.
      names.insert(std::string(image.data() + nameAt, strnlen(image.data() + nameAt, image.size() - nameAt)));
    }
  }
  return names;
}

#endif

// Names in the export table of a PE file (the DLL; used by the Windows build).
[[maybe_unused]] std::set<std::string> PeExportNames(const std::vector<char>& image) {
  if (At<uint16_t>(image, 0) != 0x5A4D) throw std::runtime_error("no MZ header");
  // The DOS header holds the offset of the PE signature at 0x3C. The 20-byte COFF header follows
  // the 4-byte signature, and after it comes the optional header.
  const uint32_t pe = At<uint32_t>(image, 0x3C);
  if (At<uint32_t>(image, pe) != 0x00004550) throw std::runtime_error("no PE signature");
  const uint64_t coff = pe + 4;
  const uint16_t sectionCount = At<uint16_t>(image, coff + 2);
  const uint16_t optionalSize = At<uint16_t>(image, coff + 16);
  const uint64_t optional = coff + 20;
  const uint16_t magic = At<uint16_t>(image, optional);
  // The data directories begin 112 bytes into a 64-bit optional header (magic 0x20B) and 96 bytes
  // into a 32-bit one. The export table is the first directory.
  const uint64_t directories = optional + (magic == 0x20B ? 112 : 96);
  const uint32_t exportRva = At<uint32_t>(image, directories);
  std::set<std::string> names;
  // A zero address means that the image has no export table, which is an empty set and not an
  // error.
  if (exportRva == 0) return names;
  const uint64_t sections = optional + optionalSize;
  // Addresses in the tables are relative to the loaded image, not to the file. With a section at
  // address 0x1000 and file offset 0x400, address 0x1010 becomes file offset 0x410.
  auto fileOffset = [&](uint32_t rva) -> uint64_t {
    for (unsigned i = 0; i < sectionCount; ++i) {
      const uint64_t s = sections + 40ull * i;
      const uint32_t virtualSize = At<uint32_t>(image, s + 8);
      const uint32_t virtualAddress = At<uint32_t>(image, s + 12);
      const uint32_t rawSize = At<uint32_t>(image, s + 16);
      const uint32_t rawOffset = At<uint32_t>(image, s + 20);
      const uint32_t size = virtualSize > rawSize ? virtualSize : rawSize;
      if (rva >= virtualAddress && rva - virtualAddress < size) return rawOffset + (rva - virtualAddress);
    }
    throw std::runtime_error("address outside every section");
  };
  const uint64_t exports = fileOffset(exportRva);
  // This counts the named exports only; a function exported by ordinal alone has no entry in the
  // name table and so is not seen here.
  const uint32_t nameCount = At<uint32_t>(image, exports + 24);
  const uint64_t nameTable = fileOffset(At<uint32_t>(image, exports + 32));
  for (uint32_t i = 0; i < nameCount; ++i) {
    const uint64_t nameAt = fileOffset(At<uint32_t>(image, nameTable + 4ull * i));
    if (nameAt >= image.size()) throw std::runtime_error("bad export name");
    names.insert(std::string(image.data() + nameAt, strnlen(image.data() + nameAt, image.size() - nameAt)));
  }
  return names;
}

std::string ReadText(const std::string& path) {
  const std::vector<char> bytes = ReadFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// The names of the Linux version script's global: part.
std::set<std::string> VersionScriptNames(const std::string& text) {
  std::set<std::string> names;
  const size_t global = text.find("global:");
  const size_t local = text.find("local:");
  // A missing or reversed marker gives an empty set, which then fails the comparison with the
  // entry points.
  if (global == std::string::npos || local == std::string::npos || local < global) return names;
  // 7 is the length of "global:", so the part starts behind the marker and ends before "local:".
  const std::string part = text.substr(global + 7, local - global - 7);
  // Only a plain identifier followed by a semicolon matches; a wildcard such as "QRK*;" adds no
  // name.
  const std::regex name(R"(([A-Za-z_][A-Za-z0-9_]*)\s*;)");
  for (std::sregex_iterator it(part.begin(), part.end(), name), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

// The exported names of a module-definition file (its EXPORTS section); an
// "a = b" line exports a.
std::set<std::string> DefinitionFileNames(const std::string& text) {
  std::set<std::string> names;
  std::istringstream lines(text);
  std::string line;
  bool inExports = false;
  while (std::getline(lines, line)) {
    if (const size_t semicolon = line.find(';'); semicolon != std::string::npos) line.resize(semicolon);
    std::istringstream words(line);
    std::string word;
    // Blank and comment-only lines are skipped here, so they do not end the EXPORTS section. Past
    // this point the line has a word in it, so line[0] exists.
    if (!(words >> word)) continue;
    if (word == "EXPORTS") {
      inExports = true;
      continue;
    }
    // Indentation decides: a name in the first column counts as the start of another section, so
    // exported names must be indented.
    if (line[0] != ' ' && line[0] != '\t') inExports = false;  // another section
    // Only the first word is kept, and words end at white space: "  a = b" gives a.
    if (inExports) names.insert(word);
  }
  return names;
}

TEST(Exports, DynamicSymbolTableIsExactlyTheEntryPoints) {
  const std::vector<char> image = ReadFile(QRKHDA_LIBRARY_PATH);
  std::set<std::string> names;
#if defined(_WIN32)
  // Makes sure that the header offset at 0x3C can be read.
  ASSERT_GT(image.size(), 0x40u);
  names = PeExportNames(image);
#else
  ASSERT_GT(image.size(), static_cast<size_t>(EI_NIDENT));
  ASSERT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
  // The 32-bit and 64-bit structures differ in field order and size, so the class byte has to
  // choose the layout before anything else is read.
  if (image[EI_CLASS] == ELFCLASS64) {
    names = DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
  } else {
    names = DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
  }
#endif
  // Set equality fails in both directions: for a missing entry point and for a helper that became
  // visible by accident.
  EXPECT_EQ(names, kEntryPoints);
}

// Both export lists of the sources are the entry points: a name added to one
// and not the other shows here on every build.
TEST(Exports, VersionScriptAndDefinitionFileNameTheEntryPoints) {
  EXPECT_EQ(VersionScriptNames(ReadText(QRKHDA_EXPORT_LIST_DIR "/exports.map")), kEntryPoints);
  EXPECT_EQ(DefinitionFileNames(ReadText(QRKHDA_EXPORT_LIST_DIR "/QRKHDADataAccess.def")), kEntryPoints);
}

}  // namespace
