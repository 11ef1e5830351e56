// The library's dynamic symbol table holds exactly its entry points: read
// from the built file itself.
#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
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
    "QRKHDAReadRaw",
    "QRKHDAReadRawAtTime",
    "QRKHDAReadModifiedRaw",
    "QRKHDAAppendRaw",
    "QRKHDAReplaceRaw",
    "QRKHDADeleteRaw",
    "QRKHDADeleteRawAtTime",
};

std::vector<char> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
T At(const std::vector<char>& image, uint64_t offset) {
  T value{};
  if (offset + sizeof(T) > image.size()) throw std::runtime_error("truncated ELF file");
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return value;
}

// Names of the symbols the file defines and exports (global or weak).
template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedDynamicSymbols(const std::vector<char>& image) {
  const Ehdr header = At<Ehdr>(image, 0);
  std::set<std::string> names;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const Shdr section = At<Shdr>(image, header.e_shoff + static_cast<uint64_t>(i) * header.e_shentsize);
    if (section.sh_type != SHT_DYNSYM) continue;
    const Shdr strings = At<Shdr>(image, header.e_shoff + static_cast<uint64_t>(section.sh_link) * header.e_shentsize);
    for (uint64_t off = 0; off + sizeof(Sym) <= section.sh_size; off += sizeof(Sym)) {
      const Sym sym = At<Sym>(image, section.sh_offset + off);
      const unsigned bind = sym.st_info >> 4;
      if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      const uint64_t nameAt = strings.sh_offset + sym.st_name;
      if (nameAt >= image.size()) throw std::runtime_error("bad symbol name");
      names.insert(std::string(image.data() + nameAt, strnlen(image.data() + nameAt, image.size() - nameAt)));
    }
  }
  return names;
}

TEST(Exports, DynamicSymbolTableIsExactlyTheEntryPoints) {
  const std::vector<char> image = ReadFile(QRKHDA_LIBRARY_PATH);
  ASSERT_GT(image.size(), static_cast<size_t>(EI_NIDENT));
  ASSERT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
  std::set<std::string> names;
  if (image[EI_CLASS] == ELFCLASS64) {
    names = DefinedDynamicSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image);
  } else {
    names = DefinedDynamicSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
  }
  EXPECT_EQ(names, kEntryPoints);
}

}  // namespace
