#include "core/failure.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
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

// The running binary's symbol table (.symtab), for the frames that the
// dynamic symbols do not name: every function of internal linkage, among
// them the coroutine bodies ("[clone .actor]") and all that is in unnamed
// namespaces, most of the service's own frames. Read from the file for each
// trace that is printed and let go after it: few are printed (faults that
// clients repeat are counted), and none is taken by this, so neither the
// request path nor the memory the service keeps pays for it. Empty where
// the binary was stripped.
class SymbolTable {
public:
    SymbolTable() {
        const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        Elf64_Ehdr header{};
        std::vector<Elf64_Shdr> sections;
        if (readAt(fd, &header, sizeof header, 0) && std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
            header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr)) {
            sections.resize(header.e_shnum);
            if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), static_cast<off_t>(header.e_shoff)))
                sections.clear();
        }
        for (const auto& section : sections) {
            if (section.sh_type != SHT_SYMTAB || section.sh_link >= sections.size()) continue;
            const Elf64_Shdr& strings = sections[section.sh_link];
            symbols_.resize(section.sh_size / sizeof(Elf64_Sym));
            names_.resize(strings.sh_size);
            if (!readAt(fd, symbols_.data(), symbols_.size() * sizeof(Elf64_Sym),
                        static_cast<off_t>(section.sh_offset)) ||
                !readAt(fd, names_.data(), names_.size(), static_cast<off_t>(strings.sh_offset))) {
                symbols_.clear();
                names_.clear();
            }
            names_.push_back('\0');
            break;
        }
        ::close(fd);
    }

    // The function that holds `offset` (an address less the binary's load
    // address), or null.
    const char* find(std::uintptr_t offset) const {
        for (const auto& symbol : symbols_)
            if (ELF64_ST_TYPE(symbol.st_info) == STT_FUNC && symbol.st_value <= offset &&
                offset < symbol.st_value + symbol.st_size && symbol.st_name < names_.size())
                return names_.data() + symbol.st_name;
        return nullptr;
    }

private:
    std::vector<Elf64_Sym> symbols_;
    std::string names_;
};

// Where the running binary is loaded: dladdr's base for a function of its own.
const void* ownBase() {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&readAt), &info) != 0 ? info.dli_fbase : nullptr;
}

// Frame names come from the dynamic symbol table (dladdr), which is cheap and
// needs no debug information at run time (the binary is linked with
// -rdynamic so its public functions have names), and for the binary's own
// frames without one from its symbol table, read once for the trace.
std::string frameName(const boost::stacktrace::frame& f, std::optional<SymbolTable>& symbols) {
    Dl_info info{};
    const void* addr = f.address();
    std::string out;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", addr);
    out += buf;
    if (dladdr(addr, &info) != 0) {
        if (info.dli_sname == nullptr && info.dli_fbase != nullptr && info.dli_fbase == ownBase()) {
            if (!symbols) symbols.emplace();
            info.dli_sname = symbols->find(reinterpret_cast<std::uintptr_t>(addr) -
                                           reinterpret_cast<std::uintptr_t>(info.dli_fbase));
        }
        if (info.dli_sname != nullptr) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
            std::string_view name = status == 0 && demangled ? demangled.get() : info.dli_sname;
            // Coroutine and handler frames carry pages of template
            // arguments; the head of the name is what a reader needs.
            constexpr std::size_t longest = 160;
            out += " in ";
            if (name.size() > longest) {
                out += name.substr(0, longest);
                out += "...";
            } else {
                out += name;
            }
        }
        if (info.dli_fname != nullptr) {
            out += " (";
            out += info.dli_fname;
            out += ")";
        }
    }
    return out;
}

std::string format(const boost::stacktrace::stacktrace& trace, std::size_t skip) {
    std::string out;
    std::size_t n = 0;
    std::optional<SymbolTable> symbols;
    for (std::size_t i = skip; i < trace.size(); ++i) {
        if (!out.empty()) out += '\n';
        out += '#';
        out += std::to_string(n++);
        out += ' ';
        out += frameName(trace[i], symbols);
    }
    return out;
}

}  // namespace

Failure::Failure(std::string text) : text_(std::move(text)) {}

// The first frame is this constructor.
std::string Failure::stackTrace() const { return format(trace_, 1); }

std::string textOf(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->text();
    return e.what();
}

std::string stackTraceOf(const std::exception& e) {
    if (auto* f = dynamic_cast<const Failure*>(&e)) return f->stackTrace();
    return currentStackTrace();
}

std::string currentStackTrace() { return format(boost::stacktrace::stacktrace(), 1); }

}  // namespace userserver::core
