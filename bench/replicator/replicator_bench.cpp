// Speed of the watchlist store and of the replication cycle:
// - puts and gets per second of entry records of typical size;
// - a read-only reader's look-up latency (its own environment handle, as an analyzer joins the
//   store) while the replicator's handles write beside it;
// - a first cycle of 10,000 plates (and 100 faces with 5 pictures each, faces:1), from an empty
//   store, beside the bare Berkeley DB puts of 10,000 entry records into such a store and the
//   parse of that cycle's updates reply;
// - a steady cycle in which nothing changed.
#include "fixtures/fake_rest_server.h"
#include "replicator_support.h"

#include <quex/frameprocessor.h>
#include <quex/json.h>
#include <quex/memory.h>
#include <quex/rest.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using namespace ostravine::replicator;
using Fake = quex_fixture::FakeRestServer;

namespace {

std::string plate_text(int i)
{
    char text[16];
    std::snprintf(text, sizeof text, "PL%06d", i);
    return text;
}

// An entry record as the cycle writes it: the watchlist id (a UUID) and a description.
std::string entry_record(int i)
{
    return "[\"3f2b8c1e-6a4d-4e0b-9c7a-0d5e2f1a9b%02d\",\"vehicle of interest number " +
           std::to_string(i) + "\"]";
}

// The store opened in a fresh directory; the log goes nowhere.
struct OpenStore {
    rep_test::TempDir dir;
    FILE* null = std::fopen("/dev/null", "w");
    OpenStore()
    {
        quex_log_set_output(null);
        rep_test::use_var_dir(dir.path());
        quex_mkdir(db_dir_path.c_str(), 0755);
        reset_descriptors();
        db_open();
    }
    ~OpenStore()
    {
        db_close();
        release_value_buf();
        quex_log_set_output(nullptr);
        std::fclose(null);
    }
};

constexpr int k_records = 10000;

void BM_StorePut(benchmark::State& state)
{
    OpenStore store;
    int i = 0;
    for (auto _ : state) {
        put_into_db(plate_text(i % k_records), entry_record(i));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StorePut);

void BM_StoreGet(benchmark::State& state)
{
    OpenStore store;
    for (int i = 0; i < k_records; ++i) put_into_db(plate_text(i), entry_record(i));
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_from_db(plate_text(i % k_records)));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreGet);

// Look-ups through a second, read-only join of the environment while a thread writes through
// the replicator's handles.
void BM_ReaderLookupWhileWriting(benchmark::State& state)
{
    OpenStore store;
    for (int i = 0; i < k_records; ++i) put_into_db(plate_text(i), entry_record(i));
    db_sync();
    DB_ENV* env = nullptr;
    DB* db = nullptr;
    db_env_create(&env, 0);
    if (env->open(env, db_dir_path.c_str(), 0, 0) != 0 || db_create(&db, env, 0) != 0 ||
        db->open(db, nullptr, "watchlist.bdb", nullptr, DB_UNKNOWN, DB_RDONLY, 0) != 0) {
        state.SkipWithError("cannot join the environment");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            if (i % 5 == 4)
                del_from_db(plate_text(i % k_records), true);
            else
                put_into_db(plate_text(i % k_records), entry_record(i));
        }
    });
    DBT key{}, data{};
    data.flags = DB_DBT_REALLOC;
    int i = 0;
    for (auto _ : state) {
        const std::string k = plate_text(i++ % k_records);
        key.data = const_cast<char*>(k.c_str());
        key.size = static_cast<u_int32_t>(k.size() + 1);
        benchmark::DoNotOptimize(db->get(db, nullptr, &key, &data, 0));
    }
    stop.store(true);
    writer.join();
    std::free(data.data);
    db->close(db, 0);
    env->close(env, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderLookupWhileWriting);

// 10 number-plate lists of 1,000 plates and one facial list of 100 people with 5 pictures.
void fill(Fake& server, bool with_faces)
{
    int n = 0;
    for (int l = 0; l < 10; ++l) {
        Fake::Watchlist wl;
        wl.id = "wl-plates-" + std::to_string(l);
        wl.updated_at = 1000 + l;
        wl.name = "Plates " + std::to_string(l);
        for (int k = 0; k < 1000; ++k, ++n)
            wl.entries.push_back({wl.id, "e-" + std::to_string(n), "vehicle " + std::to_string(n),
                                  {Fake::base64(plate_text(n))}});
        server.put_watchlist(wl);
    }
    server.set_miss_action(1, "ignore");
    server.set_miss_action(2, "alert");
    if (!with_faces) return;
    Fake::Watchlist faces;
    faces.id = "wl-faces";
    faces.type_id = 2;
    faces.updated_at = 2000;
    faces.name = "Faces";
    const std::string picture = Fake::base64(std::string(4096, '\x5a'));
    for (int p = 0; p < 100; ++p)
        faces.entries.push_back({faces.id, "person-" + std::to_string(p),
                                 "Person " + std::to_string(p),
                                 {picture, picture, picture, picture, picture}});
    server.put_watchlist(faces);
}

struct CycleBench {
    rep_test::TempDir dir;
    Fake server;
    FILE* null = std::fopen("/dev/null", "w");
    explicit CycleBench(bool with_faces = true)
    {
        quex_log_set_output(null);
        rep_test::use_var_dir(dir.path());
        quex_api_set_base_url("api-watchlist", server.base_url().c_str());
        reset_descriptors();
        api_client = quex_rpc_client_create("Nimbara_API_Service", quex_get_channel());
        fill(server, with_faces);
    }
    ~CycleBench()
    {
        db_close();
        release_value_buf();
        quex_rpc_client_destroy(&api_client);
        quex_api_set_base_url("api-watchlist", nullptr);
        quex_log_set_output(nullptr);
        std::fclose(null);
    }
    void restart()
    {
        db_close();
        prepare_store_dir();
        db_open();
    }
};

void BM_FirstCycle(benchmark::State& state)
{
    CycleBench bench(state.range(0) != 0);
    for (auto _ : state) {
        state.PauseTiming();
        bench.restart();
        state.ResumeTiming();
        if (!replicate_db()) state.SkipWithError("cycle failed");
    }
}
BENCHMARK(BM_FirstCycle)->ArgName("faces")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The puts a first cycle cannot do without: 10,000 entry records straight into Berkeley DB, in
// a store opened as the cycle's is.
void BM_BarePuts(benchmark::State& state)
{
    CycleBench bench(false);
    std::vector<std::string> keys, values;
    for (int i = 0; i < 10000; ++i) {
        keys.push_back(plate_text(i));
        values.push_back(entry_record(i));
    }
    for (auto _ : state) {
        state.PauseTiming();
        bench.restart();
        state.ResumeTiming();
        for (int i = 0; i < 10000; ++i) {
            DBT key{}, data{};
            key.data = const_cast<char*>(keys[i].c_str());
            key.size = static_cast<u_int32_t>(keys[i].size() + 1);
            data.data = const_cast<char*>(values[i].c_str());
            data.size = static_cast<u_int32_t>(values[i].size() + 1);
            if (db_handle->put(db_handle, nullptr, &key, &data, 0) != 0) state.SkipWithError("put failed");
        }
        db_handle->sync(db_handle, 0);
    }
}
BENCHMARK(BM_BarePuts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What a first cycle cannot do without besides the puts: the host's JSON parse of the updates
// reply of 10,000 plates, the text fetched once from the fake server.
void BM_ParseUpdatesReply(benchmark::State& state)
{
    CycleBench bench(false);
    char* text = nullptr;
    if (!quex_api_call(api_client, "api-watchlist", "/api/watchlist/updates?ts=0", "", &text, nullptr,
                       nullptr, nullptr)) {
        state.SkipWithError("no updates reply");
        return;
    }
    const std::size_t size = std::strlen(text);
    for (auto _ : state) {
        quex_json* reply = quex_json_load_buf(text, size, nullptr);
        if (!reply) state.SkipWithError("reply is not JSON");
        quex_json_unref(reply);
    }
    __quex_free(text, __FILE__, __LINE__, __func__);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ParseUpdatesReply)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_NoChangeCycle(benchmark::State& state)
{
    CycleBench bench;
    bench.restart();
    replicate_db();
    for (auto _ : state)
        if (!replicate_db()) state.SkipWithError("cycle failed");
}
BENCHMARK(BM_NoChangeCycle)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
