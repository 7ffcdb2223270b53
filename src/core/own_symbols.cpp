#include "core/own_symbols.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace userserver::core {

namespace {

bool readAt(int fd, void* into, std::size_t size, off_t at) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t n = ::pread(fd, bytes, size, at);
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
        at += n;
    }
    return true;
}

struct Function {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t name;  // where its name begins in the file
};

// The binary's local functions by address; empty where it has no symbol table.
std::vector<Function> readFunctions(int fd) {
    std::vector<Function> functions;
    Elf64_Ehdr header{};
    if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr))
        return functions;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(header.e_shoff)))
        return functions;
    for (const auto& section : sections) {
        if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
        std::vector<Elf64_Sym> symbols(section.sh_size / sizeof(Elf64_Sym));
        if (!readAt(fd, symbols.data(), symbols.size() * sizeof(Elf64_Sym), static_cast<off_t>(section.sh_offset)))
            break;
        const Elf64_Shdr& names = sections[section.sh_link];
        for (const auto& symbol : symbols)
            if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && ELF64_ST_BIND(symbol.st_info) == STB_LOCAL &&
                symbol.st_size > 0 && symbol.st_name < names.sh_size)
                functions.push_back(
                    {symbol.st_value, symbol.st_value + symbol.st_size, names.sh_offset + symbol.st_name});
        break;
    }
    std::sort(functions.begin(), functions.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
    functions.shrink_to_fit();
    return functions;
}

}  // namespace

OwnSymbols::~OwnSymbols() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OwnSymbols::nameAt(std::uintptr_t offset) {
    if (fd_ < 0) fd_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return {};
    static const std::vector<Function> functions = readFunctions(fd_);
    auto after = std::upper_bound(functions.begin(), functions.end(), offset,
                                  [](std::uintptr_t at, const Function& f) { return at < f.start; });
    if (after == functions.begin() || offset >= std::prev(after)->end) return {};
    // Names of coroutine bodies run to a few hundred bytes; a longer one
    // is left unnamed rather than cut.
    std::string name(4096, '\0');
    const ssize_t n = ::pread(fd_, name.data(), name.size(), static_cast<off_t>(std::prev(after)->name));
    const auto end = n > 0 ? name.find('\0') : std::string::npos;
    if (end == std::string::npos || end >= static_cast<std::size_t>(n)) return {};
    name.resize(end);
    return name;
}

}  // namespace userserver::core
