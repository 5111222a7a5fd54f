#pragma once
// The link with the diagnostic host: one request datagram from the appliance and
// one reply datagram from the host over UDP port 8000, each opened by the 8-byte
// little-endian PKT_REQ header; discovery by broadcast; and one function per
// kind of request.

#include <netinet/in.h>

#include <cstdint>

// Wire layout and port.
constexpr int DIAG_PORT = 8000;
constexpr int PKT_HDR_LEN = 8;
constexpr int PKT_BUF_LEN = 1500;
constexpr int PKT_MAX_PAYLOAD = PKT_BUF_LEN - PKT_HDR_LEN;

// Request codes (the header's command field). Code 3 is not used.
constexpr int CMD_DISCOVER_HOST = 0;
constexpr int CMD_GET_TIME = 1;
constexpr int CMD_ECHO = 2;
constexpr int CMD_GET_MAC_ADDRESS = 4;
constexpr int CMD_GET_FLASH_VERSION = 5;
constexpr int CMD_MESSAGE_BOX = 6;
constexpr int CMD_POST_MESSAGE = 7;
constexpr int CMD_GET_USB_COUNT = 8;
constexpr int CMD_ACTIVATE_VIDEO_BARS = 9;
constexpr int CMD_DEACTIVATE_VIDEO_BARS = 10;

// Status values of a posted message. Value 3 is not used.
constexpr int MSG_INFO = 0;
constexpr int MSG_TITLE = 1;
constexpr int MSG_END = 2;
constexpr int MSG_FAILURE = 4;

// Operator answers to a message box.
constexpr int ANSWER_YES = 6;
constexpr int ANSWER_NO = 7;

// The link's own waits: a request is sent again after REPLY_WAIT_MS without a
// reply and fails after MAX_SENDS sends; an operator question is sent again
// every QUESTION_RESEND_MS and fails after QUESTION_WAIT_MS.
constexpr int REPLY_WAIT_MS = 1000;
constexpr int MAX_SENDS = 5;
constexpr int QUESTION_RESEND_MS = 2000;
constexpr int QUESTION_WAIT_MS = 30 * 60 * 1000;

// The header of every request and reply; 8 bytes on the wire, little-endian.
struct PKT_REQ {
    uint16_t command;  // request code
    uint16_t xid;      // transaction number: low 16 bits of host_xid
    int32_t length;    // whole datagram in bytes, header included
};

// Module state, kept for the whole run and never reset.
extern int32_t host_xid;    // transaction counter, 0 at start, +1 per request built
extern char srv_addr[32];   // the host's dotted IPv4 address, empty until discovered
extern char host_name[32];  // the appliance's own dotted IPv4 address, empty until learnt

// How long the link waits; the program uses the constants above.
struct LinkTimings {
    int reply_wait_ms = REPLY_WAIT_MS;            // wait for a reply before sending again
    int max_sends = MAX_SENDS;                    // sends before an exchange fails
    int question_resend_ms = QUESTION_RESEND_MS;  // a question is sent again this often
    int question_wait_ms = QUESTION_WAIT_MS;      // and given up after this long
};

// Replaces the link's waits (for tests; the program never calls it).
void SetLinkTimings(const LinkTimings& timings);

// The waits in force.
LinkTimings CurrentLinkTimings();

// What the last completed exchange saw, for tests and debugging.
struct ExchangeStats {
    int sends = 0;                 // datagrams sent (the first and its repeats)
    int skipped_own = 0;           // own request copies skipped
    int skipped_foreign = 0;       // datagrams from an address other than the host
    int skipped_malformed = 0;     // too short, or a length that does not fit
    int skipped_late = 0;          // late duplicates of repeated requests
    int skipped_same_request = 0;  // another unit's request, byte for byte this broadcast
};

// The record of the last exchange that IssueSendRequest finished.
ExchangeStats LastExchangeStats();

// Writes header as 8 little-endian bytes at out.
void encode_header(const PKT_REQ& header, unsigned char* out);

// Reads 8 little-endian header bytes at in.
PKT_REQ decode_header(const unsigned char* in);

// Writes value as 4 little-endian bytes at out.
void put_int32_le(unsigned char* out, int32_t value);

// Reads 4 little-endian bytes at in as a signed integer.
int32_t get_int32_le(const unsigned char* in);

// Builds a request in packet (capacity PKT_BUF_LEN): header with cmd, xid and
// length, then payload_len bytes of payload. Returns the datagram length, or
// -1 when the payload does not fit.
int build_request(unsigned char* packet, int cmd, uint16_t xid, const void* payload,
                  int payload_len);

// Payload of a status message at out: status, then text and its zero byte.
// Returns its length (strlen(text) + 5); out needs that many bytes.
int fill_status_payload(unsigned char* out, int status, const char* text);

// Offers one received datagram (received bytes) to the caller's buffer of
// capacity bytes. Returns -1 when it is not a well formed reply (shorter than
// the header, length below 8 or beyond the bytes received): it is skipped.
// Otherwise copies min(length - 8, capacity) payload bytes to data_buf and
// returns that count; an empty payload leaves data_buf unchanged.
int take_reply(const unsigned char* datagram, long received, void* data_buf, int capacity);

// Zero-terminates a text reply of reply_len bytes inside text (capacity bytes):
// after the copied bytes when there is room, else at capacity - 1.
void terminate_text_reply(char* text, int capacity, int reply_len);

// True when text is a dotted-decimal IPv4 address.
bool is_dotted_ipv4(const char* text);

// One exchange with the host: sends cmd with the first req_data_len bytes of
// data_buf (to srv_addr, or by broadcast when broadcast is nonzero, or when
// srv_addr is still unknown and its discovery fails), waits for a reply and
// copies its payload into data_buf. *reply_data_len holds the capacity on entry
// and the bytes copied on return. Returns 0 when a reply was taken, nonzero when
// the exchange failed (socket errors, or no reply within the bounded wait).
int IssueSendRequest(int cmd, void* data_buf, int req_data_len, int* reply_data_len, int broadcast);

// Permits broadcasting (and address reuse) on send_socket and points sin at
// 255.255.255.255, port unchanged. Returns 0, or the errno of the option that
// failed (sin is then unchanged).
int SetupBroadcast(int send_socket, struct sockaddr_in* sin);

// Runs "/usr/bin/getipaddressfromifconfig" and reads "/tmp/ipaddress" into
// host_name. Returns 0 when host_name is non-empty, -1 otherwise.
int GetOurHostAddress();

// Finds the host by broadcast: the reply's address text lands in addr (capacity
// addr_len) and in srv_addr. Returns 0, or nonzero when the exchange failed or
// the reply is not a dotted IPv4 address (srv_addr is then left as it was).
int DiscoverDiagHost(char* addr, int addr_len);

// Issues cmd with no payload and takes a text reply into text (capacity
// bytes): the copy stops one byte short of the capacity and the text is
// zero-terminated. Returns the exchange result.
int issue_text_request(int cmd, char* text, int capacity);

// Asks the host for the current time in the argument form of "date"; the text
// lands in time (capacity len, zero-terminated). Returns the exchange result.
int GetTimeFromHost(char* time, int len);

// Puts a yes/no question to the operator and waits for the answer. Returns 0
// with *answer set when one came, -1 when the exchange failed or the reply held
// no answer (or the buffer cannot be allocated).
int post_message_box(const char* question, int* answer);

// Puts a yes/no question to the operator. Returns the answer (ANSWER_YES,
// ANSWER_NO or whatever the host sent), or -1 when none came.
int PostMessageBoxToUser(const char* string);

// Posts a status message (MSG_*) with text string. Returns the reply's first
// integer, or -1 when the exchange failed.
int PostMessageToUser(int status, const char* string);

// Asks the host to show its colour bars at width x height (0, 0: the monitor's
// default). Returns the bar width in the captured video, or -1 on failure.
int ActivateVideoBarScreen(int width, int height);

// Asks the host to take its colour bars down. Returns the reply's first
// integer, or -1 on failure.
int DeactivateVideoBarScreen();
