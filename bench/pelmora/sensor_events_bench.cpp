// Events per second from a legacy event line to an audit entry: line parsing, topic mapping,
// the subscription look-up and emission into the host's audit recorder.
#include <benchmark/benchmark.h>

#include <string>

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

// Port events: every one opens an incident and is pushed.
void BM_PortEventLine(benchmark::State &state)
{
    BenchDevice d;
    FixedClock clock(1000000);
    d.device.add_port_name("IO.3", "Door");
    for (auto _ : state) {
        process_event_text(d.device.get(), "Event: tns1:Device/tnsaxis:IO/Port;source=3;index=0");
        quex_clock_advance(1000);
    }
    state.SetItemsProcessed(state.iterations());
    quex_auditlog_recorder_reset();
}
BENCHMARK(BM_PortEventLine);

// Motion events 3 s apart: continuations with a new incident every 15 s.
void BM_MotionEventLine(benchmark::State &state)
{
    BenchDevice d;
    FixedClock clock(1000000);
    for (auto _ : state) {
        process_event_text(d.device.get(), "Event: tns1:RuleEngine/CellMotion/Motion;source=0");
        quex_clock_advance(3000000);
    }
    state.SetItemsProcessed(state.iterations());
    quex_auditlog_recorder_reset();
}
BENCHMARK(BM_MotionEventLine);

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
