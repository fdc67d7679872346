// Websocket client (RFC 6455) on a POSIX socket of our own.
//
// A connection is a host reference-counted object holding the socket, the bytes received and
// not yet consumed, and the text of a fragmented message being reassembled. Frames are only
// taken out of the input buffer whole; a frame header is judged as soon as it has arrived, so a
// frame that breaks the protocol or the size cap is refused before its payload is buffered and
// the buffer never holds more than one frame plus one socket read.
//
// When a read reports the connection closed, the cause (the server's close frame, the fault
// found in a frame, or the socket's error) is kept with the connection and logged once, with the
// server's host and port, so that whoever looks after the device at the other end sees why
// it was dropped.
//
// One thread uses a connection at a time (see websocket.h); only the reference count is shared.
#include "quex/websocket.h"

#include "quex/base64.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/objects.h"

#include <jansson.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#define WS_LOG(level, ...) quex_log(level, "websocket.cpp", __LINE__, __func__, __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxMessage = 1024 * 1024;
constexpr size_t kMaxControlPayload = 125;
constexpr size_t kMaxResponseHead = 16 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kDefaultTimeoutMs = 5000;
constexpr const char *kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Kept short enough for a dead peer to be noticed within about a minute.
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 10;
constexpr int kKeepProbes = 3;

std::atomic<int> connect_timeout_ms{kDefaultTimeoutMs};
std::atomic<int> handshake_timeout_ms{kDefaultTimeoutMs};
std::atomic<int> write_timeout_ms{kDefaultTimeoutMs};

enum Opcode : uint8_t {
	kContinuation = 0x0,
	kText = 0x1,
	kBinary = 0x2,
	kClose = 0x8,
	kPing = 0x9,
	kPong = 0xA,
};

enum CloseCode : uint16_t {
	kCloseNormal = 1000,
	kCloseProtocolError = 1002,
	kCloseTooBig = 1009,
};

enum class Link {
	open,     // frames flow both ways
	ended,    // the peer's end or a socket error was seen; the next read reports it
	closed,   // a read has reported the connection closed; waits fail from now on
};

struct FrameHead {
	bool fin = false;
	uint8_t opcode = 0;
	size_t header_len = 0;
	uint64_t payload_len = 0;
};

enum class Peek { incomplete, frame, violation };

struct Connection {
	int fd = -1;
	std::string peer;  // host and port of the server, for the log
	bool nonblocking = false;
	Link link = Link::open;
	int end_errno = 0;  // why the link ended; 0 for an orderly end
	std::string end_cause;  // the same in words, for the read that reports it
	bool close_sent = false;
	int write_timeout = kDefaultTimeoutMs;

	std::string in;       // bytes received, from in_pos on not yet consumed
	size_t in_pos = 0;
	bool fragmented = false;  // a data message is being reassembled
	uint8_t fragment_opcode = 0;
	std::string fragment;

	uint16_t violation_code = 0;  // set by peek() on a violation, with its cause
	std::string violation_cause;
	// Why the connection closed; set once, when a read first reports it, and never changed after.
	std::string cause;
};

// What a read answers when there is no connection to read from.
constexpr const char *kNoConnection = "no connection";
constexpr const char *kNoMemory = "no memory for the message";

std::string system_error(int err) {
	char buf[256];
	return strerror_r(err, buf, sizeof buf);
}

const char *control_name(uint8_t opcode) {
	switch (opcode) {
	case kClose: return "close";
	case kPing: return "ping";
	case kPong: return "pong";
	default: return "control";
	}
}

// The server's text for the log: control characters written as \xNN, so that one log line stays
// one line; a text that is not UTF-8 has its bytes from 0x80 up written so as well, so that the
// log stays text. jansson, which holds only UTF-8, is the judge.
std::string printable(std::string_view text) {
	json_t *as_json = json_stringn(text.data(), text.size());
	const bool utf8 = as_json != nullptr;
	json_decref(as_json);
	std::string out;
	for (unsigned char c : text) {
		if (c < 0x20 || c == 0x7f || (c >= 0x80 && !utf8)) {
			char esc[8];
			snprintf(esc, sizeof esc, "\\x%02x", c);
			out += esc;
		} else {
			out += static_cast<char>(c);
		}
	}
	return out;
}

bool random_bytes(unsigned char *out, int n) { return RAND_bytes(out, n) == 1; }

std::string accept_key_for(const std::string &key) {
	std::string input = key + kAcceptGuid;
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int digest_len = 0;
	if (EVP_Digest(input.data(), input.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1)
		return {};
	char encoded[64];
	if (quex_base64encode(encoded, digest, static_cast<int>(digest_len), sizeof encoded) < 0)
		return {};
	return encoded;
}

int remaining_ms(Clock::time_point deadline) {
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
	return left < 0 ? 0 : static_cast<int>(left);
}

bool ieq(std::string_view a, std::string_view b) {
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
			return false;
	return true;
}

std::string_view trim(std::string_view s) {
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
		s.remove_suffix(1);
	return s;
}

// Calls f(token) for each comma-separated, trimmed, non-empty token of a header value.
template <typename F> bool any_token(std::string_view list, F f) {
	while (!list.empty()) {
		size_t comma = list.find(',');
		std::string_view token = trim(list.substr(0, comma));
		if (!token.empty() && f(token))
			return true;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	return false;
}

// ---- URL ----

struct WsUrl {
	std::string host;      // without brackets, for the resolver
	std::string port = "80";
	std::string host_header;
	std::string resource;  // path and query
};

quex_websocket_result parse_url(const char *url, WsUrl &out) {
	std::string_view u(url);
	auto has_scheme = [&](std::string_view scheme) {
		return u.size() >= scheme.size() && ieq(u.substr(0, scheme.size()), scheme);
	};
	if (has_scheme("wss://"))
		return QUEX_WS_NOT_SUPPORTED;
	if (!has_scheme("ws://"))
		return QUEX_WS_URI_PARSE_ERROR;
	u.remove_prefix(5);
	if (u.find('#') != std::string_view::npos)
		return QUEX_WS_URI_PARSE_ERROR;  // ws URIs have no fragment
	size_t end = u.find_first_of("/?");
	std::string_view authority = u.substr(0, end);
	std::string_view rest = end == std::string_view::npos ? std::string_view() : u.substr(end);
	if (authority.empty() || authority.find('@') != std::string_view::npos)
		return QUEX_WS_URI_PARSE_ERROR;  // nor user information
	for (char c : u)
		if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
			return QUEX_WS_URI_PARSE_ERROR;

	std::string_view host = authority, port;
	if (authority.front() == '[') {
		size_t close = authority.find(']');
		if (close == std::string_view::npos || close == 1)
			return QUEX_WS_URI_PARSE_ERROR;
		host = authority.substr(1, close - 1);
		std::string_view after = authority.substr(close + 1);
		if (!after.empty()) {
			if (after.front() != ':')
				return QUEX_WS_URI_PARSE_ERROR;
			port = after.substr(1);
			if (port.empty())
				return QUEX_WS_URI_PARSE_ERROR;
		}
	} else {
		size_t colon = authority.find(':');
		if (colon != std::string_view::npos) {
			host = authority.substr(0, colon);
			port = authority.substr(colon + 1);
			if (port.empty())
				return QUEX_WS_URI_PARSE_ERROR;
		}
		if (host.empty())
			return QUEX_WS_URI_PARSE_ERROR;
	}
	if (!port.empty()) {
		if (port.size() > 5)
			return QUEX_WS_URI_PARSE_ERROR;
		unsigned value = 0;
		for (char c : port) {
			if (c < '0' || c > '9')
				return QUEX_WS_URI_PARSE_ERROR;
			value = value * 10 + static_cast<unsigned>(c - '0');
		}
		if (value < 1 || value > 65535)
			return QUEX_WS_URI_PARSE_ERROR;
		out.port = std::string(port);
	}
	out.host = std::string(host);
	out.host_header = std::string(authority);
	if (rest.empty() || rest.front() == '?')
		out.resource = "/" + std::string(rest);
	else
		out.resource = std::string(rest);
	return QUEX_WS_OK;
}

// ---- socket helpers ----

void set_keepalive(int fd) {
	int on = 1;
	setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
	int idle = kKeepIdleSeconds, interval = kKeepIntervalSeconds, probes = kKeepProbes;
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
	setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
	// Messages are small and answered; do not hold them back.
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Waits until fd is ready for `events` or the deadline passes: 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, short events, Clock::time_point deadline) {
	for (;;) {
		pollfd p{fd, events, 0};
		int n = poll(&p, 1, remaining_ms(deadline));
		if (n < 0 && errno == EINTR)
			continue;
		if (n <= 0)
			return n;
		return 1;
	}
}

int connect_to(const WsUrl &url, quex_websocket_result &result) {
	addrinfo hints{};
	hints.ai_family = AF_UNSPEC;
	hints.ai_socktype = SOCK_STREAM;
	addrinfo *found = nullptr;
	if (getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found) != 0 || !found) {
		result = QUEX_WS_URI_RESOLVE_ERROR;
		return -1;
	}
	auto deadline = Clock::now() + std::chrono::milliseconds(connect_timeout_ms.load());
	int fd = -1;
	for (addrinfo *ai = found; ai && fd < 0; ai = ai->ai_next) {
		int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
		if (s < 0)
			continue;
		int rc = connect(s, ai->ai_addr, ai->ai_addrlen);
		if (rc < 0 && errno == EINPROGRESS) {
			if (wait_fd(s, POLLOUT, deadline) == 1) {
				int err = 0;
				socklen_t len = sizeof err;
				rc = getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
			}
		}
		if (rc == 0)
			fd = s;
		else
			close(s);
		if (Clock::now() >= deadline)
			break;
	}
	freeaddrinfo(found);
	if (fd < 0)
		result = QUEX_WS_CONNECT_ERROR;
	return fd;
}

// Sends all of data before the deadline; false on failure or time-out (errno set).
bool send_all(int fd, const char *data, size_t len, Clock::time_point deadline) {
	while (len > 0) {
		ssize_t n = send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
		if (n > 0) {
			data += n;
			len -= static_cast<size_t>(n);
			continue;
		}
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
			int w = wait_fd(fd, POLLOUT, deadline);
			if (w == 1)
				continue;
			if (w == 0)
				errno = ETIMEDOUT;
			return false;
		}
		return false;
	}
	return true;
}

// ---- opening handshake ----

quex_websocket_result check_response(std::string_view head, const std::string &expected_accept,
                                     const char *protocols) {
	size_t line_end = head.find("\r\n");
	std::string_view status_line = head.substr(0, line_end);
	// "HTTP/1.1 101 Switching Protocols"
	if (status_line.size() < 12 || status_line.substr(0, 5) != "HTTP/" )
		return QUEX_WS_HANDSHAKE_ERROR;
	size_t sp = status_line.find(' ');
	if (sp == std::string_view::npos || status_line.size() < sp + 4)
		return QUEX_WS_HANDSHAKE_ERROR;
	if (status_line.substr(sp + 1, 3) != "101")
		return QUEX_WS_BAD_STATUS;

	bool upgrade = false, connection = false, accept = false;
	std::string_view rest = head.substr(line_end + 2);
	while (!rest.empty()) {
		size_t end = rest.find("\r\n");
		std::string_view line = rest.substr(0, end);
		rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
		if (line.empty())
			break;
		size_t colon = line.find(':');
		if (colon == std::string_view::npos)
			return QUEX_WS_HANDSHAKE_ERROR;
		std::string_view name = line.substr(0, colon);
		std::string_view value = trim(line.substr(colon + 1));
		if (ieq(name, "Upgrade"))
			upgrade = ieq(value, "websocket");
		else if (ieq(name, "Connection"))
			connection = any_token(value, [](std::string_view t) { return ieq(t, "Upgrade"); });
		else if (ieq(name, "Sec-WebSocket-Accept"))
			accept = value == expected_accept;
		else if (ieq(name, "Sec-WebSocket-Extensions")) {
			if (!value.empty())
				return QUEX_WS_HANDSHAKE_ERROR;  // we asked for none
		} else if (ieq(name, "Sec-WebSocket-Protocol")) {
			bool offered = protocols && any_token(protocols, [&](std::string_view t) { return t == value; });
			if (!offered)
				return QUEX_WS_HANDSHAKE_ERROR;
		}
	}
	return upgrade && connection && accept ? QUEX_WS_OK : QUEX_WS_HANDSHAKE_ERROR;
}

// Sends the upgrade request and reads the answer head; bytes past it stay in conn.in.
quex_websocket_result handshake(Connection &conn, const WsUrl &url, const char *protocols) {
	unsigned char nonce[16];
	char key[32];
	if (!random_bytes(nonce, sizeof nonce) ||
	    quex_base64encode(key, nonce, sizeof nonce, sizeof key) < 0)
		return QUEX_WS_ALLOCATE_ERROR;
	std::string expected = accept_key_for(key);
	if (expected.empty())
		return QUEX_WS_ALLOCATE_ERROR;

	std::string request = "GET " + url.resource + " HTTP/1.1\r\n"
	                      "Host: " + url.host_header + "\r\n"
	                      "Upgrade: websocket\r\n"
	                      "Connection: Upgrade\r\n"
	                      "Sec-WebSocket-Key: " + key + "\r\n"
	                      "Sec-WebSocket-Version: 13\r\n";
	if (protocols && *protocols)
		request += std::string("Sec-WebSocket-Protocol: ") + protocols + "\r\n";
	request += "\r\n";

	auto deadline = Clock::now() + std::chrono::milliseconds(handshake_timeout_ms.load());
	if (!send_all(conn.fd, request.data(), request.size(), deadline))
		return errno == ETIMEDOUT ? QUEX_WS_TIMEOUT : QUEX_WS_HANDSHAKE_ERROR;

	std::string got;
	size_t head_end;
	while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
		if (got.size() > kMaxResponseHead)
			return QUEX_WS_HANDSHAKE_ERROR;
		int w = wait_fd(conn.fd, POLLIN, deadline);
		if (w == 0)
			return QUEX_WS_TIMEOUT;
		if (w < 0)
			return QUEX_WS_HANDSHAKE_ERROR;
		char buf[4096];
		ssize_t n = recv(conn.fd, buf, sizeof buf, MSG_DONTWAIT);
		if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
			continue;
		if (n <= 0)
			return QUEX_WS_HANDSHAKE_ERROR;  // the server hung up before answering
		got.append(buf, static_cast<size_t>(n));
	}
	quex_websocket_result r = check_response(std::string_view(got).substr(0, head_end + 2), expected, protocols);
	if (r == QUEX_WS_OK)
		conn.in.assign(got, head_end + 4);
	return r;
}

// ---- frames ----

// Judges the frame at the front of the input buffer.
Peek peek(Connection &conn, FrameHead &h) {
	const auto *p = reinterpret_cast<const unsigned char *>(conn.in.data()) + conn.in_pos;
	size_t n = conn.in.size() - conn.in_pos;
	if (n < 2)
		return Peek::incomplete;
	auto violation = [&](uint16_t code, std::string cause) {
		conn.violation_code = code;
		conn.violation_cause = std::move(cause);
		return Peek::violation;
	};
	h.fin = p[0] & 0x80;
	h.opcode = p[0] & 0x0f;
	bool masked = p[1] & 0x80;
	uint64_t len = p[1] & 0x7f;
	if (p[0] & 0x70)
		return violation(kCloseProtocolError, "reserved bits set");  // no extension was agreed on
	if (masked)
		return violation(kCloseProtocolError, "masked frame from the server");
	bool control = h.opcode & 0x8;
	if (control ? h.opcode > kPong : h.opcode > kBinary)
		return violation(kCloseProtocolError, "unknown opcode " + std::to_string(h.opcode));
	if (control && !h.fin)
		return violation(kCloseProtocolError, std::string("fragmented ") + control_name(h.opcode) + " frame");
	if (control && len > kMaxControlPayload)
		return violation(kCloseProtocolError, std::string(control_name(h.opcode)) + " frame longer than " +
		                                          std::to_string(kMaxControlPayload) + " bytes");
	if (!control && h.opcode == kContinuation && !conn.fragmented)
		return violation(kCloseProtocolError, "continuation frame without a message to continue");
	if (!control && h.opcode != kContinuation && conn.fragmented)
		return violation(kCloseProtocolError, "new data frame inside a fragmented message");
	auto over_limit = [](const char *what, uint64_t length) {
		return std::string(what) + " length " + std::to_string(length) + " over the limit of " +
		       std::to_string(kMaxMessage) + " bytes";
	};
	size_t header = 2;
	if (len == 126) {
		if (n < 4)
			return Peek::incomplete;
		len = (uint64_t(p[2]) << 8) | p[3];
		header = 4;
	} else if (len == 127) {
		if (n < 10)
			return Peek::incomplete;
		len = 0;
		for (int i = 2; i < 10; ++i)
			len = (len << 8) | p[i];
		if (len >> 63)
			return violation(kCloseProtocolError, over_limit("frame", len));
		header = 10;
	}
	size_t held = conn.fragmented ? conn.fragment.size() : 0;
	if (!control && len > kMaxMessage - held)
		return violation(kCloseTooBig, over_limit(held ? "message" : "frame", held + len));
	h.header_len = header;
	h.payload_len = len;
	if (n - header < len)
		return Peek::incomplete;
	return Peek::frame;
}

// Sends one masked frame. False on failure; the link is then ended with its cause.
bool send_frame(Connection &conn, uint8_t opcode, std::string_view payload) {
	auto failed = [&](int err, std::string cause) {
		if (conn.link == Link::open) {
			conn.link = Link::ended;
			conn.end_errno = err;
			conn.end_cause = std::move(cause);
		}
		errno = err;
		return false;
	};
	std::string frame;
	frame.reserve(payload.size() + 14);
	frame.push_back(static_cast<char>(0x80 | opcode));
	size_t len = payload.size();
	if (len < 126) {
		frame.push_back(static_cast<char>(0x80 | len));
	} else if (len <= 0xffff) {
		frame.push_back(static_cast<char>(0x80 | 126));
		frame.push_back(static_cast<char>(len >> 8));
		frame.push_back(static_cast<char>(len & 0xff));
	} else {
		frame.push_back(static_cast<char>(0x80 | 127));
		for (int shift = 56; shift >= 0; shift -= 8)
			frame.push_back(static_cast<char>((uint64_t(len) >> shift) & 0xff));
	}
	unsigned char mask[4];
	if (!random_bytes(mask, sizeof mask))
		return failed(EIO, "no random bytes for a frame mask");
	frame.append(reinterpret_cast<char *>(mask), 4);
	for (size_t i = 0; i < len; ++i)
		frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
	auto deadline = Clock::now() + std::chrono::milliseconds(conn.write_timeout);
	if (!send_all(conn.fd, frame.data(), frame.size(), deadline)) {
		int err = errno ? errno : EIO;
		return failed(err, "could not send to the camera: " + system_error(err));
	}
	if (opcode == kClose)
		conn.close_sent = true;
	return true;
}

void send_close(Connection &conn, uint16_t code) {
	if (conn.close_sent)
		return;
	char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
	send_frame(conn, kClose, std::string_view(body, code ? 2 : 0));
	conn.close_sent = true;
}

// The read side reports the end: from now on waits fail with end_errno, and reads give the
// cause, which is logged here once.
int report_closed(Connection &conn, int err, std::string cause, int level = QUEX_LOG_WARNING) {
	if (conn.link != Link::closed) {
		conn.link = Link::closed;
		if (!conn.end_errno)
			conn.end_errno = err;
		conn.cause = std::move(cause);
		WS_LOG(level, "Websocket connection to %s ended: %s\n", conn.peer.c_str(), conn.cause.c_str());
		shutdown(conn.fd, SHUT_RDWR);
	}
	errno = conn.end_errno;
	return -1;
}

// Reports the end that fill() or send_frame() saw.
int report_ended(Connection &conn) {
	return report_closed(conn, ENOTCONN, conn.end_cause);
}

// Fails the connection for a protocol violation: tells the server why, then closes.
int fail_connection(Connection &conn, uint16_t code, std::string cause) {
	send_close(conn, code);
	return report_closed(conn, EPROTO, std::move(cause), QUEX_LOG_ERROR);
}

// One socket read into the input buffer: bytes read, 0 when none are there (or the link ended:
// then conn.link is Link::ended).
size_t fill(Connection &conn) {
	if (conn.link != Link::open)
		return 0;
	if (conn.in_pos > 0 && conn.in_pos * 2 >= conn.in.size()) {
		conn.in.erase(0, conn.in_pos);
		conn.in_pos = 0;
	}
	size_t old = conn.in.size();
	conn.in.resize(old + kReadChunk);
	for (;;) {
		ssize_t n = recv(conn.fd, conn.in.data() + old, kReadChunk, MSG_DONTWAIT);
		if (n < 0 && errno == EINTR)
			continue;
		if (n > 0) {
			conn.in.resize(old + static_cast<size_t>(n));
			return static_cast<size_t>(n);
		}
		conn.in.resize(old);
		if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
			return 0;
		conn.link = Link::ended;
		conn.end_errno = n == 0 ? 0 : errno;
		conn.end_cause = n == 0 ? "camera ended the connection without a close frame" : system_error(errno);
		return 0;
	}
}

char *hand_out(std::string_view text) {
	char *out = static_cast<char *>(quex_malloc(text.size() + 1));
	if (!out)
		return nullptr;
	memcpy(out, text.data(), text.size());
	out[text.size()] = '\0';
	return out;
}

}  // namespace

struct quex_websocket {
	Connection conn;
};

namespace {

void connection_destructor(void *obj) {
	Connection &conn = static_cast<quex_websocket *>(obj)->conn;
	if (conn.fd >= 0) {
		if (conn.link == Link::open && !conn.close_sent) {
			// Best effort, without waiting: the owner is done with the connection.
			conn.write_timeout = 0;
			send_close(conn, kCloseNormal);
		}
		close(conn.fd);
	}
	conn.~Connection();
}

// The body of quex_websocket_read_string_cause, for a connection and a text that are there.
int read_message(Connection &conn, char **text) {
	if (conn.link == Link::closed) {
		errno = conn.end_errno ? conn.end_errno : ENOTCONN;
		return -1;
	}
	for (;;) {
		FrameHead h;
		Peek state = peek(conn, h);
		if (state == Peek::violation)
			return fail_connection(conn, conn.violation_code, conn.violation_cause);
		if (state == Peek::incomplete) {
			if (conn.link == Link::ended)
				return report_ended(conn);
			if (fill(conn) > 0 || conn.link == Link::ended)
				continue;
			if (conn.nonblocking)
				return 0;
			pollfd p{conn.fd, POLLIN, 0};
			if (poll(&p, 1, -1) < 0 && errno != EINTR)
				return report_closed(conn, errno, system_error(errno));
			continue;
		}

		std::string_view payload(conn.in.data() + conn.in_pos + h.header_len, h.payload_len);
		conn.in_pos += h.header_len + h.payload_len;
		switch (h.opcode) {
		case kPing:
			if (!send_frame(conn, kPong, payload))
				return report_ended(conn);
			continue;
		case kPong:
			continue;
		case kClose: {
			if (payload.size() == 1)
				return fail_connection(conn, kCloseProtocolError, "close frame with a 1-byte body");
			uint16_t code = payload.size() >= 2
			                    ? static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]))
			                    : 0;
			send_close(conn, code);
			std::string cause = "camera closed the connection without a status code";
			if (payload.size() >= 2)
				cause = "camera closed the connection: code " + std::to_string(code) + ", reason '" +
				        printable(payload.substr(2)) + "'";
			return report_closed(conn, ENOTCONN, std::move(cause));
		}
		default:
			break;
		}

		if (!h.fin || conn.fragmented) {
			if (!conn.fragmented) {
				conn.fragmented = true;
				conn.fragment_opcode = h.opcode;
				conn.fragment.clear();
			}
			conn.fragment.append(payload);
			if (!h.fin)
				continue;
			conn.fragmented = false;
			if (conn.fragment_opcode != kText)
				continue;  // a binary message: not for us
			*text = hand_out(conn.fragment);
			conn.fragment.clear();
			conn.fragment.shrink_to_fit();
		} else {
			if (h.opcode != kText)
				continue;
			*text = hand_out(payload);
		}
		if (!*text) {
			WS_LOG(QUEX_LOG_ERROR, "Websocket connection to %s: %s, dropped\n", conn.peer.c_str(), kNoMemory);
			errno = ENOMEM;
			return -1;
		}
		return 1;
	}
}

}  // namespace

extern "C" {

struct quex_websocket *quex_websocket_client_create(const char *url, const char *protocols,
                                                    struct quex_tls_config *tls,
                                                    enum quex_websocket_result *result) {
	quex_websocket_result dummy;
	quex_websocket_result &res = result ? *result : dummy;
	res = QUEX_WS_OK;
	if (!url) {
		res = QUEX_WS_URI_PARSE_ERROR;
		return nullptr;
	}
	WsUrl parsed;
	res = parse_url(url, parsed);
	if (res == QUEX_WS_OK && tls)
		res = QUEX_WS_NOT_SUPPORTED;
	if (res != QUEX_WS_OK)
		return nullptr;

	auto *ws = static_cast<quex_websocket *>(
	    __ao2_alloc(sizeof(quex_websocket), connection_destructor, AO2_ALLOC_OPT_LOCK_MUTEX,
	                "websocket connection", __FILE__, __LINE__, __func__));
	if (!ws) {
		res = QUEX_WS_ALLOCATE_ERROR;
		return nullptr;
	}
	new (&ws->conn) Connection();
	ws->conn.write_timeout = write_timeout_ms.load();
	ws->conn.peer = parsed.host_header;
	ws->conn.fd = connect_to(parsed, res);
	if (ws->conn.fd >= 0) {
		set_keepalive(ws->conn.fd);
		res = handshake(ws->conn, parsed, protocols);
	}
	if (res != QUEX_WS_OK) {
		ws->conn.close_sent = true;  // nothing to close at the websocket level
		__ao2_ref(ws, -1, "websocket handshake failed", __FILE__, __LINE__, __func__);
		return nullptr;
	}
	return ws;
}

int quex_websocket_set_nonblock(struct quex_websocket *ws) {
	if (!ws)
		return -1;
	ws->conn.nonblocking = true;
	return 0;
}

int quex_websocket_fd(struct quex_websocket *ws) { return ws ? ws->conn.fd : -1; }

int quex_websocket_write_string(struct quex_websocket *ws, const char *text) {
	if (!ws || !text)
		return -1;
	Connection &conn = ws->conn;
	if (conn.link != Link::open || conn.close_sent) {
		errno = ENOTCONN;
		return -1;
	}
	size_t len = strlen(text);
	if (len > kMaxMessage) {
		errno = EMSGSIZE;
		return -1;
	}
	return send_frame(conn, kText, std::string_view(text, len)) ? 0 : -1;
}

int quex_websocket_wait_for_input(struct quex_websocket *ws, int timeout_ms) {
	if (!ws) {
		errno = EBADF;
		return -1;
	}
	Connection &conn = ws->conn;
	if (conn.link == Link::closed) {
		errno = conn.end_errno ? conn.end_errno : ENOTCONN;
		return -1;
	}
	auto deadline = timeout_ms < 0 ? Clock::time_point::max()
	                               : Clock::now() + std::chrono::milliseconds(timeout_ms);
	for (;;) {
		FrameHead h;
		if (peek(conn, h) != Peek::incomplete || conn.link == Link::ended)
			return 1;
		pollfd p{conn.fd, POLLIN, 0};
		int n = poll(&p, 1, timeout_ms < 0 ? -1 : remaining_ms(deadline));
		if (n < 0)
			return -1;  // errno from poll: EINTR, or a descriptor error
		if (n == 0)
			return 0;
		fill(conn);  // a partial frame, or the end: both are judged at the top
	}
}

int quex_websocket_read_string_cause(struct quex_websocket *ws, char **text, const char **cause) {
	if (text)
		*text = nullptr;
	if (cause)
		*cause = nullptr;
	if (!ws || !text) {
		if (cause)
			*cause = kNoConnection;
		return -1;
	}
	int r = read_message(ws->conn, text);
	if (r < 0 && cause)
		*cause = ws->conn.link == Link::closed ? ws->conn.cause.c_str() : kNoMemory;
	return r;
}

int quex_websocket_read_string(struct quex_websocket *ws, char **text) {
	return quex_websocket_read_string_cause(ws, text, nullptr);
}

void quex_websocket_unref(struct quex_websocket *ws) {
	if (ws)
		__ao2_ref(ws, -1, "websocket unref", __FILE__, __LINE__, __func__);
}

void quex_websocket_set_timeouts(int connect_ms, int handshake_ms, int write_ms) {
	connect_timeout_ms = connect_ms > 0 ? connect_ms : kDefaultTimeoutMs;
	handshake_timeout_ms = handshake_ms > 0 ? handshake_ms : kDefaultTimeoutMs;
	write_timeout_ms = write_ms > 0 ? write_ms : kDefaultTimeoutMs;
}

}  // extern "C"
