// The table of requests against the requests written out by hand: each one's
// header bytes, name, payload rule and reply.

#include "protocol/requests.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <string>

#include "protocol/datagram.h"

namespace wire {
namespace {

struct RequestCase {
    const char* name;
    // Little-endian bytes: command (2), xid (2), length (4). The xid 0x0102 therefore reads 02 01,
    // its two different bytes exposing a swapped order, and the length is 8, the header alone.
    Bytes header;  // a request of this kind with xid 0x0102 and no payload
    PayloadRule payload;
    const char* text_role;
    ReplyShape reply;
    std::size_t reply_capacity;
};

// Test names and failure reports show the case by its name.
void PrintTo(const RequestCase& c, std::ostream* out) {
    *out << c.name;
}

// Values are spelled out as literals rather than taken from the protocol's constants, so a changed
// constant shows up as a failure. The echo capacity, for example, is 1492: the 1500-byte packet
// less the 8-byte header.
const RequestCase kRequestCases[] = {
    {"CMD_DISCOVER_HOST",
     {0x00, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::none,
     nullptr,
     ReplyShape::text,
     32},
    {"CMD_GET_TIME",
     {0x01, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::none,
     nullptr,
     ReplyShape::text,
     32},
    {"CMD_ECHO",
     {0x02, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::any,
     nullptr,
     ReplyShape::echo,
     1492},
    {"CMD_GET_MAC_ADDRESS",
     {0x04, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::none,
     nullptr,
     ReplyShape::text,
     64},
    {"CMD_GET_FLASH_VERSION",
     {0x05, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::none,
     nullptr,
     ReplyShape::text,
     64},
    {"CMD_MESSAGE_BOX",
     {0x06, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::text,
     "question",
     ReplyShape::integer,
     4},
    {"CMD_POST_MESSAGE",
     {0x07, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::status_message,
     "message",
     ReplyShape::integer,
     4},
    {"CMD_GET_USB_COUNT",
     {0x08, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::none,
     nullptr,
     ReplyShape::integer,
     4},
    {"CMD_ACTIVATE_VIDEO_BARS",
     {0x09, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::video_bars,
     nullptr,
     ReplyShape::integer,
     4},
    {"CMD_DEACTIVATE_VIDEO_BARS",
     {0x0A, 0x00, 0x02, 0x01, 0x08, 0x00, 0x00, 0x00},
     PayloadRule::int32,
     nullptr,
     ReplyShape::integer,
     4},
};

// Makes a role that may be null comparable by content: building a std::string from a null pointer
// is undefined, and EXPECT_EQ on two char pointers would compare addresses.
std::string text_or_null(const char* text) {
    return text != nullptr ? text : "(none)";
}

class RequestRow : public testing::TestWithParam<RequestCase> {};

// Goes from bytes to row and back: the header is decoded, its command looks up the row, and the
// row's code is encoded again and must give the same 8 bytes.
TEST_P(RequestRow, IsTheRequestWrittenOutByHand) {
    const RequestCase& c = GetParam();
    const auto header = read_header(c.header.data(), c.header.size());
    ASSERT_TRUE(header);
    const RequestKind* kind = find_request(header->command);
    // An ASSERT, because the checks below dereference kind and must not run without a row.
    ASSERT_NE(kind, nullptr) << "no row for code " << header->command;
    EXPECT_EQ(make_datagram(kind->code, 0x0102, {}), c.header) << "the row's code";
    EXPECT_EQ(std::string(kind->name), c.name);
    EXPECT_EQ(kind->payload, c.payload) << "payload rule";
    EXPECT_EQ(text_or_null(kind->text_role), text_or_null(c.text_role));
    EXPECT_EQ(kind->reply, c.reply) << "reply shape";
    EXPECT_EQ(kind->reply_capacity, c.reply_capacity);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique
// in the suite, so a new case's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, RequestRow, testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the reverse direction: the suite above finds a row for each case, while this finds rows
// or codes that have no case, such as the unused code 3.
TEST(Requests, EveryCodeBesideTheCasesIsNoRequest) {
    EXPECT_EQ(std::size(kRequests), std::size(kRequestCases)) << "rows against cases";
    // The counter is wider than 16 bits on purpose: a uint16_t would wrap from 0xFFFF to 0 and the
    // loop would never end.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        bool in_cases = false;
        // Rebuilds the case's command from its first two header bytes, low byte first: 0x0A, 0x00
        // gives 10 + (0 << 8) = 10.
        for (const RequestCase& c : kRequestCases)
            in_cases = in_cases || c.header[0] + (c.header[1] << 8) == static_cast<int>(code);
        EXPECT_EQ(find_request(static_cast<std::uint16_t>(code)) != nullptr, in_cases)
            << "code " << code;
    }
}

}  // namespace
}  // namespace wire
