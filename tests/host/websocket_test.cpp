// The host's websocket client against servers written apart from it: the fixture endpoint,
// which scripts frames byte for byte (RFC 6455 examples, faults, partial frames, closes), and a
// Boost.Beast websocket server for a check against an independent implementation. Also checks
// the fixture's own codec against the RFC's example frames and accept key.
#include <gtest/gtest.h>

#include "fixtures/http_server.h"
#include "fixtures/ws_server.h"
#include "framework/fw_test_util.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/websocket.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace quex_fixture;
using namespace std::chrono_literals;

namespace {

constexpr auto kWait = 20s;  // bound of every wait for something that must happen
// The same 20 seconds as kWait, as the int of milliseconds that quex_websocket_wait_for_input
// takes; the two have to change together.
constexpr int kWaitMs = 20000;

// Takes ints because a value such as 0x81 does not fit a signed char inside braces. The list sets
// the length, so zero bytes are kept: {0x82, 0x7e, 0x01, 0x00} gives a string of 4 bytes.
std::string bytes(std::initializer_list<int> list) {
	std::string out;
	for (int b : list)
		out += static_cast<char>(b);
	return out;
}

// RFC 6455, 5.7.
const std::string kUnmaskedHello = bytes({0x81, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
// 0x85 is the mask bit plus length 5, then come the 4 mask bytes, then the payload XORed with them
// in turn: 'H' is 0x48, and 0x48 ^ 0x37 = 0x7f.
const std::string kMaskedHello = bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});
// 0x01 is the text opcode with the FIN bit clear; the 0x80 that opens kFragmentLo is FIN with
// opcode 0, a continuation. Sent in this order the two make one message, "Hello".
const std::string kFragmentHel = bytes({0x01, 0x03, 0x48, 0x65, 0x6c});
const std::string kFragmentLo = bytes({0x80, 0x02, 0x6c, 0x6f});
const std::string kUnmaskedPingHello = bytes({0x89, 0x05, 0x48, 0x65, 0x6c, 0x6c, 0x6f});
const std::string kMaskedPongHello = bytes({0x8a, 0x85, 0x37, 0xfa, 0x21, 0x3d, 0x7f, 0x9f, 0x4d, 0x51, 0x58});

// A handshake answer that differs from the default in one respect.
template <typename Change> WsHandshake handshake(Change change) {
	WsHandshake h;
	change(h);
	return h;
}

// Reads the code from the first two payload bytes, high byte first: 0x03 0xe8 gives 1000. The
// uint8_t casts keep a byte of 0x80 or more from being sign-extended into the upper bits. 0 stands
// for a payload too short to hold a code.
uint16_t close_code(const WsFrame &f) {
	return f.payload.size() < 2 ? 0 : static_cast<uint16_t>((uint8_t(f.payload[0]) << 8) | uint8_t(f.payload[1]));
}

TEST(WsFixtureCodec, MatchesTheRfcExamples) {
	EXPECT_EQ(websocket_accept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

	struct Case {
		const char *name;
		WsFrame frame;
		std::string wire;
		WsLength form;
	};
	WsFrame masked;
	masked.masked = true;
	masked.mask = {0x37, 0xfa, 0x21, 0x3d};
	masked.payload = "Hello";
	WsFrame pong = masked;
	pong.opcode = ws_opcode::pong;
	WsFrame bin256;
	bin256.opcode = ws_opcode::binary;
	// 256 bytes do not fit the 7-bit length, which ends at 125, so the header has 0x7e and two
	// length bytes. The 65536 bytes below are one more than 16 bits can hold and need 0x7f with
	// eight length bytes.
	bin256.payload.assign(256, 'x');
	WsFrame bin64k = bin256;
	bin64k.payload.assign(65536, 'y');
	const Case cases[] = {
	    {"unmasked text", WsFrame{true, 0, ws_opcode::text, false, {}, "Hello"}, kUnmaskedHello, WsLength::shortest},
	    {"masked text", masked, kMaskedHello, WsLength::shortest},
	    {"first fragment", WsFrame{false, 0, ws_opcode::text, false, {}, "Hel"}, kFragmentHel, WsLength::shortest},
	    {"last fragment", WsFrame{true, 0, ws_opcode::continuation, false, {}, "lo"}, kFragmentLo, WsLength::shortest},
	    {"ping", WsFrame{true, 0, ws_opcode::ping, false, {}, "Hello"}, kUnmaskedPingHello, WsLength::shortest},
	    {"masked pong", pong, kMaskedPongHello, WsLength::shortest},
	    {"256 bytes", bin256, bytes({0x82, 0x7e, 0x01, 0x00}) + bin256.payload, WsLength::shortest},
	    {"64 KiB", bin64k, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 1, 0, 0}) + bin64k.payload, WsLength::shortest},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Checked in both directions against the literal bytes, so that an error made alike in
		// encoder and decoder does not cancel out.
		EXPECT_EQ(ws_encode(c.frame, c.form), c.wire);
		WsFrame back;
		ASSERT_EQ(ws_decode(c.wire, back), c.wire.size());
		EXPECT_EQ(back.payload, c.frame.payload);
		EXPECT_EQ(back.opcode, c.frame.opcode);
		EXPECT_EQ(back.fin, c.frame.fin);
		EXPECT_EQ(back.masked, c.frame.masked);
		// ws_decode returns the number of bytes it used, and 0 for a frame that is not all there:
		// the 7 bytes of the unmasked "Hello" decode to 7, the first 6 of them to 0.
		EXPECT_EQ(ws_decode(std::string_view(c.wire).substr(0, c.wire.size() - 1), back), 0u);
	}
}

// One fixture endpoint behind a loopback HTTP server; the endpoint is declared first so that it
// outlives the server's connection threads.
class WebsocketClient : public ::testing::Test {
protected:
	WsEndpoint endpoint;
	HttpServer server;
	// Baselines for the leak check in TearDown. They are taken while the fixture is built, before
	// a test opens a client, so a test has to give back each websocket and each message text it
	// got.
	long objects_before = quex_ao2_live_objects();
	long blocks_before = quex_memory_live_blocks();

	void SetUp() override {
		server.on_upgrade("GET", "/ws", [this](const HttpRequest &req, RawConnection &raw) { endpoint.serve(req, raw); });
	}
	void TearDown() override {
		// The upgrade handler uses endpoint from the server's threads, so the server is stopped
		// while endpoint still exists.
		server.stop();
		EXPECT_EQ(quex_ao2_live_objects(), objects_before);
		EXPECT_EQ(quex_memory_live_blocks(), blocks_before);
	}

	std::string url(const std::string &path = "/ws") { return "ws://127.0.0.1:" + std::to_string(server.port()) + path; }
	// The line the host logs when a read reports the connection closed.
	std::string end_line(const std::string &cause) {
		return "Websocket connection to 127.0.0.1:" + std::to_string(server.port()) + " ended: " + cause + "\n";
	}

	quex_websocket *open(const char *protocols = nullptr) {
		// Starts as an error, so that QUEX_WS_OK below can only come from the call. The checks are
		// EXPECT because ASSERT needs a function returning void; callers therefore test the
		// returned pointer themselves.
		quex_websocket_result result = QUEX_WS_ALLOCATE_ERROR;
		quex_websocket *ws = quex_websocket_client_create(url().c_str(), protocols, nullptr, &result);
		EXPECT_EQ(result, QUEX_WS_OK);
		if (ws) {
			EXPECT_EQ(quex_websocket_set_nonblock(ws), 0);
		}
		return ws;
	}

	// Reads the next text message, waiting for it; "<closed>" when the connection ends first,
	// "<none>" when nothing comes within the bound.
	static std::string next_message(quex_websocket *ws) {
		// Input need not complete a text message: a dropped binary message makes the read return
		// 0, and the loop waits again. The 1000 turns bound a connection that keeps giving input
		// without a text message.
		for (int turn = 0; turn < 1000; ++turn) {
			int w = quex_websocket_wait_for_input(ws, kWaitMs);
			if (w == 0)
				return "<none>";
			// An interrupted wait is no end of the connection. It falls through to the read, which
			// returns 0 at once when nothing is there, because open() made the websocket
			// non-blocking.
			if (w < 0 && errno != EINTR)
				return "<closed>";
			char *text = nullptr;
			int r = quex_websocket_read_string(ws, &text);
			if (r < 0)
				return "<closed>";
			if (r > 0) {
				// The text belongs to the caller, so it is copied and then released with
				// __quex_free; without that the block count in TearDown would not match.
				std::string out = text;
				__quex_free(text, __FILE__, __LINE__, __func__);
				return out;
			}
		}
		return "<none>";
	}

	// After the client has reported the end, waits fail with a lasting errno, and reads with
	// the cause the host logged once.
	void expect_closed_for_good(quex_websocket *ws, const fwtest::LogCapture &log, const std::string &cause) {
		// Cleared first, so that the value checked below was set by this wait. EAGAIN and EINTR
		// are excluded because a caller takes them as a reason to try again, as next_message does
		// with EINTR.
		errno = 0;
		EXPECT_LT(quex_websocket_wait_for_input(ws, 0), 0);
		EXPECT_NE(errno, EAGAIN);
		EXPECT_NE(errno, EINTR);
		EXPECT_NE(errno, 0);
		// Two rounds show that reporting the cause does not use it up, and that the read with a
		// cause and the one without agree. Neither may hand out a text.
		for (int read = 0; read < 2; ++read) {
			char *text = nullptr;
			const char *why = nullptr;
			EXPECT_LT(quex_websocket_read_string_cause(ws, &text, &why), 0);
			EXPECT_EQ(text, nullptr);
			EXPECT_STREQ(why, cause.c_str());
			EXPECT_LT(quex_websocket_read_string(ws, &text), 0);
			EXPECT_EQ(text, nullptr);
		}
		EXPECT_NE(quex_websocket_write_string(ws, "late"), 0);
		// The first count looks for the whole line with this cause, the second for a line with any
		// cause, so a second report in other words fails as well. The capture has to begin before
		// the end is reported.
		EXPECT_EQ(log.count(end_line(cause)), 1) << log.text();
		EXPECT_EQ(log.count(" ended: "), 1) << log.text();
	}
};

TEST_F(WebsocketClient, OpeningHandshakeIsAValidUpgrade) {
	// The server picks the second of the two protocols the client offers; an answer that names one
	// of those offered has to be accepted.
	endpoint.set_handshake(handshake([](WsHandshake &h) { h.protocol = "events"; }));
	quex_websocket *ws = open("chat, events");
	ASSERT_NE(ws, nullptr);
	ASSERT_TRUE(server.wait_for_requests(1, kWait));
	HttpRequest req = server.requests().front();
	EXPECT_EQ(req.method, "GET");
	EXPECT_EQ(req.target, "/ws");
	EXPECT_EQ(req.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
	EXPECT_EQ(req.header("Upgrade"), "websocket");
	EXPECT_EQ(req.header("Connection"), "Upgrade");
	EXPECT_EQ(req.header("Sec-WebSocket-Version"), "13");
	EXPECT_EQ(req.header("Sec-WebSocket-Protocol"), "chat, events");
	// 16 random bytes in base64.
	EXPECT_EQ(req.header("Sec-WebSocket-Key").size(), 24u);
	// 16 bytes are five groups of 3 and one byte left over. Base64 makes 6 groups of 4 characters
	// from that, 24 in all, and the last group ends in "==".
	EXPECT_EQ(req.header("Sec-WebSocket-Key").substr(22), "==");

	// Back to the default answer: the second client offers no protocol, and a server that named
	// one would make its handshake fail.
	endpoint.set_handshake({});
	quex_websocket *second = open();
	ASSERT_NE(second, nullptr);
	ASSERT_TRUE(server.wait_for_requests(2, kWait));
	EXPECT_NE(server.requests()[1].header("Sec-WebSocket-Key"), req.header("Sec-WebSocket-Key"));
	EXPECT_EQ(server.requests()[1].header("Sec-WebSocket-Protocol"), "");

	// The first websocket is still open here, so its descriptor can be asked for the socket
	// option.
	int keepalive = 0;
	socklen_t len = sizeof keepalive;
	ASSERT_EQ(getsockopt(quex_websocket_fd(ws), SOL_SOCKET, SO_KEEPALIVE, &keepalive, &len), 0);
	EXPECT_EQ(keepalive, 1);
	quex_websocket_unref(second);
	quex_websocket_unref(ws);
}

TEST_F(WebsocketClient, FramesRightAfterTheUpgradeAnswerAreKept) {
	// These frames come along with the handshake answer, so the client may already have taken them
	// off the socket while reading the header. next_message waits before it reads, so such bytes
	// must count as input even if the socket itself has nothing more.
	endpoint.set_handshake(handshake([](WsHandshake &h) { h.after_head = kUnmaskedHello + kFragmentHel + kFragmentLo; }));
	quex_websocket *ws = open();
	ASSERT_NE(ws, nullptr);
	EXPECT_EQ(next_message(ws), "Hello");
	EXPECT_EQ(next_message(ws), "Hello");
	quex_websocket_unref(ws);
}

TEST_F(WebsocketClient, SetUpFailuresGiveTheirReason) {
	int closed_port;
	{
		// Lives only for this block. Its port was in use a moment ago and has no listener once the
		// server is destroyed, which gives the "nobody listening" case its refused connection.
		HttpServer gone;
		closed_port = gone.port();
	}
	const std::string here = "127.0.0.1:" + std::to_string(server.port());
	struct Case {
		const char *name;
		std::string url;
		WsHandshake handshake;
		const char *protocols;
		quex_websocket_result expected;
	};
	// The rows up to "wss" fail on the URL alone; 65536 is the first number past the 16-bit port
	// range. From "refused upgrade" on, the URL is good and the server's answer differs from the
	// default in one respect, so the expected result has one possible reason.
	const Case cases[] = {
	    {"http scheme", "http://" + here + "/ws", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"no host", "ws:///ws", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"user information", "ws://user:pw@" + here + "/ws", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"port 0", "ws://127.0.0.1:0/ws", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"port out of range", "ws://127.0.0.1:65536/ws", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"fragment", "ws://" + here + "/ws#top", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"blank in path", "ws://" + here + "/w s", {}, nullptr, QUEX_WS_URI_PARSE_ERROR},
	    {"wss", "wss://" + here + "/ws", {}, nullptr, QUEX_WS_NOT_SUPPORTED},
	    {"nobody listening", "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws", {}, nullptr, QUEX_WS_CONNECT_ERROR},
	    {"no such route", "ws://" + here + "/other", {}, nullptr, QUEX_WS_BAD_STATUS},
	    {"refused upgrade", "ws://" + here + "/ws", handshake([](WsHandshake &h) { h.status = 403; }), nullptr, QUEX_WS_BAD_STATUS},
	    {"wrong accept key", "ws://" + here + "/ws", handshake([](WsHandshake &h) { h.wrong_accept = true; }), nullptr, QUEX_WS_HANDSHAKE_ERROR},
	    {"protocol not offered", "ws://" + here + "/ws", handshake([](WsHandshake &h) { h.protocol = "other"; }), "events", QUEX_WS_HANDSHAKE_ERROR},
	    {"protocol unasked", "ws://" + here + "/ws", handshake([](WsHandshake &h) { h.protocol = "events"; }), nullptr, QUEX_WS_HANDSHAKE_ERROR},
	    {"extension unasked", "ws://" + here + "/ws", handshake([](WsHandshake &h) { h.extensions = "permessage-deflate"; }), nullptr, QUEX_WS_HANDSHAKE_ERROR},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Set for each row, including those that never reach the endpoint, so that the answer of
		// one row does not carry over to the next.
		endpoint.set_handshake(c.handshake);
		// Starts as success, so a create that returns null without giving a reason fails the check
		// below.
		quex_websocket_result result = QUEX_WS_OK;
		EXPECT_EQ(quex_websocket_client_create(c.url.c_str(), c.protocols, nullptr, &result), nullptr);
		EXPECT_EQ(result, c.expected);
	}
	quex_websocket_result result = QUEX_WS_OK;
	auto *tls = reinterpret_cast<quex_tls_config *>(&result);  // any settings at all
	// The URL is the plain one that other tests connect with, so only the third argument can be
	// the reason for the refusal.
	EXPECT_EQ(quex_websocket_client_create(url().c_str(), nullptr, tls, &result), nullptr);
	EXPECT_EQ(result, QUEX_WS_NOT_SUPPORTED);
}

TEST_F(WebsocketClient, ASilentServerRunsIntoTheHandshakeTimeOut) {
	endpoint.set_handshake(handshake([](WsHandshake &h) { h.silent = true; }));
	// The time-outs are not tied to a websocket, so they are set before the create and put back to
	// 0 straight after it. The check on the create is an EXPECT, which lets the test go on to that
	// reset even when it fails.
	quex_websocket_set_timeouts(0, 200, 0);
	quex_websocket_result result = QUEX_WS_OK;
	EXPECT_EQ(quex_websocket_client_create(url().c_str(), nullptr, nullptr, &result), nullptr);
	quex_websocket_set_timeouts(0, 0, 0);
	EXPECT_EQ(result, QUEX_WS_TIMEOUT);
}

TEST_F(WebsocketClient, ReadsServerMessagesInTheirManyForms) {
	// One size for each longer length form, and one exactly at the limit of 1048576 bytes. A
	// message one byte longer is refused in ProtocolViolationsFailTheConnection, so the two tests
	// together pin the limit from both sides.
	const std::string big256(256, 'a'), big64k(65536, 'b'), mib(1024 * 1024, 'c');
	struct Case {
		const char *name;
		std::vector<std::string> writes;  // each is one write of the server
		std::vector<std::string> expected;
	};
	const Case cases[] = {
	    {"single frame", {kUnmaskedHello}, {"Hello"}},
	    {"fragments", {kFragmentHel, kFragmentLo}, {"Hello"}},
	    {"fragments in one write", {kFragmentHel + kFragmentLo}, {"Hello"}},
	    {"three fragments", {ws_frame(1, "a", false), ws_frame(0, "b", false), ws_frame(0, "c")}, {"abc"}},
	    {"16-bit length", {ws_text(big256)}, {big256}},
	    {"64-bit length", {ws_text(big64k)}, {big64k}},
	    {"long forms for a short text", {ws_text("x", WsLength::bits16), ws_text("y", WsLength::bits64)}, {"x", "y"}},
	    {"batch in one write", {kUnmaskedHello + ws_text("two") + ws_text("three")}, {"Hello", "two", "three"}},
	    {"empty message", {ws_text(""), ws_text("after")}, {"", "after"}},
	    {"binary dropped", {ws_binary("\x01\x02"), ws_frame(2, "ab", false) + ws_frame(0, "cd"), ws_text("text")}, {"text"}},
	    {"ping inside a fragmented message", {kFragmentHel, kUnmaskedPingHello, kFragmentLo}, {"Hello"}},
	    {"pong ignored", {ws_frame(0xA, "p"), ws_text("q")}, {"q"}},
	    {"exactly 1 MiB", {ws_text(mib)}, {mib}},
	    {"1 MiB in fragments", {ws_frame(1, mib.substr(0, 1000), false), ws_frame(0, mib.substr(1000))}, {mib}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A connection of its own for each case, so that leftover fragments or messages cannot
		// reach the next one.
		quex_websocket *ws = open();
		ASSERT_NE(ws, nullptr);
		for (const auto &w : c.writes)
			endpoint.send(w);
		for (const auto &want : c.expected) {
			std::string got = next_message(ws);
			EXPECT_EQ(got.size(), want.size());
			// Compared inside EXPECT_TRUE so that a mismatch prints at most 40 characters and not
			// two strings of 1 MiB; the sizes are reported by the line above.
			EXPECT_TRUE(got == want) << got.substr(0, 40);
		}
		// With a time-out of 0 this asks whether anything is left over, such as a second copy of a
		// message or an empty one made from a ping.
		EXPECT_EQ(quex_websocket_wait_for_input(ws, 0), 0);
		quex_websocket_unref(ws);
	}
}

TEST_F(WebsocketClient, APartialFrameIsNotInput) {
	const std::string payloads[] = {"Hello", std::string(300, 'm'), std::string(70000, 'n')};
	// Cut after one byte, inside the extended length, inside the payload.
	for (const auto &payload : payloads) {
		const std::string w = ws_text(payload);
		// The header is 2, 4 or 10 bytes long for the three payloads. A cut at 3 therefore leaves
		// one payload byte of "Hello", but for 300 and 70000 bytes it leaves one length byte, of
		// two and of eight. The last cut holds back a single payload byte.
		for (size_t cut : {size_t(1), size_t(3), w.size() - 1}) {
			SCOPED_TRACE(std::to_string(w.size()) + " cut at " + std::to_string(cut));
			quex_websocket *ws = open();
			ASSERT_NE(ws, nullptr);
			// Counted before the send, so that the wait below covers this very write. Without it,
			// "no input" could just mean that the server had not written yet.
			size_t done = endpoint.actions_done();
			endpoint.send(w.substr(0, cut));
			ASSERT_TRUE(endpoint.wait_actions_done(done + 1, kWait));
			// The socket does have bytes here. The wait must keep them and go on waiting until its
			// 50 ms are over, because a caller takes a positive result as something to read.
			EXPECT_EQ(quex_websocket_wait_for_input(ws, 50), 0);
			char *text = nullptr;
			EXPECT_EQ(quex_websocket_read_string(ws, &text), 0);
			EXPECT_EQ(text, nullptr);
			endpoint.send(w.substr(cut));
			// The rest is sent without its beginning, so the message only comes out whole if the
			// client kept the first part through the wait and the read above.
			ASSERT_GT(quex_websocket_wait_for_input(ws, kWaitMs), 0);
			ASSERT_EQ(quex_websocket_read_string(ws, &text), 1);
			EXPECT_TRUE(text == payload);
			__quex_free(text, __FILE__, __LINE__, __func__);
			quex_websocket_unref(ws);
		}
	}
}

TEST_F(WebsocketClient, APingIsAnsweredWithAMaskedPong) {
	quex_websocket *ws = open();
	ASSERT_NE(ws, nullptr);
	endpoint.send(kUnmaskedPingHello);
	// The text behind the ping gives next_message something to return; on the way to it the client
	// has to deal with the ping. The pong must carry the ping's payload back.
	endpoint.send(kUnmaskedHello);
	EXPECT_EQ(next_message(ws), "Hello");
	auto pong = endpoint.wait_frame(ws_opcode::pong, kWait);
	ASSERT_TRUE(pong);
	EXPECT_TRUE(pong->masked);
	EXPECT_TRUE(pong->fin);
	EXPECT_EQ(pong->payload, "Hello");
	quex_websocket_unref(ws);
}

TEST_F(WebsocketClient, WritesMaskedTextFramesOfEveryLengthForm) {
	quex_websocket *ws = open();
	ASSERT_NE(ws, nullptr);
	// 125 is the longest text with a 7-bit length, 126 the shortest with a 16-bit one, and 70000
	// needs the 64-bit form. The empty text must still go out as a frame, or the wait for 5
	// messages fails.
	const std::string texts[] = {"Hello", std::string(125, 's'), std::string(126, 'm'), std::string(70000, 'l'), ""};
	for (const auto &t : texts)
		ASSERT_EQ(quex_websocket_write_string(ws, t.c_str()), 0);
	ASSERT_TRUE(endpoint.wait_messages(5, kWait));
	auto messages = endpoint.messages();
	for (size_t i = 0; i < 5; ++i)
		EXPECT_TRUE(messages[i] == texts[i]) << i;
	for (const auto &f : endpoint.frames()) {
		EXPECT_TRUE(f.masked);
		EXPECT_TRUE(f.fin);
		EXPECT_EQ(f.rsv, 0);
		EXPECT_EQ(f.opcode, ws_opcode::text);
	}
	// Masks are drawn for every frame.
	auto frames = endpoint.frames();
	// Two masks of 32 random bits are equal by chance about once in 4 billion runs, so equal ones
	// mean that a mask was reused.
	EXPECT_NE(frames[0].mask, frames[1].mask);
	quex_websocket_unref(ws);
}

TEST_F(WebsocketClient, ProtocolViolationsFailTheConnection) {
	// One byte over the limit of 1048576.
	std::string over(1024 * 1024 + 1, 'o');
	struct Case {
		const char *name;
		std::string wire;
		uint16_t code;  // the close code the client sends
		const char *cause;
	};
	// 1002 is the close code for a protocol error, 1009 for a message that is too big. The length
	// with its top bit set is 2^63 + 5 = 9223372036854775813, which the cause must print as an
	// unsigned number. In the last row neither frame is over the limit; the sum 1048576 + 1 is.
	const Case cases[] = {
	    {"masked server frame", kMaskedHello, 1002, "masked frame from the server"},
	    {"reserved bit", ws_frame(1, "r", true, 4), 1002, "reserved bits set"},
	    {"reserved data opcode", ws_frame(3, "x"), 1002, "unknown opcode 3"},
	    {"reserved control opcode", ws_frame(0xB, "x"), 1002, "unknown opcode 11"},
	    {"fragmented ping", ws_frame(9, "p", false), 1002, "fragmented ping frame"},
	    {"long ping", ws_frame(9, std::string(126, 'p')), 1002, "ping frame longer than 125 bytes"},
	    {"long pong", ws_frame(0xA, std::string(200, 'p')), 1002, "pong frame longer than 125 bytes"},
	    {"continuation without start", kFragmentLo, 1002, "continuation frame without a message to continue"},
	    {"new message inside a fragmented one", kFragmentHel + kUnmaskedHello, 1002,
	     "new data frame inside a fragmented message"},
	    {"one-byte close body", ws_frame(8, "x"), 1002, "close frame with a 1-byte body"},
	    {"64-bit length with its top bit", bytes({0x81, 0x7f, 0x80, 0, 0, 0, 0, 0, 0, 5}) + "Hello", 1002,
	     "frame length 9223372036854775813 over the limit of 1048576 bytes"},
	    // Refused from the header alone, before the payload has come.
	    {"message over 1 MiB", ws_text(over).substr(0, 100), 1009, "frame length 1048577 over the limit of 1048576 bytes"},
	    {"fragments over 1 MiB", ws_frame(1, over.substr(0, 1024 * 1024), false) + ws_frame(0, "z"), 1009,
	     "message length 1048577 over the limit of 1048576 bytes"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fwtest::LogCapture log;
		// The endpoint keeps the frames of all connections of this test, so the closes of earlier
		// rows are counted first and exactly one more is expected.
		size_t closes = 0;
		for (const auto &f : endpoint.frames())
			closes += f.opcode == ws_opcode::close;
		quex_websocket *ws = open();
		ASSERT_NE(ws, nullptr);
		endpoint.send(c.wire);
		EXPECT_EQ(next_message(ws), "<closed>");
		expect_closed_for_good(ws, log, c.cause);
		// Waits until all connections so far have ended, so that the client's close frame has
		// arrived before the frames are read. The client's reference is still held here: the
		// violation itself must end the connection, not the unref below.
		ASSERT_TRUE(endpoint.wait_disconnections(endpoint.connections(), kWait));
		std::vector<WsFrame> sent_closes;
		for (const auto &f : endpoint.frames())
			if (f.opcode == ws_opcode::close)
				sent_closes.push_back(f);
		ASSERT_EQ(sent_closes.size(), closes + 1);
		EXPECT_EQ(close_code(sent_closes.back()), c.code);
		quex_websocket_unref(ws);
	}
}

TEST_F(WebsocketClient, EveryKindOfEndIsReportedOnceAndThenForGood) {
	struct Case {
		const char *name;
		std::function<void(WsEndpoint &)> end;
		bool client_answers_close;
		bool ordered;  // data sent before the end reaches the reader (a reset may discard it)
		std::string cause;
	};
	// The reason with control characters is given with its length of 7, which keeps the zero byte
	// in its middle. The expected cause has each of them written out as \x and two hex digits, so
	// a reason from the server cannot break the log line.
	const Case cases[] = {
	    {"close frame", [](WsEndpoint &e) { e.send_close(1001, "going away"); }, true, true,
	     "camera closed the connection: code 1001, reason 'going away'"},
	    {"close frame without a reason", [](WsEndpoint &e) { e.send_close(1001); }, true, true,
	     "camera closed the connection: code 1001, reason ''"},
	    {"close frame with control characters in its reason",
	     [](WsEndpoint &e) { e.send_close(1001, std::string("a\r\nb\0c\x7f", 7)); }, true, true,
	     "camera closed the connection: code 1001, reason 'a\\x0d\\x0ab\\x00c\\x7f'"},
	    {"close frame without a code", [](WsEndpoint &e) { e.send(ws_frame(8, "")); }, true, true,
	     "camera closed the connection without a status code"},
	    {"end of stream", [](WsEndpoint &e) { e.end(); }, false, true, "camera ended the connection without a close frame"},
	    {"reset", [](WsEndpoint &e) { e.reset(); }, false, false, "Connection reset by peer"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fwtest::LogCapture log;
		// Frames of earlier rows stay in the list. Against this number the test shows either that
		// exactly one frame, the close answer, was sent or that none was.
		size_t frames_before = endpoint.frames().size();
		quex_websocket *ws = open();
		ASSERT_NE(ws, nullptr);
		endpoint.send(ws_text("last words"));
		if (c.ordered)
			c.end(endpoint);
		EXPECT_EQ(next_message(ws), "last words");  // what came before the end is still read
		if (!c.ordered)
			c.end(endpoint);
		// The end counts as input: the wait succeeds once more and the read after it returns the
		// failure. A caller that reads only after a positive wait learns of the end this way.
		EXPECT_GT(quex_websocket_wait_for_input(ws, kWaitMs), 0);
		char *text = nullptr;
		EXPECT_LT(quex_websocket_read_string(ws, &text), 0);
		expect_closed_for_good(ws, log, c.cause);
		ASSERT_TRUE(endpoint.wait_disconnections(endpoint.connections(), kWait));
		auto frames = endpoint.frames();
		if (c.client_answers_close) {
			ASSERT_EQ(frames.size(), frames_before + 1);
			EXPECT_EQ(frames.back().opcode, ws_opcode::close);
			// The answer repeats the server's code. A close without a code is answered without one
			// too, and close_code gives 0 for that empty payload.
			EXPECT_EQ(close_code(frames.back()), c.name == std::string("close frame without a code") ? 0 : 1001);
		} else {
			EXPECT_EQ(frames.size(), frames_before);
		}
		quex_websocket_unref(ws);
	}
}

TEST_F(WebsocketClient, TheLastReferenceClosesNormally) {
	quex_websocket *ws = open();
	ASSERT_NE(ws, nullptr);
	// With two holders the first unref only lowers the count, and the write after it shows that
	// the connection still works. The second unref sends the close frame, and ws must not be used
	// after it.
	ao2_ref(ws, +1);  // a second holder
	quex_websocket_unref(ws);
	EXPECT_EQ(quex_websocket_write_string(ws, "still open"), 0);
	ASSERT_TRUE(endpoint.wait_messages(1, kWait));
	quex_websocket_unref(ws);
	auto close = endpoint.wait_frame(ws_opcode::close, kWait);
	ASSERT_TRUE(close);
	EXPECT_EQ(close_code(*close), 1000);
	EXPECT_TRUE(endpoint.wait_disconnections(1, kWait));
}

TEST_F(WebsocketClient, BlockingReadsWaitForAWholeMessage) {
	quex_websocket_result result;
	// Created directly and not with open(), which would make it non-blocking. The read below may
	// then not return 0 after the first fragment; it has to wait for the second.
	quex_websocket *ws = quex_websocket_client_create(url().c_str(), nullptr, nullptr, &result);
	ASSERT_NE(ws, nullptr);
	endpoint.send(kFragmentHel);
	endpoint.send(kFragmentLo);
	char *text = nullptr;
	ASSERT_EQ(quex_websocket_read_string(ws, &text), 1);
	EXPECT_STREQ(text, "Hello");
	__quex_free(text, __FILE__, __LINE__, __func__);
	quex_websocket_unref(ws);
}

// An independent server: Boost.Beast's websocket stream, which refuses unmasked client frames
// and checks the handshake on its own.
TEST(WebsocketClientWithBeast, ExchangesMessagesPingAndClose) {
	namespace beast = boost::beast;
	namespace websocket = beast::websocket;
	using tcp = boost::asio::ip::tcp;
	boost::asio::io_context io;
	// Port 0 lets the system choose a free one. The acceptor listens as soon as it is built, so
	// the client can connect even before the thread reaches accept.
	tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
	const int port = acceptor.local_endpoint().port();
	std::string received, error;
	std::atomic<bool> pong_seen{false};
	std::thread server([&] {
		try {
			tcp::socket socket(io);
			acceptor.accept(socket);
			websocket::stream<tcp::socket> ws(std::move(socket));
			// Beast calls this from inside ws.read, so the pong is noticed only while the server
			// reads its next message.
			ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
				if (kind == websocket::frame_type::pong && payload == "are you there")
					pong_seen = true;
			});
			ws.accept();
			beast::flat_buffer buffer;
			ws.read(buffer);
			received = beast::buffers_to_string(buffer.data());
			ws.ping("are you there");
			ws.text(true);
			ws.write(boost::asio::buffer(std::string("echo: ") + received));
			// Set after the echo, so it applies to the next message only: with a buffer of 8 bytes
			// the 100 bytes go out in at least 13 frames, which the client must join into one
			// text.
			ws.auto_fragment(true);
			ws.write_buffer_bytes(8);
			ws.write(boost::asio::buffer(std::string(100, 'f')));
			buffer.clear();
			ws.read(buffer);  // the pong comes before this message
			received += " / " + beast::buffers_to_string(buffer.data());
			ws.close(websocket::close_code::normal);
			// Beast waits for the client's close answer inside close().
		} catch (const std::exception &e) {
			// An exception that leaves a thread's function ends the program, so it is kept as text
			// and checked after the join.
			error = e.what();
		}
	});
	quex_websocket_result result;
	quex_websocket *ws = quex_websocket_client_create(("ws://127.0.0.1:" + std::to_string(port) + "/any?x=1").c_str(),
	                                                  nullptr, nullptr, &result);
	ASSERT_NE(ws, nullptr) << result;
	ASSERT_EQ(quex_websocket_set_nonblock(ws), 0);
	ASSERT_EQ(quex_websocket_write_string(ws, "hi beast"), 0);
	std::vector<std::string> got;
	for (int turn = 0; turn < 1000 && got.size() < 3; ++turn) {
		if (quex_websocket_wait_for_input(ws, kWaitMs) <= 0)
			break;
		char *text = nullptr;
		int r = quex_websocket_read_string(ws, &text);
		// The client reads on until it sees the end. In doing so it answers Beast's close frame,
		// which the server thread waits for before it can finish.
		if (r < 0) {
			got.push_back("<closed>");
			break;
		}
		if (r > 0) {
			got.push_back(text);
			__quex_free(text, __FILE__, __LINE__, __func__);
			// "bye" goes out after the second message. The ping was sent before both, so its pong
			// is on the wire ahead of "bye", and the server's last read passes it.
			if (got.size() == 2) {
				ASSERT_EQ(quex_websocket_write_string(ws, "bye"), 0);
			}
		}
	}
	// received and error are plain strings written by the server thread; they may be read only
	// once it has ended.
	server.join();
	EXPECT_EQ(error, "");
	EXPECT_EQ(received, "hi beast / bye");
	EXPECT_TRUE(pong_seen);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0], "echo: hi beast");
	EXPECT_EQ(got[1], std::string(100, 'f'));
	EXPECT_EQ(got[2], "<closed>");
	quex_websocket_unref(ws);
}

}  // namespace
