/*
 * Checks which requests the reply cache recognises and which it forgets. The lookup cases store
 * one request and then search with variations of it, while the two single tests cover a remembered
 * silence and the limit on entries. Each test builds its own cache, so none depends on another.
 */
#include "reply_cache.h"

#include <gtest/gtest.h>

namespace peer {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Little-endian fields: command 6, xid 3, length 10, then the text Q with its zero byte. The reply
// repeats command and xid, has length 12 and carries the number 7.
const Bytes kRequest = {6, 0, 3, 0, 10, 0, 0, 0, 'Q', 0};
const Bytes kReply = {6, 0, 3, 0, 12, 0, 0, 0, 7, 0, 0, 0};

struct LookupCase {
    const char* name;
    std::uint32_t source;
    Bytes request;
    bool found;
};

// Test names and failure reports show the case by its name.
void PrintTo(const LookupCase& c, std::ostream* out) {
    *out << c.name;
}

// Each case that must miss keeps the rest of the key plausible. The shorter one also lowers its
// length field to 9, so it is a well-formed request in itself.
const LookupCase kLookups[] = {
    {"same_source_same_bytes", 0x0200A8C6, kRequest, true},
    {"other_source", 0x0300A8C6, kRequest, false},
    {"other_xid", 0x0200A8C6, {6, 0, 4, 0, 10, 0, 0, 0, 'Q', 0}, false},
    {"other_payload", 0x0200A8C6, {6, 0, 3, 0, 10, 0, 0, 0, 'R', 0}, false},
    {"shorter", 0x0200A8C6, {6, 0, 3, 0, 9, 0, 0, 0, 'Q'}, false},
};

class CacheLookup : public testing::TestWithParam<LookupCase> {};

TEST_P(CacheLookup, FindsOnlyTheSameRequestFromTheSameSource) {
    ReplyCache cache;
    remember_reply(cache, {0x0200A8C6, kRequest, kReply});
    const Bytes& request = GetParam().request;
    const CachedReply* entry =
        find_cached_reply(cache, GetParam().source, request.data(), request.size());
    ASSERT_EQ(entry != nullptr, GetParam().found);
    if (entry) {
        EXPECT_EQ(entry->reply, std::optional<Bytes>(kReply));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CacheLookup, testing::ValuesIn(kLookups),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Cache, RemembersSilenceToo) {
    ReplyCache cache;
    remember_reply(cache, {1, kRequest, std::nullopt});
    const CachedReply* entry = find_cached_reply(cache, 1, kRequest.data(), kRequest.size());
    // A found entry without a reply means that silence was the answer. A null pointer would mean
    // that the request is new.
    ASSERT_NE(entry, nullptr);
    EXPECT_FALSE(entry->reply);
}

TEST(Cache, ForgetsTheOldestBeyondCapacity) {
    ReplyCache cache;
    cache.capacity = 3;
    // Five requests go into three places, so xid 0 and 1 are pushed out and 2, 3 and 4 remain.
    for (std::uint8_t xid = 0; xid < 5; ++xid)
        remember_reply(cache, {1, {1, 0, xid, 0, 8, 0, 0, 0}, Bytes{xid}});
    ASSERT_EQ(cache.entries.size(), 3u);
    for (std::uint8_t xid = 0; xid < 5; ++xid) {
        const Bytes request = {1, 0, xid, 0, 8, 0, 0, 0};
        EXPECT_EQ(find_cached_reply(cache, 1, request.data(), request.size()) != nullptr, xid >= 2)
            << "xid " << int(xid);
    }
}

}  // namespace
}  // namespace peer
