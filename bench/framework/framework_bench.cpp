// Speed of the framework's frame paths: a module hop across threads (with a
// std::mutex + std::condition_variable queue of std::shared_ptr as the
// reference), frame-handle copies, advance to several children, merging
// metadata into the metadata slot, and cloning host frames.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "torvane_bench.h"

#include "CompositeModule.h"
#include "MediaFrame.h"
#include "Module.h"
#include "c_ptr.h"
#include "quex/frame.h"
#include "quex/json.h"
#include "quex/memory.h"
#include "quex/objects.h"

namespace {

using ostravine::CompositeModule;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;
using ostravine::Module;

CPMediaFrame newFrame() { return CPMediaFrame(new MediaFrame(nullptr, 0, MediaFrame::MEDIA_VIDEO, MediaFrame::FULL)); }

void waitUntil(const std::atomic<long>& value, long target) {
	while (value.load(std::memory_order_acquire) < target)
		std::this_thread::yield();
}

// The receiving module counts what its thread took from the queue.
class Counting : public Module {
public:
	Counting() : Module("sink") { maxQueueSize(1u << 30); }
	CPMediaFrame processFrame(CPMediaFrame& frame, int* status) override {
		taken.fetch_add(1, std::memory_order_release);
		return Module::processFrame(frame, status);
	}
	std::atomic<long> taken{0};
};

// Each hop hands on a frame of its own, as the frame thread does, taken
// round-robin from a ring so that making frames is not measured.
constexpr size_t kRing = 4096;

void BM_ModuleHop(benchmark::State& state) {
	std::vector<CPMediaFrame> ring;
	for (size_t i = 0; i < kRing; ++i)
		ring.push_back(newFrame());
	Counting sink;
	sink.start();
	long pushed = 0;
	for (auto _ : state) {
		sink.pushFrame(ring[static_cast<size_t>(pushed) % kRing]);
		++pushed;
	}
	waitUntil(sink.taken, pushed);
	sink.stop();
	sink.join();
	state.SetItemsProcessed(pushed);
}
BENCHMARK(BM_ModuleHop)->UseRealTime();

// The reference: the plainest queue hand-off of a shared pointer between threads.
struct PlainFrame {
	char payload[120];
};

void BM_ReferenceHop(benchmark::State& state) {
	std::mutex mutex;
	std::condition_variable cond;
	std::deque<std::shared_ptr<PlainFrame>> queue;
	bool stop = false;
	std::atomic<long> taken{0};
	std::thread consumer([&] {
		std::unique_lock<std::mutex> lock(mutex);
		for (;;) {
			cond.wait(lock, [&] { return stop || !queue.empty(); });
			if (queue.empty())
				return;
			std::shared_ptr<PlainFrame> frame = std::move(queue.front());
			queue.pop_front();
			lock.unlock();
			taken.fetch_add(1, std::memory_order_release);
			frame.reset();
			lock.lock();
		}
	});
	std::vector<std::shared_ptr<PlainFrame>> ring;
	for (size_t i = 0; i < kRing; ++i)
		ring.push_back(std::make_shared<PlainFrame>());
	long pushed = 0;
	for (auto _ : state) {
		{
			std::lock_guard<std::mutex> lock(mutex);
			queue.push_back(ring[static_cast<size_t>(pushed) % kRing]);
		}
		cond.notify_one();
		++pushed;
	}
	waitUntil(taken, pushed);
	{
		std::lock_guard<std::mutex> lock(mutex);
		stop = true;
	}
	cond.notify_one();
	consumer.join();
	state.SetItemsProcessed(pushed);
}
BENCHMARK(BM_ReferenceHop)->UseRealTime();

CPMediaFrame sharedHandle = newFrame();
std::shared_ptr<PlainFrame> sharedReference = std::make_shared<PlainFrame>();

void BM_HandleCopy(benchmark::State& state) {
	for (auto _ : state) {
		CPMediaFrame copy(sharedHandle);
		benchmark::DoNotOptimize(copy.object);
	}
}
BENCHMARK(BM_HandleCopy)->Threads(1)->Threads(4)->UseRealTime();

void BM_ReferenceCopy(benchmark::State& state) {
	for (auto _ : state) {
		std::shared_ptr<PlainFrame> copy(sharedReference);
		benchmark::DoNotOptimize(copy.get());
	}
}
BENCHMARK(BM_ReferenceCopy)->Threads(1)->Threads(4)->UseRealTime();

void BM_Advance(benchmark::State& state) {
	CompositeModule composite("composite");
	std::vector<std::unique_ptr<Module>> children;
	for (int i = 0; i < state.range(0); ++i) {
		children.emplace_back(new Module("child"));
		children.back()->maxQueueSize(1u << 30);
		composite.addChild(children.back().get());
	}
	CPMediaFrame frame = newFrame();
	long n = 0;
	for (auto _ : state) {
		benchmark::DoNotOptimize(composite.advance(frame));
		if (++n % 256 == 0)
			for (auto& child : children)
				child->clearFrameQueue();
	}
	state.SetItemsProcessed(n);
}
BENCHMARK(BM_Advance)->Arg(1)->Arg(4)->Arg(16);

// frame() appending a 3-element array to a slot of the given size; each
// round first refills the slot (a fresh host block), as a new frame would.
void BM_FrameMerge(benchmark::State& state) {
	const size_t slotSize = static_cast<size_t>(state.range(0));
	std::string slot = "[";
	while (slot.size() + 12 < slotSize)
		slot += "{\"n\":12345},";
	slot += "{\"n\":1}]";
	quex_frame* host = quex_frame_alloc("bench", QUEX_STREAM_FULL);
	CPMediaFrame frame(new MediaFrame(host, 0));
	frame->jsObjectsData = quex_json_load_string("[{\"a\":1},{\"b\":2},{\"c\":3}]", nullptr);
	for (auto _ : state) {
		char* block = static_cast<char*>(quex_malloc(slot.size() + 1));
		memcpy(block, slot.c_str(), slot.size() + 1);
		size_t oldSize = 0;
		int kind = 0;
		void* old = quex_frame_get_data2(host, QUEX_FRAME_SLOT_METADATA, &oldSize, &kind);
		quex_free(old);
		quex_frame_set_data(host, QUEX_FRAME_SLOT_METADATA, block, slot.size(), QUEX_FRAME_OWNED);
		benchmark::DoNotOptimize(frame->frame());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(slot.size()));
}
BENCHMARK(BM_FrameMerge)->Arg(16)->Arg(1024)->Arg(16 << 10)->Arg(256 << 10);

void BM_Clone(benchmark::State& state) {
	static char data[4096];
	quex_frame* host = quex_frame_alloc("bench", QUEX_STREAM_FULL);
	quex_frame_set_data(host, QUEX_FRAME_SLOT_DATA, data, sizeof data, QUEX_FRAME_BORROWED);
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, quex_frame_picture_alloc(640, 360, 0), 0, QUEX_FRAME_OBJECT);
	CPMediaFrame frame(new MediaFrame(host, 0));
	const bool withoutPicture = state.range(0) != 0;
	for (auto _ : state) {
		quex_frame* copy = frame->clone(withoutPicture);
		ao2_ref(copy, -1);
	}
}
BENCHMARK(BM_Clone)->Arg(0)->Arg(1);

}  // namespace

TORVANE_BENCH_ENTRY()
