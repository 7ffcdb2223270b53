// fuzz-sources: src/dbus/message.cpp src/dbus/signature.cpp src/dbus/value_text.cpp src/text/utf8.cpp
// fuzz-sources: src/core/failure.cpp src/core/own_symbols.cpp
// The decoder of messages from the bus: any bytes either decode or are
// refused with MalformedMessage; a decoded message encodes to bytes that
// decode and encode to the same bytes again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbus/message.hpp"

using namespace userserver::dbus;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        if (bytes.size() >= fixedHeaderSize) messageSize(bytes.substr(0, fixedHeaderSize));
        Message m = decodeMessage(bytes);
        (void)debugText(m.body);
        if (m.errorName) (void)errorReplyText(*m.errorName, m.body);
        // Compared by their bytes: a double that is NaN equals nothing, not
        // even itself, yet must come back bit for bit.
        const std::string encoded = encodeMessage(m);
        Message again = decodeMessage(encoded);
        if (encodeMessage(again) != encoded || again.serial != m.serial || again.replySerial != m.replySerial)
            std::abort();
    } catch (const MalformedMessage&) {
    }
    return 0;
}
