// Frames for the framework's module tests: a plain FULL video frame with no host frame.
#ifndef TORVANE_TEST_FRAME_UTIL_H
#define TORVANE_TEST_FRAME_UTIL_H

#include "MediaFrame.h"

namespace fwtest {

// A new FULL video frame (one reference, the handle's) whose time stamp is `seconds`.
inline ostravine::CPMediaFrame newFrame(long seconds = 0) {
	ostravine::CPMediaFrame frame(
	    new ostravine::MediaFrame(nullptr, 0, ostravine::MediaFrame::MEDIA_VIDEO, ostravine::MediaFrame::FULL));
	frame->pts.tv_sec = seconds;
	return frame;
}

}  // namespace fwtest

#endif
