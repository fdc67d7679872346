// The host's REST client against a loopback HTTP server: reply forms, what counts as a whole
// reply, base URLs by API name, time-outs, the reply cap and the cancel flag.
#include "fixtures/http_server.h"

#include "quex/json.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/rest.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace quex_fixture;
using namespace std::chrono_literals;

namespace {

// An upper bound for events that should come soon; a wait ends as soon as its event is there, so
// the size costs time just in a failing run.
constexpr auto k_wait = 20s;

// The captured text belongs to the caller and goes back to the host allocator; no text at all is
// turned into an empty string.
std::string captured_log() {
	char *text = quex_log_captured();
	std::string out = text ? text : "";
	__quex_free(text, __FILE__, __LINE__, __func__);
	return out;
}

// One API name pointed at a fresh server; limits and base URL are put back afterwards.
class RestClient : public ::testing::Test {
protected:
	void SetUp() override {
		// The API name is built from the test's name, so a base URL set for one test does not
		// apply to another.
		api = std::string("api-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
		quex_api_set_base_url(api.c_str(), server.base_url().c_str());
		quex_log_capture(1);
	}
	void TearDown() override {
		quex_log_capture(0);
		quex_api_set_base_url(api.c_str(), nullptr);
		quex_api_set_limits(0, 0, 0);
	}

	// r and code start at -1, a value the tests do not expect, so a call that leaves the code
	// unwritten is noticed. The has_ flags keep a null reply apart from an empty one.
	struct Result {
		int r = -1;
		int code = -1;
		std::string text;
		bool has_text = false;
		std::string json;  // compact dump
		bool has_json = false;
	};
	// Calls with the asked reply forms and takes over (and frees) what came back.
	Result call(const char *path, bool want_text, bool want_json, const char *body = "",
	            quex_rpc_client *client = nullptr, const volatile int *cancel = nullptr) {
		Result res;
		// The pointers start as non-null junk on purpose. The call must overwrite them even when
		// it fails; otherwise has_text or has_json would come out true, or reading the junk would
		// crash.
		char *text = reinterpret_cast<char *>(1);
		quex_json *json = reinterpret_cast<quex_json *>(1);
		res.r = quex_api_call(client, api.c_str(), path, body, want_text ? &text : nullptr,
		                      want_json ? &json : nullptr, &res.code, cancel);
		if (want_text) {
			res.has_text = text != nullptr;
			if (text)
				res.text = text;
			// Reached with null too, when a failed call handed nothing out.
			__quex_free(text, __FILE__, __LINE__, __func__);
		}
		if (want_json) {
			res.has_json = json != nullptr;
			if (json) {
				char *dump = quex_json_dump_string_format(json, QUEX_JSON_COMPACT);
				res.json = dump;
				quex_json_free(dump);
			}
			quex_json_unref(json);
		}
		return res;
	}

	// What came back of each asked form: `want_text` and `want_json` (null: nothing handed out).
	static void expect_handed_out(const Result &res, bool text, const char *want_text, bool json,
	                              const char *want_json) {
		if (text) {
			EXPECT_EQ(res.has_text, want_text != nullptr);
			if (want_text) {
				EXPECT_EQ(res.text, want_text);
			}
		}
		if (json) {
			EXPECT_EQ(res.has_json, want_json != nullptr);
			if (want_json) {
				EXPECT_EQ(res.json, want_json);
			}
		}
	}

	HttpServer server;
	std::string api;
};

TEST_F(RestClient, HandsOutTheRepliesAsAsked) {
	server.reply("GET", "/json", HttpResponse::json(200, R"({"code":200,"error":"","data":[1]})"));
	server.reply("GET", "/text", HttpResponse::text(200, "plain words"));
	server.reply("GET", "/empty", HttpResponse::text(200, ""));
	server.reply("GET", "/spaced", HttpResponse::json(200, " { \"a\" : 1 }\n"));

	struct Case {
		const char *path;
		bool text, json;
		int r, code;
		const char *want_text, *want_json;  // null: not handed out
	} cases[] = {
	    {"/json", false, true, 1, 200, nullptr, R"({"code":200,"error":"","data":[1]})"},
	    {"/json", true, false, 1, 200, R"({"code":200,"error":"","data":[1]})", nullptr},
	    {"/json", true, true, 1, 200, R"({"code":200,"error":"","data":[1]})",
	     R"({"code":200,"error":"","data":[1]})"},
	    {"/spaced", false, true, 1, 200, nullptr, R"({"a":1})"},
	    {"/text", true, false, 1, 200, "plain words", nullptr},
	    {"/empty", true, false, 1, 200, "", nullptr},
	    {"/text", false, false, 1, 200, nullptr, nullptr},
	    // A body that is not JSON fails the call when JSON is asked, and nothing is handed out.
	    {"/text", false, true, 0, 200, nullptr, nullptr},
	    {"/text", true, true, 0, 200, nullptr, nullptr},
	    {"/empty", false, true, 0, 200, nullptr, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.text ? " text" : "") + (c.json ? " json" : ""));
		long blocks = quex_memory_live_blocks();
		Result res = call(c.path, c.text, c.json);
		EXPECT_EQ(res.r, c.r);
		EXPECT_EQ(res.code, c.code);
		expect_handed_out(res, c.text, c.want_text, c.json, c.want_json);
		EXPECT_EQ(quex_memory_live_blocks(), blocks);  // failure paths leak nothing either
	}
	EXPECT_NE(captured_log().find("is not JSON"), std::string::npos);
}

// A status of 200 to 299 is a reply. An error status with a JSON body, to a call that asks for
// JSON only, is the API's own answer: it goes to the caller with its status and a notice. Every
// other status fails the call, whatever its body (a redirect, an error page, any error to a text
// request), and the caller learns the status from the code output and a warning.
TEST_F(RestClient, StatusesOutsideTwoHundreds) {
	server.reply("GET", "/ok", HttpResponse::json(200, R"({"code":200})"));
	server.reply("GET", "/no-content", HttpResponse::text(204, ""));
	server.reply("GET", "/missing", HttpResponse::text(404, "no such configuration"));
	server.reply("GET", "/missing-html", HttpResponse::text(404, "<html><body>Not Found</body></html>"));
	server.reply("GET", "/missing-json", HttpResponse::json(404, R"({"code":404,"error":"no"})"));
	server.reply("GET", "/broken", HttpResponse::text(500, "server broke"));
	server.reply("GET", "/broken-json",
	             HttpResponse::json(500, R"({"code":500,"error":"database down"})"));
	server.reply("GET", "/moved", HttpResponse::text(302, "moved, but nowhere"));  // no Location
	server.reply("GET", "/moved-json", HttpResponse::json(301, R"({"code":301})"));

	enum Logged { none, notice, warning };
	struct Case {
		const char *path;
		bool text, json;  // the reply forms asked
		int r, code;
		const char *want_text, *want_json;  // null: not handed out
		Logged logged;  // the line naming the status
	} cases[] = {
	    {"/ok", true, true, 1, 200, R"({"code":200})", R"({"code":200})", none},
	    {"/no-content", true, false, 1, 204, "", nullptr, none},
	    {"/missing-json", false, true, 1, 404, nullptr, R"({"code":404,"error":"no"})", notice},
	    {"/broken-json", false, true, 1, 500, nullptr, R"({"code":500,"error":"database down"})",
	     notice},
	    // A text request: an error page is never read as its reply, JSON or not.
	    {"/missing", true, false, 0, 404, nullptr, nullptr, warning},
	    {"/missing-json", true, false, 0, 404, nullptr, nullptr, warning},
	    {"/missing-json", true, true, 0, 404, nullptr, nullptr, warning},
	    {"/broken", true, false, 0, 500, nullptr, nullptr, warning},
	    // A body that is not JSON is no answer of the API.
	    {"/missing", false, true, 0, 404, nullptr, nullptr, warning},
	    {"/missing-html", false, true, 0, 404, nullptr, nullptr, warning},
	    {"/broken", false, true, 0, 500, nullptr, nullptr, warning},
	    {"/unrouted", false, true, 0, 404, nullptr, nullptr, warning},
	    // A redirect is never followed, nor its body read.
	    {"/moved", true, false, 0, 302, nullptr, nullptr, warning},
	    {"/moved-json", false, true, 0, 301, nullptr, nullptr, warning},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.path) + (c.text ? " text" : "") + (c.json ? " json" : ""));
		quex_log_capture(1);
		long blocks = quex_memory_live_blocks();
		Result res = call(c.path, c.text, c.json);
		EXPECT_EQ(res.r, c.r);
		EXPECT_EQ(res.code, c.code);
		expect_handed_out(res, c.text, c.want_text, c.json, c.want_json);
		EXPECT_EQ(quex_memory_live_blocks(), blocks);
		const std::string log = captured_log();
		if (c.logged != warning) {
			EXPECT_EQ(log.find("] WARNING["), std::string::npos) << log;
		}
		EXPECT_EQ(log.find("not JSON"), std::string::npos) << "an error page is not read as data: " << log;
		const std::string names =
		    "REST request " + api + " " + c.path + " answered HTTP status " + std::to_string(c.code);
		const size_t at = log.find(names);
		if (c.logged == none) {
			EXPECT_EQ(at, std::string::npos) << log;
			continue;
		}
		ASSERT_NE(at, std::string::npos) << log;
		const size_t start = log.rfind('\n', at) + 1;  // npos + 1: the first line
		const std::string line = log.substr(start, log.find('\n', at) - start);
		EXPECT_NE(line.find(c.logged == warning ? "] WARNING[" : "] NOTICE["), std::string::npos) << line;
	}
	EXPECT_EQ(server.request_count(), std::size(cases)) << "a redirect is never followed";
}

TEST_F(RestClient, SendsGetOrPostToTheBaseUrlPlusPath) {
	server.on_prefix("", "/", [](const HttpRequest &) {
		return HttpResponse::json(200, "{}");
	});
	quex_rpc_client *client = quex_rpc_client_create("Nimbara_API_Service", nullptr);
	ASSERT_NE(client, nullptr);

	// An empty body makes a GET, and so does the null body in the next call; a body with content
	// makes a POST.
	EXPECT_EQ(call("/api/watchlist/updates?ts=0", false, true, "", client).r, 1);
	EXPECT_EQ(call("/api/vae/config/1/e/c", false, true, nullptr).r, 1);
	EXPECT_EQ(call("/api/post", false, true, R"({"k":1})").r, 1);
	// A base URL with a path and a trailing slash: the request path follows it once.
	quex_api_set_base_url(api.c_str(), (server.base_url() + "/root/").c_str());
	EXPECT_EQ(call("/under", false, true).r, 1);
	// The handle is passed by address, so that destroying it also sets the caller's pointer to
	// null.
	quex_rpc_client_destroy(&client);
	EXPECT_EQ(client, nullptr);

	auto log = server.requests();
	// The calls ran one after another, so the log is in call order. The size has to be right
	// before the entries are indexed.
	ASSERT_EQ(log.size(), 4u);
	EXPECT_EQ(log[0].method, "GET");
	EXPECT_EQ(log[0].target, "/api/watchlist/updates?ts=0");
	EXPECT_EQ(log[0].header("User-Agent"), "quex-host (Nimbara_API_Service)");
	EXPECT_EQ(log[1].method, "GET");
	EXPECT_EQ(log[1].target, "/api/vae/config/1/e/c");
	// This call passed no client, so the default one was used and no client name stands in
	// brackets.
	EXPECT_EQ(log[1].header("User-Agent"), "quex-host");
	EXPECT_EQ(log[2].method, "POST");
	EXPECT_EQ(log[2].body, R"({"k":1})");
	EXPECT_EQ(log[2].header("Content-Type"), "application/json");
	EXPECT_EQ(log[3].target, "/root/under");
}

TEST_F(RestClient, BaseUrlComesFromTheSetterElseTheEnvironment) {
	server.reply("GET", "/x", HttpResponse::text(200, "from server"));
	HttpServer other;
	other.reply("GET", "/x", HttpResponse::text(200, "from other"));
	const std::string name = "api-env-test.1";
	// The variable's name is QUEX_API_ plus the API name in capitals, with "-" and "." turned into
	// "_": "api-env-test.1" becomes API_ENV_TEST_1.
	const char *env = "QUEX_API_API_ENV_TEST_1";

	auto text_of = [&]() {
		char *text = nullptr;
		int r = quex_api_call(nullptr, name.c_str(), "/x", "", &text, nullptr, nullptr, nullptr);
		// The text is copied before it is freed, and is looked at just when the call succeeded.
		std::string out = r ? text : "<failed>";
		__quex_free(text, __FILE__, __LINE__, __func__);
		return out;
	};
	unsetenv(env);
	EXPECT_EQ(text_of(), "<failed>");
	EXPECT_NE(captured_log().find("No base URL for REST API 'api-env-test.1' (set " +
	                              std::string(env) + ")"),
	          std::string::npos);
	setenv(env, server.base_url().c_str(), 1);
	EXPECT_EQ(text_of(), "from server");
	quex_api_set_base_url(name.c_str(), other.base_url().c_str());
	// The environment still names the first server here, so the reply shows that the setter wins.
	// Setting null then removes that entry and the environment counts again.
	EXPECT_EQ(text_of(), "from other");
	quex_api_set_base_url(name.c_str(), nullptr);
	EXPECT_EQ(text_of(), "from server");
	unsetenv(env);
}

TEST_F(RestClient, TransportFailuresGiveZero) {
	server.on_stream("GET", "/truncated", [](const HttpRequest &, HttpStream &s) {
		// 100 bytes are announced but 12 are sent. Those 12 are valid JSON by themselves, so the
		// call has to fail on the length and not on the parsing.
		s.begin(200, {{"Content-Length", "100"}}, HttpStream::Framing::until_close);
		s.write(R"({"code":200})");
	});
	server.on_stream("GET", "/unended", [](const HttpRequest &, HttpStream &s) {
		s.begin(200, {{"Content-Type", "application/json"}});
		s.write(R"({"code":200})");
		s.abort();  // the chunked body never ends
	});
	server.on_stream("GET", "/silent", [](const HttpRequest &, HttpStream &s) { s.hold(); });
	// A short limit on the whole call, so that the silent route ends through it instead of the
	// long default.
	quex_api_set_limits(0, 500, 0);

	// A port that is bound, so nobody else takes it, but has no listener.
	int bound = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(bound, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	socklen_t len = sizeof addr;
	ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	// The bind asked for port 0, so the kernel chose a free one; this reads back which.
	ASSERT_EQ(::getsockname(bound, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

	struct Case {
		const char *name;
		std::string base;
		const char *path;
		const char *logged;
	} cases[] = {
	    {"truncated body", server.base_url(), "/truncated", "failed"},
	    {"connection dropped mid-body", server.base_url(), "/unended", "failed"},
	    {"no reply within the time-out", server.base_url(), "/silent", "timed out"},
	    {"connection refused", refused_url, "/x", "Failed to connect"},
	    {"not an http URL", "file:///etc", "/passwd", "failed"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		quex_log_capture(1);
		quex_api_set_base_url(api.c_str(), c.base.c_str());
		long blocks = quex_memory_live_blocks();
		// Both forms are asked for, so that a failure has to null both pointers.
		Result res = call(c.path, true, true);
		EXPECT_EQ(res.r, 0);
		// The truncated reply did send a 200 in its head, yet a failed transfer reports 0, so a
		// caller cannot take it for an answer.
		EXPECT_EQ(res.code, 0);
		EXPECT_FALSE(res.has_text);
		EXPECT_FALSE(res.has_json);
		EXPECT_EQ(quex_memory_live_blocks(), blocks);
		EXPECT_NE(captured_log().find(c.logged), std::string::npos) << captured_log();
	}
	::close(bound);
}

TEST_F(RestClient, ConnectTimeOutEndsACallThatCannotConnect) {
	// A listener with a full accept queue: the kernel drops further connection attempts, so a
	// connect never completes.
	int listener = ::socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_GE(listener, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
	// With a backlog of 0, Linux still keeps one finished connection waiting. The first filler
	// takes that place and the second adds one more attempt, so the client under test finds no
	// room.
	ASSERT_EQ(::listen(listener, 0), 0);
	socklen_t len = sizeof addr;
	ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
	std::vector<int> fillers;
	for (int i = 0; i < 2; ++i) {
		// Non-blocking, because the connect that finds no room would otherwise hold up the test
		// itself.
		int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
		::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
		fillers.push_back(fd);
	}
	quex_api_set_base_url(api.c_str(),
	                      ("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str());
	quex_api_set_limits(300, 0, 0);  // the whole-call limit stays at its long default

	Result res = call("/x", false, true);
	EXPECT_EQ(res.r, 0);
	EXPECT_EQ(res.code, 0);
	// libcurl words it "Timeout was reached" or "Connection timeout after N ms" depending on the
	// step the connect reached.
	EXPECT_NE(captured_log().find("imeout"), std::string::npos) << captured_log();
	for (int fd : fillers) ::close(fd);
	::close(listener);
}

TEST_F(RestClient, ReplyCapRejectsLargerReplies) {
	const std::string at_cap(1000, 'a');
	const std::string over_cap(1001, 'a');
	server.reply("GET", "/at", HttpResponse::text(200, at_cap));
	server.reply("GET", "/over", HttpResponse::text(200, over_cap));  // with a Content-Length
	server.on_stream("GET", "/over-chunked", [&](const HttpRequest &, HttpStream &s) {
		// Eleven pieces of 100 bytes make 1100, with no length announced, so the cap has to be
		// applied while the body arrives. The loop stops early once a write fails, as it may when
		// the client hangs up.
		for (int i = 0; i < 11 && s.write(std::string(100, 'b')); ++i) {
		}
	});
	quex_api_set_limits(0, 0, 1000);

	// The cap itself is still allowed: 1000 bytes pass and 1001 do not.
	struct Case {
		const char *path;
		int r;
	} cases[] = {{"/at", 1}, {"/over", 0}, {"/over-chunked", 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.path);
		long blocks = quex_memory_live_blocks();
		Result res = call(c.path, true, false);
		EXPECT_EQ(res.r, c.r);
		EXPECT_EQ(res.has_text, c.r == 1);
		if (c.r) {
			EXPECT_EQ(res.text, at_cap);
		}
		EXPECT_EQ(quex_memory_live_blocks(), blocks);
	}
	EXPECT_NE(captured_log().find("is larger than 1000 bytes"), std::string::npos);
}

TEST_F(RestClient, CancelFlagEndsTheCall) {
	server.on_stream("GET", "/slow", [](const HttpRequest &, HttpStream &s) {
		s.begin(200, {{"Content-Type", "application/json"}});
		s.write("[1,");
		s.hold();
	});
	server.on_stream("GET", "/silent", [](const HttpRequest &, HttpStream &s) { s.hold(); });
	server.reply("GET", "/fast", HttpResponse::json(200, "[]"));

	// Set before the call: no request is made.
	int stop = 1;
	// The flag is already up, so the call gives 0, and the server's empty request log shows that
	// it ended before anything was sent.
	EXPECT_EQ(call("/fast", false, true, "", nullptr, &stop).r, 0);
	EXPECT_EQ(server.request_count(), 0u);

	// Set while the request waits for its head, or in the middle of the body.
	for (const char *path : {"/silent", "/slow"}) {
		SCOPED_TRACE(path);
		// Cleared for each path, so that the wait below counts this round's request and not the
		// one before.
		server.clear_requests();
		stop = 0;
		// The call blocks until it is cancelled, so it runs on another thread while this one
		// raises the flag.
		auto done = std::async(std::launch::async, [&] { return call(path, false, true, "", nullptr, &stop); });
		ASSERT_TRUE(server.wait_for_requests(1, k_wait));
		// The calling thread reads the flag at the same time, so a plain assignment would be a
		// data race.
		__atomic_store_n(&stop, 1, __ATOMIC_RELEASE);
		ASSERT_EQ(done.wait_for(k_wait), std::future_status::ready);
		Result res = done.get();
		EXPECT_EQ(res.r, 0);
		EXPECT_FALSE(res.has_json);
	}
	EXPECT_NE(captured_log().find("cancelled"), std::string::npos);

	// A flag that stays clear does not disturb a call.
	stop = 0;
	EXPECT_EQ(call("/fast", false, true, "", nullptr, &stop).r, 1);
}

TEST_F(RestClient, DefaultClientServesManyThreadsAtOnce) {
	server.on_prefix("GET", "/n/", [](const HttpRequest &req) {
		return HttpResponse::json(200, "{\"path\":\"" + req.path + "\"}");
	});
	std::atomic<int> good{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 6; ++t) {
		threads.emplace_back([&, t] {
			for (int i = 0; i < 5; ++i) {
				// Each request has its own path and the server echoes it, so a reply that went to
				// the wrong thread would not match.
				std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
				quex_json *json = nullptr;
				int r = quex_api_call(nullptr, api.c_str(), path.c_str(), "", nullptr, &json, nullptr,
				                      nullptr);
				const char *got = quex_json_string_get(quex_json_object_get(json, "path"));
				if (r && got && path == got)
					++good;
				// got points into the JSON value, so the comparison has to come before this
				// release.
				quex_json_unref(json);
			}
		});
	}
	for (auto &t : threads) t.join();
	// 6 threads times 5 requests, each of which must have got its own path back.
	EXPECT_EQ(good, 30);
}

// A client needs a name, so null and empty ones give no handle. Destroying accepts a handle that
// is already null and a null address, so cleanup code may run twice.
TEST(RestClientHandle, CreateAndDestroy) {
	EXPECT_EQ(quex_rpc_client_create(nullptr, nullptr), nullptr);
	EXPECT_EQ(quex_rpc_client_create("", nullptr), nullptr);
	quex_rpc_client *client = quex_rpc_client_create("Nimbara_API_Service", nullptr);
	EXPECT_NE(client, nullptr);
	quex_rpc_client_destroy(&client);
	EXPECT_EQ(client, nullptr);
	quex_rpc_client_destroy(&client);  // already null
	quex_rpc_client_destroy(nullptr);
}

}  // namespace
