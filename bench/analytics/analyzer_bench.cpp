// Cost of an analyzer's admission per frame on the container thread: isReady, and pushFrame for
// the frames it takes, with and without a diagnostic file (which costs one open, write and close
// per line while the first frame is pending, as an engine library's analyzer keeps it).
#include <cstdlib>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "torvane_bench.h"

#include "Analyzer.h"
#include "MediaFrame.h"
#include "TmpFileLogger.h"
#include "quex/config.h"

namespace {

using ostravine::Analyzer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;


void BM_AdmitAndPush(benchmark::State& state) {
	const bool diagnostics = state.range(0) != 0;
	setenv("TORVANE_OPT_DIR", (torvane_bench::var_dir() + "/opt").c_str(), 1);
	quex_category* cfg = quex_category_new("channel", "bench", 0);
	quex_variable_append(cfg, _quex_variable_new("VAE_ENGINES", "[]", "bench"));
	auto analyzer = std::make_unique<Analyzer>(nullptr, cfg, "b1", "1", "bench", MediaFrame::FULL, 1, 1000000, "VAE",
	                                           2, "cfg", "c", "", "");
	if (diagnostics)
		analyzer->tmpLog_ = new ostravine::TmpFileLogger(torvane_bench::var_dir() + "/b1.bench.log");
	CPMediaFrame frame(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL));
	frame->width = 1280;
	frame->height = 720;
	long usec = 0;
	long taken = 0;
	for (auto _ : state) {
		frame->pts.tv_sec = 1000 + usec / 1000000;
		frame->pts.tv_usec = usec % 1000000;
		usec += 40000;  // 25 frames per second
		if (analyzer->isReady(frame)) {
			analyzer->pushFrame(frame);
			if (++taken % 256 == 0)
				analyzer->clearFrameQueue();
		}
	}
	state.counters["taken"] = static_cast<double>(taken);
	analyzer.reset();
	quex_category_destroy(cfg);
}
BENCHMARK(BM_AdmitAndPush)->Arg(0)->Arg(1);

}  // namespace

TORVANE_BENCH_ENTRY()
