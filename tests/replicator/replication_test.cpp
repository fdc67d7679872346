// The replicator as it runs: the thread with the real cycle against the fake watchlist API
// (a request that never gets an answer is cancelled by shutdown), and a reader of the face tree
// in another process that takes the lock and must never see a change half written.
#include "cycle_support.h"
#include "watchlists_replicator.h"

#include <quex/threads.h>

#include <sys/wait.h>

using namespace ostravine::replicator;
using namespace rep_test;
using Fault = Fake::Fault;

namespace {

TEST(Replication, ShutdownCancelsARequestThatNeverGetsAnAnswer)
{
    TempDir dir;
    Fake server;
    LogCapture log;
    setenv("TORVANE_REPLICATOR_TICK_MS", "1", 1);
    use_var_dir(dir.path());
    quex_api_set_base_url("api-watchlist", server.base_url().c_str());
    server.add_fault("/api/watchlist/updates", {Fault::hang, ""});
    ASSERT_EQ(quex_watchlists_replicator_init(), 0);
    ASSERT_TRUE(server.wait_for_path("/api/watchlist/updates", std::chrono::seconds(30)));
    quex_watchlists_replicator_shutdown();  // returns: the stop flag ends the request
    EXPECT_EQ(quex_threads_running(), 0);
    EXPECT_EQ(api_client, nullptr);
    EXPECT_TRUE(log.has("/api/watchlist/updates?ts=0 cancelled")) << log.text();
    EXPECT_EQ(server.targets().size(), 1u);  // nothing after the cancelled request
    quex_api_set_base_url("api-watchlist", nullptr);
    unsetenv("TORVANE_REPLICATOR_TICK_MS");
}

class FaceTreeReader : public CycleTest {};

Fake::Watchlist version(int v)
{
    Fake::Watchlist wl;
    wl.id = "wl-f";
    wl.type_id = 2;
    wl.updated_at = v * 10;
    wl.name = "v" + std::to_string(v);
    for (int p = 1; p <= 4; ++p) {
        Fake::Entry e{"wl-f", "p-" + std::to_string(p), wl.name, {}};
        for (int j = 1; j <= 3; ++j)
            e.entry.push_back(Fake::base64(wl.name + "-" + std::to_string(j)));
        wl.entries.push_back(e);
    }
    return wl;
}

TEST_F(FaceTreeReader, NeverSeesAHalfWrittenChange)
{
    option_debug = 0;
    const int versions = 25;
    int to_child[2];
    ASSERT_EQ(pipe(to_child), 0);
    const std::string last = "v" + std::to_string(versions);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        dup2(to_child[0], 0);
        close(to_child[0]);
        close(to_child[1]);
        execl(TREE_READER, TREE_READER, faces_dir_path.c_str(), last.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    for (int v = 1; v <= versions; ++v) {
        server_.put_watchlist(version(v));
        ASSERT_TRUE(replicate_db()) << v;
    }
    close(to_child[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
