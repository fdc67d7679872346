// Cost of the metadata step on an analyzer's thread: result objects per second through
// processMetadata (version 6, published as it is; version 5 with 1, 10 and 50 number-plate items
// that all hit a watchlist or all miss), and store look-ups per second, against a watchlist store
// of 100,000 plates written with the Watchlists Replicator's store functions, beside a bare
// Berkeley DB get of the same key (BM_BareGet). Each iteration processes a fresh copy of the
// result object, since processing rewrites it; only processMetadata is timed (BM_CopyOnly
// shows what the copy costs). The host's audit log only counts what is published
// (recorder:0), so that its keeping of 10,000 records is not counted as the analyzer's; the
// cases with recorder:1 show the full stand-in.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "torvane_bench.h"

#include "Analyzer.h"
#include "MediaFrame.h"
#include "quex/audit.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "watchlists_replicator_internal.h"

namespace {

using ostravine::Analyzer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;
namespace rep = ostravine::replicator;

constexpr int kPlates = 100000;


std::string plate(int i) {
	char text[16];
	std::snprintf(text, sizeof text, "PL%06d", i);
	return text;
}

// The store and one analyzer that reads it, made once for the whole run.
struct Bench {
	quex_category* cfg;
	std::unique_ptr<Analyzer> analyzer;
	CPMediaFrame frame;

	Bench() : frame(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL)) {
		setenv("TORVANE_OPT_DIR", (torvane_bench::var_dir() + "/opt").c_str(), 1);
		rep::build_file_state();
		quex_mkdir(rep::db_dir_path.c_str(), 0755);
		rep::reset_descriptors();
		if (!rep::db_open())
			std::abort();
		rep::put_into_db("wl-alert", "{\"a\":\"alert\",\"d\":\"\",\"far\":\"0.2\",\"n\":\"Stolen\",\"t\":\"1\",\"e\":[]}");
		rep::put_into_db("wl-event", "{\"a\":\"event\",\"d\":\"\",\"far\":\"0.2\",\"n\":\"Visitors\",\"t\":\"1\",\"e\":[]}");
		for (int i = 0; i < kPlates; ++i)
			rep::put_into_db(plate(i), std::string("[\"") + (i % 2 ? "wl-alert" : "wl-event") + "\",\"car\"]");
		rep::put_into_db("__LPR__", "event");
		rep::db_sync();

		const std::string conf = torvane_bench::var_dir() + "/conf/b2";
		quex_mkdir(conf.c_str(), 0755);
		if (FILE* f = std::fopen((conf + "/conf.bench").c_str(), "w")) {
			std::fputs("{\"plugin\":\"VAE\",\"kind\":\"config\",\"version\":2,\"conf-version\":\"c\",\"conf-name\":\"cfg\","
			           "\"engine-specific\":{\"use_watchlists\":true}}",
			           f);
			std::fclose(f);
		}
		cfg = quex_category_new("channel", "bench", 0);
		quex_variable_append(cfg, _quex_variable_new("VAE_ENGINES", "[]", "bench"));
		analyzer = std::make_unique<Analyzer>(nullptr, cfg, "b2", "1", "bench", MediaFrame::FULL, 1, 25, "VAE", 2,
		                                      "cfg", "c", "", "");
		if (!analyzer->db_)
			std::abort();
	}
	static Bench& get() {
		static Bench bench;
		return bench;
	}
};

// A result object of `version` with `items` number-plate items, listed plates or unknown ones.
quex_json* result(int version, int items, bool hits) {
	std::string text = "{\"ver\":" + std::to_string(version) + ",\"type\":\"result\",\"list\":{";
	for (int i = 0; i < items; ++i) {
		const std::string name = hits ? plate((i * 7919) % kPlates) : "NO" + std::to_string(i);
		text += (i ? ",\"" : "\"") + std::to_string(i) + "\":{\"visual\":{\"x\":1},\"meta\":{\"id\":\"" +
		        std::to_string(i) + "\"},\"temp\":{\"alpr\":{\"plates\":[\"" + name +
		        "\",95,\"ZZ1\",40],\"new\":true,\"region\":[\"NY\",90],\"inited_at\":\"2024-01-01T00:00:00Z\"}}}";
	}
	text += "}}";
	if (version > 5)
		text.insert(text.size() - 1, ",\"meta\":[{\"id\":\"1\",\"cls\":{\"motion\":{\"val\":\"1\"}}}]");
	quex_json_error error{};
	return quex_json_load_buf(text.data(), text.size(), &error);
}

void BM_ProcessMetadata(benchmark::State& state) {
	Bench& bench = Bench::get();
	quex_json* model = result(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), state.range(2) != 0);
	quex_auditlog_recorder_count_only(state.range(3) == 0);
	for (auto _ : state) {
		quex_json* metadata = quex_json_deep_copy(model);
		const auto start = std::chrono::steady_clock::now();
		bench.analyzer->processMetadata(metadata, bench.frame);
		state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
		quex_json_unref(metadata);
	}
	quex_auditlog_recorder_count_only(0);
	quex_auditlog_recorder_reset();
	state.SetItemsProcessed(state.iterations());
	quex_json_unref(model);
}
BENCHMARK(BM_ProcessMetadata)
    ->ArgNames({"ver", "items", "hits", "recorder"})
    ->Args({6, 10, 1, 0})
    ->Args({5, 1, 1, 0})
    ->Args({5, 10, 1, 0})
    ->Args({5, 50, 1, 0})
    ->Args({5, 1, 0, 0})
    ->Args({5, 10, 0, 0})
    ->Args({5, 50, 0, 0})
    ->Args({5, 1, 1, 1})
    ->Args({5, 50, 1, 1})
    ->UseManualTime()
    // Only processMetadata is timed; the copy and release around it take longer than it does
    // for misses, so a shorter timed total keeps the wall time of five repetitions in bounds.
    ->MinTime(0.1);

void BM_CopyOnly(benchmark::State& state) {
	quex_json* model = result(5, static_cast<int>(state.range(0)), true);
	for (auto _ : state)
		quex_json_unref(quex_json_deep_copy(model));
	quex_json_unref(model);
}
BENCHMARK(BM_CopyOnly)->ArgName("items")->Arg(1)->Arg(10)->Arg(50);

void BM_GetFromDB(benchmark::State& state) {
	Bench& bench = Bench::get();
	const bool found = state.range(0) != 0;
	int i = 0;
	for (auto _ : state) {
		const std::string key = found ? plate(i) : "NO" + std::to_string(i);
		benchmark::DoNotOptimize(bench.analyzer->getFromDB(key));
		i = (i + 7919) % kPlates;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetFromDB)->ArgName("found")->Arg(1)->Arg(0);

// Berkeley DB's own get of the plate keys BM_GetFromDB looks up, on the analyzer's handle:
// the store look-up without anything of ours.
void BM_BareGet(benchmark::State& state) {
	Bench& bench = Bench::get();
	DB* db = bench.analyzer->db_;
	DBT key{}, data{};
	data.flags = DB_DBT_REALLOC;
	int i = 0;
	for (auto _ : state) {
		const std::string k = plate(i);
		key.data = const_cast<char*>(k.c_str());
		key.size = static_cast<u_int32_t>(k.size() + 1);
		benchmark::DoNotOptimize(db->get(db, nullptr, &key, &data, 0));
		i = (i + 7919) % kPlates;
	}
	std::free(data.data);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGet);

}  // namespace

TORVANE_BENCH_ENTRY()
