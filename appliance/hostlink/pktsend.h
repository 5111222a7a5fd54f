#pragma once
// The link with the diagnostic host: one request datagram from the appliance and
// one reply datagram from the host over UDP port 8000, each opened by the 8-byte
// little-endian PKT_REQ header; discovery by broadcast; and one function per
// kind of request.

#include <netinet/in.h>

#include <cstdint>

#include "hostlink/link_timings.h"
#include "protocol/codes.h"
#include "protocol/header.h"
#include "protocol/messages.h"

// Wire layout and port.
constexpr int DIAG_PORT = wire::host_port;
constexpr int PKT_HDR_LEN = static_cast<int>(wire::header_size);
constexpr int PKT_BUF_LEN = static_cast<int>(wire::packet_capacity);
constexpr int PKT_MAX_PAYLOAD = static_cast<int>(wire::max_payload);

// Request codes (the header's command field). Code 3 is not used.
constexpr int CMD_DISCOVER_HOST = wire::discover_host;
constexpr int CMD_GET_TIME = wire::get_time;
constexpr int CMD_ECHO = wire::echo;
constexpr int CMD_GET_MAC_ADDRESS = wire::get_mac_address;
constexpr int CMD_GET_FLASH_VERSION = wire::get_flash_version;
constexpr int CMD_MESSAGE_BOX = wire::message_box;
constexpr int CMD_POST_MESSAGE = wire::post_message;
constexpr int CMD_GET_USB_COUNT = wire::get_usb_count;
constexpr int CMD_ACTIVATE_VIDEO_BARS = wire::activate_video_bars;
constexpr int CMD_DEACTIVATE_VIDEO_BARS = wire::deactivate_video_bars;

// Status values of a posted message. Value 3 is not used.
constexpr int MSG_INFO = wire::message_info;
constexpr int MSG_TITLE = wire::message_title;
constexpr int MSG_END = wire::message_end;
constexpr int MSG_FAILURE = wire::message_failure;

// Operator answers to a message box.
constexpr int ANSWER_YES = wire::answer_yes;
constexpr int ANSWER_NO = wire::answer_no;

// The header of every request and reply; 8 bytes on the wire, little-endian
// (command, xid: low 16 bits of host_xid, length: whole datagram).
using PKT_REQ = wire::Header;

// The header and integer codec (protocol/header.h).
using wire::decode_header;
using wire::encode_header;
using wire::get_int32_le;
using wire::put_int32_le;

// Module state, kept for the whole run and never reset.
extern int32_t host_xid;    // transaction counter, 0 at start, +1 per request built
extern char srv_addr[32];   // the host's dotted IPv4 address, empty until discovered
extern char host_name[32];  // the appliance's own dotted IPv4 address, empty until learnt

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
// host_name with read_host_address. Returns 0 when host_name is non-empty, -1
// otherwise.
int GetOurHostAddress();

// Reads the appliance's own address from file into host_name; a line longer
// than host_name holds leaves it empty (the address is then not known).
// Returns 0 when host_name is non-empty, -1 otherwise.
int read_host_address(const char* file);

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
