/*
 * Checks the D-Bus wire codec from both ends: encoded calls are compared with byte strings written
 * out by hand, and decoding is tried on round trips, on replies from elsewhere and on broken
 * input. The small string builders at the top make the raw bytes; validReturn and withBody build
 * on them or on encodeMessage to give one well-formed message that the refusal cases then spoil in
 * a single place. Size checks go through messageSize, which needs just the 16 fixed header bytes,
 * while decodeMessage takes the whole message. The last tests fix the two text renderings of
 * decoded values, one for error replies and one for debugging.
 */
#include <gtest/gtest.h>

#include "dbus/client.hpp"
#include "dbus/message.hpp"

namespace userserver::dbus {
namespace {

// Takes ints so that character literals, lengths and values above 127 can stand in one list; each
// is narrowed to one byte, so 0xb8 becomes that byte whether or not char is signed. Zeros are
// kept, as the string is built by appending rather than from a C string.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Reads two digits per byte. A leftover odd digit is dropped silently, and std::stoi throws if a
// pair does not start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string zeros(int n) { return std::string(static_cast<std::size_t>(n), '\0'); }
// Constructing from a const char* stops before the NUL, so it is added back here: strings and
// signatures carry it on the wire, although their length prefix does not count it.
std::string cstr(const char* s) { return std::string(s) + '\0'; }

// The order and types of these eight values give the body signature susssasa{sv}i. The empty
// arrays still name their element type, since there is no element to derive it from.
MethodCall notify(std::string app, std::string icon, std::string title, std::string body, std::int32_t timeout) {
    return {"org.freedesktop.Notifications",
            "/org/freedesktop/Notifications",
            "org.freedesktop.Notifications",
            "Notify",
            {Value::string(std::move(app)), Value::uint32(0), Value::string(std::move(icon)),
             Value::string(std::move(title)), Value::string(std::move(body)), Value::array("s", {}),
             Value::array("{sv}", {}), Value::int32(timeout)}};
}

// Worked out by hand from the message format: header fields PATH,
// INTERFACE, MEMBER, DESTINATION, SIGNATURE, each 8-aligned.
TEST(Marshal, NotifyCallMatchesKnownBytes) {
    // The fixed part holds body length 52, serial 2 and field array length 155. The fields take 40
    // + 40 + 16 + 40 bytes with their padding, and the signature field adds 19, making 155; the
    // five zeros after it bring the header from 171 to 176 and are not counted. In the body, the
    // hints length ends at offset 48, already a multiple of 8, so the empty dictionary needs no
    // padding before the timeout.
    std::string expected = bytes({'l', 1, 0, 1, 52, 0, 0, 0, 2, 0, 0, 0, 155, 0, 0, 0}) +
                           bytes({1, 1, 'o', 0, 30, 0, 0, 0}) + cstr("/org/freedesktop/Notifications") + zeros(1) +
                           bytes({2, 1, 's', 0, 29, 0, 0, 0}) + cstr("org.freedesktop.Notifications") + zeros(2) +
                           bytes({3, 1, 's', 0, 6, 0, 0, 0}) + cstr("Notify") + zeros(1) +
                           bytes({6, 1, 's', 0, 29, 0, 0, 0}) + cstr("org.freedesktop.Notifications") + zeros(2) +
                           bytes({8, 1, 'g', 0, 13}) + cstr("susssasa{sv}i") + zeros(5) +
                           // body
                           bytes({4, 0, 0, 0}) + cstr("Mail") + zeros(3) +  // app
                           bytes({0, 0, 0, 0}) +                            // replaces id
                           bytes({0, 0, 0, 0, 0}) + zeros(3) +              // icon ""
                           bytes({2, 0, 0, 0}) + cstr("Hi") + zeros(1) +    // title
                           bytes({1, 0, 0, 0}) + cstr("x") + zeros(2) +     // body
                           bytes({0, 0, 0, 0}) +                            // actions
                           bytes({0, 0, 0, 0}) +                            // hints
                           bytes({0xb8, 0x0b, 0, 0});                       // 3000
    EXPECT_EQ(encodeMethodCall(notify("Mail", "", "Hi", "x", 3000), 2), expected);
}

TEST(Marshal, HelloHasNoSignatureField) {
    MethodCall hello{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", {}};
    // With no arguments the body length is 0 and the destination is the last field: 32 + 32 + 16 +
    // 29 = 109. The three closing zeros are still written, because the header is padded to 8 even
    // when no body follows.
    std::string expected = bytes({'l', 1, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 109, 0, 0, 0}) +
                           bytes({1, 1, 'o', 0, 21, 0, 0, 0}) + cstr("/org/freedesktop/DBus") + zeros(2) +
                           bytes({2, 1, 's', 0, 20, 0, 0, 0}) + cstr("org.freedesktop.DBus") + zeros(3) +
                           bytes({3, 1, 's', 0, 5, 0, 0, 0}) + cstr("Hello") + zeros(2) +
                           bytes({6, 1, 's', 0, 20, 0, 0, 0}) + cstr("org.freedesktop.DBus") + zeros(3);
    EXPECT_EQ(encodeMethodCall(hello, 1), expected);
}

TEST(Marshal, EncodedMessagesDecodeToThemselvesInBothByteOrders) {
    Value dict =
        Value::array("{sv}", {Value::dictEntry(Value::string("k"), Value::variant(Value{"x", std::int64_t{-5}}))});
    Message m;
    m.type = 3;
    m.serial = 77;
    m.errorName = "a.b.C";
    m.replySerial = 2;
    // The order mixes alignments on purpose of coverage: a single byte comes right before a
    // double, which must start on a multiple of 8, and the nested byte arrays include an empty
    // one. The extreme and negative values would show a lost sign or a truncated width.
    m.body = {Value::string("n\xc3\xb6"),
              Value{"y", std::uint8_t{255}},
              Value{"d", 0.5},
              dict,
              Value::structure({Value::boolean(true), Value::objectPath("/a/b"), Value::signatureValue("a(ii)")}),
              Value::array("ay", {Value::array("y", {}), Value::array("y", {Value{"y", std::uint8_t{1}}})}),
              Value{"t", ~std::uint64_t{0}},
              Value{"n", std::int16_t{-2}},
              Value{"q", std::uint16_t{65535}}};
    for (char order : {'l', 'B'}) {
        m.byteOrder = order;
        std::string wire = encodeMessage(m);
        // Only the fixed header is passed, so the full size has to come from the two lengths in
        // it, read in the message's own byte order.
        EXPECT_EQ(messageSize(wire.substr(0, 16)), wire.size());
        Message back = decodeMessage(wire);
        EXPECT_EQ(back.byteOrder, order);
        EXPECT_EQ(back.serial, 77u);
        EXPECT_EQ(back.errorName, "a.b.C");
        EXPECT_EQ(back.replySerial, 2u);
        EXPECT_EQ(back.body, m.body);
    }
}

// Replies written by another implementation (GDBus), in both byte orders.
TEST(Decode, RepliesFromAnotherImplementation) {
    for (auto hex : {"4202000100000004000000050000001008016700017500000501750000000002ffffffff",
                     "6c02000104000000050000001000000008016700017500000501750002000000ffffffff"}) {
        Message m = decodeMessage(fromHex(hex));
        EXPECT_EQ(m.messageType(), MessageType::MethodReturn);
        EXPECT_EQ(m.serial, 5u);
        EXPECT_EQ(m.replySerial, 2u);
        // Must be an ASSERT, as the next line indexes the body. The value 4294967295 has all bits
        // set and reads alike in either order, so it is the serials 5 and 2 that show the byte
        // order was applied.
        ASSERT_EQ(m.body.size(), 1u);
        EXPECT_EQ(m.body[0], Value::uint32(4294967295u));
    }
    Message e =
        decodeMessage(fromHex("4203000100000030000000090000005004017300000000296f72672e667265656465736b746f702e44427573"
                              "2e4572726f722e5365727669"
                              "6365556e6b6e6f776e0000000000000008016700077369617b73767d0000000005017500000000020000000b"
                              "4ec3b620736572766963650"
                              "0fffffffd00000018000000016b00017800000000000000000000010000000000"));
    EXPECT_EQ(e.messageType(), MessageType::Error);
    EXPECT_EQ(e.errorName, "org.freedesktop.DBus.Error.ServiceUnknown");
    EXPECT_EQ(signatureOf(e.body), "sia{sv}");
    // Several values are put in parentheses, and the variant inside the dictionary is shown as its
    // bare content. 1099511627776 is 2 to the power 40, so a value cut to 32 bits would show as 0.
    EXPECT_EQ(errorReplyText(*e.errorName, e.body),
              "org.freedesktop.DBus.Error.ServiceUnknown: (N\xc3\xb6 service, -3, {k: 1099511627776})");
}

// A valid little-endian method return "u" 7 to serial 2, to break in turn.
std::string validReturn() {
    Message m;
    m.type = 2;
    m.serial = 3;
    m.replySerial = 2;
    m.body = {Value::uint32(7)};
    return encodeMessage(m);
}

// The field array length is written as one byte, so the signature must stay short, and only the
// low two bytes of the body length are set, so the body must stay under 64 KiB. For signature "s"
// the fields take 7 bytes and the header grows from 23 to 24.
std::string withBody(const std::string& signature, const std::string& body) {
    // PATH-less signal-like message with only a SIGNATURE field, so the body
    // starts at offset 16 + 8 rounded: fields are (8, g, signature).
    std::string fields = bytes({8, 1, 'g', 0, static_cast<int>(signature.size())}) + signature + '\0';
    std::string header = bytes({'l', 2, 0, 1}) + std::string(4, '\0') + bytes({1, 0, 0, 0}) +
                         bytes({static_cast<int>(fields.size()), 0, 0, 0}) + fields;
    while (header.size() % 8) header += '\0';
    std::uint32_t n = static_cast<std::uint32_t>(body.size());
    header[4] = static_cast<char>(n & 0xff);
    header[5] = static_cast<char>((n >> 8) & 0xff);
    return header + body;
}

TEST(Decode, RefusesWhatIsNotAValidMessage) {
    std::string ok = validReturn();
    auto patched = [&](std::size_t at, char c) {
        std::string s = ok;
        s[at] = c;
        return s;
    };
    // The format allows arrays to nest 32 deep, so 33 is the first depth to be refused.
    std::string deepSignature = std::string(33, 'a') + "y";
    std::string deepVariants;
    // Each round is a variant whose content is another variant: signature length 1, 'v', NUL.
    // Signatures need no alignment, so the pieces join without padding.
    for (int i = 0; i < 70; ++i) deepVariants += bytes({1, 'v', 0});
    struct Case {
        const char* name;
        std::string wire;
        const char* reason;
    };
    // Each reason must be the first check that fails. The 64 MiB case has length 0x04000001, one
    // byte over, with no data behind it, so the limit has to be tested before the bounds. The
    // overrunning element has its four bytes in the body, but the array claims two, so the array's
    // own end must bind. The padding case relies on the signature field ending at offset 31, which
    // leaves one padding byte before the four of the body.
    const Case cases[] = {
        {"empty", "", "header shorter than 16 bytes"},
        {"cut short", ok.substr(0, ok.size() - 1), "length does not match"},
        {"one byte too many", ok + '\0', "length does not match"},
        {"unknown byte order", patched(0, 'x'), "unknown byte order"},
        {"protocol version 2", patched(3, 2), "protocol version"},
        {"message type 0", patched(1, 0), "message type 0"},
        {"serial 0", patched(8, 0), "serial 0"},
        {"non-zero padding in the header", patched(ok.size() - 5, 1), "non-zero alignment padding"},
        {"string without NUL", withBody("s", bytes({1, 0, 0, 0, 'a', 'b'})), "without terminating NUL"},
        {"string with an inner NUL", withBody("s", bytes({2, 0, 0, 0, 'a', 0, 0})), "inner NUL"},
        {"string not UTF-8", withBody("s", bytes({1, 0, 0, 0, 0xff, 0})), "not valid UTF-8"},
        {"string with an encoded surrogate", withBody("s", bytes({3, 0, 0, 0, 0xed, 0xa0, 0x80, 0})),
         "not valid UTF-8"},
        {"string longer than the message", withBody("s", bytes({0xff, 0xff, 0xff, 0xff, 'a', 0})), "runs past its end"},
        {"boolean 2", withBody("b", bytes({2, 0, 0, 0})), "boolean"},
        {"invalid object path", withBody("o", bytes({2, 0, 0, 0, '/', '/', 0})), "invalid object path"},
        {"invalid signature value", withBody("g", bytes({2, 'a', '{', 0})), "invalid signature"},
        {"variant of two types", withBody("v", bytes({2, 'y', 'y', 0, 1, 1})), "not one complete type"},
        {"variant nesting beyond 64", withBody("v", deepVariants + bytes({1})), "nested too deeply"},
        {"array over 64 MiB", withBody("ay", bytes({1, 0, 0, 4})), "longer than 64 MiB"},
        {"array longer than the body", withBody("ay", bytes({9, 0, 0, 0, 1})), "runs past its end"},
        {"array element overrunning the array", withBody("au", bytes({2, 0, 0, 0, 1, 0, 0, 0})), "runs past its end"},
        {"body signature too deep", withBody(deepSignature, bytes({0, 0, 0, 0})), "invalid signature"},
        {"body without signature", validReturn().replace(12, 1, 1, '\0').substr(0, 16) + "xxxx", "trailing bytes"},
        {"trailing body bytes", withBody("y", bytes({1, 2})), "trailing bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            decodeMessage(c.wire);
            ADD_FAILURE() << "decoded";
        } catch (const MalformedMessage& e) {
            // Matching a part of the text ties a case to its cause, so a message refused for some
            // other reason fails the test.
            EXPECT_NE(e.text().find(c.reason), std::string::npos) << e.text();
        }
    }
    // These near neighbours of refused cases must pass: a two-byte UTF-8 character, and the root
    // path, which may end in a slash. They also show that withBody itself yields a decodable
    // message.
    EXPECT_NO_THROW(decodeMessage(withBody("s", bytes({2, 0, 0, 0, 0xc3, 0xa9, 0}))));
    EXPECT_NO_THROW(decodeMessage(withBody("o", bytes({1, 0, 0, 0, '/', 0}))));
}

TEST(Decode, CapsTheMessageSize) {
    std::string header = bytes({'l', 2, 0, 1, 0, 0, 0, 0x10, 1, 0, 0, 0, 0, 0, 0, 0});  // 256 MiB body
    EXPECT_THROW(messageSize(header), MalformedMessage);
    header[7] = 0;
    header[6] = 0x04;  // 256 KiB body, just over our cap with the header
    EXPECT_THROW(messageSize(header), MalformedMessage);
    // The same header passes under the wider limit, giving 16 + 262144 = 262160, so the cap is the
    // caller's choice and not part of the format.
    EXPECT_EQ(messageSize(header, protocolMessageLimit), 16u + (256u << 10));
}

TEST(Decode, UnknownHeaderFieldsAreIgnored) {
    Message m;
    m.type = 2;
    m.serial = 1;
    m.replySerial = 1;
    // There is no body and hence no signature, so REPLY_SERIAL is the sole field and its code sits
    // right after the fixed header, at offset 16.
    std::string wire = encodeMessage(m);
    // Turn REPLY_SERIAL (code 5) into an unknown code 200.
    wire[16] = static_cast<char>(200);
    Message back = decodeMessage(wire);
    EXPECT_FALSE(back.replySerial.has_value());
}

TEST(Texts, ErrorRepliesShowNameAndPlainValues) {
    // The three shapes of the text: no values give the name alone, one value follows the colon
    // bare, and two or more are wrapped in parentheses.
    const std::pair<std::vector<Value>, std::string> cases[] = {
        {{}, "org.example.Failed"},
        {{Value::string("it broke")}, "org.example.Failed: it broke"},
        {{Value::string("a"), Value::int32(-1), Value::boolean(false), Value::uint32(7)},
         "org.example.Failed: (a, -1, false, 7)"},
        {{Value::array("s", {Value::string("x"), Value::string("y")})}, "org.example.Failed: [x, y]"},
        {{Value{"d", 2.5}, Value{"y", std::uint8_t{200}}}, "org.example.Failed: (2.5, 200)"},
    };
    for (const auto& [values, text] : cases) EXPECT_EQ(errorReplyText("org.example.Failed", values), text);
}

TEST(Texts, DebugNotationShowsTypesAndContent) {
    // Unlike the error text, this form quotes and escapes strings and puts a type before each
    // top-level value. Elements inside containers do not repeat theirs; a variant does, in angle
    // brackets, because its type is not in the outer signature.
    EXPECT_EQ(debugText({}), "[]");
    EXPECT_EQ(debugText({Value::string("a \"b\"\n")}), R"([s: "a \"b\"\n"])");
    EXPECT_EQ(debugText({Value::uint32(3), Value::array("s", {Value::string("x")}),
                         Value::array("{sv}", {Value::dictEntry(Value::string("k"), Value::variant(Value::int32(1)))}),
                         Value::structure({Value::boolean(true), Value::objectPath("/")})}),
              R"([u: 3, as: ["x"], a{sv}: {"k": <i: 1>}, (bo): (true, "/")])");
}

}  // namespace
}  // namespace userserver::dbus
