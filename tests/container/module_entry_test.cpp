// torvane's module entry as the host drives it: load and unload (each step
// failing in turn), the discovery wait, channel set-up with the PTZ lock
// descriptor, the frames that go through and those that come back untouched,
// the frames marked not to be analysed, a container whose thread cannot
// start, and channel teardown.
//
// torvane's entry keeps process-wide state (the discovery flags, the module
// record, the replicator), so every case runs in a child process of its own,
// which loads torvane.so from the build through the host's module loader.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AnalyzerContainer.h"
#include "framework/fw_test_util.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/log.h"
#include "quex/memory.h"
#include "quex/module.h"
#include "quex/objects.h"
#include "quex/threads.h"

// Thread starts of this process that are to fail, as when the system has no
// resources for another thread. The module's own thread starts come here
// before they reach the C library.
std::atomic<int> failingThreadStarts{0};

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*body)(void*),
                              void* argument) {
	using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
	static const Create create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
	int left = failingThreadStarts.load();
	while (left > 0)
		if (failingThreadStarts.compare_exchange_weak(left, left - 1))
			return EAGAIN;
	return create(thread, attributes, body, argument);
}

// When set, the next thread detach lets the thread run to its very end
// first, as when a thread ends just after its owner stopped waiting for it.
std::atomic<void (*)()> endBeforeDetach{nullptr};

extern "C" int pthread_detach(pthread_t thread) {
	if (void (*letEnd)() = endBeforeDetach.exchange(nullptr)) {
		letEnd();
		// Joined here, the thread has ended for sure and nothing is left to detach.
		return pthread_join(thread, nullptr);
	}
	using Detach = int (*)(pthread_t);
	static const Detach detach = reinterpret_cast<Detach>(dlsym(RTLD_NEXT, "pthread_detach"));
	return detach(thread);
}

namespace {

using fwtest::LogCapture;
using fwtest::waitFor;

constexpr char kObjId[] = "0a1b";

// Runs `body` in a child process and expects it to end without a failure.
void inChild(const std::function<void()>& body) {
	fflush(nullptr);
	const pid_t pid = fork();
	ASSERT_GE(pid, 0);
	if (pid == 0) {
		body();
		fflush(nullptr);
		_exit(testing::Test::HasFailure() ? 1 : 0);
	}
	int status = 0;
	ASSERT_EQ(waitpid(pid, &status, 0), pid);
	ASSERT_TRUE(WIFEXITED(status)) << "the case's process ended by signal " << WTERMSIG(status);
	EXPECT_EQ(WEXITSTATUS(status), 0) << "the case failed in its own process (see above)";
}

// A fresh variable-data directory for one case, removed afterwards.
class TempDir {
public:
	TempDir() {
		const char* tmp = getenv("TMPDIR");
		path_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/torvane-entry-XXXXXX";
		if (!mkdtemp(path_.data()))
			path_.clear();
	}
	~TempDir() {
		if (!path_.empty())
			quex_rmdir(path_.c_str());
	}
	const std::string& path() const { return path_; }

private:
	std::string path_;
};

// The host of one case's process: its directories and torvane's settings.
void prepareHost(const std::string& varDir) {
	quex_config_set_dirs(varDir.c_str(), QUEX_MODULE_DIR_BUILT);
	quex_mkdir((varDir + "/opt").c_str(), 0755);
	setenv("TORVANE_OPT_DIR", (varDir + "/opt").c_str(), 1);
	setenv("TORVANE_TMP_DIR", varDir.c_str(), 1);
	setenv("TORVANE_SCHEMA_DIR", (varDir + "/schemas").c_str(), 1);
	setenv("TORVANE_DISCOVERY_POLL_MS", "5", 1);
	// The replicator looks at its stop flag every tick: a short one makes unload prompt.
	setenv("TORVANE_REPLICATOR_TICK_MS", "10", 1);
}

quex_module_info* loadTorvane(int* result) {
	char* why = nullptr;
	quex_module_info* info = quex_module_load_path(TORVANE_SO, 1, result, &why);
	__quex_free(why, __FILE__, __LINE__, __func__);
	return info;
}

void markDiscovered(const std::string& varDir) {
	quex_mkdir((varDir + "/vae").c_str(), 0755);
	FILE* marker = fopen((varDir + "/vae/.discovered").c_str(), "w");
	if (marker)
		fclose(marker);
}

quex_frame* hostFrame(int stream, long sec, int type = QUEX_FRAME_TYPE_VIDEO) {
	quex_frame* frame = quex_frame_alloc(kObjId, stream);
	quex_frame_set_pts(frame, timeval{sec, 0});
	quex_frame_set_type(frame, type);
	return frame;
}

void dropRef(quex_frame* frame) {
	if (frame)
		__ao2_ref(frame, -1, "", __FILE__, __LINE__, __func__);
}

// One channel of the "Analytics" frame processor, destroyed with the object.
class Channel {
public:
	explicit Channel(const std::vector<std::pair<std::string, std::string>>& vars = {}, const char* name = kObjId) {
		iface_ = quex_frameprocessor_interface_find("Analytics");
		cfg_ = quex_category_new("channel", "test", 0);
		for (const auto& v : vars)
			quex_variable_update(cfg_, v.first.c_str(), v.second.c_str());
		if (iface_)
			result_ = iface_->init(nullptr, cfg_, name, nullptr, &priv_);
	}
	~Channel() {
		if (iface_ && result_ == 0)
			iface_->destroy(priv_);
		quex_category_destroy(cfg_);
	}
	bool ok() const { return iface_ && result_ == 0; }
	int initResult() const { return result_; }
	void* priv() const { return priv_; }
	quex_frameprocessor_interface* iface() const { return iface_; }

	// Hands one frame to the processor. Returns what came back: "untouched",
	// "none", or "other" (a frame of the container's, released here).
	std::string process(int stream, long sec, int type = QUEX_FRAME_TYPE_VIDEO) {
		quex_frame* frame = hostFrame(stream, sec, type);
		quex_frame* back = iface_->process(priv_, frame);
		std::string what = back == frame ? "untouched" : back ? "other" : "none";
		if (back && back != frame)
			dropRef(back);
		dropRef(frame);
		return what;
	}

private:
	quex_frameprocessor_interface* iface_ = nullptr;
	quex_category* cfg_ = nullptr;
	void* priv_ = nullptr;
	int result_ = -2;
};

// Loads torvane, marks the engines discovered and waits until torvane saw it.
quex_module_info* loadDiscovered(const std::string& varDir) {
	LogCapture log;
	int result = -1;
	quex_module_info* info = loadTorvane(&result);
	EXPECT_EQ(result, 0);
	markDiscovered(varDir);
	EXPECT_TRUE(waitFor([&] { return log.has("VAE discovered"); }));
	return info;
}

// How many of the process's descriptors are open on `path`.
int descriptorsOn(const std::string& path) {
	char resolved[PATH_MAX];
	if (!realpath(path.c_str(), resolved))
		return -1;
	int n = 0;
	if (DIR* dir = opendir("/proc/self/fd")) {
		while (dirent* entry = readdir(dir)) {
			char target[PATH_MAX];
			const std::string link = std::string("/proc/self/fd/") + entry->d_name;
			const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
			if (length > 0 && std::string(resolved) == std::string(target, length))
				++n;
		}
		closedir(dir);
	}
	return n;
}

// ---- load and unload ----

TEST(Load, StartsItsThreadsAndUnloadEndsThem) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		int result = -1;
		quex_module_info* info = loadTorvane(&result);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(result, 0);
		EXPECT_STREQ(info->name, "torvane");
		EXPECT_STREQ(info->description, "Analytics");
		EXPECT_EQ(info->flags, 2u);
		EXPECT_STREQ(info->buildopt_sum, QUEX_BUILDOPT_SUM);
		EXPECT_EQ(info->load_pri, 40);
		EXPECT_STREQ(info->required_modules, "extconfig");
		EXPECT_EQ(info->support_level, 2u);
		auto self = reinterpret_cast<quex_module* (*)()>(dlsym(RTLD_DEFAULT, "__internal_analytics_self"));
		ASSERT_NE(self, nullptr);
		EXPECT_EQ(self(), info->self);
		EXPECT_NE(quex_frameprocessor_interface_find("Analytics"), nullptr);
		EXPECT_EQ(quex_threads_running(), 2);  // discovery wait and replicator

		EXPECT_EQ(quex_module_unload(info), 0);
		EXPECT_EQ(quex_threads_running(), 0);
		EXPECT_EQ(quex_frameprocessor_interface_find("Analytics"), nullptr);
	});
}

TEST(Load, LoadAfterUnloadWaitsForDiscoveryAgain) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		int result = -1;
		quex_module_info* info = loadTorvane(&result);
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->unload(), 0);
		EXPECT_EQ(quex_threads_running(), 0);

		LogCapture log;
		EXPECT_EQ(info->load(), 0);
		markDiscovered(var.path());
		EXPECT_TRUE(waitFor([&] { return log.has("VAE discovered"); })) << log.text();
		EXPECT_EQ(quex_module_unload(info), 0);
		EXPECT_EQ(quex_threads_running(), 0);
	});
}

struct FailingStep {
	const char* step;
	std::function<void(const std::string& varDir)> arrange;
	std::function<void()> undo;  // empty: the cause stays for the process's life
	const char* logged;           // null: the step declines without a line of its own
};

class LoadStepFails : public testing::TestWithParam<FailingStep> {};

TEST_P(LoadStepFails, DeclinesAndLeavesNoThread) {
	const FailingStep& c = GetParam();
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		c.arrange(var.path());
		LogCapture log;
		int result = -1;
		EXPECT_EQ(loadTorvane(&result), nullptr);
		EXPECT_EQ(result, 1);
		if (c.logged) {
			EXPECT_TRUE(log.has(c.logged)) << log.text();
		}
		EXPECT_EQ(quex_threads_running(), 0);
		quex_frameprocessor_interface* found = quex_frameprocessor_interface_find("Analytics");
		EXPECT_TRUE(!found || found->init == nullptr) << "torvane's processor stayed registered";

		// The record stays with the host: unloading it finds nothing to join,
		// and once the cause is gone it loads.
		quex_module_info* info = quex_module_find("torvane");
		ASSERT_NE(info, nullptr);
		EXPECT_EQ(info->unload(), 0);
		if (!c.undo)
			return;
		c.undo();
		EXPECT_EQ(info->load(), 0);
		EXPECT_EQ(quex_threads_running(), 2);
		EXPECT_EQ(info->unload(), 0);
		EXPECT_EQ(quex_threads_running(), 0);
	});
}

quex_frameprocessor_interface squatter = {"Analytics", -1, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr};

INSTANTIATE_TEST_SUITE_P(
    Steps, LoadStepFails,
    testing::Values(
        FailingStep{"discovery", [](const std::string&) { quex_threads_fail_next(1); },
                    [] { quex_threads_fail_next(0); }, "Failed to create VAE discovery waiting thread"},
        FailingStep{"replicator",
                    [](const std::string&) { quex_config_set_dirs("relative-var-dir", nullptr); }, nullptr,
                    "Watchlists Replicator needs an absolute variable-data directory"},
        FailingStep{"frame processor",
                    [](const std::string&) { quex_frameprocessor_interface_register(&squatter); },
                    [] { quex_frameprocessor_interface_unregister(&squatter); }, nullptr}),
    [](const testing::TestParamInfo<FailingStep>& info) {
	    std::string name = info.param.step;
	    for (char& ch : name)
		    if (ch == ' ')
			    ch = '_';
	    return name;
    });

// ---- discovery and the frames that go through ----

TEST(Frames, UntouchedUntilDiscoveredThenThroughTheContainer) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		option_debug = 10;  // for the discovery wait's line
		LogCapture log;
		int result = -1;
		quex_module_info* info = loadTorvane(&result);
		ASSERT_NE(info, nullptr);
		{
			Channel channel;
			ASSERT_TRUE(channel.ok());
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 100), "untouched");
			EXPECT_TRUE(waitFor([&] { return log.has("VAE is still discovering..."); }));

			markDiscovered(var.path());
			EXPECT_TRUE(waitFor([&] { return log.has("VAE discovered"); }));
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 101), "other");
			EXPECT_EQ(channel.process(QUEX_STREAM_REVIEW, 101), "other");
			EXPECT_EQ(channel.process(QUEX_STREAM_DIGEST, 102), "untouched");
			EXPECT_EQ(channel.process(QUEX_STREAM_AUDIO, 102), "untouched");
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 102, QUEX_FRAME_TYPE_AUDIO), "untouched");
			// A time stamp already handed back: nothing is ready.
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 101), "none");
		}
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

TEST(Frames, WithoutServiceChannelEachFrameTriesAgain) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		quex_module_info* info = loadDiscovered(var.path());
		{
			Channel channel;
			quex_fault_no_service_channel(1);
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 1), "untouched");
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 2), "untouched");
			quex_fault_no_service_channel(0);
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 3), "other");
		}
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// The channel's container, as the channel's context holds it (its first
// member); null while there is none. Borrowed.
ostravine::AnalyzerContainer* containerOf(const Channel& channel) {
	return *static_cast<ostravine::AnalyzerContainer**>(channel.priv());
}

TEST(Frames, ContainerWhoseStartFailsIsDeletedAndTheNextFrameTriesAgain) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		// The replicator stays idle: nothing but the channel allocates.
		setenv("TORVANE_REPLICATOR_FIRST_TICKS", "1000000", 1);
		quex_module_info* info = loadDiscovered(var.path());
		{
			Channel channel;
			ASSERT_TRUE(channel.ok());
			const long blocks = quex_memory_live_blocks();
			failingThreadStarts = 1;
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 1), "untouched");
			EXPECT_EQ(failingThreadStarts.load(), 0) << "no thread start was tried";
			EXPECT_EQ(containerOf(channel), nullptr);
			EXPECT_EQ(quex_memory_live_blocks(), blocks) << "the container was not deleted";

			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 2), "other");
			EXPECT_NE(containerOf(channel), nullptr);
		}
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// The number of frames in the container's own queue, for the container
// thread to hand off.
struct QueueOf : ostravine::Module {
	static size_t size(ostravine::Module* module) {
		ostravine::Cond& lock = module->*(&QueueOf::queueCond_);
		ostravine::MutexGuard guard(lock);
		return (module->*(&QueueOf::frameQueue_)).size();
	}
};

// A FULL host frame carrying a grey 320x180 picture.
quex_frame* pictureFrame(long sec) {
	quex_frame* frame = hostFrame(QUEX_STREAM_FULL, sec);
	AVFrame* picture = quex_frame_picture_alloc(320, 180, AV_PIX_FMT_YUV420P);
	for (int plane = 0; plane < 3; ++plane)
		memset(picture->data[plane], 0x40, picture->linesize[plane] * (plane ? 90 : 180));
	quex_frame_set_data(frame, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
	return frame;
}

// Hands one frame with a picture to the processor and lets go of what comes back.
void processPicture(const Channel& channel, long sec) {
	quex_frame* frame = pictureFrame(sec);
	quex_frame* back = channel.iface()->process(channel.priv(), frame);
	if (back != frame)
		dropRef(back);
	dropRef(frame);
}

enum class Marked { NotReady, PtzLocked };

class MarkedFrame : public testing::TestWithParam<Marked> {};

TEST_P(MarkedFrame, IsRecordedWithStatusTwoAndNotQueued) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		// The engine never answers: the container thread waits for the
		// first frame's result and its queue only fills.
		setenv("TORVANE_COLLECT_TIMEOUT_MS", "600000", 1);
		quex_mkdir((var.path() + "/log").c_str(), 0755);
		FILE* list = fopen((var.path() + "/log/vae.stat").c_str(), "w");
		ASSERT_NE(list, nullptr);
		fputs("[general]\nSTAT_VAE_LIST = [{\"name\":\"smpl-hang\"}]\n", list);
		fclose(list);
		option_debug = 10;  // for the container's line on each pushed frame; set before torvane's threads read it
		quex_module_info* info = loadDiscovered(var.path());
		const std::string lockFile = var.path() + "/ptz.lock";
		const int lockFd = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
		ASSERT_GE(lockFd, 0);
		{
			// 10 fps: the container queues at most 30 / 10 + 1 frames.
			Channel channel({{"VAE_ENGINES", "{\"smpl-hang\":{\"active\":true,\"maxFps\":10}}"},
			                 {"PTZ_LOCK_FD", std::to_string(lockFd)}});
			ASSERT_TRUE(channel.ok());
			processPicture(channel, 1);
			ostravine::AnalyzerContainer* container = containerOf(channel);
			ASSERT_NE(container, nullptr);
			void* engine =
			    dlopen((std::string(QUEX_BUILD_DIR) + "/vae/libvae-smpl-hang.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
			ASSERT_NE(engine, nullptr) << "the container did not load the engine";
			auto busy = reinterpret_cast<int (*)()>(dlsym(engine, "sampleEngineBusy"));
			ASSERT_NE(busy, nullptr);
			ASSERT_TRUE(waitFor([&] { return busy() == 1 && QueueOf::size(container) == 0; }));

			for (long sec = 2; sec <= 4; ++sec)
				processPicture(channel, sec);
			ASSERT_EQ(QueueOf::size(container), 3u);
			const int holder = open(lockFile.c_str(), O_RDWR);
			if (GetParam() == Marked::NotReady)
				processPicture(channel, 5);  // the queue is full now
			else
				ASSERT_EQ(flock(holder, LOCK_EX), 0);
			const size_t queued = QueueOf::size(container);

			LogCapture log;
			processPicture(channel, 6);
			EXPECT_TRUE(log.has("[6.000000]   FULL, status=2,")) << log.text();
			EXPECT_EQ(QueueOf::size(container), queued);
			close(holder);
		}
		close(lockFd);
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

INSTANTIATE_TEST_SUITE_P(Causes, MarkedFrame, testing::Values(Marked::NotReady, Marked::PtzLocked),
                         [](const testing::TestParamInfo<Marked>& info) {
	                         return info.param == Marked::NotReady ? "NotReady" : "PtzLocked";
                         });

// ---- channels ----

TEST(Channels, NamesMustBeHexadecimalObjectIds) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		int result = -1;
		quex_module_info* info = loadTorvane(&result);
		ASSERT_NE(info, nullptr);
		quex_frameprocessor_interface* iface = quex_frameprocessor_interface_find("Analytics");
		ASSERT_NE(iface, nullptr);
		quex_category* cfg = quex_category_new("channel", "test", 0);
		struct Case {
			const char* name;
			int result;
		};
		for (const Case& c : {Case{"", -1}, Case{nullptr, -1}, Case{"xyz", -1}, Case{"12 3", -1},
		                      Case{"../0a", -1}, Case{"0A1b", 0}, Case{"ffffffffffffffff", 0}}) {
			LogCapture log;
			void* priv = reinterpret_cast<void*>(0x1);
			EXPECT_EQ(iface->init(nullptr, cfg, c.name, nullptr, &priv), c.result) << (c.name ? c.name : "null");
			if (c.result == 0) {
				EXPECT_NE(priv, reinterpret_cast<void*>(0x1));
				EXPECT_EQ(iface->destroy(priv), 0);
			} else {
				EXPECT_EQ(priv, reinterpret_cast<void*>(0x1));
				EXPECT_TRUE(log.has("is not a hexadecimal object id")) << log.text();
			}
		}
		quex_category_destroy(cfg);
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

TEST(Channels, DestroyAttachedAndDetached) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		option_debug = 1;  // for the attached line; set before torvane's threads read it
		int result = -1;
		quex_module_info* info = loadTorvane(&result);
		ASSERT_NE(info, nullptr);
		quex_frameprocessor_interface* iface = quex_frameprocessor_interface_find("Analytics");
		ASSERT_NE(iface, nullptr);
		EXPECT_EQ(iface->destroy(nullptr), 0);
		EXPECT_EQ(iface->flush(nullptr), 0);
		iface->attached(nullptr);
		iface->detached(nullptr, nullptr, 1);
		{
			Channel channel;
			ASSERT_TRUE(channel.ok());
			LogCapture log;
			iface->attached(channel.priv());
			iface->detached(channel.priv(), nullptr, 0);
			EXPECT_FALSE(log.has("detached")) << log.text();
			iface->detached(channel.priv(), nullptr, 1);
			EXPECT_TRUE(log.has("[0a1b] Analytics attached!")) << log.text();
			EXPECT_TRUE(log.has("[0a1b] Oups, analytics has been detached!")) << log.text();
		}
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}


// A channel of library engines, each at 100 frames a second, in a process
// set up with `prepareHost`; frames are fed until `ready` holds.
std::unique_ptr<Channel> engineChannel(const std::string& varDir, const std::vector<std::string>& engines,
                                       const std::function<bool()>& ready) {
	quex_mkdir((varDir + "/log").c_str(), 0755);
	std::string list = "[general]\nSTAT_VAE_LIST = [";
	std::string settings = "{";
	for (const std::string& engine : engines) {
		list += std::string(list.back() == '[' ? "" : ",") + "{\"name\":\"" + engine + "\"}";
		settings += std::string(settings.size() > 1 ? "," : "") + "\"" + engine + "\":{\"active\":true,\"maxFps\":100}";
	}
	FILE* file = fopen((varDir + "/log/vae.stat").c_str(), "w");
	if (!file)
		return nullptr;
	fputs((list + "]\n").c_str(), file);
	fclose(file);
	auto channel = std::make_unique<Channel>(std::vector<std::pair<std::string, std::string>>{{"VAE_ENGINES", settings + "}"}});
	if (!channel->ok())
		return nullptr;
	// The first frame sets the channel up, so the engine libraries are loaded after it.
	EXPECT_NE(channel->process(QUEX_STREAM_FULL, 200), "untouched");
	long sec = 201;
	EXPECT_TRUE(waitFor([&] {
		quex_frame* frame = pictureFrame(sec++);
		quex_frame* back = channel->iface()->process(channel->priv(), frame);
		if (back && back != frame)
			dropRef(back);
		dropRef(frame);
		return ready();
	})) << "the engines never got their frames";
	return channel;
}

// A symbol of an engine library the container has loaded; null when it has not.
template <class Function>
Function* engineSymbol(const std::string& engine, const char* symbol) {
	const std::string path = std::string(QUEX_MODULE_DIR_BUILT) + "/../vae/libvae-" + engine + ".so";
	void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
	return library ? reinterpret_cast<Function*>(dlsym(library, symbol)) : nullptr;
}

// The engine that blocks in its first frame whatever stop says (smpl-deaf,
// also as smpl-deaf-2: one library, so one count and one release for both).
struct DeafEngine {
	int (*busy)() = nullptr;
	int (*ended)() = nullptr;
	void (*release)() = nullptr;

	// Binds lazily: the library is loaded by the channel's set-up.
	bool bind() {
		busy = engineSymbol<int()>("smpl-deaf", "sampleEngineBusy");
		ended = engineSymbol<int()>("smpl-deaf", "sampleEngineEnded");
		release = engineSymbol<void()>("smpl-deaf", "sampleEngineRelease");
		return busy && ended && release;
	}
	int busyFrames() { return busy || bind() ? busy() : 0; }
};

// Ends the channel on a thread of its own; the milliseconds it took, or -1
// when it did not end within the wait limit (the deaf engine is then let go,
// so that the case can report).
long timedTeardown(std::unique_ptr<Channel>& channel, DeafEngine& deaf) {
	std::atomic<long> destroyMs{-1};
	std::thread teardown([&] {
		const auto start = std::chrono::steady_clock::now();
		channel.reset();
		destroyMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
		                .count();
	});
	const bool returned = waitFor([&] { return destroyMs >= 0; });
	if (!returned)
		deaf.release();
	teardown.join();
	return returned ? destroyMs.load() : -1;
}

// An engine library that blocks in a frame and ignores stop: the channel's
// destroy gives up on its thread after TORVANE_JOIN_TIMEOUT_MS, says so, and
// what that thread touches on its way out, once the engine lets it go, is
// still there (freed memory is scribbled over, so a use of it shows).
TEST(Channels, DestroyEndsWhileAnEngineIgnoresStop) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		setenv("TORVANE_JOIN_TIMEOUT_MS", "1000", 1);
		mallopt(M_PERTURB, 0xa5);
		quex_module_info* info = loadDiscovered(var.path());
		ASSERT_NE(info, nullptr);
		DeafEngine deaf;
		auto channel = engineChannel(var.path(), {"smpl-deaf"}, [&] { return deaf.busyFrames() > 0; });
		ASSERT_NE(channel, nullptr);
		ASSERT_TRUE(deaf.bind()) << "the container did not load the engine";

		LogCapture log;
		const long destroyMs = timedTeardown(channel, deaf);
		EXPECT_GE(destroyMs, 0) << "the channel's destroy waits for the engine";
		EXPECT_LT(destroyMs, 1000 + 1000) << "bound plus a second";
		EXPECT_TRUE(log.has("Analyzer 'smpl-deaf' did not end within 1000 ms of its stop")) << log.text();
		EXPECT_TRUE(log.has("ERROR")) << log.text();

		deaf.release();
		EXPECT_TRUE(waitFor([&] { return deaf.ended() == 1; })) << "the analyzer thread did not finish its way out";
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// Engines that ignore stop share one bound: the channel's destroy does not
// wait a bound for each of them in turn.
TEST(Channels, DestroyWaitsOneBoundForAllEnginesThatIgnoreStop) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		setenv("TORVANE_JOIN_TIMEOUT_MS", "2000", 1);
		quex_module_info* info = loadDiscovered(var.path());
		ASSERT_NE(info, nullptr);
		DeafEngine deaf;
		auto channel = engineChannel(var.path(), {"smpl-deaf", "smpl-deaf-2"}, [&] { return deaf.busyFrames() >= 2; });
		ASSERT_NE(channel, nullptr);
		ASSERT_TRUE(deaf.bind());

		LogCapture log;
		const long destroyMs = timedTeardown(channel, deaf);
		EXPECT_GE(destroyMs, 0) << "the channel's destroy waits for the engines";
		EXPECT_LT(destroyMs, 2000 + 1000) << "one bound plus a second, not one bound per engine";
		EXPECT_TRUE(log.has("Analyzer 'smpl-deaf' did not end within 2000 ms of its stop")) << log.text();
		EXPECT_TRUE(log.has("Analyzer 'smpl-deaf-2' did not end within 2000 ms of its stop")) << log.text();

		deaf.release();
		EXPECT_TRUE(waitFor([&] { return deaf.ended() == 2; }));
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// A thread that ends just after the bound, before it is detached, is not
// left running: its analyzer is freed once and the channel with it.
TEST(Channels, DestroyFreesAChannelWhoseEngineEndsJustAfterTheBound) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		setenv("TORVANE_JOIN_TIMEOUT_MS", "500", 1);
		quex_module_info* info = loadDiscovered(var.path());
		ASSERT_NE(info, nullptr);
		DeafEngine deaf;
		auto channel = engineChannel(var.path(), {"smpl-deaf"}, [&] { return deaf.busyFrames() > 0; });
		ASSERT_NE(channel, nullptr);
		auto deleted = engineSymbol<int()>("smpl-deaf", "sampleEngineDeleted");
		ASSERT_TRUE(deaf.bind() && deleted);

		LogCapture log;
		endBeforeDetach = deaf.release;
		EXPECT_GE(timedTeardown(channel, deaf), 0);
		EXPECT_EQ(endBeforeDetach.load(), nullptr) << "the analyzer's thread was never detached";
		EXPECT_EQ(deaf.ended(), 1);
		EXPECT_EQ(deleted(), 1);
		EXPECT_FALSE(log.has("stay in memory")) << log.text();
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// A thread left running keeps what it may reach, and no more: the channel's
// other analyzers, whose threads were joined, are freed.
TEST(Channels, DestroyFreesTheAnalyzersBesideOneLeftRunning) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		setenv("TORVANE_JOIN_TIMEOUT_MS", "500", 1);
		quex_module_info* info = loadDiscovered(var.path());
		ASSERT_NE(info, nullptr);
		DeafEngine deaf;
		auto channel = engineChannel(var.path(), {"smpl-deaf", "smpl-noop"}, [&] { return deaf.busyFrames() > 0; });
		ASSERT_NE(channel, nullptr);
		auto deleted = engineSymbol<int()>("smpl-noop", "sampleEngineDeleted");
		ASSERT_TRUE(deaf.bind() && deleted);
		ASSERT_EQ(deleted(), 0);

		EXPECT_GE(timedTeardown(channel, deaf), 0);
		EXPECT_EQ(deleted(), 1) << "the joined analyzer beside the one left running was not freed";

		deaf.release();
		EXPECT_TRUE(waitFor([&] { return deaf.ended() == 1; }));
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

// ---- the PTZ lock ----

struct PtzCase {
	const char* value;  // PTZ_LOCK_FD; null: absent
	int placeAt;        // descriptor number given a second description of the locked file; -1: none
	bool locked;        // the frame counts as taken while the camera moves
};

class PtzLock : public testing::TestWithParam<PtzCase> {};

TEST_P(PtzLock, DescriptorNumberAndLockTest) {
	const PtzCase& c = GetParam();
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		quex_module_info* info = loadDiscovered(var.path());
		const std::string lockFile = var.path() + "/ptz.lock";
		const int holder = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
		ASSERT_GE(holder, 0);
		ASSERT_EQ(flock(holder, LOCK_EX), 0);
		if (c.placeAt >= 0) {
			ASSERT_EQ(fcntl(c.placeAt, F_GETFD), -1) << "descriptor " << c.placeAt << " is taken";
			const int other = open(lockFile.c_str(), O_RDWR);
			ASSERT_EQ(dup2(other, c.placeAt), c.placeAt);
			close(other);
		}
		{
			std::vector<std::pair<std::string, std::string>> vars;
			if (c.value)
				vars.emplace_back("PTZ_LOCK_FD", c.value);
			Channel channel(vars);
			ASSERT_TRUE(channel.ok());
			LogCapture log;
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 10), "other");
			EXPECT_EQ(log.count("PTZ locked. Frame skipped (10.000000)"), c.locked ? 1 : 0) << log.text();
		}
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

INSTANTIATE_TEST_SUITE_P(
    PtzLockFd, PtzLock,
    testing::Values(PtzCase{nullptr, -1, false}, PtzCase{"0", -1, false}, PtzCase{"abc", -1, false},
                    PtzCase{"-7", -1, false}, PtzCase{"2147483648", -1, false},
                    PtzCase{"99999999999999999999", -1, false}, PtzCase{"77", 77, true}, PtzCase{"123x", 123, true},
                    PtzCase{" 131", 131, true}, PtzCase{"+141", 141, true},
                    // A number that is no open descriptor: the lock test fails, the camera counts as moving.
                    PtzCase{"300", -1, true}));

TEST(PtzLockHolder, OurTestNeverReleasesTheHoldersLock) {
	TempDir var;
	inChild([&] {
		prepareHost(var.path());
		quex_module_info* info = loadDiscovered(var.path());
		const std::string lockFile = var.path() + "/ptz.lock";
		// The holder locks through the very descriptor the channel is told about.
		const int holder = open(lockFile.c_str(), O_RDWR | O_CREAT, 0644);
		ASSERT_GE(holder, 0);
		ASSERT_EQ(flock(holder, LOCK_EX), 0);
		{
			Channel channel({{"PTZ_LOCK_FD", std::to_string(holder)}});
			ASSERT_TRUE(channel.ok());
			EXPECT_EQ(descriptorsOn(lockFile), 2);  // the holder's and the channel's own
			LogCapture log;
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 20), "other");
			EXPECT_EQ(log.count("PTZ locked. Frame skipped (20.000000)"), 1) << log.text();

			// Still held: nobody else gets it.
			const int probe = open(lockFile.c_str(), O_RDWR);
			EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1);
			EXPECT_EQ(errno, EWOULDBLOCK);

			// Released by the holder: frames are analysed and the lock stays free.
			ASSERT_EQ(flock(holder, LOCK_UN), 0);
			EXPECT_EQ(channel.process(QUEX_STREAM_FULL, 21), "other");
			EXPECT_EQ(log.count("PTZ locked"), 1) << log.text();
			EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0);
			close(probe);
		}
		// The channel's private descriptor went with it.
		EXPECT_EQ(descriptorsOn(lockFile), 1);
		EXPECT_EQ(quex_module_unload(info), 0);
	});
}

}  // namespace
