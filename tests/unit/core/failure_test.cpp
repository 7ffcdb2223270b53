// A printed stack trace names the service's own frames, those of internal
// linkage among them (functions in unnamed namespaces, coroutine bodies),
// which the dynamic symbol table does not hold.

#include <gtest/gtest.h>

#include <coroutine>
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

// A coroutine that runs to its end when it is called.
struct Eager {
    struct promise_type {
        Eager get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() { throw; }
    };
};

Eager traceInACoroutine(std::string* trace) {
    *trace = userserver::core::currentStackTrace();
    co_return;
}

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
    // A coroutine's body, named without its frame's type.
    std::string trace;
    traceInACoroutine(&trace);
    EXPECT_NE(trace.find("(anonymous namespace)::traceInACoroutine(...) [clone .actor]"), std::string::npos) << trace;
}
