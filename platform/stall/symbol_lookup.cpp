#include "platform/stall/symbol_lookup.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavrel {

namespace {

// The image's symbol table (.symtab, else .dynsym), its functions sorted by address. Offsets are
// from the load base: every image here is position-independent, a fixed-address program's
// symbols are taken less its first segment's address.
std::vector<std::pair<std::uintptr_t, std::pair<std::uintptr_t, std::string>>> readFunctions(const std::string& path) {
  std::vector<std::pair<std::uintptr_t, std::pair<std::uintptr_t, std::string>>> functions;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return functions;
  struct stat facts{};
  if (::fstat(fd, &facts) != 0 || facts.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return functions;
  }
  const auto size = static_cast<std::size_t>(facts.st_size);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return functions;
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  const auto* header = static_cast<const Elf64_Ehdr*>(mapped);
  const bool fits = std::memcmp(header->e_ident, ELFMAG, SELFMAG) == 0 && header->e_ident[EI_CLASS] == ELFCLASS64 &&
                    header->e_shoff != 0 && header->e_shentsize == sizeof(Elf64_Shdr) &&
                    header->e_shoff + header->e_shnum * sizeof(Elf64_Shdr) <= size;
  if (fits) {
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(bytes + header->e_shoff);
    const Elf64_Shdr* table = nullptr;
    for (int i = 0; i < header->e_shnum; ++i) {
      if (sections[i].sh_type == SHT_SYMTAB) table = &sections[i];
    }
    if (!table) {
      for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type == SHT_DYNSYM) table = &sections[i];
      }
    }
    std::uintptr_t bias = 0;
    if (header->e_type == ET_EXEC && header->e_phoff + header->e_phnum * sizeof(Elf64_Phdr) <= size) {
      const auto* segments = reinterpret_cast<const Elf64_Phdr*>(bytes + header->e_phoff);
      for (int i = 0; i < header->e_phnum; ++i) {
        if (segments[i].p_type == PT_LOAD) {
          bias = segments[i].p_vaddr - segments[i].p_offset;
          break;
        }
      }
    }
    if (table && table->sh_link < header->e_shnum && table->sh_offset + table->sh_size <= size) {
      const Elf64_Shdr& strings = sections[table->sh_link];
      const auto* symbols = reinterpret_cast<const Elf64_Sym*>(bytes + table->sh_offset);
      const std::size_t count = table->sh_size / sizeof(Elf64_Sym);
      for (std::size_t i = 0; i < count && strings.sh_offset + strings.sh_size <= size; ++i) {
        const Elf64_Sym& symbol = symbols[i];
        if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_value == 0 || symbol.st_name >= strings.sh_size)
          continue;
        const char* name = reinterpret_cast<const char*>(bytes + strings.sh_offset + symbol.st_name);
        const std::size_t length = strnlen(name, strings.sh_size - symbol.st_name);
        functions.push_back({symbol.st_value - bias, {symbol.st_size, std::string(name, length)}});
      }
    }
  }
  ::munmap(mapped, size);
  std::sort(functions.begin(), functions.end());
  return functions;
}

std::uintptr_t mainImageBase() {
  std::uintptr_t base = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* context) {
        std::uintptr_t lowest = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
        }
        *static_cast<std::uintptr_t*>(context) = info->dlpi_addr + (lowest == UINTPTR_MAX ? 0 : lowest);
        return 1;  // the program is listed first
      },
      &base);
  return base;
}

}  // namespace

const std::vector<SymbolLookup::FileSymbol>& SymbolLookup::fileSymbols(const std::string& path) {
  auto found = files_.find(path);
  if (found != files_.end()) return found->second;
  std::vector<FileSymbol> symbols;
  for (auto& [offset, rest] : readFunctions(path)) symbols.push_back({offset, rest.first, std::move(rest.second)});
  return files_.emplace(path, std::move(symbols)).first->second;
}

SymbolLookup::Symbol SymbolLookup::lookup(std::uintptr_t address) {
  Symbol symbol;
  Dl_info info{};
  if (address == 0 || dladdr(reinterpret_cast<void*>(address), &info) == 0) return symbol;
  symbol.inImage = true;
  symbol.imagePath = info.dli_fname ? info.dli_fname : "?";
  symbol.imageBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  symbol.start = symbol.imageBase;
  if (info.dli_sname && info.dli_saddr) {
    symbol.name = info.dli_sname;
    symbol.start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
  }
  // The loader knows exported names only; the file's own table names the rest. The program's
  // own image is named as it was started, which may be relative: read it from /proc instead.
  std::string file = symbol.imagePath;
  if (symbol.imageBase == mainImageBase() || !file.starts_with('/')) {
    if (auto self = mainExecutable()) file = *self;
  }
  const auto& table = fileSymbols(file);
  const std::uintptr_t offset = address - symbol.imageBase;
  auto after = std::upper_bound(table.begin(), table.end(), offset,
                                [](std::uintptr_t value, const FileSymbol& entry) { return value < entry.offset; });
  if (after != table.begin()) {
    const FileSymbol& candidate = *std::prev(after);
    const bool inside = offset < candidate.offset + std::max<std::uintptr_t>(candidate.size, 1);
    const std::uintptr_t start = symbol.imageBase + candidate.offset;
    if (inside && (!symbol.name || start > symbol.start)) {
      symbol.name = candidate.name;
      symbol.start = start;
    }
  }
  return symbol;
}

std::string SymbolLookup::demangle(const std::string& name) {
  if (!name.starts_with("_Z")) return name;
  int status = -1;
  char* plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string result = plain && status == 0 ? std::string(plain) : name;
  std::free(plain);
  return result;
}

std::optional<std::string> SymbolLookup::buildID(std::uintptr_t base) {
  struct Search {
    std::uintptr_t base;
    std::optional<std::string> id;
  } search{base, std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* context) {
        auto* wanted = static_cast<Search*>(context);
        std::uintptr_t lowest = UINTPTR_MAX;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type == PT_LOAD) lowest = std::min<std::uintptr_t>(lowest, info->dlpi_phdr[i].p_vaddr);
        }
        if (lowest == UINTPTR_MAX || info->dlpi_addr + lowest != wanted->base) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const auto& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_NOTE) continue;
          const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + segment.p_vaddr);
          const unsigned char* end = at + segment.p_memsz;
          while (at + sizeof(Elf64_Nhdr) <= end) {
            const auto* note = reinterpret_cast<const Elf64_Nhdr*>(at);
            const unsigned char* name = at + sizeof(Elf64_Nhdr);
            const unsigned char* description = name + ((note->n_namesz + 3) & ~3u);
            if (description + note->n_descsz > end) break;
            if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
              std::string text;
              char hex[3];
              for (std::uint32_t k = 0; k < note->n_descsz; ++k) {
                std::snprintf(hex, sizeof hex, "%02X", description[k]);
                text += hex;
              }
              wanted->id = text;
              return 1;
            }
            at = description + ((note->n_descsz + 3) & ~3u);
          }
        }
        return 1;
      },
      &search);
  return search.id;
}

std::optional<std::string> SymbolLookup::mainExecutable() {
  std::error_code error;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path.lexically_normal().string();
}

}  // namespace tavrel
