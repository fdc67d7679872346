// Cost on the host's frame thread:
// - BM_AnalyticsProcess: one 1280x720 FULL frame through the "Analytics" frame
//   processor (wrap, readiness, PTZ-free push, hand-back), on a channel with no
//   engine, and with 1 and 4 sample engine libraries running;
// - BM_GetReadyFrameBacklog: push and hand-back of one frame while the
//   container holds a backlog of metadata filed for later frames.
// The module is loaded, its discovery marker set and its threads run as in the
// host; the frames and their picture are made the way the host makes them.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "torvane_analytics.h"

#include "AnalyzerContainer.h"
#include "MediaFrame.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/json.h"
#include "quex/module.h"
#include "quex/objects.h"

namespace {

using ostravine::AnalyzerContainer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;


void BM_AnalyticsProcess(benchmark::State& state) {
	quex_frameprocessor_interface* iface = torvane_bench::analytics();
	if (!iface) {
		state.SkipWithError("torvane did not load");
		return;
	}
	const int engines = static_cast<int>(state.range(0));
	std::string vaeEngines = "{";
	const char* names[] = {"smpl-noop", "smpl-noop-2", "smpl-noop-3", "smpl-noop-4"};
	for (int i = 0; i < engines; ++i)
		vaeEngines += std::string(i ? "," : "") + "\"" + names[i] + "\":{\"active\":true,\"maxFps\":25}";
	vaeEngines += "}";
	quex_category* cfg = quex_category_new("channel", "bench", 0);
	if (engines > 0)
		quex_variable_update(cfg, "VAE_ENGINES", vaeEngines.c_str());
	char objId[16];
	snprintf(objId, sizeof objId, "b%d", engines + 1);
	void* priv = nullptr;
	iface->init(nullptr, cfg, objId, nullptr, &priv);
	AVFrame* picture = quex_frame_picture_alloc(1280, 720, 0);

	long usec = 0;
	for (auto _ : state) {
		quex_frame* frame = quex_frame_alloc(objId, QUEX_STREAM_FULL);
		quex_frame_set_pts(frame, timeval{2000 + usec / 1000000, usec % 1000000});
		usec += 40000;
		__ao2_ref(picture, +1, "", __FILE__, __LINE__, __func__);
		quex_frame_set_data(frame, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
		quex_frame* back = iface->process(priv, frame);
		if (back && back != frame)
			__ao2_ref(back, -1, "", __FILE__, __LINE__, __func__);
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
	}
	state.SetItemsProcessed(state.iterations());
	iface->destroy(priv);
	__ao2_ref(picture, -1, "", __FILE__, __LINE__, __func__);
	quex_category_destroy(cfg);
}
BENCHMARK(BM_AnalyticsProcess)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_GetReadyFrameBacklog(benchmark::State& state) {
	const long backlog = state.range(0);
	quex_category* cfg = quex_category_new("channel", "bench", 0);
	auto* container = new AnalyzerContainer(cfg, "bb");
	// Metadata filed for frames still to come, within the minute the container keeps.
	for (long i = 0; i < backlog; ++i) {
		quex_frame* host = quex_frame_alloc("bb", QUEX_STREAM_FULL);
		quex_frame_set_pts(host, timeval{100000 + i / 1000, (i % 1000) * 1000});
		quex_frame_set_type(host, QUEX_FRAME_TYPE_METADATA);
		CPMediaFrame m(new MediaFrame(host, 0));
		m->status = MediaFrame::STATUS_SKIPPED;
		m->jsObjectsData = quex_json_pack("{s: i}", "n", static_cast<int>(i));
		container->pushFrame(m);
	}
	long usec = 0;
	for (auto _ : state) {
		quex_frame* host = quex_frame_alloc("bb", QUEX_STREAM_FULL);
		quex_frame_set_pts(host, timeval{99000 + usec / 1000000, usec % 1000000});
		usec += 1;  // frames stay well before the backlog
		CPMediaFrame frame(new MediaFrame(host, 0));
		frame->status = MediaFrame::STATUS_SKIPPED;
		container->pushFrame(frame);
		quex_frame* back = container->getReadyFrame(MediaFrame::FULL);
		if (back)
			__ao2_ref(back, -1, "", __FILE__, __LINE__, __func__);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["backlog"] = static_cast<double>(container->metadata_[0].size());
	delete container;
	quex_category_destroy(cfg);
}
BENCHMARK(BM_GetReadyFrameBacklog)->Arg(0)->Arg(100)->Arg(10000)->Arg(50000)->Unit(benchmark::kMicrosecond);

}  // namespace

TORVANE_ANALYTICS_BENCH_ENTRY()
