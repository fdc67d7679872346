// Helpers of the hand-off tests: a probing analyzer, pictures, and a rig that
// plays the container thread on the test's own thread.
//
// ProbeAnalyzer is an engine the way an engine library writes one (derived
// from Analyzer, bound to torvane's exported classes). It records what the
// container hands it at the moment of the hand-off (pushFrame runs on the
// container thread), answers every frame with a result of its own, and can be
// told to hang, to fail, to skip at the hand-off, to freeze on a restart or to refuse one.
// It measures no latency: tests set its average latency directly. What its
// thread reads of each frame it works on is kept (processed()): a late
// reader shows whether what it borrows was kept for it.
//
// Frames makes the host's frames of one channel.
//
// Rig owns a container that is set up but not started: the test pushes a
// frame as the host does and runs the container thread's step on it
// (popFrame, advance) on whichever thread calls step. The analyzers are
// started by the rig and owned by the container, which joins and deletes
// them when the rig goes.
#ifndef TORVANE_HANDOFF_TEST_UTIL_H
#define TORVANE_HANDOFF_TEST_UTIL_H

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "Analyzer.h"
#include "AnalyzerContainer.h"
#include "container/container_test_util.h"
#include "quex/frame.h"
#include "quex/json.h"

namespace handofftest {

using ostravine::Analyzer;
using ostravine::AnalyzerContainer;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;

constexpr long T = 1700000000;

// The engine settings of one probe.
struct ProbeSpec {
	std::string name = "probe";
	MediaFrame::STREAM_NUM stream = MediaFrame::FULL;
	MediaFrame::MEDIA_TYPE inputKind = MediaFrame::MEDIA_VIDEO;
	int maxWidth = 0;
	int pixelFormat = AV_PIX_FMT_YUV420P;
	unsigned minFps = 0;
	unsigned maxFps = 1000;
	bool keyFramesOnly = false;
};

// What the analyzer's thread read of one frame, once it was let go on.
struct Processed {
	std::vector<uint8_t> data;  // the frame's data block
	int firstLuma = -1;         // first byte of its picture's first plane
};

// What one hand-off brought, seen at the hand-off.
struct Handed {
	const AVFrame* picture = nullptr;
	int width = 0;  // of the picture
	int height = 0;
	int format = -1;
	int frameWidth = 0;  // of the frame handed over
	int frameHeight = 0;
	int firstLuma = -1;  // first byte of the picture's first plane
	int rightLuma = -1;  // last byte of the first plane's first row
};

class ProbeAnalyzer : public Analyzer {
public:
	ProbeAnalyzer(AnalyzerContainer* parent, quex_category* cfg, const std::string& objId, const ProbeSpec& spec)
	    : Analyzer(parent, cfg, objId, "1", spec.name, spec.stream, spec.minFps, spec.maxFps, "VAE", 2, "", "", "",
	               "") {
		inputKind_ = spec.inputKind;
		maxWidth_ = spec.maxWidth;
		pixelFormat_ = spec.pixelFormat;
		keyFramesOnly_ = spec.keyFramesOnly;
	}

	// Like an engine that cannot run: takes no frames while FREEZED.
	bool isReady(CPMediaFrame& frame) override {
		{
			ostravine::MutexGuard guard(statsLock_);
			if (stats_.state == 6)
				return false;
		}
		return Analyzer::isReady(frame);
	}

	void pushFrame(CPMediaFrame& frame) override {
		Handed h;
		h.frameWidth = frame->width;
		h.frameHeight = frame->height;
		if (const AVFrame* p = frame->picture) {
			h.picture = p;
			h.width = p->width;
			h.height = p->height;
			h.format = p->format;
			h.firstLuma = p->data[0][0];
			h.rightLuma = p->data[0][(p->format == AV_PIX_FMT_RGB24 ? 3 : 1) * (p->width - 1)];
			if (markPicture)
				frame->picture->data[0][0] = kMark;
		}
		{
			std::lock_guard<std::mutex> lock(mutex_);
			handed_.push_back(h);
		}
		if (skipOnPush)
			frame->status = MediaFrame::STATUS_SKIPPED;
		Analyzer::pushFrame(frame);
	}

	CPMediaFrame processFrame(CPMediaFrame& in, int* status) override {
		{
			std::unique_lock<std::mutex> lock(mutex_);
			++entered_;
			changed_.notify_all();
			changed_.wait(lock, [this] { return !hang_ || stopped_; });
			Processed p;
			if (in->data)
				p.data.assign(in->data, in->data + in->size);
			if (in->picture)
				p.firstLuma = in->picture->data[0][0];
			processed_.push_back(std::move(p));
			changed_.notify_all();
		}
		*status = 0;
		if (failNext.exchange(false)) {
			*status = -1;
			return in;
		}
		char stamp[64];
		snprintf(stamp, sizeof stamp, "%ld.%06ld", static_cast<long>(in->pts.tv_sec), static_cast<long>(in->pts.tv_usec));
		auto* result = new MediaFrame(nullptr, 0, MediaFrame::MEDIA_METADATA, in->stream_num);
		result->pts = in->pts;
		result->jsObjectsData =
		    quex_json_pack("{s:i, s:s, s:s, s:s}", "ver", 6, "type", "result", "engine", name().c_str(), "pts", stamp);
		return CPMediaFrame(result);
	}

	// Passes results on without measuring: tests set the latency themselves.
	int32_t advance(CPMediaFrame& frame) override {
		frame->producer = this;
		return CompositeModule::advance(frame);
	}

	bool resetConfig() override {
		if (onReset)
			onReset();
		if (refuseReset)
			return false;
		const bool done = Analyzer::resetConfig();
		if (freezeOnReset)
			setState(6, ostravine::k_abnormal_closure);
		return done;
	}

	void stop() override {
		{
			std::lock_guard<std::mutex> lock(mutex_);
			stopped_ = true;
			changed_.notify_all();
		}
		Analyzer::stop();
	}

	void destroy() override {
		Analyzer::destroy();
		destroyed = true;
	}

	void setHang(bool hang) {
		std::lock_guard<std::mutex> lock(mutex_);
		hang_ = hang;
		changed_.notify_all();
	}
	// True when the analyzer's thread took `count` frames within the limit.
	bool waitEntered(int count) {
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, fwtest::kWaitLimit, [&] { return entered_ >= count; });
	}
	// True when the analyzer's thread read `count` frames within the limit.
	bool waitProcessed(size_t count) {
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, fwtest::kWaitLimit, [&] { return processed_.size() >= count; });
	}
	std::vector<Processed> processed() {
		std::lock_guard<std::mutex> lock(mutex_);
		return processed_;
	}
	std::vector<Handed> handed() {
		std::lock_guard<std::mutex> lock(mutex_);
		return handed_;
	}
	// The average latency the real-time check sees, and the uptime it reads.
	void setAverageLatency(long micros) {
		curFps = 1;
		latencyCount_ = 1;
		latencySumUs_ = static_cast<uint32_t>(micros);
	}
	std::string reason() {
		ostravine::MutexGuard guard(statsLock_);
		return stats_.reason ? stats_.reason : "";
	}
	quex_device_state state() {
		ostravine::MutexGuard guard(statsLock_);
		return stats_.state;
	}

	static constexpr uint8_t kMark = 0xEE;
	bool markPicture = false;  // writes kMark into the picture it gets
	bool skipOnPush = false;   // marks the copy as skipped at the hand-off
	bool freezeOnReset = false;  // a restart leaves it FREEZED
	bool refuseReset = false;    // a restart does not go through (resetConfig is false)
	std::atomic<bool> failNext{false};  // the next frame ends its thread
	std::atomic<bool> destroyed{false};
	std::function<void()> onReset;

private:
	std::mutex mutex_;
	std::condition_variable changed_;
	std::vector<Handed> handed_;
	std::vector<Processed> processed_;
	int entered_ = 0;
	bool hang_ = false;
	bool stopped_ = false;
};

// A decoded picture: Y a horizontal gradient from 0 to 255 (chroma grey) in
// YUV420P, pure red in RGB24.
inline AVFrame* paintedPicture(int width, int height, int format) {
	AVFrame* picture = quex_frame_picture_alloc(width, height, format);
	if (!picture)
		return nullptr;
	for (int y = 0; y < height; ++y) {
		uint8_t* row = picture->data[0] + static_cast<size_t>(y) * picture->linesize[0];
		for (int x = 0; x < width; ++x) {
			if (format == AV_PIX_FMT_RGB24) {
				row[3 * x] = 255;
				row[3 * x + 1] = 0;
				row[3 * x + 2] = 0;
			} else {
				row[x] = static_cast<uint8_t>(x * 255 / (width - 1));
			}
		}
	}
	if (format == AV_PIX_FMT_YUV420P)
		for (int plane = 1; plane <= 2; ++plane)
			for (int y = 0; y < height / 2; ++y)
				memset(picture->data[plane] + static_cast<size_t>(y) * picture->linesize[plane], 128, width / 2);
	return picture;
}

// Host frames of one channel, as the host pushes them (to be analysed), with
// a picture when a width is given; the host's references go with the object.
class Frames {
public:
	Frames() = default;
	~Frames() {
		for (quex_frame* frame : frames_)
			conttest::dropRef(frame);
	}
	Frames(const Frames&) = delete;
	Frames& operator=(const Frames&) = delete;
	const std::string& objId() const { return objId_; }

	CPMediaFrame frame(int stream, long sec, long usec = 0, int width = 0, int height = 0,
	                   int format = AV_PIX_FMT_YUV420P, int type = QUEX_FRAME_TYPE_VIDEO) {
		quex_frame* host = conttest::hostFrame(objId_, stream, sec, usec, type);
		if (width) {
			AVFrame* picture = paintedPicture(width, height, format);
			quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
		}
		std::lock_guard<std::mutex> lock(mutex_);
		frames_.push_back(host);
		CPMediaFrame handle = conttest::wrap(host);
		handle->status = MediaFrame::STATUS_NONE;
		return handle;
	}

private:
	std::string objId_ = conttest::newObjectId();
	std::mutex mutex_;
	std::vector<quex_frame*> frames_;
};

class Rig {
public:
	Rig() {
		conttest::writeEngineList(nullptr);
		container_ = new AnalyzerContainer(section_.get(), objId().c_str());
		// The set-up of the container thread, here: the collecting module.
		container_->init();
	}
	~Rig() {
		container_->stop();
		container_->destroy();
		delete container_;
	}
	Rig(const Rig&) = delete;
	Rig& operator=(const Rig&) = delete;

	AnalyzerContainer* operator->() { return container_; }
	AnalyzerContainer* get() { return container_; }
	const std::string& objId() const { return frames_.objId(); }

	// A started analyzer, child of the container, with an engine record.
	ProbeAnalyzer* add(const ProbeSpec& spec) {
		auto* a = new ProbeAnalyzer(container_, section_.get(), objId(), spec);
		a->start();
		a->addChild(container_->objectAssembler_);
		container_->engines_[spec.name].name = spec.name;
		container_->engines_[spec.name].active = true;
		container_->addChild(a);
		return a;
	}

	// A frame to analyse as the host pushes it, with a picture when width is not 0.
	CPMediaFrame frame(int stream, long sec, long usec = 0, int width = 0, int height = 0,
	                   int format = AV_PIX_FMT_YUV420P, int type = QUEX_FRAME_TYPE_VIDEO) {
		return frames_.frame(stream, sec, usec, width, height, format, type);
	}

	// The host's push, then the container thread's step on the queued frame.
	int32_t step(CPMediaFrame frame) {
		container_->pushFrame(frame);
		CPMediaFrame queued = container_->popFrame();
		return container_->advance(queued);
	}

	bool isChild(ostravine::Module* m) {
		for (ostravine::Module* child : conttest::children(container_))
			if (child == m)
				return true;
		return false;
	}
	bool isDisabled(ostravine::Module* m) {
		ostravine::CompositeModule::Iterator lock(container_);
		for (ostravine::Module* d : container_->disabled)
			if (d == m)
				return true;
		return false;
	}

private:
	Frames frames_;  // outlives the container, which holds clones of them
	conttest::Section section_;
	AnalyzerContainer* container_;
};

// Runs `body` on a thread of its own (the container thread of a test). A
// body that does not end within the wait limit ends the test process: the
// thread could not be joined.
class Background {
public:
	explicit Background(std::function<int32_t()> body) : result_(std::async(std::launch::async, std::move(body))) {}
	~Background() {
		if (result_.valid() && !done()) {
			fprintf(stderr, "a test thread did not finish: giving up\n");
			std::abort();
		}
	}
	// True when the body ended within the limit.
	bool done() { return result_.wait_for(fwtest::kWaitLimit) == std::future_status::ready; }
	int32_t result() { return result_.get(); }

private:
	std::future<int32_t> result_;
};

// Freezes torvane's clock for its life.
struct FakeClock {
	explicit FakeClock(long seconds) { set(seconds); }
	~FakeClock() { torvane_test_clock_release(); }
	void set(long seconds, long micros = 0) { torvane_test_clock_set(seconds, micros); }
};

}  // namespace handofftest

#endif
