// Probes per second of a camera whose GPIO service lists many ports: the reply is read, the
// ports are taken up to the probe's bound and each entry is listed once.
#include <benchmark/benchmark.h>

#include <string>

#include "fixtures/fake_camera.h"
#include "pelmora/sensor_device.h"

using namespace sensor_test;

namespace {

void BM_ProbeGpioPorts(benchmark::State &state)
{
    quex_fixture::FakeCamera camera;
    camera.set_device_info(R"({"data":{"propertyList":{"ProdNbr":"P3245-LVE"}}})");
    std::string ports = R"({"Port":[)";
    for (int64_t i = 0; i < state.range(0); ++i) {
        ports += (i ? "," : "") + std::string(R"({"PortId":")") + std::to_string(i) +
                 R"(","SupportedModes":["DigitalInput","RelayOutput"]})";
    }
    ports += "]}";
    camera.set_gpio_ports(ports);
    Attrs attrs{{"host", camera.host()}, {"port", camera.port()}};
    for (auto _ : state) {
        char *error = nullptr;
        quex_discovery_item *item = axis_sensor_probe(attrs.get(), &error);
        if (error) {
            state.SkipWithError(error);
            __quex_free(error, __FILE__, __LINE__, __func__);
        }
        if (item) {
            __ao2_ref(item, -1, "bench", __FILE__, __LINE__, __func__);
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProbeGpioPorts)->Arg(4)->Arg(256)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
