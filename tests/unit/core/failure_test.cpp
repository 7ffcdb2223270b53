// A printed stack trace names the service's own frames, those of internal
// linkage among them (functions in unnamed namespaces, coroutine bodies),
// which the dynamic symbol table does not hold.

#include <gtest/gtest.h>

#include <string>

#include "core/failure.hpp"

namespace {

[[gnu::noinline]] std::string traceFromAnUnnamedNamespace() {
    std::string trace = userserver::core::currentStackTrace();
    // Keeps the call from becoming a jump that leaves no frame.
    asm volatile("" ::: "memory");
    return trace;
}

[[gnu::noinline]] void raiseFromAnUnnamedNamespace() { throw userserver::core::Failure("raised here"); }

}  // namespace

TEST(StackTrace, NamesFramesOfInternalLinkage) {
    EXPECT_NE(traceFromAnUnnamedNamespace().find("(anonymous namespace)::traceFromAnUnnamedNamespace()"),
              std::string::npos)
        << traceFromAnUnnamedNamespace();
    try {
        raiseFromAnUnnamedNamespace();
        FAIL() << "no failure";
    } catch (const userserver::core::Failure& e) {
        const std::string trace = e.stackTrace();
        EXPECT_NE(trace.find("(anonymous namespace)::raiseFromAnUnnamedNamespace()"), std::string::npos) << trace;
        EXPECT_EQ(trace.rfind("#0 ", 0), 0u) << trace;
    }
}
