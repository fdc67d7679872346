// Events per second from a legacy event line to an audit entry: line parsing, topic mapping,
// the subscription look-up and emission into the host's audit log. Each emitting case runs
// twice: with the stand-in's full recorder (recorder:1, what a test host keeps), and with a
// recorder that only counts (recorder:0), which leaves pelmora's own share.
#include <benchmark/benchmark.h>

#include <string>

#include "quex/audit.h"
#include "quex/device.h"
#include "pelmora/sensor_device.h"

using namespace sensor_test;

namespace {

// A device set up once per benchmark run, its connection long past the grace period.
struct BenchDevice {
    RefusingPort port;
    Attrs attrs{{"DEVIP", "127.0.0.1"},
                {"HTTP_PORT", port.port()},
                {"USEREVENTS", "[\"IO.3\",\"MotionDetection\"]"},
                {"ASSOCIATED_DEVICES", "[\"a1\",\"b2\"]"},
                {"DEVICETYPE", "CAMERA"},
                {"RECORDING_POLICY", "onevents"}};
    Device device;
    BenchDevice()
    {
        quex_set_realm("bench01", "bench");
        device.init(attrs, "bench01");
    }
    ~BenchDevice() { quex_set_realm("bench01", nullptr); }
};

// The recorder the case asks for, for the case's life.
struct Recorder {
    explicit Recorder(const benchmark::State &state) { quex_auditlog_recorder_count_only(state.range(0) == 0); }
    ~Recorder()
    {
        quex_auditlog_recorder_count_only(0);
        quex_auditlog_recorder_reset();
    }
};

// Port events: every one opens an incident and is pushed.
void BM_PortEventLine(benchmark::State &state)
{
    BenchDevice d;
    Recorder recorder(state);
    FixedClock clock(1000000);
    d.device.add_port_name("IO.3", "Door");
    for (auto _ : state) {
        process_event_text(d.device.get(), "Event: tns1:Device/tnsaxis:IO/Port;source=3;index=0");
        quex_clock_advance(1000);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PortEventLine)->ArgName("recorder")->Arg(1)->Arg(0);

// Motion events 3 s apart: continuations with a new incident every 15 s.
void BM_MotionEventLine(benchmark::State &state)
{
    BenchDevice d;
    Recorder recorder(state);
    FixedClock clock(1000000);
    for (auto _ : state) {
        process_event_text(d.device.get(), "Event: tns1:RuleEngine/CellMotion/Motion;source=0");
        quex_clock_advance(3000000);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MotionEventLine)->ArgName("recorder")->Arg(1)->Arg(0);

// Lines for a type the device does not subscribe: parsing and mapping only.
void BM_UnsubscribedEventLine(benchmark::State &state)
{
    BenchDevice d;
    for (auto _ : state) {
        process_event_text(d.device.get(), "Event: tns1:VideoSource/tnsaxis:Tampering;source=0");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UnsubscribedEventLine);

} // namespace

BENCHMARK_MAIN();
