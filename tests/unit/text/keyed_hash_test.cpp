#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "text/json_reader.hpp"
#include "text/keyed_hash.hpp"
#include "text/media_type.hpp"

namespace userserver::text {
namespace {

// The vectors of the SipHash reference description (key 00..0f, messages
// 00, 00 01, ...), for the lengths around each word boundary.
TEST(SipHash, MatchesTheReferenceVectors) {
    const SipKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
    const std::pair<std::size_t, std::uint64_t> cases[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL}, {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
    };
    std::string message;
    for (int i = 0; i < 64; ++i) message += static_cast<char>(i);
    for (const auto& [length, expected] : cases)
        EXPECT_EQ(sipHash24(key, std::string_view(message).substr(0, length)), expected) << length;
}

// 16-byte names that all have one std::hash<std::string> value in
// libstdc++ (its 64-bit murmur-style hash with a fixed seed): the first
// eight bytes are free, the last eight are solved for by running the
// hash's invertible steps backwards.
std::vector<std::string> namesWithOneStandardHash(std::size_t count) {
    constexpr std::uint64_t mul = 0xc6a4a7935bd1e995ULL, seed = 0xc70f6907ULL;
    std::uint64_t inverse = mul;  // Newton's iteration for the inverse mod 2^64
    for (int i = 0; i < 6; ++i) inverse *= 2 - mul * inverse;
    auto shiftMix = [](std::uint64_t v) { return v ^ (v >> 47); };  // its own inverse
    auto mix = [&](std::uint64_t block) { return shiftMix(block * mul) * mul; };
    auto unmix = [&](std::uint64_t mixed) { return shiftMix(mixed * inverse) * inverse; };
    const std::uint64_t start = seed ^ (16 * mul), target = 0x5eed;
    std::vector<std::string> names;
    for (std::uint64_t first = 1; names.size() < count; ++first) {
        std::uint64_t afterFirst = (start ^ mix(first)) * mul;
        std::uint64_t second = unmix((target * inverse) ^ afterFirst);
        std::string name(16, '\0');
        std::memcpy(name.data(), &first, 8);
        std::memcpy(name.data() + 8, &second, 8);
        names.push_back(std::move(name));
    }
    return names;
}

TEST(KeyedStringHash, NamesChosenForOneStandardHashSpreadOverTheBuckets) {
    const auto names = namesWithOneStandardHash(2000);
    std::unordered_map<std::string, std::size_t> standard;
    NameIndex keyed;
    for (std::size_t i = 0; i < names.size(); ++i) {
        standard.emplace(names[i], i);
        keyed.emplace(names[i], i);
    }
    // The names do what they were made for...
    ASSERT_EQ(standard.size(), names.size());
    EXPECT_EQ(standard.bucket_size(standard.bucket(names[0])), names.size());
    // ...and the index does not care.
    ASSERT_EQ(keyed.size(), names.size());
    std::size_t largest = 0;
    for (std::size_t b = 0; b < keyed.bucket_count(); ++b) largest = std::max(largest, keyed.bucket_size(b));
    EXPECT_LT(largest, 16u);
    for (std::size_t i = 0; i < names.size(); i += 97) EXPECT_EQ(keyed.at(names[i]), i);
}

TEST(LargeInputs, ManyMembersAndParametersKeepOrderAndTheLaterValue) {
    constexpr int count = 5000;
    std::string json = "{";
    std::string contentType = "text/plain";
    for (int i = 0; i < count; ++i) {
        json += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        contentType += "; p" + std::to_string(i) + "=" + std::to_string(i);
    }
    json += R"("m7":"late","M7":"other"})";
    contentType += "; P7=late; CHARSET=x; charset=utf-8";

    const Json value = parseJson(json);
    const JsonObject& object = value.asObject();
    ASSERT_EQ(object.size(), std::size_t{count} + 1);
    EXPECT_EQ(object[0].first, "m0");
    EXPECT_EQ(object[7], (std::pair<std::string, Json>("m7", Json("late"))));
    EXPECT_EQ(object[count - 1].second, Json(count - 1));
    EXPECT_EQ(object[count].first, "M7");

    const MediaType type = parseMediaType(contentType);
    ASSERT_EQ(type.parameters.size(), std::size_t{count} + 1);
    EXPECT_EQ(type.parameters[7], (std::pair<std::string, std::string>("p7", "late")));
    EXPECT_EQ(type.parameters[count], (std::pair<std::string, std::string>("CHARSET", "utf-8")));
    EXPECT_EQ(*type.parameter("charset"), "utf-8");
}

}  // namespace
}  // namespace userserver::text
