// Construction of an analyzer: the saved channel section, the engine configuration from the
// saved file or the REST API ("api-vae", imitated by a loopback server that records its
// requests), the engine-specific checks, the discovery program and its runtime settings, the
// names refused before they reach a path, and the release of everything on the throwing path.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "analyzer_test_util.h"
#include "fixtures/http_server.h"
#include "framework/fw_test_util.h"
#include "quex/memory.h"
#include "quex/objects.h"
#include "quex/rest.h"

namespace {

using namespace anatest;
using ostravine::Analyzer;

// No timeout argument is given, so the constructor leaves TORVANE_DISCOVERY_TIMEOUT as the
// environment has it. The exported directories are the ones installDiscovery and Build::diagFile
// compute, which is how the analyzer and the cases meet on the same files.
ProcessSettings settings;

// The server's "api-vae": answers every configuration request with one scripted body, as JSON
// with status 200 or as plain text with any other status.
class FakeVaeApi {
public:
	// The handler captures this and reads the members at each request, so the object must stay in
	// place while analyzers can call it.
	explicit FakeVaeApi(std::string body = "", int status = 200) : body_(std::move(body)), status_(status) {
		server_.on_prefix("GET", "/api/vae/config/", [this](const quex_fixture::HttpRequest&) {
			std::lock_guard<std::mutex> guard(lock_);
			return quex_fixture::HttpResponse::text(status_, body_,
			                                        status_ == 200 ? "application/json" : "text/plain");
		});
		// The base URL is published last, when the route already exists, so no analyzer can reach
		// a server without its handler.
		quex_api_set_base_url("api-vae", server_.base_url().c_str());
	}
	// Clearing the base URL keeps the setting from outliving the server.
	// FailedRequestsLeaveNoConfiguration depends on it: its last analyzer must find no "api-vae"
	// at all.
	~FakeVaeApi() { quex_api_set_base_url("api-vae", nullptr); }
	void reply(std::string body) {
		std::lock_guard<std::mutex> guard(lock_);
		body_ = std::move(body);
	}
	// Request targets as the server recorded them, still percent-encoded. Cases use the size as
	// the number of requests made and the text to check the path.
	std::vector<std::string> targets() const {
		std::vector<std::string> out;
		for (const auto& r : server_.requests())
			out.push_back(r.target);
		return out;
	}

private:
	quex_fixture::HttpServer server_;
	// Guards body_, which the request handler reads; status_ is set once in the constructor and
	// needs no lock.
	std::mutex lock_;
	std::string body_;
	int status_;
};

// Builds a reply that the analyzer accepts when the name equals the one it asked for; the default
// is that of Build. Both arguments are pasted in unescaped, and the configuration must itself be
// JSON text: "[1]" gives a well-formed reply whose configuration is an array, which one row uses
// to provoke a refusal.
std::string acceptedReply(const std::string& name = "cfg1", const std::string& configuration = "{\"zone\":[1,2]}") {
	return "{\"code\":200,\"error\":\"\",\"config\":{\"name\":\"" + name + "\",\"configuration\":" + configuration +
	       "}}";
}

// Each row gets its own Build, hence a fresh object id and configuration directory, so a file
// saved by one row can never satisfy the next.
TEST(AnalyzerConfig, SavedOrFetchedEngineConfiguration) {
	struct Case {
		const char* what;
		const char* saved;  // nullptr: no saved file
		// Rows that expect no request still script a good reply: a needless fetch would then
		// succeed, and the request count exposes it.
		std::string reply;
		bool requested;
		const char* specific;  // expected "engine-specific" of config_, nullptr: no configuration
	} cases[] = {
	    {"saved and up to date", "{\"conf-name\":\"cfg1\",\"conf-version\":\"c1\",\"engine-specific\":{\"k\":1}}",
	     acceptedReply(), false, "{\"k\":1}"},
	    {"saved, version differs by one character",
	     "{\"conf-name\":\"cfg1\",\"conf-version\":\"c2\",\"engine-specific\":{\"k\":1}}", acceptedReply(), true,
	     "{\"zone\":[1,2]}"},
	    {"saved, name not a text", "{\"conf-name\":7,\"conf-version\":\"c1\"}", acceptedReply(), true,
	     "{\"zone\":[1,2]}"},
	    {"saved file not JSON", "{oops", acceptedReply(), true, "{\"zone\":[1,2]}"},
	    {"nothing saved", nullptr, acceptedReply(), true, "{\"zone\":[1,2]}"},
	    {"stale file is not used when the fetch fails",
	     "{\"conf-name\":\"cfg1\",\"conf-version\":\"c0\",\"engine-specific\":{\"k\":1}}", "{}", true, nullptr},
	    {"code is the real 200.0", nullptr,
	     "{\"code\":200.0,\"error\":\"\",\"config\":{\"name\":\"cfg1\",\"configuration\":{}}}", true, nullptr},
	    {"error absent", nullptr, "{\"code\":200,\"config\":{\"name\":\"cfg1\",\"configuration\":{}}}", true, nullptr},
	    {"error not empty", nullptr,
	     "{\"code\":200,\"error\":\"x\",\"config\":{\"name\":\"cfg1\",\"configuration\":{}}}", true, nullptr},
	    {"another configuration's name", nullptr, acceptedReply("cfg2"), true, nullptr},
	    {"configuration not an object", nullptr, acceptedReply("cfg1", "[1]"), true, nullptr},
	    {"reply not JSON", nullptr, "<html>", true, nullptr},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.what);
		// One server per row, so the targets counted below belong to this row's analyzer alone.
		FakeVaeApi api(c.reply);
		Build build;
		if (c.saved) {
			// The directory must come first: writeFile does not create it and reports no failure,
			// which would silently turn the row into "nothing saved".
			quex_mkdir(build.confDir().c_str(), 0755);
			writeFile(build.savedConfig(), c.saved);
		}
		Section section;
		fwtest::LogCapture log;
		auto analyzer = build.make(section);
		// Exactly one request also for the rejected replies: construction does not ask a second
		// time.
		EXPECT_EQ(api.targets().size(), c.requested ? 1u : 0u);
		if (c.requested) {
			EXPECT_EQ(api.targets()[0], "/api/vae/config/" + build.objId + "/e/cfg1");
		}
		// A rejected reply ends in state 5 even if a readable file was there. In the stale row the
		// file says c0, Build asks for c1 and the reply is {}, so the old {"k":1} must not be used
		// as a fallback.
		if (!c.specific) {
			EXPECT_EQ(analyzer->config_, nullptr);
			EXPECT_EQ(analyzer->stats_.state, 5);
			EXPECT_STREQ(analyzer->stats_.reason, ostravine::k_missing_config);
			continue;
		}
		ASSERT_NE(analyzer->config_, nullptr);
		// The comparison is on the compact dump, so the expected text must match in key order and
		// spacing as well as in values.
		EXPECT_EQ(jsonText(quex_json_object_get(analyzer->config_, "engine-specific")), c.specific);
		EXPECT_EQ(analyzer->stats_.state, 0);
		if (!c.requested) {
			std::string line = logLine(log.text(), "vae-e configuration '" + build.savedConfig() + "' is already up-to-date");
			EXPECT_NE(line.find("NOTICE["), std::string::npos) << line;
		} else {
			// The saved text is compared byte for byte, without a final newline. The reply carries
			// no version, so "conf-version" has to come from the Build's changed value, c1; that
			// is what lets a later construction with c1 take the file instead of asking again.
			EXPECT_EQ(readFile(build.savedConfig()),
			          "{\n  \"plugin\": \"VAE\",\n  \"kind\": \"config\",\n  \"version\": 2,\n  \"conf-version\": \"c1\",\n"
			          "  \"conf-name\": \"cfg1\",\n  \"engine-specific\": {\n    \"zone\": [\n      1,\n      2\n    ]\n  }\n}")
			    << "the fetched configuration is saved";
			// This also covers rows where writeFile had already left a file, so the mode must be
			// right after a replacement too, not just on creation.
			EXPECT_EQ(fileMode(build.savedConfig()), 0600u);
		}
	}
}

TEST(AnalyzerConfig, FailedRequestsLeaveNoConfiguration) {
	fwtest::LogCapture log;
	{
		FakeVaeApi api("{oops");
		Build build;
		Section section;
		auto analyzer = build.make(section);
		EXPECT_EQ(analyzer->stats_.state, 5);
		std::string line = logLine(log.text(), "Fail to parse e configuration 'cfg1': ");
		EXPECT_NE(line.find("WARNING["), std::string::npos) << line;
	}
	{
		// A refusal is a failed call, not a configuration to parse: the log names the call and
		// its status.
		FakeVaeApi api("no such configuration", 404);
		// option_debug is global to the process, so its value is kept and put back right after the
		// construction.
		const int saved = option_debug;
		option_debug = 10;
		// A capture of its own, started after the first block, keeps that block's parse failure
		// out of the negative check below.
		fwtest::LogCapture refused;
		Build build;
		Section section;
		auto analyzer = build.make(section);
		option_debug = saved;
		EXPECT_EQ(analyzer->config_, nullptr);
		EXPECT_EQ(analyzer->stats_.state, 5);
		EXPECT_STREQ(analyzer->stats_.reason, ostravine::k_missing_config);
		const std::string text = refused.text();
		const std::string path = "/api/vae/config/" + build.objId + "/e/cfg1";
		EXPECT_EQ(text.find("Fail to parse e configuration"), std::string::npos) << text;
		std::string line = logLine(text, "REST request api-vae " + path + " answered HTTP status 404");
		EXPECT_NE(line.find("WARNING["), std::string::npos) << text;
		// The server did send a 21-character text with the 404, yet zero bytes are reported: the
		// body of a refusal is not handed on as a configuration. r=0 marks the failed call, where
		// a good one logs r=1.
		EXPECT_NE(logLine(text, "Path: " + path + ", resp: 0 bytes, code: 404, r=0"), "") << text;
	}
	Build build;  // no base URL for "api-vae": the call fails
	Section section;
	auto analyzer = build.make(section);
	EXPECT_EQ(analyzer->config_, nullptr);
	EXPECT_STREQ(analyzer->stats_.reason, ostravine::k_missing_config);
}

TEST(AnalyzerConfig, TheEngineConfigurationIsNeverLogged) {
	const std::string secret = "pw-5ecret-7a";
	const std::string reply = acceptedReply("cfg1", "{\"camera\":{\"user\":\"admin\",\"password\":\"" + secret + "\"}}");
	FakeVaeApi api(reply);
	const int saved = option_debug;
	// A high debug level, so that detailed log lines are covered by the search for the secret as
	// well.
	option_debug = 100;
	fwtest::LogCapture log;
	Build build;
	Section section;
	{
		auto fetched = build.make(section);
		ASSERT_NE(fetched->config_, nullptr);
	}
	// Same object id, configuration name and version as the first analyzer, which is already gone,
	// so the file it saved is up to date and the loading path is covered besides the fetching one.
	auto loaded = build.make(section);  // from the saved file this time
	ASSERT_NE(loaded->config_, nullptr);
	// Destroyed while the capture and the debug level are still in force, so lines logged on
	// destruction are searched too.
	loaded.reset();
	option_debug = saved;

	const std::string text = log.text();
	EXPECT_EQ(text.find(secret), std::string::npos) << text;
	// Proves that the request was logged, by size only. Without this check an empty log would pass
	// the search for the secret.
	EXPECT_NE(logLine(text, "Path: /api/vae/config/" + build.objId + "/e/cfg1, resp: " +
	                            std::to_string(reply.size()) + " bytes, code: 200, r=1"),
	          "")
	    << text;
	EXPECT_NE(readFile(build.savedConfig()).find(secret), std::string::npos) << "the configuration itself is kept";
}

// The name holds characters that would change the request if sent raw: "/" would add a path
// segment, "?" would begin a query and "%" would look like an escape. The characters ".", "-", "_"
// and "~" are unreserved in URLs and stay as they are.
TEST(AnalyzerConfig, RequestPathSegmentsArePercentEncoded) {
	FakeVaeApi api(acceptedReply("a b/c?d%e~f"));
	Build build;
	build.engine = "Eng.x-1_";
	build.configuration = "a b/c?d%e~f";
	Section section;
	auto analyzer = build.make(section);
	ASSERT_EQ(api.targets().size(), 1u);
	EXPECT_EQ(api.targets()[0], "/api/vae/config/" + build.objId + "/Eng.x-1_/a%20b%2Fc%3Fd%25e~f");
	EXPECT_NE(analyzer->config_, nullptr) << "the reply names the configuration as it was asked for";
}

TEST(AnalyzerConfig, TheChannelSectionIsSavedPrivately) {
	Build build;
	quex_mkdir(build.confDir().c_str(), 0755);
	// An older file with a wider mode is planted first, so the case shows that both its content
	// and its 0644 mode are replaced.
	writeFile(build.confDir() + "/conf", "old");
	chmod((build.confDir() + "/conf").c_str(), 0644);
	Section section(std::vector<std::pair<std::string, std::string>>{{"VAE_ENGINES", "[]"}, {"PASSWD", "secret"}});
	auto analyzer = build.make(section);
	const std::string saved = readFile(build.confDir() + "/conf");
	EXPECT_NE(saved.find("PASSWD = secret"), std::string::npos) << saved;
	EXPECT_EQ(fileMode(build.confDir() + "/conf"), 0600u);

	// A new object id has no directory yet, so this construction creates it. The directory is open
	// to readers at 0755 while the file within is closed at 0600.
	Build fresh;
	auto second = fresh.make(section);
	EXPECT_EQ(fileMode(fresh.confDir() + "/conf"), 0600u) << "also when the file is new";
	EXPECT_EQ(fileMode(fresh.confDir()), 0755u);
}

TEST(AnalyzerConfig, UnsafeNamesAreRefusedBeforeAnyFileProgramOrRequest) {
	struct Case {
		std::string engine;
		// Empty means that the row tests the engine name and keeps the generated, valid object id.
		std::string objId;
	} cases[] = {
	    {"../x", ""},        {"a/b", ""},         {"", ""},        {".e", ""},     {"-e", ""},
	    {"e e", ""},         {std::string(65, 'e'), ""},           {"e\xc3\xa9", ""}, {"e\n", ""},
	    {"e", "12g4"},       {"e", "../1"},       {"e", "ab cd"},  {"e", "-"},
	};
	// One server is shared by all rows and by the accepted name after them, so the single total at
	// the end proves that no refused row made a request.
	FakeVaeApi api(acceptedReply());
	for (const Case& c : cases) {
		Build build;
		build.engine = c.engine;
		if (!c.objId.empty())
			build.objId = c.objId;
		SCOPED_TRACE("engine '" + build.engine + "', object '" + build.objId + "'");
		Section section;
		fwtest::LogCapture log;
		auto analyzer = build.make(section);
		EXPECT_EQ(analyzer->stats_.state, 5);
		EXPECT_STREQ(analyzer->stats_.reason, ostravine::k_missing_config);
		EXPECT_NE(logLine(log.text(), "Refused engine").find("ERROR["), std::string::npos);
		EXPECT_FALSE(fileExists(build.confDir())) << "no configuration directory";
	}
	// The upper bound from both sides: 65 characters were refused in the table, 64 must pass
	// through to the request.
	Build longest;
	longest.engine = std::string(64, 'e');
	Section section;
	auto accepted = longest.make(section);
	EXPECT_EQ(accepted->stats_.state, 0) << "64 characters are still a name";
	EXPECT_EQ(api.targets().size(), 1u) << "only the accepted name made a request";
	EXPECT_EQ(api.targets()[0], "/api/vae/config/" + longest.objId + "/" + longest.engine + "/cfg1");
}

// The value is matched as a whole text and not read as a number: " 3" and "30" do not count as 3.
// An empty variable and an absent one are separate rows with the same result.
TEST(AnalyzerConfig, EventPolicyThreeMeansAlerts) {
	struct Case {
		const char* policy;  // nullptr: not set
		int alert;
	} cases[] = {{"3", 1}, {"30", 0}, {" 3", 0}, {"", 0}, {nullptr, 0}};
	for (const Case& c : cases) {
		Build build;
		// No server runs in this case, so the saved configuration is what lets construction
		// succeed without a fetch.
		build.saveConfig();
		std::vector<std::pair<std::string, std::string>> vars = {{"VAE_ENGINES", "[]"}};
		if (c.policy)
			vars.push_back({"EVENT_POLICY", c.policy});
		Section section(vars);
		auto analyzer = build.make(section);
		EXPECT_EQ(analyzer->eventPolicyAlert_, c.alert) << (c.policy ? c.policy : "absent");
	}
}

// What counts for use_watchlists is that a value other than null is present, not its truth: false
// still leads to opening the database, which fails here. The key may also stand under the engine's
// name, but a null at the top level takes precedence over it. In the last row both checks fail:
// the database error is logged, yet the reason that remains is the missing VAE_ENGINES.
TEST(AnalyzerConfig, EngineSpecificChecks) {
	struct Case {
		const char* specific;
		const char* engines;  // VAE_ENGINES, nullptr: absent
		int state;
		const char* reason;
		const char* line;  // an error line, or nullptr
	} cases[] = {
	    {"{}", "[]", 0, nullptr, nullptr},
	    {"{\"use_watchlists\":null}", "[]", 0, nullptr, nullptr},
	    {"{\"use_watchlists\":false}", "[]", 5, ostravine::k_failed_to_open_db, "db env open(): "},
	    {"{\"e\":{\"use_watchlists\":true}}", "[]", 5, ostravine::k_failed_to_open_db, "db env open(): "},
	    {"{\"use_watchlists\":null,\"e\":{\"use_watchlists\":true}}", "[]", 0, nullptr, nullptr},
	    {"{}", nullptr, 5, ostravine::k_missing_config, nullptr},
	    {"{}", "[{oops", 5, ostravine::k_missing_config, "Fail to parse VAE_ENGINES json value: "},
	    {"{\"use_watchlists\":1}", nullptr, 5, ostravine::k_missing_config, "db env open(): "},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(std::string(c.specific) + " / " + (c.engines ? c.engines : "no VAE_ENGINES"));
		Build build;
		build.saveConfig(c.specific);
		std::vector<std::pair<std::string, std::string>> vars;
		if (c.engines)
			vars.push_back({"VAE_ENGINES", c.engines});
		Section section(vars);
		fwtest::LogCapture log;
		auto analyzer = build.make(section);
		EXPECT_EQ(analyzer->stats_.state, c.state);
		if (c.reason) {
			EXPECT_STREQ(analyzer->stats_.reason, c.reason);
		}
		if (c.line) {
			EXPECT_NE(logLine(log.text(), c.line).find("ERROR["), std::string::npos);
		}
		// Null in every row, either because opening was not attempted or because it failed.
		EXPECT_EQ(analyzer->db_, nullptr) << "no environment exists under the variable-data directory";
	}
}

// Values of an unsuitable type leave the default: mode 1.5 gives 0 and the text "800" gives width
// 640, while mode "2" as text is converted. An unsupported format drops the runtime settings with
// it: the NV12 row asks for width 320 and diagnostics and gets 640 and none. The attach method
// must match exactly, so a trailing blank disables diagnostics.
TEST(AnalyzerDiscovery, RuntimeSettingsFromTheDiscoveryAnswer) {
	struct Case {
		const char* answer;
		Discovery kind;
		int mode;
		bool keyFrames;
		int pixelFormat;
		bool yv12;
		int maxWidth;
		bool diagnostics;
		bool parsed;
	} cases[] = {
	    {"{\"format\":\"rgb24\",\"runtime\":{\"processFramesAsynchronously\":1,\"processKeyFramesOnly\":true,"
	     "\"attachMethod\":\"shared-library\",\"maxWidth\":320}}",
	     Discovery::answer, 1, true, 2, false, 320, true, true},
	    {"{\"format\":\"BGR24\",\"runtime\":{\"processFramesAsynchronously\":\"2\"}}", Discovery::answer, 2, false, 3,
	     false, 640, false, true},
	    {"{\"format\":\"yv12\",\"runtime\":{\"processFramesAsynchronously\":1.5,\"maxWidth\":\"800\"}}",
	     Discovery::answer, 0, false, 0, true, 640, false, true},
	    {"{\"format\":\"NV12\",\"runtime\":{\"attachMethod\":\"shared-library\",\"maxWidth\":320}}", Discovery::answer,
	     0, false, -1, false, 640, false, true},
	    {"{\"format\":\"YUV420P\",\"runtime\":{\"attachMethod\":\"shared-library \",\"processKeyFramesOnly\":0}}",
	     Discovery::answer, 0, false, 0, false, 640, false, true},
	    {"{\"format\":5,\"runtime\":{\"processKeyFramesOnly\":\"1\",\"maxWidth\":1920}}", Discovery::answer, 0, true, 0,
	     false, 1920, false, true},
	    {"garbage", Discovery::answer, 0, false, 0, false, 640, false, false},
	    {"{} {}", Discovery::answer, 0, false, 0, false, 640, false, false},
	    {"", Discovery::answer, 0, false, 0, false, 640, false, false},
	    {"{\"runtime\":{\"processFramesAsynchronously\":1}}", Discovery::notExecutable, 0, false, 0, false, 640,
	     false, false},
	};
	for (const Case& c : cases) {
		SCOPED_TRACE(c.answer);
		Build build;
		// The program is installed in a directory named after the engine, and symlink fails on an
		// existing name, so each row needs an engine of its own.
		build.engine = "d" + build.objId;
		build.saveConfig();
		installDiscovery(build.engine, c.answer, c.kind);
		Section section;
		fwtest::LogCapture log;
		auto analyzer = build.make(section);
		EXPECT_EQ(analyzer->processingMode_, c.mode);
		EXPECT_EQ(analyzer->keyFramesOnly_, c.keyFrames);
		EXPECT_EQ(analyzer->pixelFormat_, c.pixelFormat);
		EXPECT_EQ(analyzer->yv12_, c.yv12);
		EXPECT_EQ(analyzer->maxWidth_, c.maxWidth);
		EXPECT_EQ(analyzer->tmpLog_ != nullptr, c.diagnostics);
		EXPECT_EQ(fileExists(build.diagFile()), c.diagnostics);
		EXPECT_EQ(analyzer->discovery_ != nullptr, c.parsed);
		if (c.parsed) {
			const char* word = c.mode == 1 ? "asynchronously" : c.mode == 2 ? "in conveyor mode (behindhand)" : "synchronously";
			// The unsupported format ends the evaluation before the mode is announced, so that row
			// has no such line to look for.
			if (c.pixelFormat != -1 || c.mode != 0) {
				EXPECT_NE(logLine(log.text(), "Engine " + build.engine + " processes frames " + word), "");
			}
			EXPECT_EQ(logLine(log.text(), "Engine " + build.engine + " is key frames driven") != "", c.keyFrames);
		}
		if (c.pixelFormat == -1) {
			EXPECT_NE(logLine(log.text(), "Unsupported pixel format 'NV12' passed to analyzer '" + build.engine + "'")
			              .find("ERROR["),
			          std::string::npos);
		}
	}
	// Build's default engine "e" has nothing installed under the settings directory, so
	// construction must go through on defaults alone.
	Build missing;  // no discovery program at all
	missing.saveConfig();
	Section section;
	auto analyzer = missing.make(section);
	EXPECT_EQ(analyzer->discovery_, nullptr);
	EXPECT_EQ(analyzer->maxWidth_, 640);
}

TEST(AnalyzerDiscovery, TheProgramStartsCleanWithoutOurDescriptorsOrSignalState) {
	Build build;
	build.engine = "clean" + build.objId;
	build.saveConfig();
	const std::string bin = installDiscovery(build.engine, "{}");
	// Opened without O_CLOEXEC, so it would survive an exec.
	int stray = open("/dev/null", O_RDONLY);  // inherited unless the start closes it
	// Below 3 it would be one of the standard descriptors that the report lists anyway, and the
	// check would prove nothing.
	ASSERT_GE(stray, 3);
	sigset_t block, previous;
	sigemptyset(&block);
	sigaddset(&block, SIGUSR1);
	// A blocked signal and an ignored one both pass through fork and exec, unlike a handler, which
	// exec resets. The starting code therefore has to undo both for the program to report
	// blocked=0 and sigpipe=default.
	pthread_sigmask(SIG_BLOCK, &block, &previous);
	struct sigaction ignore {}, old {};
	ignore.sa_handler = SIG_IGN;
	sigaction(SIGPIPE, &ignore, &old);
	{
		Section section;
		auto analyzer = build.make(section);
		EXPECT_NE(analyzer->discovery_, nullptr);
	}
	// The process's own signal state is restored before the report is compared, so later cases are
	// not affected by the outcome.
	sigaction(SIGPIPE, &old, nullptr);
	pthread_sigmask(SIG_SETMASK, &previous, nullptr);
	close(stray);
	EXPECT_EQ(readFile(bin + "/report"), "stdin=devnull\nfds=0,1,2\nblocked=0\nsigpipe=default\nargs=0\n");
}

// Text is converted with lexical_cast, so "two" throws where the number 1.5 merely left the
// default. As the constructor does not complete, the analyzer's destructor never runs, and
// whatever was acquired so far must be released on the way out.
TEST(AnalyzerDiscovery, ANonNumericRuntimeValueFailsConstructionAndReleasesEverything) {
	Build build;
	build.engine = "throw" + build.objId;
	build.saveConfig();
	installDiscovery(build.engine,
	                 "{\"runtime\":{\"attachMethod\":\"shared-library\",\"processFramesAsynchronously\":\"two\"}}");
	Section section(std::vector<std::pair<std::string, std::string>>{{"EVENT_POLICY", "3"}});  // no VAE_ENGINES: a reason is set before the throw
	// The recorder is emptied before both readings, so that audit records held in it cannot
	// disturb the comparison. The section is created before the first reading because it is still
	// alive at the second.
	quex_auditlog_recorder_reset();
	const long blocks = quex_memory_live_blocks();
	const long objects = quex_ao2_live_objects();
	EXPECT_THROW(build.make(section), boost::bad_lexical_cast);
	EXPECT_EQ(statusChanges(build.objId).size(), 1u) << "the state change before the throw was reported";
	quex_auditlog_recorder_reset();
	EXPECT_EQ(quex_memory_live_blocks(), blocks) << "configuration, discovery answer and statistics texts released";
	EXPECT_EQ(quex_ao2_live_objects(), objects);
	EXPECT_FALSE(fileExists(build.diagFile())) << "construction ended before the diagnostic file";
}

}  // namespace
