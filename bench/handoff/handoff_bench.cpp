// Cost of the container thread's step on one 1920x1080 FULL frame that every
// analyzer takes as a 640x352 picture:
// - BM_Advance: advance alone (hand-off walk with one shared conversion, the
//   copies, the wait for every result, the merge, the real-time walk), with
//   1, 4 and 8 no-op engine libraries running on their own threads. Its time
//   column is the wall time of advance (the host's push before and hand-back
//   after are not timed); its CPU column is the CPU time of the whole process
//   (every thread) per frame, push and hand-back included, since the
//   analyzers' threads and the wake-ups between them are the step's cost too;
// - BM_BareScale: sws_scale of the same picture to the same size in a loop of
//   its own, the work the step cannot do without; its CPU column is the
//   process's CPU time as well, so that the two CPU columns compare.
// - BM_BareHandoff: the same scale followed by the least any hand-off to one
//   thread per analyzer pays: 1, 4 and 8 threads, each asleep on a condition
//   variable of its own, woken with the frame, answering through one shared
//   condition variable that wakes this thread once all have answered. What
//   BM_Advance spends beyond it is the container's own; what BM_BareHandoff
//   spends beyond BM_BareScale is the platform's price of waking threads.
// The container is set up as its thread sets it up (engine list, analyzers
// created from the libraries and started), and this thread plays the
// container thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>

#include "torvane_bench.h"
#include "torvane_pictures.h"

#include "AnalyzerContainer.h"
#include "MediaFrame.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/log.h"
#include "quex/objects.h"

namespace {

using ostravine::AnalyzerContainer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTargetWidth = 640;
constexpr int kTargetHeight = 352;


// Settings read on first use: in place before anything of torvane runs.
struct Settings {
	Settings() {
		quex_mkdir((torvane_bench::var_dir() + "/opt").c_str(), 0755);
		quex_mkdir((torvane_bench::var_dir() + "/log").c_str(), 0755);
		setenv("TORVANE_OPT_DIR", (torvane_bench::var_dir() + "/opt").c_str(), 1);
		setenv("TORVANE_TMP_DIR", torvane_bench::var_dir().c_str(), 1);
		setenv("TORVANE_SCHEMA_DIR", (torvane_bench::var_dir() + "/schemas").c_str(), 1);
	}
} settings;

// The decoded picture every frame carries.
AVFrame* sourcePicture() { return torvane_bench::gradient_picture(kWidth, kHeight, 0); }

// A channel whose container runs `engines` no-op engine libraries.
class Channel {
public:
	explicit Channel(int engines) {
		std::string list = "[", settings = "{";
		for (int i = 1; i <= engines; ++i) {
			const std::string name = i == 1 ? "smpl-noop" : "smpl-noop-" + std::to_string(i);
			list += std::string(i > 1 ? "," : "") + "{\"name\":\"" + name + "\"}";
			settings += std::string(i > 1 ? "," : "") + "\"" + name + "\":{\"active\":true,\"maxFps\":1000}";
		}
		if (FILE* file = fopen((torvane_bench::var_dir() + "/log/vae.stat").c_str(), "w")) {
			fprintf(file, "[general]\nSTAT_VAE_LIST = %s]\n", list.c_str());
			fclose(file);
		}
		cfg_ = quex_category_new("channel", "bench", 0);
		quex_variable_update(cfg_, "VAE_ENGINES", (settings + "}").c_str());
		// The analyzers find no engine configuration here; their complaints are not the point.
		quex_log_capture(1);
		container_ = new AnalyzerContainer(cfg_, "be0c");
		container_->init();
		quex_log_capture(0);
		picture_ = sourcePicture();
	}
	~Channel() {
		container_->stop();
		container_->destroy();
		delete container_;
		quex_category_destroy(cfg_);
		__ao2_ref(picture_, -1, "", __FILE__, __LINE__, __func__);
	}
	size_t analyzers() { return container_->childrenCount(); }

	// One frame: the host's push, the timed step, the host's hand-back.
	std::chrono::nanoseconds step(long second) {
		quex_frame* host = quex_frame_alloc("be0c", QUEX_STREAM_FULL);
		quex_frame_set_type(host, QUEX_FRAME_TYPE_VIDEO);
		quex_frame_set_pts(host, timeval{second, 0});
		__ao2_ref(picture_, +1, "", __FILE__, __LINE__, __func__);
		quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, picture_, 0, QUEX_FRAME_OBJECT);
		std::chrono::nanoseconds spent{0};
		{
			CPMediaFrame frame(new MediaFrame(host, 1));
			container_->pushFrame(frame);
			CPMediaFrame queued = container_->popFrame();
			const auto start = std::chrono::steady_clock::now();
			const int32_t results = container_->advance(queued);
			spent = std::chrono::steady_clock::now() - start;
			if (static_cast<size_t>(results) != analyzers())
				fprintf(stderr, "only %d results\n", results);
		}
		if (quex_frame* back = container_->getReadyFrame(MediaFrame::FULL))
			__ao2_ref(back, -1, "", __FILE__, __LINE__, __func__);
		__ao2_ref(host, -1, "", __FILE__, __LINE__, __func__);
		return spent;
	}

private:
	quex_category* cfg_;
	AnalyzerContainer* container_;
	AVFrame* picture_;
};

// The bare conversion of the channel's picture, as the step makes it.
class BareScale {
public:
	explicit BareScale(const AVFrame* source) : source_(source) {
		scaler_ = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kTargetWidth, kTargetHeight, AV_PIX_FMT_YUV420P,
		                         SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
		av_image_alloc(planes_, lines_, kTargetWidth, kTargetHeight, AV_PIX_FMT_YUV420P, 1);
	}
	~BareScale() {
		av_freep(&planes_[0]);
		sws_freeContext(scaler_);
	}
	void run() { sws_scale(scaler_, source_->data, source_->linesize, 0, kHeight, planes_, lines_); }

private:
	const AVFrame* source_;
	SwsContext* scaler_;
	uint8_t* planes_[4];
	int lines_[4];
};

void BM_Advance(benchmark::State& state) {
	Channel channel(static_cast<int>(state.range(0)));
	if (channel.analyzers() != static_cast<size_t>(state.range(0))) {
		state.SkipWithError("the engines did not start");
		return;
	}
	long second = 1700000000;
	for (auto _ : state)
		state.SetIterationTime(std::chrono::duration<double>(channel.step(second++)).count());
	state.counters["analyzers"] = static_cast<double>(channel.analyzers());
}
BENCHMARK(BM_Advance)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// Threads that each take a frame number and answer it, as bare as a hand-off
// to one thread per analyzer can be.
class BareWorkers {
public:
	explicit BareWorkers(int count) : workers_(static_cast<size_t>(count)) {
		for (Worker& worker : workers_)
			worker.thread = std::thread([this, &worker] { serve(worker); });
	}
	~BareWorkers() {
		for (Worker& worker : workers_) {
			{
				std::lock_guard<std::mutex> lock(worker.mutex);
				worker.stop = true;
			}
			worker.wake.notify_one();
			worker.thread.join();
		}
	}
	// Hands frame `number` to every worker and waits for all their answers.
	void handOff(long number) {
		for (Worker& worker : workers_) {
			{
				std::lock_guard<std::mutex> lock(worker.mutex);
				worker.frame = number;
			}
			worker.wake.notify_one();
		}
		std::unique_lock<std::mutex> lock(answersMutex_);
		answersCond_.wait(lock, [this] { return answers_ == workers_.size(); });
		answers_ = 0;
	}

private:
	struct Worker {
		std::mutex mutex;
		std::condition_variable wake;
		long frame = 0;
		bool stop = false;
		std::thread thread;
	};
	void serve(Worker& worker) {
		long seen = 0;
		for (;;) {
			{
				std::unique_lock<std::mutex> lock(worker.mutex);
				worker.wake.wait(lock, [&] { return worker.stop || worker.frame != seen; });
				if (worker.stop)
					return;
				seen = worker.frame;
			}
			std::lock_guard<std::mutex> lock(answersMutex_);
			if (++answers_ == workers_.size())
				answersCond_.notify_one();
		}
	}

	std::vector<Worker> workers_;
	std::mutex answersMutex_;
	std::condition_variable answersCond_;
	size_t answers_ = 0;
};

void BM_BareHandoff(benchmark::State& state) {
	AVFrame* source = sourcePicture();
	{
		BareScale bare(source);
		BareWorkers workers(static_cast<int>(state.range(0)));
		long number = 0;
		for (auto _ : state) {
			bare.run();
			benchmark::ClobberMemory();
			workers.handOff(++number);
		}
	}
	__ao2_ref(source, -1, "", __FILE__, __LINE__, __func__);
}
BENCHMARK(BM_BareHandoff)->Arg(1)->Arg(4)->Arg(8)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareScale(benchmark::State& state) {
	AVFrame* source = sourcePicture();
	{
		BareScale bare(source);
		for (auto _ : state) {
			bare.run();
			benchmark::ClobberMemory();
		}
	}
	__ao2_ref(source, -1, "", __FILE__, __LINE__, __func__);
}
BENCHMARK(BM_BareScale)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

TORVANE_BENCH_ENTRY()
