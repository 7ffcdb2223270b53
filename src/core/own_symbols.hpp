#pragma once
// Names for the running binary's own functions that the dynamic symbol
// table does not hold: every function of internal linkage, among them the
// coroutine bodies ("[clone .actor]") and all that is in unnamed
// namespaces, most of the service's own frames in a stack trace. They come
// from the binary's symbol table (.symtab); a stripped binary has none.

#include <cstdint>
#include <string>

namespace userserver::core {

// Looks names up for one printed trace. Nothing is read until a name is
// asked for: the table of the binary's local functions (their addresses,
// about 16 bytes each) once for the process, then each name from the file,
// which stays open only as long as this object lives. Taking a trace costs
// nothing more, and the names themselves take no memory.
class OwnSymbols {
public:
    OwnSymbols() = default;
    ~OwnSymbols();
    OwnSymbols(const OwnSymbols&) = delete;
    OwnSymbols& operator=(const OwnSymbols&) = delete;

    // The mangled name of the local function that holds `offset` (an
    // address less the binary's load address); empty where none does.
    std::string nameAt(std::uintptr_t offset);

private:
    int fd_ = -1;
};

}  // namespace userserver::core
