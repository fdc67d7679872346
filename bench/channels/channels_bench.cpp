// Channels per machine: 16 channels at once, each an analyzer container with one no-op engine
// library that takes 640x352 pictures, fed 1920x1080 FULL frames through the "Analytics" frame
// processor from a thread of its own, as the host's frame threads feed them.
// - BM_Channels/paced: 25 frames per second per channel. Counters: CPU seconds of the whole
//   process per channel-second ("cpu_per_channel_s"), frames handed back more than one frame
//   interval after they were pushed ("late_frames"), resident memory each channel adds
//   ("rss_per_channel_mb"), and the number of such channels one core's CPU carries
//   ("channels_per_core", 1 / cpu_per_channel_s).
// - BM_BareScaleLoops/paced: the reference, 16 threads each scaling its own 1920x1080 picture to
//   640x352 at the same rate; "cpu_per_channel_s" as above.
// A channel fed faster than its container takes frames only records the extra frames (they are
// not analysed), so an unpaced feed would count frames that cost next to nothing; the channels a
// core carries therefore come from the paced run. Each run lasts QUEX_BENCH_CHANNEL_SECONDS
// (default 10); the first second of every channel (its set-up) is not measured.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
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

#include "torvane_analytics.h"
#include "torvane_pictures.h"

#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/objects.h"

namespace {

constexpr int kChannels = 16;
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTargetWidth = 640;
constexpr int kTargetHeight = 352;
constexpr int kFps = 25;
constexpr auto kFrameInterval = std::chrono::microseconds(1000000 / kFps);
constexpr auto kWarmUp = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

// The measured part of each run (QUEX_BENCH_CHANNEL_SECONDS, default 10 s).
Clock::duration measuredTime() {
	const char* text = std::getenv("QUEX_BENCH_CHANNEL_SECONDS");
	const double seconds = text ? std::atof(text) : 10.0;
	return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds > 0 ? seconds : 10.0));
}

double processCpuSeconds() {
	timespec now;
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
	return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The measured window of a run: it opens once every thread has warmed up and met at `ready`,
// and closes once all have met there again.
struct Window {
	double seconds;
	double cpu;  // of the whole process
};
Window measureWindow(std::barrier<>& ready) {
	ready.arrive_and_wait();
	const double cpuStart = processCpuSeconds();
	const Clock::time_point start = Clock::now();
	ready.arrive_and_wait();
	return {std::chrono::duration<double>(Clock::now() - start).count(), processCpuSeconds() - cpuStart};
}

double residentMb() {
	long pages = 0, resident = 0;
	if (FILE* file = fopen("/proc/self/statm", "r")) {
		if (fscanf(file, "%ld %ld", &pages, &resident) != 2)
			resident = 0;
		fclose(file);
	}
	return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// A decoded picture of the channel's camera, different for each channel.
AVFrame* sourcePicture(int seed) { return torvane_bench::gradient_picture(kWidth, kHeight, seed); }

// What each feeding thread counts over its measured time.
struct Tally {
	long frames = 0;
	long late = 0;
};

// One channel as the host runs it: its context of the frame processor, its picture, and the
// thread that feeds it. Owned by the benchmark thread; run() is the feeding thread's body.
class Channel {
public:
	Channel(quex_frameprocessor_interface* iface, int index) : iface_(iface) {
		snprintf(objId_, sizeof objId_, "c%02d", index);
		cfg_ = quex_category_new("channel", "bench", 0);
		quex_variable_update(cfg_, "VAE_ENGINES", "{\"smpl-noop\":{\"active\":true,\"maxFps\":25}}");
		iface_->init(nullptr, cfg_, objId_, nullptr, &priv_);
		picture_ = sourcePicture(index);
	}
	~Channel() {
		iface_->destroy(priv_);
		quex_category_destroy(cfg_);
		__ao2_ref(picture_, -1, "", __FILE__, __LINE__, __func__);
	}

	// Feeds frames at the channels' rate through the warm-up and then for `measured`,
	// counting only the latter; waits at `ready` before and after the measured part.
	void run(std::barrier<>& ready, Clock::duration measured, Tally& tally) {
		Clock::time_point next = Clock::now();
		const Clock::time_point warmEnd = next + kWarmUp;
		while (Clock::now() < warmEnd)
			step(next, nullptr);
		ready.arrive_and_wait();
		next = Clock::now();
		const Clock::time_point end = next + measured;
		while (Clock::now() < end)
			step(next, &tally);
		ready.arrive_and_wait();
	}

private:
	void step(Clock::time_point& next, Tally* tally) {
		std::this_thread::sleep_until(next);
		next += kFrameInterval;
		const long n = sequence_++;
		const timeval pts{1700000000 + n / kFps, static_cast<suseconds_t>((n % kFps) * 40000)};
		quex_frame* frame = quex_frame_alloc(objId_, QUEX_STREAM_FULL);
		quex_frame_set_type(frame, QUEX_FRAME_TYPE_VIDEO);
		quex_frame_set_pts(frame, pts);
		__ao2_ref(picture_, +1, "", __FILE__, __LINE__, __func__);
		quex_frame_set_data(frame, QUEX_FRAME_SLOT_PICTURE, picture_, 0, QUEX_FRAME_OBJECT);
		pushedAt_[key(pts)] = Clock::now();
		if (quex_frame* back = iface_->process(priv_, frame)) {
			const auto pushed = pushedAt_.find(key(quex_frame_get_pts(back)));
			if (pushed != pushedAt_.end()) {
				if (tally && Clock::now() - pushed->second > kFrameInterval)
					++tally->late;
				pushedAt_.erase(pushedAt_.begin(), std::next(pushed));
			}
			if (back != frame)
				__ao2_ref(back, -1, "", __FILE__, __LINE__, __func__);
		}
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
		if (tally)
			++tally->frames;
	}
	static long long key(const timeval& pts) { return static_cast<long long>(pts.tv_sec) * 1000000 + pts.tv_usec; }

	quex_frameprocessor_interface* iface_;
	char objId_[16];
	quex_category* cfg_;
	void* priv_ = nullptr;
	AVFrame* picture_;
	long sequence_ = 0;
	std::map<long long, Clock::time_point> pushedAt_;
};

void BM_Channels(benchmark::State& state) {
	quex_frameprocessor_interface* iface = torvane_bench::analytics();
	if (!iface) {
		state.SkipWithError("torvane did not load");
		return;
	}
	const Clock::duration measured = measuredTime();
	for (auto _ : state) {
		const double rssBefore = residentMb();
		std::vector<std::unique_ptr<Channel>> channels;
		for (int i = 0; i < kChannels; ++i)
			channels.emplace_back(new Channel(iface, i));
		std::vector<Tally> tallies(kChannels);
		std::barrier<> ready(kChannels + 1);
		std::vector<std::thread> feeders;
		for (int i = 0; i < kChannels; ++i)
			feeders.emplace_back([&, i] { channels[i]->run(ready, measured, tallies[i]); });
		const auto [seconds, cpu] = measureWindow(ready);
		const double rssRunning = residentMb();
		for (std::thread& feeder : feeders)
			feeder.join();
		channels.clear();

		long frames = 0, late = 0;
		for (const Tally& tally : tallies) {
			frames += tally.frames;
			late += tally.late;
		}
		state.SetIterationTime(seconds);
		state.counters["cpu_per_channel_s"] = cpu / (kChannels * seconds);
		state.counters["late_frames"] = static_cast<double>(late);
		state.counters["rss_per_channel_mb"] = (rssRunning - rssBefore) / kChannels;
		state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
		state.counters["channels_per_core"] = cpu > 0 ? kChannels * seconds / cpu : 0;
	}
}
BENCHMARK(BM_Channels)->Name("BM_Channels/paced")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// One loop of the reference: the conversion each channel cannot do without, at the channels'
// rate, on its own picture.
void scaleLoop(int seed, std::barrier<>& ready, Clock::duration measured) {
	AVFrame* source = sourcePicture(seed);
	SwsContext* scaler = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kTargetWidth, kTargetHeight,
	                                    AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
	uint8_t* planes[4];
	int lines[4];
	av_image_alloc(planes, lines, kTargetWidth, kTargetHeight, AV_PIX_FMT_YUV420P, 1);
	auto scaleUntil = [&](Clock::time_point end) {
		for (Clock::time_point next = Clock::now(); Clock::now() < end; next += kFrameInterval) {
			std::this_thread::sleep_until(next);
			sws_scale(scaler, source->data, source->linesize, 0, kHeight, planes, lines);
		}
	};
	scaleUntil(Clock::now() + kWarmUp);
	ready.arrive_and_wait();
	scaleUntil(Clock::now() + measured);
	ready.arrive_and_wait();
	av_freep(&planes[0]);
	sws_freeContext(scaler);
	__ao2_ref(source, -1, "", __FILE__, __LINE__, __func__);
}

void BM_BareScaleLoops(benchmark::State& state) {
	const Clock::duration measured = measuredTime();
	for (auto _ : state) {
		std::barrier<> ready(kChannels + 1);
		std::vector<std::thread> loops;
		for (int i = 0; i < kChannels; ++i)
			loops.emplace_back([&, i] { scaleLoop(i, ready, measured); });
		const auto [seconds, cpu] = measureWindow(ready);
		for (std::thread& loop : loops)
			loop.join();
		state.SetIterationTime(seconds);
		state.counters["cpu_per_channel_s"] = cpu / (kChannels * seconds);
	}
}
BENCHMARK(BM_BareScaleLoops)->Name("BM_BareScaleLoops/paced")->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

TORVANE_ANALYTICS_BENCH_ENTRY()
