// fuzz-sources: src/dbus/message.cpp src/dbus/signature.cpp src/dbus/value_text.cpp src/text/utf8.cpp
// fuzz-sources: src/core/failure.cpp
// The decoder of messages from the bus: any bytes either decode or are
// refused with MalformedMessage; a decoded message encodes and decodes to
// the same values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
        Message again = decodeMessage(encodeMessage(m));
        if (!(again.body == m.body) || again.serial != m.serial || again.replySerial != m.replySerial) std::abort();
    } catch (const MalformedMessage&) {
    }
    return 0;
}
