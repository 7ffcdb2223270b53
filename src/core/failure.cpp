#include "core/failure.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/own_symbols.hpp"

namespace userserver::core {

namespace {

// Where the running binary is loaded: dladdr's base for a function of its own.
const void* ownBase() {
    Dl_info info{};
    return dladdr(reinterpret_cast<const void*>(&currentStackTrace), &info) != 0 ? info.dli_fbase : nullptr;
}

// A coroutine body's name ("f(f()::_Z...Frame*) [clone .actor]") spells
// out its frame's type as its parameter: "f(...) [clone .actor]" tells the
// same.
std::string_view withoutFrameType(std::string_view name, std::string& room) {
    const auto clone = name.rfind(") [clone .");
    if (clone == std::string_view::npos || name.find("Frame*", 0) == std::string_view::npos) return name;
    int depth = 0;
    for (std::size_t i = clone + 1; i-- > 0;) {
        if (name[i] == ')') ++depth;
        if (name[i] == '(' && --depth == 0) {
            room.assign(name.substr(0, i + 1)).append("...").append(name.substr(clone));
            return room;
        }
    }
    return name;
}

// Frame names come from the dynamic symbol table (dladdr), which is cheap and
// needs no debug information at run time (the binary is linked with
// -rdynamic so its public functions have names), and for the binary's own
// frames without one from its symbol table (OwnSymbols).
std::string frameName(const boost::stacktrace::frame& f, OwnSymbols& symbols) {
    Dl_info info{};
    const void* addr = f.address();
    std::string out;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", addr);
    out += buf;
    if (dladdr(addr, &info) != 0) {
        std::string local;
        if (info.dli_sname == nullptr && info.dli_fbase != nullptr && info.dli_fbase == ownBase()) {
            local = symbols.nameAt(reinterpret_cast<std::uintptr_t>(addr) -
                                   reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            if (!local.empty()) info.dli_sname = local.c_str();
        }
        if (info.dli_sname != nullptr) {
            int status = 0;
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), std::free);
            std::string room;
            std::string_view name = status == 0 && demangled ? withoutFrameType(demangled.get(), room) : info.dli_sname;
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
    OwnSymbols symbols;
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
