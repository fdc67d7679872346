// Decoded camera pictures for the benchmark programs that feed frames.
#ifndef TORVANE_PICTURES_H
#define TORVANE_PICTURES_H

#include <cstddef>
#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include "quex/frame.h"

namespace torvane_bench {

// A YUV 4:2:0 picture of `width` x `height` (one reference, the caller's): a gradient shifted
// by `seed`, so that pictures of different seeds differ.
inline AVFrame* gradient_picture(int width, int height, int seed) {
	AVFrame* picture = quex_frame_picture_alloc(width, height, AV_PIX_FMT_YUV420P);
	for (int plane = 0; plane < 3; ++plane) {
		const int w = plane ? width / 2 : width, h = plane ? height / 2 : height;
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				picture->data[plane][static_cast<size_t>(y) * picture->linesize[plane] + x] =
				    static_cast<uint8_t>(plane ? 128 : (x + y + seed) & 0xff);
	}
	return picture;
}

}  // namespace torvane_bench

#endif
