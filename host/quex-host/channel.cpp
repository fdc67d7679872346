// quex-host channel: one camera channel fed to the "Analytics" frame processor.
//
// Generates YUV420P pictures with a moving pattern (a diagonal gradient with
// a bright bar moving across) at the given rate and size as FULL frames, and
// with --review a half-size REVIEW frame beside each. Every frame the
// processor hands back is printed as a JSON line of kind "frame" with its
// stream, time stamp and metadata text. When torvane is loaded without its
// discovery marker, a warning says so before the first frame. Runs on the main
// thread.
#include "commands.h"

#include "quex/clock.h"
#include "quex/config.h"
#include "quex/frame.h"
#include "quex/frameprocessor.h"
#include "quex/json.h"
#include "quex/log.h"
#include "quex/objects.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <time.h>
#include <vector>

namespace quexhost {
namespace {

// Runs one synthetic camera channel through a frame processor, from command-line options to
// teardown. cmd_channel parses the options, hands the --var pairs to the processor in a
// configuration section, then paints, stamps and feeds frames at a steady pace. The opaque pointer
// that init fills in ties the later calls together, and their order matters: init, attached,
// process for each frame, flush, detached, destroy.
struct ChannelOptions {
	std::string id = "1";
	long frames = 30;
	double fps = 10.0;
	int width = 640;
	int height = 360;
	bool review = false;
	std::vector<std::pair<std::string, std::string>> vars;
};

bool parse_long(const std::string &text, long &out) {
	char *end = nullptr;
	// strtol sets errno on overflow but does not clear it on success, so an old value would look
	// like a failure.
	errno = 0;
	long value = strtol(text.c_str(), &end, 10);
	// Text left over after the digits is refused, so "12a" fails; out is written on success alone.
	if (text.empty() || errno || !end || *end)
		return false;
	out = value;
	return true;
}

bool parse_size(const std::string &text, int &width, int &height) {
	size_t x = text.find('x');
	long w = 0, h = 0;
	if (x == std::string::npos || !parse_long(text.substr(0, x), w) || !parse_long(text.substr(x + 1), h))
		return false;
	// Even sizes keep the chroma planes whole; the limits keep pictures sane.
	if (w < 16 || h < 16 || w > 4096 || h > 4096 || w % 2 || h % 2)
		return false;
	width = static_cast<int>(w);
	height = static_cast<int>(h);
	return true;
}

// Sixteen hexadecimal digits are as many as a 64-bit number can need.
bool hex_id(const std::string &text) {
	if (text.empty() || text.size() > 16)
		return false;
	for (char c : text)
		if (!isxdigit(static_cast<unsigned char>(c)))
			return false;
	return true;
}

// Returns kExitOk, or the usage error's code (already reported).
int parse_options(const Args &args, ChannelOptions &options) {
	// An option that takes a value reads args[i + 1] and then moves i past it. Repeating an option
	// replaces its earlier value, except --var, which adds another pair.
	for (size_t i = 0; i < args.size(); ++i) {
		const std::string &opt = args[i];
		bool has_value = i + 1 < args.size();
		if (opt == "--review") {
			options.review = true;
		} else if (opt == "--id") {
			if (!has_value || !hex_id(args[i + 1]))
				return usage_error("--id needs a hexadecimal object id (up to 16 digits)");
			options.id = args[++i];
		} else if (opt == "--frames") {
			if (!has_value || !parse_long(args[i + 1], options.frames) || options.frames < 0)
				return usage_error("--frames needs a number of frames (0 or more)");
			++i;
		} else if (opt == "--fps") {
			char *end = nullptr;
			double fps = has_value ? strtod(args[i + 1].c_str(), &end) : 0;
			// Written as !(fps > 0) so that NaN is refused too. An empty value parses as 0 and
			// fails the same test.
			if (!has_value || !end || *end || !(fps > 0) || fps > 1000)
				return usage_error("--fps needs a rate above 0 and at most 1000");
			options.fps = fps;
			++i;
		} else if (opt == "--size") {
			if (!has_value || !parse_size(args[i + 1], options.width, options.height))
				return usage_error("--size needs WxH, even numbers from 16 to 4096");
			++i;
		} else if (opt == "--var") {
			std::string name, value;
			if (!has_value || !split_assignment(args[i + 1], name, value))
				return usage_error("--var needs NAME=VALUE");
			options.vars.emplace_back(name, value);
			++i;
		} else {
			return usage_error("channel: unknown option %s", opt.c_str());
		}
	}
	return kExitOk;
}

// Fills the three planes from the frame index alone, so a given size and index give the same
// picture each time. Rows are found through linesize, which may be larger than the width because
// of padding.
void paint(AVFrame *picture, long index) {
	const int w = picture->width, h = picture->height;
	const int bar = w / 8 > 0 ? w / 8 : 1;
	// The bar moves 8 pixels per frame and starts over at the left edge: at width 640, frame 81
	// puts it at 648 % 640 = 8.
	const int bar_x = static_cast<int>((index * 8) % w);
	for (int y = 0; y < h; ++y) {
		uint8_t *row = picture->data[0] + static_cast<size_t>(y) * picture->linesize[0];
		for (int x = 0; x < w; ++x) {
			// Adding w before the modulo lets the bar wrap around the edge. With w = 640, bar = 80
			// and bar_x = 600 it covers 600 to 639 and 0 to 39; x = 10 gives 50, which is inside.
			bool in_bar = (x - bar_x + w) % w < bar;
			row[x] = in_bar ? 235 : static_cast<uint8_t>((x + y + 4 * index) & 0xff);
		}
	}
	for (int plane = 1; plane <= 2; ++plane) {
		// The first chroma plane climbs from 128 to 191 and repeats after 64 frames, while the
		// second stays at the neutral 128.
		uint8_t value = static_cast<uint8_t>(plane == 1 ? 128 + (index % 64) : 128);
		for (int y = 0; y < h / 2; ++y)
			memset(picture->data[plane] + static_cast<size_t>(y) * picture->linesize[plane], value, w / 2);
	}
}

// Returns a frame whose reference the caller must drop, or null when either allocation fails; a
// frame already made is released first.
quex_frame *make_frame(const ChannelOptions &options, int stream, int width, int height, long index,
                       struct timeval pts, long key_interval) {
	quex_frame *frame = quex_frame_alloc(options.id.c_str(), stream);
	if (!frame)
		return nullptr;
	quex_frame_set_type(frame, QUEX_FRAME_TYPE_VIDEO);
	quex_frame_set_pts(frame, pts);
	// Frame 0 is a key frame, and then each multiple of key_interval: at 10 fps frames 0, 10, 20.
	quex_frame_set_key(frame, index % key_interval == 0 ? 1 : 0);
	quex_frame_set_number(frame, static_cast<uint64_t>(index));
	AVFrame *picture = quex_frame_picture_alloc(width, height, AV_PIX_FMT_YUV420P);
	if (!picture) {
		ao2_ref(frame, -1);
		return nullptr;
	}
	paint(picture, index);
	quex_frame_set_data(frame, QUEX_FRAME_SLOT_PICTURE, picture, 0, QUEX_FRAME_OBJECT);
	return frame;
}

const char *stream_name(int stream) {
	switch (stream) {
	case QUEX_STREAM_FULL: return "FULL";
	case QUEX_STREAM_REVIEW: return "REVIEW";
	case QUEX_STREAM_DIGEST: return "DIGEST";
	case QUEX_STREAM_AUDIO: return "AUDIO";
	default: return "?";
	}
}

void emit_frame(quex_frame *frame) {
	struct timeval pts = quex_frame_get_pts(frame);
	char stamp[64];
	// The microseconds are padded to six digits, or 5 s and 42 us would read as 5.42 instead of
	// 5.000042.
	snprintf(stamp, sizeof stamp, "%ld.%06ld", static_cast<long>(pts.tv_sec), static_cast<long>(pts.tv_usec));
	size_t size = 0;
	const char *metadata = static_cast<const char *>(quex_frame_get_data(frame, QUEX_FRAME_SLOT_METADATA, &size));
	quex_json *line = quex_json_object_create();
	quex_json_object_set(line, "kind", quex_json_string_create("frame"));
	quex_json_object_set(line, "objid", quex_json_string_create(quex_frame_get_objid(frame)));
	quex_json_object_set(line, "stream", quex_json_string_create(stream_name(quex_frame_get_streamnum(frame))));
	quex_json_object_set(line, "pts", quex_json_string_create(stamp));
	quex_json_object_set(line, "number", quex_json_integer_create(static_cast<long long>(quex_frame_get_number(frame))));
	quex_json_object_set(line, "metadata",
	                     metadata && size ? quex_json_stringn_create(metadata, size) : quex_json_null_create());
	// Takes over the reference on line, so there is nothing to release here.
	emit_json_line(line);
}

// Hands one frame to the processor and prints what comes back. The host keeps
// its own reference on `frame`; a different frame handed back carries one for us.
void feed(quex_frameprocessor_interface *iface, void *priv, quex_frame *frame) {
	quex_frame *back = iface->process(priv, frame);
	if (back) {
		emit_frame(back);
		// When the processor returns the frame it was given, the release below is the one due; a
		// second here would drop a reference the host does not hold.
		if (back != frame)
			ao2_ref(back, -1);
	}
	ao2_ref(frame, -1);
}

// Carries whole seconds out of the sum to keep tv_usec below one million: 10.900000 plus 200000 us
// makes 1100000, hence 11.100000. Expects a non-negative offset.
struct timeval add_usec(struct timeval base, long long usec) {
	long long total = static_cast<long long>(base.tv_usec) + usec;
	base.tv_sec += static_cast<time_t>(total / 1000000);
	base.tv_usec = static_cast<suseconds_t>(total % 1000000);
	return base;
}

void sleep_until(const struct timespec &start, long long offset_ns) {
	struct timespec when = start;
	long long ns = static_cast<long long>(when.tv_nsec) + offset_ns;
	when.tv_sec += static_cast<time_t>(ns / 1000000000LL);
	when.tv_nsec = static_cast<long>(ns % 1000000000LL);
	// The deadline is absolute, so a sleep cut short by a signal resumes with the same time, and
	// one already past returns at once.
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR) {
	}
}

// torvane analyses nothing before its discovery marker exists: until then every frame comes
// back as it went in. Said before the first frame, so that a run without metadata is explained.
void warn_without_discovery_marker() {
	if (!module_loaded("torvane"))
		return;
	const std::string marker = std::string(quex_config_QUEX_VAR_DIR) + "/vae/.discovered";
	struct stat st;
	if (stat(marker.c_str(), &st) != 0)
		quex_log(QUEX_LOG_WARNING, "quex-host", __LINE__, __func__,
		         "discovery marker %s does not exist: the analytics engines start only once it exists\n",
		         marker.c_str());
}

}  // namespace

int check_channel_args(const Args &args) {
	ChannelOptions options;
	return parse_options(args, options);
}

int cmd_channel(const Args &args) {
	ChannelOptions options;
	int parsed = parse_options(args, options);
	if (parsed != kExitOk)
		return parsed;

	quex_frameprocessor_interface *iface = quex_frameprocessor_interface_find("Analytics");
	if (!iface || !iface->init || !iface->process || !iface->destroy)
		return failure("no \"Analytics\" frame processor is registered (is torvane loaded?)");
	warn_without_discovery_marker();

	std::string section = "channel-" + options.id;
	quex_category *cfg = quex_category_new(section.c_str(), "quex-host", 0);
	if (!cfg)
		return failure("no memory for the channel's configuration section");
	for (const auto &var : options.vars)
		quex_variable_update(cfg, var.first.c_str(), var.second.c_str());

	void *priv = nullptr;
	if (iface->init(quex_get_channel(), cfg, options.id.c_str(), nullptr, &priv) != 0) {
		quex_category_destroy(cfg);
		return failure("the \"Analytics\" frame processor refused channel %s", options.id.c_str());
	}
	if (iface->attached)
		iface->attached(priv);

	const long long interval_us = static_cast<long long>(1000000.0 / options.fps);
	const long key_interval = options.fps >= 1 ? static_cast<long>(options.fps) : 1;
	const struct timeval first_pts = quex_tvnow();
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	int status = kExitOk;
	for (long i = 0; i < options.frames; ++i) {
		sleep_until(start, static_cast<long long>(i) * interval_us * 1000);
		struct timeval pts = add_usec(first_pts, i * interval_us);
		quex_frame *full = make_frame(options, QUEX_STREAM_FULL, options.width, options.height, i, pts, key_interval);
		if (!full) {
			status = failure("no memory for frame %ld", i);
			break;
		}
		feed(iface, priv, full);
		if (options.review) {
			quex_frame *review = make_frame(options, QUEX_STREAM_REVIEW, options.width / 2 & ~1,
			                                options.height / 2 & ~1, i, pts, key_interval);
			if (!review) {
				status = failure("no memory for frame %ld", i);
				break;
			}
			feed(iface, priv, review);
		}
	}

	if (iface->flush)
		iface->flush(priv);
	if (iface->detached)
		iface->detached(priv, nullptr, 0);
	iface->destroy(priv);
	quex_category_destroy(cfg);
	return status;
}

}  // namespace quexhost
