// Frames per second and time per frame through an out-of-process analyzer's socket, against
// the sample engine process in its no-op mode, beside a bare gathering write of the same bytes
// and a one-line answer over a socketpair to a process that drops them. Both at 640x352 and
// 1920x1072 YUV420P. The protocol's cost is the difference of the two at the same size.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include <benchmark/benchmark.h>

#include "torvane_bench.h"

#include "Analyzer64.h"
#include "MediaFrame.h"
#include "quex/config.h"
#include "quex/dirs.h"
#include "quex/frame.h"

namespace {

using ostravine::Analyzer64;
using ostravine::CPMediaFrame;
using ostravine::MediaFrame;


// Before torvane reads its settings (the library is loaded before any benchmark runs).
struct Settings {
	Settings() {
		quex_mkdir((torvane_bench::var_dir() + "/opt").c_str(), 0755);
		quex_mkdir((torvane_bench::var_dir() + "/tmp").c_str(), 0755);
		setenv("TORVANE_OPT_DIR", (torvane_bench::var_dir() + "/opt").c_str(), 1);
		setenv("TORVANE_TMP_DIR", (torvane_bench::var_dir() + "/tmp").c_str(), 1);
		setenv("TORVANE_ENGINE_EXEC_DELAY_MS", "0", 1);
	}
} settings;

CPMediaFrame picture(int width, int height) {
	quex_frame* host = quex_frame_alloc("0", QUEX_STREAM_FULL);
	AVFrame* pic = quex_frame_picture_alloc(width, height, AV_PIX_FMT_YUV420P);
	for (int p = 0; p < 3; ++p)
		memset(pic->data[p], 0x40 + p, static_cast<size_t>(pic->linesize[p]) * (p ? height / 2 : height));
	quex_frame_set_data(host, QUEX_FRAME_SLOT_PICTURE, pic, sizeof(AVFrame), QUEX_FRAME_OBJECT);
	return CPMediaFrame(new MediaFrame(host, 0));
}

void BM_EngineSocket(benchmark::State& state) {
	const int width = static_cast<int>(state.range(0));
	const int height = static_cast<int>(state.range(1));
	static int run = 0;
	const std::string objId = "be" + std::to_string(++run);
	const std::string name = "noop";
	const std::string bin = torvane_bench::var_dir() + "/opt/" + name + "/bin";
	quex_mkdir(bin.c_str(), 0755);
	symlink(SAMPLE_ENGINE_LAUNCHER, (bin + "/start-vae-engine").c_str());
	std::ofstream(torvane_bench::var_dir() + "/tmp/" + objId + "." + name + ".scenario") << "quiet\nframe {}\n";
	const std::string conf = ostravine::k_quex_conf_dir + "/" + objId;
	quex_mkdir(conf.c_str(), 0755);
	std::ofstream(conf + "/conf." + name) << "{\"conf-name\":\"cfg\",\"conf-version\":\"c\",\"engine-specific\":{}}";
	quex_category* cfg = quex_category_new("channel", "bench", 0);
	quex_variable_append(cfg, _quex_variable_new("VAE_ENGINES", "{}", "bench"));
	{
		Analyzer64 analyzer(nullptr, cfg, objId, "1", name, MediaFrame::FULL, 1, 30, "VAE", 2, "cfg", "c", "", "");
		analyzer.initSocket();
		if (!analyzer.ready_.load()) {
			state.SkipWithError("the engine did not connect");
		} else {
			CPMediaFrame frame = picture(width, height);
			int status = 0;
			analyzer.processFrame(frame, &status);  // hello and INIT
			for (auto _ : state) {
				CPMediaFrame result = analyzer.processFrame(frame, &status);
				benchmark::DoNotOptimize(result.get());
			}
			if (analyzer.initPending_ || analyzer.child_pid_ == 0)
				state.SkipWithError("the conversation failed");
			state.SetItemsProcessed(state.iterations());
			state.SetBytesProcessed(state.iterations() *
			                        av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
		}
		analyzer.destroy();
	}
	quex_category_destroy(cfg);
}

// Reads up to and with '\n' through a small buffer; false at the end.
bool readLine(int fd, char* buffer, size_t size, size_t& pos, size_t& len) {
	for (;;) {
		for (; pos < len; ++pos)
			if (buffer[pos] == '\n') {
				++pos;
				return true;
			}
		ssize_t got = read(fd, buffer, size);
		if (got <= 0)
			return false;
		pos = 0;
		len = static_cast<size_t>(got);
	}
}

void BM_BareSocketpair(benchmark::State& state) {
	const int width = static_cast<int>(state.range(0));
	const int height = static_cast<int>(state.range(1));
	const size_t frameSize = static_cast<size_t>(av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
	int fds[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
		state.SkipWithError("socketpair");
		return;
	}
	// The send buffer stays the system's, as the analyzer's connection has it (at least 212992).
	// The peer is another process, as an engine is: it reads each header line, drops the
	// frame's bytes and answers one line (read and write only).
	const pid_t peer = fork();
	if (peer == 0) {
		close(fds[0]);
		static char buffer[65536];
		size_t pos = 0, len = 0;
		for (;;) {
			if (!readLine(fds[1], buffer, sizeof buffer, pos, len))
				_exit(0);
			size_t left = frameSize;
			while (left > 0) {
				if (pos == len) {
					ssize_t got = read(fds[1], buffer, sizeof buffer);
					if (got <= 0)
						_exit(0);
					pos = 0;
					len = static_cast<size_t>(got);
				}
				size_t take = std::min(left, len - pos);
				pos += take;
				left -= take;
			}
			if (write(fds[1], "{}\n", 3) != 3)
				_exit(0);
		}
	}
	close(fds[1]);
	CPMediaFrame frame = picture(width, height);
	const AVFrame* pic = frame->picture;
	char answer[256];
	size_t pos = 0, len = 0;
	unsigned seq = 0;
	for (auto _ : state) {
		char header[96];
		const int headerLength = snprintf(header, sizeof header, "Type=frame,SeqID=%u,Timestamp=%ld.%06ld\r\n", ++seq,
		                                  10L, 0L);
		struct iovec pieces[4] = {
		    {header, static_cast<size_t>(headerLength)},
		    {pic->data[0], static_cast<size_t>(pic->linesize[0]) * height},
		    {pic->data[1], static_cast<size_t>(pic->linesize[1]) * height / 2},
		    {pic->data[2], static_cast<size_t>(pic->linesize[2]) * height / 2},
		};
		if (writev(fds[0], pieces, 4) < 0 || !readLine(fds[0], answer, sizeof answer, pos, len)) {
			state.SkipWithError("exchange failed");
			break;
		}
	}
	close(fds[0]);
	waitpid(peer, nullptr, 0);
	state.SetItemsProcessed(state.iterations());
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameSize));
}

BENCHMARK(BM_EngineSocket)->Args({640, 352})->Args({1920, 1072})->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSocketpair)->Args({640, 352})->Args({1920, 1072})->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

TORVANE_BENCH_ENTRY()
