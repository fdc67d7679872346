// Device set-up against the fake Axis camera on loopback: the port names it reports (LF and
// CRLF replies, authentication, redirects, the reply cap, a stalled camera), that no password
// reaches the log, and the fake camera's own Digest.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/fake_camera.h"
#include "sensor_device.h"

using namespace sensor_test;
using quex_fixture::FakeCamera;
using quex_fixture::HttpResponse;

namespace {

const char k_ports_target[] = "/axis-cgi/param.cgi?action=list&group=IOPort";

// Members are destroyed in reverse order of declaration, so device_ goes first, while the camera
// and the attributes it was set up with still exist. Keep it last.
class CameraInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        attrs_.set("DEVIP", camera_.host());
        attrs_.set("HTTP_PORT", camera_.port());
        attrs_.set("USEREVENTS", "[\"IO.7\"]");
    }
    FakeCamera camera_;
    Attrs attrs_;
    std::string id_ = unique_device_id();
    Device device_;
};

struct PortLinesCase {
    const char *name;
    const char *body;
    std::vector<std::pair<const char *, const char *>> names; // key, name ("<none>": absent)
    // Records in the container, not ports: an Input name line adds IO.n and SupervisedPort.n, an
    // Output name line adds OutputPort.n and Relay.n. In the first case I07, I2 and I4 give two
    // each, while IX and the Direction line give none, so 6.
    int count;
};

TEST_F(CameraInitTest, PortNamesFromTheParameterList)
{
    // Leading zeros vanish in the key, so I07 is found as IO.7 and not as IO.07. Case matters: the
    // i1 line gives nothing. 2147483647, the largest signed 32-bit value, is still taken;
    // 99999999999 is not.
    const std::vector<PortLinesCase> cases = {
        {"LF lines",
         "root.IOPort.I07.Input.Name=Door\nroot.IOPort.I2.Output.Name=\nroot.IOPort.IX.Input.Name=A\n"
         "root.IOPort.I3.Direction=input\nroot.IOPort.I4.Output.Name=Siren\n",
         {{"IO.7", "Door"},
          {"SupervisedPort.7", "Door"},
          {"OutputPort.2", ""},
          {"Relay.2", ""},
          {"OutputPort.4", "Siren"},
          {"Relay.4", "Siren"},
          {"IO.07", "<none>"},
          {"IO.3", "<none>"}},
         6},
        {"CRLF lines give the same",
         "root.IOPort.I07.Input.Name=Door\r\nroot.IOPort.I2.Output.Name=\r\nroot.IOPort.IX.Input.Name=A\r\n"
         "root.IOPort.I3.Direction=input\r\nroot.IOPort.I4.Output.Name=Siren\r\n",
         {{"IO.7", "Door"},
          {"SupervisedPort.7", "Door"},
          {"OutputPort.2", ""},
          {"Relay.2", ""},
          {"OutputPort.4", "Siren"},
          {"Relay.4", "Siren"}},
         6},
        {"no digits give port 0; a number past the bound is skipped",
         "root.IOPort.I.Input.Name=Zero\nroot.IOPort.I99999999999.Input.Name=Big\n"
         "root.IOPort.I2147483647.Input.Name=Max\nroot.IOPort.I5Input.Name=NoDot\nroot.IOPort.I6.Inputs.Name=X",
         {{"IO.0", "Zero"}, {"IO.2147483647", "Max"}, {"IO.5", "<none>"}, {"IO.6", "<none>"}},
         4},
        {"lines that do not start the parameter name",
         "IOPort.I1.Input.Name=A\nroot.IOPort.i1.Input.Name=B\nxroot.IOPort.I1.Input.Name=C\n",
         {{"IO.1", "<none>"}},
         0},
        {"a later line for the same port adds another record, the first stays found",
         "root.IOPort.I1.Input.Name=First\nroot.IOPort.I1.Input.Name=Second\n",
         {{"IO.1", "First"}},
         4},
        {"empty body", "", {}, 0},
    };
    HostOptions debug(0, 4);
    for (const PortLinesCase &c : cases) {
        SCOPED_TRACE(c.name);
        camera_.set_io_port_params(c.body);
        LogCapture log;
        ASSERT_EQ(device_.init(attrs_, id_), 0);
        for (auto &n : c.names) {
            EXPECT_EQ(device_.port_name_of(n.first), n.second) << n.first;
        }
        EXPECT_EQ(ao2_container_count(device_->port_names), c.count);
        // The newline is part of the match, so that an expected 4 isn't met by a logged 40.
        EXPECT_TRUE(log.contains("Port name count: " + std::to_string(c.count) + "\n"));
        device_.reset();
    }
}

// One login attempt: what the camera demands, what the device is given, and what must come of it.
// Null leaves the attribute out, while "" sets it to empty text, and the two must behave
// differently.
struct AuthCase {
    FakeCamera::AuthKind kind;
    const char *user;     // attribute USRNAME (null: not set)
    const char *password; // attribute PASSWD (null: not set)
    bool names;
    const char *scheme;   // how the camera saw the answered request
    // Rows that leave this out get pass. The last three set it: an empty camera password makes the
    // device's empty one right, and an explicit pass makes it wrong.
    const char *camera_password = "pass";
};

// Init has to return 0 in the refused rows as well; a failed login costs the port names, not the
// device.
TEST_F(CameraInitTest, AuthenticatesAsTheCameraAsks)
{
    // With both schemes on offer the answer must be Digest. A user without a password attribute,
    // or the reverse, ends with no names and an empty scheme.
    const std::vector<AuthCase> cases = {
        {FakeCamera::AuthKind::none, nullptr, nullptr, true, ""},
        {FakeCamera::AuthKind::basic, "root", "pass", true, "Basic"},
        {FakeCamera::AuthKind::digest, "root", "pass", true, "Digest"},
        {FakeCamera::AuthKind::both, "root", "pass", true, "Digest"},
        {FakeCamera::AuthKind::digest, "root", "wrong", false, ""},
        {FakeCamera::AuthKind::basic, "root", nullptr, false, ""},
        {FakeCamera::AuthKind::basic, nullptr, "pass", false, ""},
        // Both set, the password empty: the credentials still go out.
        {FakeCamera::AuthKind::digest, "root", "", true, "Digest", ""},
        {FakeCamera::AuthKind::basic, "root", "", true, "Basic", ""},
        {FakeCamera::AuthKind::digest, "root", "", false, "", "pass"},
    };
    camera_.set_io_port_params("root.IOPort.I7.Input.Name=Door\n");
    for (const AuthCase &c : cases) {
        // The dash is needed because adding a null char pointer to a std::string is undefined.
        SCOPED_TRACE(std::string("user=") + (c.user ? c.user : "-") + " password=" + (c.password ? c.password : "-") +
                     " want " + c.scheme);
        camera_.set_auth({c.kind, "root", c.camera_password});
        // Built anew for each row rather than taken from attrs_, so that USRNAME or PASSWD from
        // one row can't linger in a row that leaves it out.
        Attrs attrs{{"DEVIP", camera_.host()}, {"HTTP_PORT", camera_.port()}, {"USEREVENTS", "[]"}};
        if (c.user) {
            attrs.set("USRNAME", c.user);
        }
        if (c.password) {
            attrs.set("PASSWD", c.password);
        }
        // The rows share one camera, whose log keeps growing. The size taken here proves that this
        // row added an entry, so log.back() below is neither an earlier row's nor read from an
        // empty vector.
        size_t before = camera_.auth_log().size();
        ASSERT_EQ(device_.init(attrs, id_), 0);
        EXPECT_EQ(device_.port_name_of("IO.7"), c.names ? "Door" : "<none>");
        auto log = camera_.auth_log();
        ASSERT_GT(log.size(), before);
        EXPECT_EQ(log.back().scheme, c.scheme);
        device_.reset();
    }
}

TEST_F(CameraInitTest, LongCredentialsAreNotCut)
{
    // 404 characters with a distinct tail. Digest hashes the whole password, so a copy cut at any
    // length gives another response, the login fails and IO.7 has no name.
    std::string password(400, 'p');
    password += "-end";
    camera_.set_auth({FakeCamera::AuthKind::digest, "operator", password});
    camera_.set_io_port_params("root.IOPort.I7.Input.Name=Door\n");
    attrs_.set("USRNAME", "operator");
    attrs_.set("PASSWD", password);
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(device_.port_name_of("IO.7"), "Door");
}

TEST_F(CameraInitTest, NoPasswordInLogOrRequests)
{
    // Contains characters that have a meaning in a URL, among them %41, which percent-decoding
    // would turn into A.
    const std::string password = "Pw:9c1@d/e?f%41";
    camera_.set_auth({FakeCamera::AuthKind::digest, "operator", password});
    camera_.set_io_port_params("root.IOPort.I7.Input.Name=Door\n");
    attrs_.set("USRNAME", "operator");
    attrs_.set("PASSWD", password);
    attrs_.set("USEREVENTS", "[\"IO.7\",\"Nope\"]");
    HostOptions opts(QUEX_OPT_FLAG_TRACE | QUEX_OPT_FLAG_DEBUG_MODULE, 100);
    LogCapture log;
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    device_->connect_time = quex_tvnow();
    emit_axis_event(device_.get(), "IO.7", "state=1");
    // Torn down before the log is read, so that lines written during tear-down are searched too.
    device_.reset();
    EXPECT_EQ(log.text().find(password), std::string::npos) << log.text();
    // Digest carries the user name in the Authorization header, so only the target is checked for
    // it. The password enters only into a hash and must not appear in the header.
    for (const auto &r : camera_.requests()) {
        EXPECT_EQ(r.target.find("operator"), std::string::npos) << r.target;
        EXPECT_EQ(r.header("Authorization").find(password), std::string::npos);
    }
}

TEST_F(CameraInitTest, MissingOrFailingReplyGivesNoNames)
{
    // Unscripted: the camera answers 404.
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(ao2_container_count(device_->port_names), 0);
    device_.reset();

    // The body holds a valid line that would give two records if it were parsed, so a count of 0
    // shows that the status decides.
    camera_.reply("GET", k_ports_target, HttpResponse::text(500, "root.IOPort.I7.Input.Name=Door\n"));
    LogCapture log;
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(ao2_container_count(device_->port_names), 0);
    EXPECT_FALSE(log.contains("ERROR")) << "a failed port-name request is silent";
}

TEST_F(CameraInitTest, ReplyCap)
{
    std::string lines = "root.IOPort.I7.Input.Name=Door\n";
    // The name line is 31 bytes, so 1048545 '#' characters bring the reply to exactly 1048576. The
    // padding doesn't start a parameter name and so adds no record.
    std::string under = lines + std::string(1024 * 1024 - lines.size(), '#');
    camera_.set_io_port_params(under);
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(device_.port_name_of("IO.7"), "Door") << "a reply of exactly 1 MiB is read";
    device_.reset();

    // One byte over. The Door line stands at the front, well before the cap, so 0 records mean
    // that the part received is thrown away and not parsed.
    camera_.set_io_port_params(under + "#");
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(ao2_container_count(device_->port_names), 0) << "a longer reply is ended";
}

TEST_F(CameraInitTest, RedirectsStayBoundedAndKeepCredentialsHome)
{
    FakeCamera other;
    other.set_io_port_params("root.IOPort.I7.Input.Name=Elsewhere\n");
    camera_.set_auth({FakeCamera::AuthKind::basic, "root", "pass"});
    attrs_.set("USRNAME", "root");
    attrs_.set("PASSWD", "pass");

    // Same camera, another path: followed, with credentials.
    camera_.redirect(k_ports_target, "/moved");
    camera_.reply("GET", "/moved", HttpResponse::text(200, "root.IOPort.I7.Input.Name=Moved\n"));
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(device_.port_name_of("IO.7"), "Moved");
    device_.reset();

    // Another host: followed, never with the credentials.
    camera_.redirect(k_ports_target, "http://localhost:" + other.port() + k_ports_target);
    ASSERT_EQ(device_.init(attrs_, id_), 0);
    EXPECT_EQ(device_.port_name_of("IO.7"), "Elsewhere");
    device_.reset();
    auto seen = other.requests_to("/axis-cgi/param.cgi");
    // Without a request to look at, the loop below would pass having checked nothing.
    ASSERT_FALSE(seen.empty());
    for (auto &r : seen) {
        EXPECT_FALSE(r.has_header("Authorization"));
    }

    // Other protocols are not followed.
    for (std::string location : {std::string("file:///etc/hostname"), "ftp://127.0.0.1:" + other.port() + "/x",
                                 "gopher://127.0.0.1:" + other.port() + "/x"}) {
        SCOPED_TRACE(location);
        camera_.redirect(k_ports_target, location);
        ASSERT_EQ(device_.init(attrs_, id_), 0);
        EXPECT_EQ(ao2_container_count(device_->port_names), 0);
        device_.reset();
    }

    // Five hops are followed, six are not (without authentication: libcurl counts its
    // authentication retry against the same limit).
    camera_.set_auth({});
    for (int hops : {5, 6}) {
        SCOPED_TRACE(std::to_string(hops) + " hops");
        std::string base = "/chain" + std::to_string(hops) + "-";
        camera_.redirect(k_ports_target, base + "1");
        // The redirect above is hop 1 and this loop adds hops - 1 more. For 5: the port target to
        // 1, then 1 to 2, 2 to 3, 3 to 4 and 4 to 5, where the reply waits.
        for (int i = 1; i < hops; ++i) {
            camera_.redirect(base + std::to_string(i), base + std::to_string(i + 1));
        }
        camera_.reply("GET", base + std::to_string(hops), HttpResponse::text(200, "root.IOPort.I7.Input.Name=Far\n"));
        ASSERT_EQ(device_.init(attrs_, id_), 0);
        EXPECT_EQ(device_.port_name_of("IO.7"), hops == 5 ? "Far" : "<none>");
        device_.reset();
    }
}

TEST_F(CameraInitTest, StalledCameraTimesOut)
{
    // The request is accepted but held, so init can come back only through its own time-out.
    camera_.stall(k_ports_target);
    ASSERT_EQ(device_.init(attrs_, id_), 0) << "init goes on without port names";
    EXPECT_EQ(camera_.stalled(), 1u) << "the request was still held when the time-out ended it";
    EXPECT_EQ(ao2_container_count(device_->port_names), 0);
    EXPECT_TRUE(device_.subscribed("IO.7"));
    camera_.release_stalls();
}

// ---- the fake camera itself ------------------------------------------------------------------

TEST(FakeCameraDigest, MatchesTheRfcExamples)
{
    // RFC 7616, section 3.9.1 (MD5).
    EXPECT_EQ(quex_fixture::digest_md5_response("Mufasa", "http-auth@example.org", "Circle of Life", "GET",
                                                "/dir/index.html", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v",
                                                "00000001", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ"),
              "8ca523f5e9506fed4657c9700eebdbec");
    // RFC 2617, section 3.5.
    EXPECT_EQ(quex_fixture::digest_md5_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                                "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001",
                                                "0a4f113b"),
              "6629fae49393a05397450978507c4ef1");
}

// One GET with libcurl; returns the status and fills the WWW-Authenticate headers.
long get(const std::string &url, const std::string &authorization, std::vector<std::string> &challenges)
{
    CURL *c = curl_easy_init();
    curl_slist *headers = nullptr;
    if (!authorization.empty()) {
        // libcurl copies the string, so the temporary may die here; the list itself must live
        // until the transfer is over and is freed after it.
        headers = curl_slist_append(headers, ("Authorization: " + authorization).c_str());
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // The unary plus turns the lambda into a plain function pointer, which the variadic
    // curl_easy_setopt needs. Returning the full size tells libcurl that the bytes were taken;
    // another count would abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char *, size_t s, size_t n, void *) { return s * n; });
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char *d, size_t s, size_t n, void *p) {
        std::string line(d, s * n);
        if (line.rfind("WWW-Authenticate:", 0) == 0) {
            static_cast<std::vector<std::string> *>(p)->push_back(line);
        }
        return s * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &challenges);
    // Stays 0 when the transfer itself fails. A 401 is still CURLE_OK, because CURLOPT_FAILONERROR
    // isn't set.
    long code = 0;
    if (curl_easy_perform(c) == CURLE_OK) {
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    return code;
}

// Cuts out the text between nonce=" and the next quote; 7 is the length of that opening. With the
// match at 10 and the closing quote at 20, the value starts at 17 and has 3 characters. Without a
// nonce the result is empty.
std::string nonce_of(const std::string &challenge)
{
    size_t p = challenge.find("nonce=\"");
    return p == std::string::npos ? "" : challenge.substr(p + 7, challenge.find('"', p + 7) - p - 7);
}

TEST(FakeCameraDigest, OffersBothAndTellsStaleNonces)
{
    FakeCamera cam;
    cam.set_auth({FakeCamera::AuthKind::both, "root", "pass", "cam"});
    cam.reply("GET", "/x", HttpResponse::text(200, "ok"));
    std::vector<std::string> challenges;
    ASSERT_EQ(get(cam.base_url() + "/x", "", challenges), 401);
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0].find("Digest realm=\"cam\""), std::string::npos);
    EXPECT_NE(challenges[0].find("qop=\"auth\""), std::string::npos);
    EXPECT_NE(challenges[1].find("Basic realm=\"cam\""), std::string::npos);
    std::string nonce = nonce_of(challenges[0]);
    ASSERT_FALSE(nonce.empty());

    // Builds the header by hand, which lets the test pair any nonce with any password. The uri, nc
    // and cnonce in the text must equal those hashed, or the camera would compute another
    // response.
    auto digest = [&](const std::string &n, const std::string &password) {
        return "Digest username=\"root\", realm=\"cam\", nonce=\"" + n + "\", uri=\"/x\", qop=auth, nc=00000001, " +
               "cnonce=\"abc\", response=\"" +
               quex_fixture::digest_md5_response("root", "cam", password, "GET", "/x", n, "00000001", "abc") + "\"";
    };
    challenges.clear();
    EXPECT_EQ(get(cam.base_url() + "/x", digest(nonce, "pass"), challenges), 200);
    EXPECT_EQ(get(cam.base_url() + "/x", digest(nonce, "nope"), challenges), 401);
    EXPECT_EQ(get(cam.base_url() + "/x", "Basic cm9vdDpwYXNz", challenges), 200);

    cam.expire_nonces();
    // Drops the challenge of the earlier 401, which would otherwise still be entry 0.
    challenges.clear();
    // In Digest, stale=true tells the client that only its nonce is too old and the password was
    // right. So the wrong password must not get the flag, while the right one with the same nonce
    // must.
    EXPECT_EQ(get(cam.base_url() + "/x", digest(nonce, "nope"), challenges), 401);
    ASSERT_FALSE(challenges.empty());
    EXPECT_EQ(challenges[0].find("stale=true"), std::string::npos) << "a wrong password is not a stale nonce";
    challenges.clear();
    EXPECT_EQ(get(cam.base_url() + "/x", digest(nonce, "pass"), challenges), 401);
    ASSERT_FALSE(challenges.empty());
    EXPECT_NE(challenges[0].find("stale=true"), std::string::npos);
    EXPECT_TRUE(cam.auth_log().back().stale);
    std::string fresh = nonce_of(challenges[0]);
    EXPECT_NE(fresh, nonce);
    EXPECT_EQ(get(cam.base_url() + "/x", digest(fresh, "pass"), challenges), 200);

    // A route of its own: open while the rest of the camera asks for credentials.
    cam.reply("GET", "/open", HttpResponse::text(200, "ok"));
    cam.set_route_auth("/open", {});
    EXPECT_EQ(get(cam.base_url() + "/open", "", challenges), 200);
    EXPECT_EQ(get(cam.base_url() + "/x", "", challenges), 401);
}

} // namespace
