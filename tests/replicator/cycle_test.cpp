// The replication cycle against a fake watchlist API: envelope checks, multi-cycle scenarios with
// the store and the face tree compared after each cycle, and the handling of unsafe or broken
// input from the server.
#include "cycle_support.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include <climits>
#include <functional>
#include <set>

using namespace ostravine::replicator;
using namespace rep_test;
using Watchlist = Fake::Watchlist;
using Entry = Fake::Entry;
using Fault = Fake::Fault;

namespace {

Entry plate(const std::string& wl, const std::string& id, const std::string& text,
            const std::string& description)
{
    return {wl, id, description, {Fake::base64(text)}};
}

Entry person(const std::string& wl, const std::string& id, const std::string& name,
             const std::vector<std::string>& pictures)
{
    Entry e{wl, id, name, {}};
    for (const auto& p : pictures) e.entry.push_back(Fake::base64(p));
    return e;
}

Watchlist cars(long long updated_at = 100)
{
    Watchlist wl;
    wl.id = "wl-cars";
    wl.type_id = 1;
    wl.updated_at = updated_at;
    wl.name = "Cars";
    wl.action = "alert";
    wl.description = "stolen";
    wl.threshold = "0.35";
    wl.entries = {plate("wl-cars", "e-1", "AB123", "red car"),
                  plate("wl-cars", "e-2", "CD456", "blue van")};
    return wl;
}

Watchlist faces(long long updated_at = 200)
{
    Watchlist wl;
    wl.id = "wl-faces";
    wl.type_id = 2;
    wl.updated_at = updated_at;
    wl.name = "Staff";
    wl.action = "notify";
    wl.description = "staff";
    wl.threshold = "\"0.5\"";
    wl.entries = {person("wl-faces", "p-1", "Jane", {"PNG1", "PNG2"})};
    return wl;
}

// The facial watchlist with two people of one picture each, Jane (p-1) and John (p-2).
Watchlist jane_and_john()
{
    Watchlist wl = faces(10);
    wl.entries = {person("wl-faces", "p-1", "Jane", {"PNG1"}),
                  person("wl-faces", "p-2", "John", {"PNG2"})};
    return wl;
}

std::string ids_dump(const std::string& ids_json)
{
    return host_dump(ids_json);
}

std::string list_dump(const std::vector<std::pair<std::string, long long>>& lists)
{
    std::string json = "[";
    for (const auto& [id, at] : lists)
        json += std::string(json.size() > 1 ? "," : "") + "{\"watchlist_id\":\"" + id +
                "\",\"updated_at\":" + std::to_string(at) + "}";
    return host_dump(json + "]");
}

// Makes a directory immutable while it lives, so that even a privileged process can neither
// remove it nor change what is in it: a removal that fails however often it is tried.
class Immutable {
public:
    explicit Immutable(const std::string& path) : path_(path) { set(true); }
    ~Immutable() { release(); }
    Immutable(const Immutable&) = delete;
    Immutable& operator=(const Immutable&) = delete;
    bool held() const { return held_; }
    void release()
    {
        if (held_) set(false);
    }

private:
    void set(bool on)
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd == -1) return;
        int flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            if (ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) held_ = on;
        }
        close(fd);
    }

    std::string path_;
    bool held_ = false;
};

class Cycle : public CycleTest {
protected:
    void SetUp() override
    {
        CycleTest::SetUp();
        server_.set_miss_action(1, "ignore");
        server_.set_miss_action(2, "alert");
    }
};

TEST_F(Cycle, FirstCycleChangesNoChangeDeletionAndRestart)
{
    server_.put_watchlist(cars());
    server_.put_watchlist(faces());

    // First cycle: everything since time stamp 0.
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(server_.targets(),
              (std::vector<std::string>{"/api/watchlist/updates?ts=0", "/api/watchlist/watchlist",
                                        "/api/watchlist/types", "/api/watchlist/miss/action/1",
                                        "/api/watchlist/miss/action/2"}));
    const Contents first_store = {
        {"AB123", "[\"wl-cars\",\"red car\"]"},
        {"CD456", "[\"wl-cars\",\"blue van\"]"},
        {"wl-cars",
         "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
         "[\"AB123\",\"CD456\"]}"},
        {"p-1", "[\"wl-faces\",\"Jane\"]"},
        {"wl-faces",
         "{\"a\":\"notify\",\"d\":\"staff\",\"far\":\"0.5\",\"n\":\"Staff\",\"t\":\"2\",\"e\":"
         "[\"p-1\"]}"},
        {"__LPR__", "ignore"},
        {"__FACE__", "alert"},
        {"__prev_wl_json__", list_dump({{"wl-cars", 100}, {"wl-faces", 200}})},
        {"__prev_wl_ids__", ids_dump("[\"wl-cars\",\"wl-faces\"]")},
        {"__updated_at__", "201"},
    };
    EXPECT_EQ(store_contents(), first_store);
    const Contents first_tree = {
        {"miss", "alert\n"},
        {"wl-faces/", ""},
        {"wl-faces/info", "action = notify\nname = Staff\ndescription = staff\nthreshold = 0.5\n"},
        {"wl-faces/p-1/", ""},
        {"wl-faces/p-1/name.txt", "Jane"},
        {"wl-faces/p-1/1.png", "PNG1"},
        {"wl-faces/p-1/2.png", "PNG2"},
    };
    EXPECT_EQ(tree_contents(), first_tree);

    // No change: asked from the stored time stamp, nothing written but the miss action of the
    // types other than the facial one, which is unchanged.
    server_.clear_log();
    log_.clear();
    {
        StoreWrites writes;
        ASSERT_TRUE(replicate_db());
        EXPECT_EQ(writes.counts(), (std::map<std::string, int>{{"__LPR__", 1}}));
    }
    EXPECT_EQ(server_.targets().at(0), "/api/watchlist/updates?ts=201");
    EXPECT_TRUE(log_.has("Nothing to update"));
    EXPECT_EQ(store_contents(), first_store);
    EXPECT_EQ(tree_contents(), first_tree);

    // Changes: a plate replaced, a person with fewer pictures, a new person.
    Watchlist c = cars(300);
    c.entries = {plate("wl-cars", "e-1", "AB123", "red car"),
                 plate("wl-cars", "e-3", "EF789", "green")};
    server_.put_watchlist(c);
    Watchlist f = faces(310);
    f.entries = {person("wl-faces", "p-1", "Jane", {"PNG3"}),
                 person("wl-faces", "p-2", "John", {"PNG4"})};
    server_.put_watchlist(f);
    ASSERT_TRUE(replicate_db());
    Contents store = store_contents();
    EXPECT_EQ(store.count("CD456"), 0u);
    EXPECT_EQ(store["EF789"], "[\"wl-cars\",\"green\"]");
    EXPECT_EQ(store["wl-cars"],
              "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
              "[\"AB123\",\"EF789\"]}");
    EXPECT_EQ(store["p-2"], "[\"wl-faces\",\"John\"]");
    EXPECT_EQ(store["__updated_at__"], "311");
    Contents tree = tree_contents();
    EXPECT_EQ(tree["wl-faces/p-1/1.png"], "PNG3");
    EXPECT_EQ(tree.count("wl-faces/p-1/2.png"), 0u);
    EXPECT_EQ(tree["wl-faces/p-2/name.txt"], "John");

    // A facial watchlist deleted on the server: its records and its directory go.
    server_.remove_watchlist("wl-faces");
    ASSERT_TRUE(replicate_db());
    store = store_contents();
    for (const char* key : {"wl-faces", "p-1", "p-2"}) EXPECT_EQ(store.count(key), 0u) << key;
    EXPECT_EQ(store["__updated_at__"], "311");
    EXPECT_EQ(store["__prev_wl_ids__"], ids_dump("[\"wl-cars\"]"));
    EXPECT_EQ(tree_contents(), (Contents{{"miss", "alert\n"}}));

    // Only the facial miss action changes: the miss file is rewritten, nothing else.
    server_.set_miss_action(2, "ignore");
    log_.clear();
    ASSERT_TRUE(replicate_db());
    EXPECT_TRUE(log_.has("Updated miss action to 'ignore'"));
    EXPECT_EQ(tree_contents(), (Contents{{"miss", "ignore\n"}}));
    EXPECT_EQ(stored("__FACE__"), "ignore");

    // A restart wipes everything; the first cycle rebuilds it, miss file and key included.
    restart();
    EXPECT_EQ(store_contents(), Contents{});
    EXPECT_EQ(tree_contents(), Contents{});
    server_.clear_log();
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(server_.targets().at(0), "/api/watchlist/updates?ts=0");
    store = store_contents();
    EXPECT_EQ(store["__FACE__"], "ignore");
    EXPECT_EQ(store["__updated_at__"], "301");
    EXPECT_EQ(store["EF789"], "[\"wl-cars\",\"green\"]");
    EXPECT_EQ(tree_contents(), (Contents{{"miss", "ignore\n"}}));
}

struct EnvelopeCase {
    const char* name;
    const char* reply;  // null: no reply at all
    int accepted;
    bool result;
    const char* level;  // of the line holding `log`
    const char* log;    // "" for nothing logged
    bool has_data;
};

// The captured line that holds `text`, "" when there is none.
std::string line_with(const std::string& all, const std::string& text)
{
    const auto at = all.find(text);
    if (at == std::string::npos) return "";
    const auto begin = all.rfind('\n', at);
    const auto end = all.find('\n', at);
    return all.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - begin - 1);
}

TEST_F(Cycle, EnvelopeChecks)
{
    const std::vector<EnvelopeCase> cases = {
        {"success", R"({"code":200,"error":"","data":[1]})", 200, true, "", "", true},
        {"success without data", R"({"code":200,"error":""})", 200, true, "", "", false},
        {"200 with an error text", R"({"code":200,"error":"slow","data":[]})", 200, true,
         "NOTICE", "Request '/x' failed with code 200: slow", true},
        {"accepted 404", R"({"code":404,"error":"none","data":null})", 404, true, "NOTICE",
         "Request '/x' failed with code 404: none", true},
        {"404 where only 200 is accepted", R"({"code":404,"error":"none"})", 200, false,
         "ERROR", "Request '/x' failed with code 404: none", false},
        {"server error", R"({"code":500,"error":"boom"})", 404, false, "ERROR",
         "Request '/x' failed with code 500: boom", false},
        {"code far beyond 32 bits", R"({"code":4294967496,"error":""})", 200, false, "ERROR",
         "failed with code 4294967496", false},
        {"code is a text", R"({"code":"200","error":""})", 200, false, "ERROR",
         "Wrong json format: ", false},
        {"no error member", R"({"code":200})", 200, false, "ERROR", "Wrong json format: ",
         false},
        {"not an object", R"([1,2])", 200, false, "ERROR", "Wrong json format: [1,2]", false},
        {"no reply", nullptr, 200, false, "ERROR", "Wrong json format: null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quex_json* reply = c.reply ? quex_json_load_string(c.reply, nullptr) : nullptr;
        ASSERT_TRUE(!c.reply || reply);
        quex_json* data = reinterpret_cast<quex_json*>(1);
        log_.clear();
        EXPECT_EQ(check_js(reply, "/x", c.accepted, &data), c.result);
        EXPECT_EQ(data != nullptr, c.has_data);
        if (*c.log) {
            const std::string line = line_with(log_.text(), c.log);
            EXPECT_NE(line, "") << log_.text();
            EXPECT_NE(line.find(std::string(" ") + c.level + "["), std::string::npos) << line;
        } else {
            EXPECT_EQ(log_.text(), "");
        }
        quex_json_unref(reply);
    }
}

// A failed request, a reply that fails its check, or a missing "data" ends the cycle with false
// before anything is written, and every exit releases what the cycle held.
TEST_F(Cycle, FailedRequestsEndTheCycleAndReleaseEverything)
{
    server_.put_watchlist(cars());
    server_.put_watchlist(faces());
    struct FaultCase {
        const char* name;
        const char* path;
        Fault fault;
    };
    const std::vector<FaultCase> cases = {
        {"updates transport", "/api/watchlist/updates", {Fault::transport, ""}},
        {"updates envelope", "/api/watchlist/updates", {Fault::reply, R"({"code":500,"error":"x"})"}},
        {"updates null reply", "/api/watchlist/updates", {Fault::reply, "null"}},
        {"watchlists transport", "/api/watchlist/watchlist", {Fault::transport, ""}},
        {"watchlists without data", "/api/watchlist/watchlist", {Fault::reply, R"({"code":200,"error":""})"}},
        {"watchlists data not an array", "/api/watchlist/watchlist", {Fault::data, R"({"watchlist_id":"wl-cars"})"}},
        {"watchlists data null", "/api/watchlist/watchlist", {Fault::data, "null"}},
        {"types transport", "/api/watchlist/types", {Fault::transport, ""}},
        {"types envelope", "/api/watchlist/types", {Fault::reply, R"({"code":"200"})"}},
        {"miss action transport", "/api/watchlist/miss/action/2", {Fault::transport, ""}},
        {"miss action envelope", "/api/watchlist/miss/action/1", {Fault::reply, R"({"code":500,"error":""})"}},
    };
    ASSERT_TRUE(replicate_db());
    const Contents before = store_contents();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_.clear_faults();
        server_.add_fault(c.path, c.fault);
        server_.remove_watchlist("wl-faces");  // would be deleted by a completed cycle
        const long blocks = quex_memory_live_blocks();
        EXPECT_FALSE(replicate_db());
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
        EXPECT_EQ(store_contents(), before);
    }
    server_.clear_faults();
    // Completed cycles, with and without changes, release everything too.
    for (int round = 0; round < 2; ++round) {
        const long blocks = quex_memory_live_blocks();
        EXPECT_TRUE(replicate_db());
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
    }
    EXPECT_EQ(stored("wl-faces"), "<absent>");
    // An empty list still means "no watchlists".
    server_.remove_watchlist("wl-cars");
    EXPECT_TRUE(replicate_db());
    EXPECT_EQ(stored("wl-cars"), "<absent>");
    EXPECT_EQ(stored("AB123"), "<absent>");
}

// A server that keeps its HTTP status equal to its envelope's code: a JSON reply with an error
// status reaches the cycle, which judges its envelope as with HTTP 200, so an accepted miss-action
// 404 changes nothing and a failure is told in the server's own words; an error page is a failed
// request, never read as an envelope.
TEST_F(Cycle, ErrorStatusesOfAServerThatKeepsThemEqualToItsCodes)
{
    server_.put_watchlist(cars());
    server_.put_watchlist(faces());
    server_.clear_miss_action(2);  // the facial type has none: code 404
    ASSERT_TRUE(replicate_db());
    const Contents with_http_200 = store_contents();
    ASSERT_EQ(with_http_200.count("__LPR__"), 1u);

    struct Case {
        const char* name;
        const char* fault_path;  // null: the model's own replies
        Fault fault;
        bool result;
        std::vector<std::pair<const char*, std::string>> logged;  // level, text of a line
        std::pair<const char*, const char*> never;  // no line at this level ("": any) holds this
    };
    const std::string miss_path = "/api/watchlist/miss/action/2";
    const std::string updates_path = "/api/watchlist/updates?ts=0";
    const std::vector<Case> cases = {
        {"a miss action answered 404",
         nullptr,
         {},
         true,
         {{"NOTICE", "REST request api-watchlist " + miss_path + " answered HTTP status 404"},
          {"NOTICE", "Request '" + miss_path + "' failed with code 404: no miss action"},
          {"WARNING", "Miss action for 'FACE' is null or not a string"}},
         {"WARNING", "answered HTTP status"}},
        {"updates answered 500 with the server's error",
         "/api/watchlist/updates",
         {Fault::reply, R"({"code":500,"error":"database down","data":null})", 500},
         false,
         {{"ERROR", "Request '" + updates_path + "' failed with code 500: database down"}},
         {"WARNING", "answered HTTP status"}},
        {"an HTML error page",
         "/api/watchlist/updates",
         {Fault::reply, "<html><body><h1>404 Not Found</h1></body></html>", 404, "text/html"},
         false,
         {{"WARNING", "REST request api-watchlist " + updates_path + " answered HTTP status 404"}},
         {"", "Wrong json format"}},
    };
    server_.set_status_follows_code(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        server_.clear_faults();
        if (c.fault_path) server_.add_fault(c.fault_path, c.fault);
        log_.clear();
        const long blocks = quex_memory_live_blocks();
        EXPECT_EQ(replicate_db(), c.result);
        EXPECT_EQ(quex_memory_live_blocks(), blocks);
        EXPECT_EQ(store_contents(), c.result ? with_http_200 : Contents{});
        for (const auto& [level, text] : c.logged) {
            const std::string line = line_with(log_.text(), text);
            EXPECT_NE(line, "") << text << "\n" << log_.text();
            EXPECT_NE(line.find(std::string("] ") + level + "["), std::string::npos) << line;
        }
        std::istringstream lines(log_.text());
        for (std::string line; std::getline(lines, line);)
            EXPECT_FALSE(line.find(c.never.second) != std::string::npos &&
                         line.find(std::string("] ") + c.never.first) != std::string::npos)
                << line;
    }
}

TEST_F(Cycle, StoredTimeStampMustBeADecimalNumber)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"42", "42"},
        {"-7", "-7"},
        {"9223372036854775807", "9223372036854775807"},
        {"9223372036854775808", "0"},
        {"1&ts=2", "0"},
        {"12 ", "0"},
        {"", "0"},
        {"abc", "0"},
    };
    for (const auto& [value, ts] : cases) {
        SCOPED_TRACE(value);
        ASSERT_TRUE(put_into_db("__updated_at__", value));
        server_.clear_log();
        replicate_db();
        ASSERT_FALSE(server_.targets().empty());
        EXPECT_EQ(server_.targets()[0], "/api/watchlist/updates?ts=" + ts);
    }
}

TEST_F(Cycle, KeysFromTheServerNeverReplaceReservedKeys)
{
    Watchlist forged = cars(50);
    forged.id = "__updated_at__";
    Watchlist lists = cars(60);
    lists.entries = {plate("wl-cars", "e-1", "__LPR__", "forged"),
                     plate("wl-cars", "e-2", "AB123", "red car")};
    server_.put_watchlist(forged);
    server_.put_watchlist(lists);
    server_.set_types(R"([{"watchlist_type_id":1,"name":"LPR"},{"watchlist_type_id":3,"name":"prev_wl_ids"}])");
    server_.set_miss_action(3, "forged");
    ASSERT_TRUE(replicate_db());
    const Contents store = store_contents();
    EXPECT_EQ(store.at("__updated_at__"), "61");
    EXPECT_EQ(store.at("__LPR__"), "ignore");
    EXPECT_EQ(store.at("__prev_wl_ids__"), ids_dump("[\"wl-cars\"]"));
    EXPECT_EQ(store.at("wl-cars"),
              "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
              "[\"AB123\"]}");
    EXPECT_TRUE(log_.has("Refusing watchlist_id='__updated_at__'"));
    EXPECT_TRUE(log_.has("Refusing entry='__LPR__'"));
    EXPECT_TRUE(log_.has("Refusing miss action key '__prev_wl_ids__'"));
}

// A plate that two lists hold has one record; it names the list written last, and a list that
// lets go of the plate, or is deleted, deletes the record only while the record names that list.
TEST_F(Cycle, SharedPlateStaysWithTheListThatOwnsIt)
{
    auto lpr = [](const std::string& id, long long at, std::vector<Entry> entries) {
        Watchlist wl = cars(at);
        wl.id = id;
        wl.entries = std::move(entries);
        return wl;
    };
    server_.put_watchlist(lpr("wl-a", 10, {plate("wl-a", "e-1", "AB123", "in a")}));
    server_.put_watchlist(lpr("wl-b", 20, {plate("wl-b", "e-2", "AB123", "in b")}));
    server_.put_watchlist(lpr("wl-c", 30, {plate("wl-c", "e-3", "XY1", "in c")}));
    server_.put_watchlist(lpr("wl-d", 40, {plate("wl-d", "e-4", "XY1", "in d")}));
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("AB123"), "[\"wl-b\",\"in b\"]");
    EXPECT_EQ(stored("XY1"), "[\"wl-d\",\"in d\"]");

    server_.remove_watchlist("wl-a");
    server_.put_watchlist(lpr("wl-c", 50, {}));
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("wl-a"), "<absent>");
    EXPECT_EQ(stored("AB123"), "[\"wl-b\",\"in b\"]");
    EXPECT_EQ(stored("XY1"), "[\"wl-d\",\"in d\"]");
    EXPECT_TRUE(log_.has("Keeping entry='AB123'"));
    EXPECT_TRUE(log_.has("Keeping entry='XY1'"));

    server_.put_watchlist(lpr("wl-b", 60, {}));
    server_.put_watchlist(lpr("wl-d", 60, {}));
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("AB123"), "<absent>");
    EXPECT_EQ(stored("XY1"), "<absent>");
}

TEST_F(Cycle, BadUpdatesAreSkippedAndTheTimeStampAdvances)
{
    Watchlist bad_threshold = cars(10);
    bad_threshold.id = "wl-1";
    bad_threshold.threshold = "\"abc\"";
    bad_threshold.entries = {plate("wl-1", "e-1", "AA111", "kept")};
    Watchlist bad_entry = cars(20);
    bad_entry.id = "wl-2";
    bad_entry.entries = {plate("wl-2", "e-2", "unused", "x"), plate("wl-2", "e-3", "BB222", "y"),
                         plate("wl-2", "e-5", std::string("\0AB", 3), "decodes to no key")};
    std::string json = Fake::update_json(bad_entry);
    json.replace(json.find("\"" + Fake::base64("unused") + "\""), Fake::base64("unused").size() + 2, "5");
    Watchlist good = cars(30);
    good.id = "wl-3";
    good.threshold = "1";
    good.entries = {plate("wl-3", "e-4", "CC333", "z")};
    server_.put_watchlist(bad_threshold);
    server_.put_raw_update("wl-2", 20, json);
    server_.put_watchlist(good);

    ASSERT_TRUE(replicate_db());
    const Contents store = store_contents();
    EXPECT_TRUE(log_.has("Wrong jsUpdWl data"));
    EXPECT_TRUE(log_.has("Fail to process entry[0]"));
    EXPECT_TRUE(log_.has("Fail to process entry[2]"));
    EXPECT_EQ(store.count("wl-1"), 0u);
    EXPECT_EQ(store.at("AA111"), "[\"wl-1\",\"kept\"]");  // the entry writes stand
    EXPECT_EQ(store.at("wl-2"),
              "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
              "[\"BB222\"]}");
    EXPECT_EQ(store.at("wl-3"),
              "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"1\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
              "[\"CC333\"]}");
    EXPECT_EQ(store.at("__updated_at__"), "31");
}

TEST_F(Cycle, RecordTextsAreEscapedAndThresholdsFormatted)
{
    Watchlist wl = cars(10);
    wl.description = "say \"hi\"\\ now\n";
    wl.threshold = "0.0000001";
    wl.entries = {plate("wl-cars", "e-1", std::string("AB1\0junk", 8), "plate with a \"quote\"")};
    server_.put_watchlist(wl);
    ASSERT_TRUE(replicate_db());
    quex_json* record = quex_json_load_string(stored("wl-cars").c_str(), nullptr);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(quex_json_string_get(quex_json_object_get(record, "d")), "say \"hi\"\\ now\n");
    EXPECT_STREQ(quex_json_string_get(quex_json_object_get(record, "far")), "1e-07");
    EXPECT_STREQ(quex_json_string_get(quex_json_array_get(quex_json_object_get(record, "e"), 0)),
                 "AB1");  // the key ends at the decoded NUL
    quex_json_unref(record);
    EXPECT_EQ(stored("AB1"), "[\"wl-cars\",\"plate with a \\\"quote\\\"\"]");
}

TEST_F(Cycle, LargestUpdatedAtSaturates)
{
    server_.put_watchlist(cars(LLONG_MAX));
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__updated_at__"), "9223372036854775807");
}

TEST_F(Cycle, FacialMissActionIsWrittenEvenWhenEmpty)
{
    server_.set_miss_action(2, "");
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__FACE__"), "");
    EXPECT_EQ(read_file(miss_file_path), "\n");
    // A miss action that goes away is stored again when it comes back.
    server_.clear_miss_action(2);
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__FACE__"), "<absent>");
    server_.set_miss_action(2, "");
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__FACE__"), "");
}

TEST_F(Cycle, LineBreaksNeverForgeLinesOfTheInfoAndMissFiles)
{
    Watchlist wl = faces(10);
    wl.name = "Staff\nthreshold = 0";
    wl.action = "notify\r\naction = ignore";
    server_.put_watchlist(wl);
    server_.set_miss_action(2, "alert\nignore");
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(read_file(faces_dir_path + "/wl-faces/info"),
              "action = notify  action = ignore\nname = Staff threshold = 0\n"
              "description = staff\nthreshold = 0.5\n");
    EXPECT_EQ(read_file(miss_file_path), "alert ignore\n");
    EXPECT_EQ(stored("__FACE__"), "alert\nignore");  // the store keeps the text as sent
}

TEST_F(Cycle, ServerNamesThatAreNoPathPartsAreRefused)
{
    TempDir outside;
    Watchlist dots = faces(10);
    dots.id = "..";
    dots.entries = {person("..", "p-1", "A", {"X"})};
    Watchlist slash = faces(20);
    slash.id = "a/b";
    slash.entries = {};
    Watchlist good = faces(30);
    good.entries = {person("wl-faces", "..", "B", {"X"}), person("wl-faces", "x/y", "C", {"X"}),
                    person("wl-faces", "bad\nname", "D", {"X"}), person("../wl-faces", "p-9", "E", {"X"}),
                    person("wl-faces", "p-2", "F", {"PNG"})};
    server_.put_watchlist(dots);
    server_.put_watchlist(slash);
    server_.put_watchlist(good);
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(tree_contents(),
              (Contents{{"miss", "alert\n"},
                        {"wl-faces/", ""},
                        {"wl-faces/info", "action = notify\nname = Staff\ndescription = staff\nthreshold = 0.5\n"},
                        {"wl-faces/p-2/", ""},
                        {"wl-faces/p-2/1.png", "PNG"},
                        {"wl-faces/p-2/name.txt", "F"}}));
    EXPECT_FALSE(exists(db_dir_path + "/info"));
    EXPECT_FALSE(exists(db_dir_path + "/p-1"));
    EXPECT_TRUE(log_.has("Refusing watchlist_id='..'"));
    EXPECT_TRUE(log_.has("Refusing watchlist_id='a/b'"));
    EXPECT_TRUE(log_.has("watchlist_entry_id='x/y'"));

    // Removal takes its path parts from stored texts: a tampered record and a link planted in
    // the tree touch nothing outside it.
    ASSERT_EQ(quex_mkdir((dir_.path() + "/victim").c_str(), 0755), 0);
    write_file(dir_.path() + "/victim/file", "keep");
    write_file(outside.path() + "/file", "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (faces_dir_path + "/wl-faces/p-link").c_str()), 0);
    ASSERT_TRUE(put_into_db("wl-faces",
                            "{\"a\":\"notify\",\"d\":\"staff\",\"far\":\"0.5\",\"n\":\"Staff\","
                            "\"t\":\"2\",\"e\":[\"p-2\",\"../../victim\",\"p-link\"]}"));
    good.updated_at = 40;
    server_.put_watchlist(good);
    ASSERT_TRUE(replicate_db());
    EXPECT_TRUE(log_.has("Refusing to delete 'wl-faces/../../victim'"));
    EXPECT_EQ(read_file(dir_.path() + "/victim/file"), "keep");
    EXPECT_FALSE(exists(faces_dir_path + "/wl-faces/p-link"));
    EXPECT_EQ(read_file(outside.path() + "/file"), "keep");

    // A deleted facial watchlist whose stored record names a directory outside the tree.
    ASSERT_TRUE(put_into_db("__prev_wl_json__", "[]"));
    ASSERT_TRUE(put_into_db("__prev_wl_ids__", "[\"wl-faces\",\"../victim\"]"));
    ASSERT_TRUE(put_into_db("../victim", "{\"t\":\"2\",\"e\":[]}"));
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(read_file(dir_.path() + "/victim/file"), "keep");
    EXPECT_TRUE(log_.has("Refusing to delete '../victim'"));
}

TEST_F(Cycle, FailedFaceTreeStepFailsTheCycleUntilItSucceeds)
{
    struct Spoil {
        const char* name;
        std::function<void()> spoil, mend;
        const char* log;
    };
    const std::vector<Spoil> cases = {
        {"watchlist directory is a file",
         [] { write_file(faces_dir_path + "/wl-faces", "in the way"); },
         [] { unlink((faces_dir_path + "/wl-faces").c_str()); },
         "Could not create directory by path"},
        {"lock file missing", [] { unlink(lock_file_path.c_str()); },
         [] { write_file(lock_file_path, ""); }, "interprocess exception caught"},
    };
    long long at = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = stored("__updated_at__");
        server_.put_watchlist(faces(at));
        c.spoil();
        log_.clear();
        EXPECT_FALSE(replicate_db());
        EXPECT_TRUE(log_.has(c.log)) << log_.text();
        EXPECT_EQ(stored("__updated_at__"), before);
        c.mend();
        EXPECT_TRUE(replicate_db());
        EXPECT_EQ(stored("__updated_at__"), std::to_string(at + 1));
        EXPECT_EQ(read_file(faces_dir_path + "/wl-faces/p-1/1.png"), "PNG1");
        at += 10;
    }
}

TEST_F(Cycle, PicturesKeepTheirPlacesAndNamesAreWritten)
{
    Watchlist wl = faces(10);
    std::string json = Fake::update_json(wl);
    // Pictures: a base64 text, the number 5, and a text that decodes to nothing.
    const std::string pictures = "[\"" + Fake::base64("PNG1") + "\",\"" + Fake::base64("PNG2") + "\"]";
    json.replace(json.find(pictures), pictures.size(),
                 "[\"" + Fake::base64("PNG1") + "\",5,\"\"]");
    server_.put_raw_update("wl-faces", 10, json);
    ASSERT_TRUE(replicate_db());
    const Contents tree = tree_contents();
    EXPECT_EQ(tree.at("wl-faces/p-1/1.png"), "PNG1");
    EXPECT_EQ(tree.count("wl-faces/p-1/2.png"), 0u);
    EXPECT_EQ(tree.at("wl-faces/p-1/3.png"), "");
    EXPECT_TRUE(log_.has("entry[1]: not a string"));
}

// The lock file and the miss file lie in the tree's root beside the watchlists' directories: a
// facial watchlist named like one of them is stored, never given a directory, and its deletion
// leaves both files alone.
TEST_F(Cycle, LockAndMissAreNoWatchlistDirectories)
{
    Watchlist lock = faces(10);
    lock.id = "lock";
    lock.entries = {person("lock", "p-1", "A", {"X"})};
    Watchlist miss = faces(20);
    miss.id = "miss";
    miss.entries = {person("miss", "p-2", "B", {"Y"})};
    server_.put_watchlist(lock);
    server_.put_watchlist(miss);
    struct stat before;
    ASSERT_EQ(stat(lock_file_path.c_str(), &before), 0);
    const auto lock_file_kept = [&] {
        struct stat now;
        return stat(lock_file_path.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
               now.st_ino == before.st_ino;
    };
    const Contents tree = {{"miss", "alert\n"}};

    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(tree_contents(), tree);
    EXPECT_TRUE(lock_file_kept());
    EXPECT_NE(stored("lock"), "<absent>");
    EXPECT_NE(stored("miss"), "<absent>");
    EXPECT_EQ(stored("__updated_at__"), "21");
    EXPECT_TRUE(log_.has("Refusing watchlist_id='lock'"));
    EXPECT_TRUE(log_.has("Refusing watchlist_id='miss'"));
    EXPECT_TRUE(log_.has("watchlist_id='lock', watchlist_entry_id='p-1'"));

    // A person leaves one of them, then both are deleted on the server.
    lock.updated_at = 30;
    lock.entries = {};
    server_.put_watchlist(lock);
    ASSERT_TRUE(replicate_db());
    EXPECT_TRUE(log_.has("Refusing to delete 'lock/p-1'"));
    server_.remove_watchlist("lock");
    server_.remove_watchlist("miss");
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("lock"), "<absent>");
    EXPECT_EQ(stored("miss"), "<absent>");
    EXPECT_TRUE(log_.has("Refusing to delete 'lock'"));
    EXPECT_TRUE(log_.has("Refusing to delete 'miss'"));
    EXPECT_EQ(tree_contents(), tree);
    EXPECT_TRUE(lock_file_kept());
}

// Names longer than the file system takes can never be written: they are skipped like other
// refused names, and the time stamp moves on.
TEST_F(Cycle, NamesTooLongForTheFileSystemAreSkipped)
{
    const std::string long_wl(NAME_MAX + 1, 'w');
    const std::string long_person(NAME_MAX + 1, 'p');
    Watchlist refused = faces(10);
    refused.id = long_wl;
    refused.entries = {person(long_wl, "p-1", "A", {"X"})};
    Watchlist good = faces(20);
    good.entries = {person("wl-faces", long_person, "B", {"X"}),
                    person("wl-faces", "p-2", "F", {"PNG"})};
    server_.put_watchlist(refused);
    server_.put_watchlist(good);
    const Contents tree = {
        {"miss", "alert\n"},
        {"wl-faces/", ""},
        {"wl-faces/info", "action = notify\nname = Staff\ndescription = staff\nthreshold = 0.5\n"},
        {"wl-faces/p-2/", ""},
        {"wl-faces/p-2/1.png", "PNG"},
        {"wl-faces/p-2/name.txt", "F"},
    };

    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__updated_at__"), "21");
    EXPECT_NE(stored(long_wl), "<absent>");  // the store keeps what the tree cannot
    EXPECT_EQ(tree_contents(), tree);
    EXPECT_TRUE(log_.has("Refusing watchlist_id='" + long_wl + "'"));
    EXPECT_TRUE(log_.has("watchlist_entry_id='" + long_person + "'"));

    // Their removals are refused as well, and do not hold the cycle back either.
    server_.remove_watchlist(long_wl);
    good.updated_at = 30;
    good.entries = {person("wl-faces", "p-2", "F", {"PNG"})};
    server_.put_watchlist(good);
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__updated_at__"), "31");
    EXPECT_EQ(stored(long_wl), "<absent>");
    EXPECT_TRUE(log_.has("Refusing to delete '" + long_wl + "'"));
    EXPECT_TRUE(log_.has("Refusing to delete 'wl-faces/" + long_person + "'"));
    EXPECT_EQ(tree_contents(), tree);
}

// A deletion found in a cycle whose face-tree step failed is carried out by a later cycle,
// although the store's records and the bookkeeping no longer show it.
TEST_F(Cycle, DeletionsAfterAFailedFaceTreeStepAreCarriedOutLater)
{
    const Contents jane_only = {
        {"miss", "alert\n"},
        {"wl-faces/", ""},
        {"wl-faces/info", "action = notify\nname = Staff\ndescription = staff\nthreshold = 0.5\n"},
        {"wl-faces/p-1/", ""},
        {"wl-faces/p-1/1.png", "PNG1"},
        {"wl-faces/p-1/name.txt", "Jane"},
    };
    struct DeletionCase {
        const char* name;
        std::function<void(Fake&)> change;
        Contents tree;
    };
    const std::vector<DeletionCase> cases = {
        {"whole watchlist", [](Fake& server) { server.remove_watchlist("wl-faces"); },
         {{"miss", "alert\n"}}},
        {"one person",
         [](Fake& server) {
             Watchlist wl = faces(20);
             wl.entries = {person("wl-faces", "p-1", "Jane", {"PNG1"})};
             server.put_watchlist(wl);
         },
         jane_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Watchlist wl = jane_and_john();
        server_.put_watchlist(wl);
        ASSERT_TRUE(replicate_db());
        ASSERT_TRUE(exists(faces_dir_path + "/wl-faces/p-2"));

        c.change(server_);
        ASSERT_EQ(unlink(lock_file_path.c_str()), 0);
        log_.clear();
        EXPECT_FALSE(replicate_db());
        EXPECT_TRUE(log_.has("interprocess exception caught")) << log_.text();
        write_file(lock_file_path, "");

        EXPECT_TRUE(replicate_db());
        EXPECT_EQ(tree_contents(), c.tree);
        EXPECT_EQ(stored("p-2"), "<absent>");
        // Done once: the next cycle has nothing left to remove.
        log_.clear();
        EXPECT_TRUE(replicate_db());
        EXPECT_FALSE(log_.has("deleting person")) << log_.text();
        EXPECT_EQ(tree_contents(), c.tree);
    }
}

// A removal that fails every time it is tried stays pending and is tried again by every cycle,
// but does not hold the cycle back: the store keeps it, and the time stamp moves on.
TEST_F(Cycle, RemovalThatKeepsFailingStaysPendingWithoutFailingTheCycle)
{
    Watchlist wl = jane_and_john();
    server_.put_watchlist(wl);
    ASSERT_TRUE(replicate_db());
    Immutable stuck(faces_dir_path + "/wl-faces/p-2");
    if (!stuck.held()) GTEST_SKIP() << "the file system cannot make a directory immutable";

    wl.updated_at = 20;
    wl.entries = {person("wl-faces", "p-1", "Jane", {"PNG1"})};
    server_.put_watchlist(wl);
    EXPECT_TRUE(replicate_db()) << log_.text();
    EXPECT_EQ(stored("__updated_at__"), "21");
    EXPECT_EQ(stored("p-2"), "<absent>");
    EXPECT_EQ(stored("__pending_removals__"), host_dump("[\"wl-faces/p-2\"]"));

    // Nothing changed on the server: tried again, still pending, still a good cycle.
    log_.clear();
    EXPECT_TRUE(replicate_db());
    EXPECT_TRUE(log_.has("deleting person 'wl-faces/p-2'")) << log_.text();
    EXPECT_EQ(stored("__pending_removals__"), host_dump("[\"wl-faces/p-2\"]"));

    stuck.release();
    EXPECT_TRUE(replicate_db());
    EXPECT_FALSE(exists(faces_dir_path + "/wl-faces/p-2"));
    EXPECT_TRUE(exists(faces_dir_path + "/wl-faces/p-1"));
    EXPECT_EQ(stored("__pending_removals__"), "<absent>");
}

// A pending removal of a directory that a later cycle writes again must not take away what that
// cycle wrote: only what the cycle did not write again stays to be removed.
TEST_F(Cycle, PendingRemovalNeverTakesWhatACycleWroteAgain)
{
    Watchlist wl = jane_and_john();
    server_.put_watchlist(wl);
    ASSERT_TRUE(replicate_db());
    Immutable stuck(faces_dir_path + "/wl-faces/p-2");
    if (!stuck.held()) GTEST_SKIP() << "the file system cannot make a directory immutable";

    server_.remove_watchlist("wl-faces");
    EXPECT_TRUE(replicate_db()) << log_.text();
    EXPECT_EQ(stored("__pending_removals__"), host_dump("[\"wl-faces\"]"));
    EXPECT_FALSE(exists(faces_dir_path + "/wl-faces/p-1"));

    // The list comes back with one person; the other one's directory is still in the way.
    wl.updated_at = 30;
    wl.entries = {person("wl-faces", "p-1", "Jane", {"PNG1"})};
    server_.put_watchlist(wl);
    EXPECT_TRUE(replicate_db()) << log_.text();
    EXPECT_EQ(stored("__updated_at__"), "31");
    EXPECT_EQ(stored("__pending_removals__"), host_dump("[\"wl-faces/p-2\"]"));

    stuck.release();
    EXPECT_TRUE(replicate_db());
    const Contents tree = {
        {"miss", "alert\n"},
        {"wl-faces/", ""},
        {"wl-faces/info", "action = notify\nname = Staff\ndescription = staff\nthreshold = 0.5\n"},
        {"wl-faces/p-1/", ""},
        {"wl-faces/p-1/1.png", "PNG1"},
        {"wl-faces/p-1/name.txt", "Jane"},
    };
    EXPECT_EQ(tree_contents(), tree);
    EXPECT_EQ(stored("__pending_removals__"), "<absent>");
}

// A person written again while a removal of it was pending keeps its directory when the emptied
// record of pending removals cannot be deleted: that cycle fails, and no later one removes it.
TEST_F(Cycle, StalePendingRemovalNeverTakesAPersonWrittenAgain)
{
    Watchlist wl = jane_and_john();
    server_.put_watchlist(wl);
    ASSERT_TRUE(replicate_db());

    Watchlist without = wl;
    without.updated_at = 20;
    without.entries = {wl.entries[0]};
    server_.put_watchlist(without);
    ASSERT_EQ(unlink(lock_file_path.c_str()), 0);
    EXPECT_FALSE(replicate_db());
    ASSERT_EQ(stored("__pending_removals__"), host_dump("[\"wl-faces/p-2\"]"));
    write_file(lock_file_path, "");

    wl.updated_at = 30;
    server_.put_watchlist(wl);
    {
        StoreWrites writes;
        writes.fail_delete("__pending_removals__");
        EXPECT_FALSE(replicate_db()) << log_.text();
    }
    for (int cycle = 0; cycle < 2; ++cycle) {
        replicate_db();
        EXPECT_EQ(read_file(faces_dir_path + "/wl-faces/p-2/1.png"), "PNG2") << cycle;
    }
    EXPECT_EQ(stored("__pending_removals__"), "<absent>");
}

// One entry record serves every list that holds its key: when the list it names lets go of the
// key, or is deleted, the record passes to a list that still holds it.
TEST_F(Cycle, SharedPlateOutlivesTheListItNamesLettingGo)
{
    struct LetGoCase {
        const char* name;
        std::function<void(Fake&, const Watchlist&)> let_go;
    };
    const std::vector<LetGoCase> cases = {
        {"the list drops the plate",
         [](Fake& server, Watchlist owner) {
             owner.updated_at += 100;
             owner.entries = {};
             server.put_watchlist(owner);
         }},
        {"the list is deleted",
         [](Fake& server, const Watchlist& owner) { server.remove_watchlist(owner.id); }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string suffix = std::to_string(++n);
        const std::string key = "AB" + suffix;
        Watchlist keeper = cars(1000 * n);
        keeper.id = "wl-keeper-" + suffix;
        keeper.entries = {plate(keeper.id, "e-1", key, "in keeper")};
        Watchlist owner = cars(1000 * n + 1);  // written after the keeper: the record names it
        owner.id = "wl-owner-" + suffix;
        owner.entries = {plate(owner.id, "e-2", key, "in owner")};
        server_.put_watchlist(keeper);
        server_.put_watchlist(owner);
        ASSERT_TRUE(replicate_db());
        ASSERT_EQ(stored(key), "[\"" + owner.id + "\",\"in owner\"]");

        c.let_go(server_, owner);
        {
            // A hand-over the store refuses fails the cycle and is made by the next one.
            StoreWrites writes;
            writes.fail(key);
            EXPECT_FALSE(replicate_db());
            EXPECT_EQ(stored(key), "[\"" + owner.id + "\",\"in owner\"]");
        }
        log_.clear();
        ASSERT_TRUE(replicate_db()) << log_.text();
        EXPECT_EQ(stored(key), "[\"" + keeper.id + "\",\"in owner\"]");
        EXPECT_TRUE(log_.has("Keeping entry='" + key + "' for watchlist_id='" + keeper.id + "'"))
            << log_.text();

        // Once no list holds it, it goes.
        keeper.updated_at += 200;
        keeper.entries = {};
        server_.put_watchlist(keeper);
        ASSERT_TRUE(replicate_db());
        EXPECT_EQ(stored(key), "<absent>");
    }
}

// Dropping many entries looks at each other list's record once per cycle, not once per entry:
// a list of thousands of plates deleted beside other large lists would otherwise keep the cycle
// (and the unload waiting for it) busy for minutes. The records come out as before.
TEST_F(Cycle, DroppedEntriesReadEachOtherListOnce)
{
    Watchlist gone = cars(10);
    gone.id = "wl-gone";
    gone.entries.clear();
    for (int k = 0; k < 50; ++k)
        gone.entries.push_back(plate(gone.id, "e-" + std::to_string(k), "P" + std::to_string(k), "x"));
    Watchlist keeper = cars(20);
    keeper.id = "wl-keeper";
    keeper.entries = {plate(keeper.id, "e-k", "P7", "kept")};
    Watchlist other = cars(30);
    other.id = "wl-other";
    server_.put_watchlist(keeper);
    server_.put_watchlist(gone);  // written last: its records name it
    server_.put_watchlist(other);
    ASSERT_TRUE(replicate_db());

    server_.remove_watchlist("wl-gone");
    StoreReads reads;
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(reads.count("wl-keeper"), 1);
    EXPECT_EQ(reads.count("wl-other"), 1);
    EXPECT_EQ(stored("P7"), "[\"wl-keeper\",\"x\"]");
    EXPECT_EQ(stored("P8"), "<absent>");
    EXPECT_EQ(stored("wl-gone"), "<absent>");
}

// A deletion the store refuses is a failed write of the cycle, wherever the cycle deletes. It is
// kept apart from the lists' records, which list only what the server lists: a deleted list's
// record goes, so that a plate left behind finds no list to hit with. Later cycles try again; one
// refused again stays pending without failing its cycle, so the time stamp moves on.
TEST_F(Cycle, FailedDeletionFailsTheCycleAndIsDoneLater)
{
    struct DeleteCase {
        const char* name;
        std::function<void(Fake&)> change;
        const char* key;
        std::string list_record;  // wl-cars while the deletion is pending
        std::set<std::string> plates;  // stored meanwhile
        const char* time_stamp;   // once a cycle has gone through with it pending
    };
    const std::string record = "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\","
                               "\"t\":\"1\",\"e\":[";
    const std::vector<DeleteCase> cases = {
        {"entry dropped by its list",
         [](Fake& server) {
             Watchlist wl = cars(200);
             wl.entries = {plate("wl-cars", "e-1", "AB123", "red car")};
             server.put_watchlist(wl);
         },
         "CD456", record + "\"AB123\"]}", {"AB123", "CD456"}, "201"},
        {"record of a deleted list", [](Fake& server) { server.remove_watchlist("wl-cars"); },
         "wl-cars", record + "\"AB123\",\"CD456\"]}", {}, "101"},
        {"entry of a deleted list", [](Fake& server) { server.remove_watchlist("wl-cars"); },
         "AB123", "<absent>", {"AB123"}, "101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        server_.put_watchlist(cars(100));
        ASSERT_TRUE(replicate_db());
        c.change(server_);
        StoreWrites writes;
        writes.fail_delete(c.key, 2);
        log_.clear();
        EXPECT_FALSE(replicate_db());
        EXPECT_TRUE(log_.has(std::string("Fail to del() key='") + c.key + "'")) << log_.text();
        EXPECT_EQ(stored("__updated_at__"), "101");
        EXPECT_EQ(stored("wl-cars"), c.list_record);
        const std::string pending = host_dump(std::string("{\"wl-cars\":[\"") + c.key + "\"]}");
        EXPECT_EQ(stored("__pending_deletions__"), pending);
        for (const char* plate : {"AB123", "CD456"})
            EXPECT_EQ(stored(plate) != "<absent>", c.plates.count(plate) == 1) << plate;

        EXPECT_TRUE(replicate_db()) << log_.text();
        EXPECT_NE(stored(c.key), "<absent>");
        EXPECT_EQ(stored("__pending_deletions__"), pending);
        EXPECT_EQ(stored("__updated_at__"), c.time_stamp);

        log_.clear();
        EXPECT_TRUE(replicate_db()) << log_.text();
        EXPECT_EQ(stored(c.key), "<absent>");
        EXPECT_EQ(stored("__pending_deletions__"), "<absent>");
        EXPECT_FALSE(log_.has("is NOT in")) << log_.text();
        EXPECT_TRUE(replicate_db()) << log_.text();
    }
}

// A watchlist whose record the store would not delete and which the server lists again, as it
// was, keeps its record: the pending deletion of the record is dropped, not made.
TEST_F(Cycle, PendingDeletionOfAListThatComesBackIsDropped)
{
    server_.put_watchlist(cars(100));
    ASSERT_TRUE(replicate_db());
    const std::string record = stored("wl-cars");
    server_.remove_watchlist("wl-cars");
    {
        StoreWrites writes;
        writes.fail_delete("wl-cars");
        EXPECT_FALSE(replicate_db());
    }
    ASSERT_NE(stored("__pending_deletions__"), "<absent>");

    server_.put_watchlist(cars(100));  // older than the stored time stamp: no update comes
    EXPECT_TRUE(replicate_db()) << log_.text();
    EXPECT_EQ(stored("wl-cars"), record);
    EXPECT_EQ(stored("__pending_deletions__"), "<absent>");
}

// A plate whose deletion the store refused and which its list then lists again is never deleted
// by a later cycle: not when the retry is refused again and the pending deletion outlives the
// update, nor when the emptied record of pending deletions cannot be deleted.
TEST_F(Cycle, PendingDeletionOfAPlateListedAgainIsDropped)
{
    struct ListedAgainCase {
        const char* name;
        int plate_refusals;
        bool pending_record_refused;
    };
    const std::vector<ListedAgainCase> cases = {
        {"the retry is refused again", 2, false},
        {"the emptied pending record stays", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        server_.put_watchlist(cars(100));
        ASSERT_TRUE(replicate_db());
        Watchlist dropped = cars(200);
        dropped.entries = {plate("wl-cars", "e-1", "AB123", "red car")};
        server_.put_watchlist(dropped);
        StoreWrites writes;
        writes.fail_delete("CD456", c.plate_refusals);
        EXPECT_FALSE(replicate_db());

        server_.put_watchlist(cars(300));
        if (c.pending_record_refused) writes.fail_delete("__pending_deletions__");
        EXPECT_EQ(replicate_db(), !c.pending_record_refused) << log_.text();
        for (int cycle = 0; cycle < 2; ++cycle) {
            replicate_db();
            EXPECT_EQ(stored("CD456"), "[\"wl-cars\",\"blue van\"]") << cycle;
        }
        EXPECT_EQ(stored("__pending_deletions__"), "<absent>");
    }
}

// A facial watchlist whose record went in a cycle that could neither remove its directory nor
// store that removal for later still leaves the face tree once the next cycle can.
TEST_F(Cycle, DeletedFacialListLeavesTheTreeAfterItsRecordWent)
{
    server_.put_watchlist(faces(10));
    ASSERT_TRUE(replicate_db());
    server_.remove_watchlist("wl-faces");
    ASSERT_EQ(unlink(lock_file_path.c_str()), 0);
    {
        StoreWrites writes;
        writes.fail("__pending_removals__");
        EXPECT_FALSE(replicate_db());
    }
    EXPECT_EQ(stored("wl-faces"), "<absent>");
    write_file(lock_file_path, "");

    EXPECT_TRUE(replicate_db()) << log_.text();
    EXPECT_EQ(tree_contents(), (Contents{{"miss", "alert\n"}}));
    EXPECT_EQ(stored("__prev_wl_ids__"), host_dump("[]"));
}

TEST_F(Cycle, FailedMissActionWriteIsTriedAgain)
{
    StoreWrites writes;
    writes.fail("__FACE__");
    EXPECT_FALSE(replicate_db());  // the facial type is the last one
    EXPECT_TRUE(log_.has("Fail to put() pair key='__FACE__', val='alert'")) << log_.text();
    EXPECT_EQ(stored("__FACE__"), "<absent>");
    EXPECT_FALSE(exists(miss_file_path));

    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__FACE__"), "alert");
    EXPECT_EQ(read_file(miss_file_path), "alert\n");

    // Stored once: an unchanged action is not written again.
    writes.clear();
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(writes.count("__FACE__"), 0);
    EXPECT_EQ(writes.count("__LPR__"), 1);
}

// Bookkeeping that cannot be read decides what a cycle deletes: an unreadable list of previous
// ids deletes nothing, an unreadable record of a deleted watchlist keeps that watchlist, and an
// unreadable record of an updated one gives it no previous entries to remove.
TEST_F(Cycle, UnreadableBookkeepingDeletesNothingItCannotRead)
{
    const std::string gone = "{\"a\":\"alert\",\"d\":\"\",\"far\":\"1\",\"n\":\"Gone\",\"t\":\"1\","
                             "\"e\":[\"GONE1\"]}";
    const std::string old_cars = "{\"a\":\"alert\",\"d\":\"\",\"far\":\"1\",\"n\":\"Cars\","
                                 "\"t\":\"1\",\"e\":[\"AB123\",\"OLD1\"]}";
    const std::string both_ids = "[\"wl-cars\",\"wl-gone\"]";
    struct BookkeepingCase {
        const char* name;
        Contents seed;  // besides GONE1 and OLD1, the entry records of wl-gone and wl-cars
        std::string log;
        std::vector<std::string> kept;     // seeded keys that keep their values
        std::vector<std::string> deleted;  // seeded keys that are gone
    };
    const std::vector<BookkeepingCase> cases = {
        {"readable: both deletions happen",
         {{"__prev_wl_ids__", both_ids}, {"wl-gone", gone}, {"wl-cars", old_cars}},
         "Found deleted watchlist_id='wl-gone'", {}, {"wl-gone", "GONE1", "OLD1"}},
        {"previous ids not JSON",
         {{"__prev_wl_ids__", "not json"}, {"wl-gone", gone}},
         "Fail to parse json 'not json' or it is not of an array type", {"wl-gone", "GONE1"}, {}},
        {"previous ids not an array",
         {{"__prev_wl_ids__", "{\"0\":\"wl-gone\"}"}, {"wl-gone", gone}},
         "Fail to parse json '{\"0\":\"wl-gone\"}' or it is not of an array type",
         {"wl-gone", "GONE1"}, {}},
        {"deleted watchlist's record not JSON",
         {{"__prev_wl_ids__", both_ids}, {"wl-gone", "{\"e\":[\"GONE1\""}},
         "Fail to parse json or it's value is not of an object type: '{\"e\":[\"GONE1\"'",
         {"wl-gone", "GONE1"}, {}},
        {"deleted watchlist's record not an object",
         {{"__prev_wl_ids__", both_ids}, {"wl-gone", "[\"GONE1\"]"}},
         "Fail to parse json or it's value is not of an object type: '[\"GONE1\"]'",
         {"wl-gone", "GONE1"}, {}},
        {"updated watchlist's record not JSON",
         {{"__prev_wl_ids__", "[\"wl-cars\"]"}, {"wl-cars", "garbage"}},
         "Fail to parse json or it is not an object: 'garbage'", {"OLD1"}, {}},
        {"updated watchlist's record not an object",
         {{"__prev_wl_ids__", "[\"wl-cars\"]"}, {"wl-cars", "[\"OLD1\"]"}},
         "Fail to parse json or it is not an object: '[\"OLD1\"]'", {"OLD1"}, {}},
        {"updated watchlist's entries not an array",
         {{"__prev_wl_ids__", "[\"wl-cars\"]"}, {"wl-cars", "{\"t\":\"1\",\"e\":\"OLD1\"}"}},
         "Entries for watchlist_id='wl-cars' is null or not an array", {"OLD1"}, {}},
        {"updated watchlist without entries",
         {{"__prev_wl_ids__", "[\"wl-cars\"]"}, {"wl-cars", "{\"t\":\"1\"}"}},
         "Entries for watchlist_id='wl-cars' is null or not an array", {"OLD1"}, {}},
    };
    server_.put_watchlist(cars());
    const std::string cars_record =
        "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
        "[\"AB123\",\"CD456\"]}";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        Contents seed = c.seed;
        seed["GONE1"] = "[\"wl-gone\",\"gone\"]";
        seed["OLD1"] = "[\"wl-cars\",\"old\"]";
        for (const auto& [key, value] : seed) ASSERT_TRUE(put_into_db(key, value));
        log_.clear();
        EXPECT_TRUE(replicate_db());
        EXPECT_TRUE(log_.has(c.log)) << log_.text();
        for (const auto& key : c.kept) EXPECT_EQ(stored(key), seed[key]) << key;
        for (const auto& key : c.deleted) EXPECT_EQ(stored(key), "<absent>") << key;
        // The update is stored whatever its previous record was, and the ids move on.
        EXPECT_EQ(stored("wl-cars"), cars_record);
        EXPECT_EQ(stored("__prev_wl_ids__"), ids_dump("[\"wl-cars\"]"));
    }
}

// The same id twice in one reply: both are processed in order, the second against the record
// the first wrote.
TEST_F(Cycle, SameWatchlistTwiceInOneReply)
{
    Watchlist first = cars(10);
    Watchlist second = cars(20);
    second.entries = {plate("wl-cars", "e-1", "AB123", "red car, again")};
    server_.put_watchlist(second);
    server_.add_fault("/api/watchlist/updates",
                      {Fault::data, "[" + Fake::update_json(first) + "," +
                                        Fake::update_json(second) + "]"});
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(log_.count("Processing watchlist_id='wl-cars'"), 2u);
    EXPECT_TRUE(log_.has("Removing deleted entry='CD456' from db"));
    EXPECT_EQ(stored("CD456"), "<absent>");
    EXPECT_EQ(stored("AB123"), "[\"wl-cars\",\"red car, again\"]");
    EXPECT_EQ(stored("wl-cars"),
              "{\"a\":\"alert\",\"d\":\"stolen\",\"far\":\"0.35\",\"n\":\"Cars\",\"t\":\"1\",\"e\":"
              "[\"AB123\"]}");
    EXPECT_EQ(stored("__updated_at__"), "21");
}

// An update without "updated_at" is still stored; only the others move the time stamp.
TEST_F(Cycle, UpdateWithoutUpdatedAt)
{
    Watchlist untimed = cars(1);
    std::string json = Fake::update_json(untimed);
    const std::string member = "\"updated_at\":1,";
    ASSERT_EQ(json.find(member), 1u);
    json.erase(1, member.size());
    server_.put_raw_update("wl-cars", 1, json);
    ASSERT_TRUE(replicate_db());
    EXPECT_TRUE(log_.has("'updated_at' value is null or not an integer"));
    EXPECT_NE(stored("wl-cars"), "<absent>");
    EXPECT_EQ(stored("AB123"), "[\"wl-cars\",\"red car\"]");
    EXPECT_EQ(stored("__updated_at__"), "<absent>");  // no update carried a time

    Watchlist timed = faces(30);
    server_.put_watchlist(timed);
    ASSERT_TRUE(replicate_db());
    EXPECT_EQ(stored("__updated_at__"), "31");
}

}  // namespace
