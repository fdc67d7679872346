// Analyzer64: the analyzer that runs its engine as a separate process.
//
// It picks the engine's launcher at construction, starts the engine process
// (fork and exec) when its thread starts or when the container restarts it,
// waits on a local stream socket for the engine's connection, and then talks
// to the engine over it: a hello answer, the INIT header and the CONFIG
// message on the first sendable frame, one FRAME message and one answer line
// per later frame, and the SHUTDOWN command when the analyzer ends. Answers
// become log records, a status, the "vca" web port and metadata on the
// result frames. An exchange that fails ends the engine (SIGTERM, then
// SIGKILL) and asks the container to take the analyzer out of service.
//
// Ownership: the analyzer owns the connection (`sock_`, taken over by
// `in_buf_` once connected), the read stream, its stop descriptor and its
// engine process, which it signals and reaps through a process descriptor.
// An engine that a launcher left running in the background (the launcher
// exited 0) is no child of the analyzer's: it is never signalled, and the
// SHUTDOWN command and the close of its connection end it.
// The socket file stays in the socket directory after the analyzer ends. The
// container owns the analyzer.
//
// Threads: `init`, `execute` (with the first `initSocket` and the frame
// loop), `processFrame`, `parseAnalyzerOutput` and `destroy` run on the
// analyzer's own thread; `resetConfig` (with a later `initSocket`) and
// `isReady` run on the container's thread; `stop` may come from any thread.
// `ready_` and `seq_` are atomic. A stop never touches the connection: it
// wakes the waits of both threads through the stop descriptor, and the
// engine is still read from (within the stop bound) and told to shut down.
// The analyzer's thread marks each frame it works on (`frameBusy_`), and a
// restart waits for that frame and keeps the next one from starting, so that
// a restart never changes what a frame still in work reads.
#ifndef OSTRAVINE_ANALYZER64_H
#define OSTRAVINE_ANALYZER64_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <istream>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/uio.h>
#include <vector>

#include <boost/format.hpp>

#include "Analyzer.h"
#include "OstravineApi.h"

namespace ostravine {

// Message templates of the engine socket (filled with boost::format).
OSTRAVINE_API extern const char* const k_init_hdr_tmpl;
OSTRAVINE_API extern const char* const k_cfg_hdr_tmpl;
OSTRAVINE_API extern const char* const k_frame_hdr_tmpl;
OSTRAVINE_API extern const char* const k_shutdown_tmpl;

// Appends to *out (borrowed) every maximal run of characters of `text` that
// holds none of the characters of `delim`; no empty words. Works in place:
// delimiter characters of `text` are overwritten.
OSTRAVINE_API void split(const char* text, const char* delim, std::vector<std::string>* out);

// Buffered reader of the engine connection (8192 bytes), owning its descriptor.
class EngineReadBuffer;

class OSTRAVINE_API Analyzer64 : public Analyzer {
public:
    // The Analyzer's arguments, passed on unchanged (texts by reference, copied);
    // the container gives an empty library path.
    Analyzer64(CompositeModule* parent, quex_category* cfg, const std::string& objId,
               const std::string& engineId, const std::string& name, MediaFrame::STREAM_NUM streamnum,
               unsigned minFps, unsigned maxFps, const std::string& plugin, unsigned version,
               const std::string& configuration, const std::string& changed,
               const std::string& schemaVer, const std::string& libraryPath);
    // Releases the connection; the engine process is ended by destroy, not here.
    ~Analyzer64() override;

    void execute() override;
    void init() override;
    // The shutdown exchange when a connection is open, the children's end,
    // the engine's end, state 0.
    void destroy() override;
    // Sets the stop flag and wakes the accept wait and the reads; the
    // connection itself is left alone.
    void stop() override;
    // False until the engine has connected; the frame (by reference) is not kept.
    bool isReady(CPMediaFrame& frame) override;
    // Runs the exchange for `in` (by reference, not kept); returns a new result
    // frame on every path, *status always 0.
    CPMediaFrame processFrame(CPMediaFrame& in, int* status) override;
    // The result frame (by reference) goes on; latency is counted from the fourth message.
    int32_t advance(CPMediaFrame& frame) override;
    // Drops the queued frames, waits (at most the stop bound) for the frame
    // in work, restarts the engine when none is recorded, then resets the
    // Analyzer counters. False when the frame in work did not end in time,
    // or when the analyzer is stopped: nothing is reset then.
    bool resetConfig() override;

    // Starts the engine process and waits for its connection; state 6 when
    // the connection cannot be set up, at once when the engine process fails
    // before it connects (it is reaped then, and its end logged). A launcher
    // that exits 0 is reaped too, and the wait goes on to its bound for the
    // engine it may have started in the background.
    void initSocket();
    // Ends the engine process (SIGTERM, then SIGKILL), reaps it, closes the
    // connection and asks the parent to remove this analyzer. A process
    // reaped already is neither waited for nor signalled.
    void killChild();
    // Releases the connection; every descriptor is closed once.
    void closeSocket();
    // Reads and handles one engine answer for `frame` (by reference; metadata
    // lands on it). False when the answer failed: the engine has then been
    // ended and the state is 5.
    bool parseAnalyzerOutput(CPMediaFrame& frame);

    boost::format frame_hdr_fmt_;
    std::string exec_;
    int sock_;
    EngineReadBuffer* in_buf_;
    std::istream* is_;
    int out_fd_;
    int32_t child_pid_;
    std::string send_buf_;
    std::atomic<bool> ready_;
    std::atomic<uint32_t> seq_;

private:
    // One answer; hello handling only when `hello` is set; each wait for the
    // engine lasts at most `waitMs`, and at most the stop bound once stopped.
    // False after a failure (then the engine is ended) or when the engine
    // did not answer within the stop bound.
    bool handleAnswer(CPMediaFrame& frame, bool hello, long waitMs);
    // The steps after the read; the parsed values are left for the caller to
    // release. False when the answer fails; may throw.
    bool answerSteps(CPMediaFrame& frame, bool hello, quex_json** answer, quex_json** objects, bool* pastStatus);
    // A new empty result frame for `in` (by reference): metadata, its stream, time stamp and status.
    CPMediaFrame makeResult(CPMediaFrame& in);
    // The hello part of an answer (pixel format, agreed size, INIT header).
    bool handleHello(quex_json* answer, CPMediaFrame& frame);
    // Reads one line into answerLine_; false (after the error line) when none came.
    bool readAnswerLine(long waitMs);
    void firstExchange(CPMediaFrame& in, CPMediaFrame& result);
    void frameExchange(CPMediaFrame& in, CPMediaFrame& result);
    // Writes a whole message to the engine (`pieces`, borrowed, are used
    // up). The message has the I/O bound, and once the analyzer is stopped
    // what is left of it has the stop bound. The bytes written, or -1 (errno
    // set) when none were; fewer than the message when the bound ran out or
    // the connection failed after a part.
    ssize_t sendPieces(struct iovec* pieces, int count);
    // The same for one text (borrowed).
    ssize_t sendText(const std::string& text);
    // Ends the engine and marks the analyzer BROKEN.
    void engineFailure();
    // The SHUTDOWN command on the open connection and the read of its answer.
    void shutdownExchange();
    // The socket set-up after the fork; the connected descriptor, or -1
    // (after the error line; none when a stop ended the wait).
    int listenAndAccept(const std::string& path);
    // Its steps: the listening socket at `path` (-1 after the error line),
    // and the check of a connection's peer user (false after the refusal).
    int openListener(const std::string& path);
    bool peerAllowed(int fd);
    // Raises the connection's send buffer; failures are logged only.
    void raiseSendBuffer(int fd);
    // Waits up to `ms` for the engine process to end; true when it has ended.
    bool waitChildExit(long ms);
    void signalChild(int signo);
    void reapChild();
    // One wait for the engine process (`flags` WNOHANG: without waiting);
    // true once it is gone: reaped now, *info (borrowed) telling how it
    // ended, or reaped elsewhere (info->si_pid 0). Its descriptor is then closed.
    bool reapEnded(int flags, siginfo_t* info);
    // "exit status N", "killed by signal N" or "exit status unknown".
    static std::string howEnded(const siginfo_t& info);

    // The engine process's descriptor (signals, exit), -1 when none.
    int child_pidfd_;
    // The engine process recorded in child_pid_ ended before the engine
    // connected and was reaped then; the record stays (a frozen analyzer is
    // not restarted, a connected one is not restarted either) but names no
    // process of ours any more.
    bool childReaped_;
    // Readable once the analyzer is stopped (an eventfd, never reset).
    int stopFd_;
    // What discovery chose, restored for every restarted engine.
    int32_t discoveredPixelFormat_;
    bool discoveredYv12_;
    // The picture agreed in the hello exchange; every FRAME sends exactly this.
    int agreedWidth_;
    int agreedHeight_;
    int agreedFrameSize_;
    // From the connection until the first exchange is over (hello, INIT
    // and CONFIG answers), whose reads have the start bound.
    bool connecting_;
    // The analyzer's thread is working on a frame / a restart is going on;
    // both under frameMutex_, changes signalled on frameDone_.
    std::mutex frameMutex_;
    std::condition_variable frameDone_;
    bool frameBusy_;
    bool restarting_;
    std::string answerLine_;
    // Rows of a padded picture gathered for sending.
    std::string frameRows_;
};

} // namespace ostravine

extern "C" {
// Test seam: opens the process descriptor of a started engine in place of
// pidfd_open; the descriptor, or -1 with errno set (the engine is then watched
// without one). Null restores the system call.
OSTRAVINE_API void torvane_test_engine_pidfd_open(int (*opener)(pid_t pid, unsigned flags));
// Test seam: reads the peer credentials of an accepted engine connection in
// place of getsockopt(SO_PEERCRED); 0, or -1 with errno set. Null restores
// the system call.
OSTRAVINE_API void torvane_test_peer_credentials(int (*reader)(int fd, struct ucred* peer));
}

#endif
