// Wire protocol costs: building and framing a push and a routed envelope, and reading them back,
// each beside a plain copy of the same bytes in the same run. The ratio to the copy is the figure
// to compare across runs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/MarshalError.h"
#include "common/PackBuffer.h"
#include "common/Request.h"
#include "nimbra/internal/proto/PAPRouter.h"
#include "nimbra/internal/proto/PDLServiceMsgByUid2.h"

using namespace nimbra::protocol::service;

namespace {

// Every push benchmark, and the payload inside the router ones, starts from this one message with
// a 1024-byte body and two properties. Copy, encode and decode therefore work on the same bytes,
// and changing a field here moves all their figures together.
PDLServiceMsgByUid2 push() {
    PDLServiceMsgByUid2 m;
    m.svcType = 12;
    m.uid = 7;
    m.msg.assign(1024, 'p');
    m.suid = 7;
    m.seq = 42;
    m.props = {{PDLServiceMsgByUid2::kPropCrc, "3735928559"}, {PDLServiceMsgByUid2::kPropTraceId, "trace-0001"}};
    m.uid64 = 7;
    m.suid_new = 7;
    return m;
}

// The uri field names the type of the inner message, and inner must hold that message's marshalled
// fields without a frame header, because BM_Router_Decode unpacks the payload directly. Each
// header part is allocated before its fields are written.
PAPRouter router(const std::string& inner) {
    PAPRouter r;
    r.routeName = "svc-route";
    r.uri = PDLServiceMsgByUid2::kUri;
    r.payload = inner;
    r.headers.appUid.reset(new CAppUID());
    r.headers.appUid->appId = 259;
    r.headers.appUid->uid = 7;
    r.headers.clientInfo.reset(new CClientInfo());
    r.headers.clientInfo->clientIp = 0x0100007f;
    r.headers.clientInfo->clientPort = 4000;
    r.headers.clientInfo->clientText = "client";
    r.headers.extentProp.reset(new CExtentProp());
    r.headers.extentProp->props = {{CExtentProp::kTraceId, "trace-0001"},
                                   {CExtentProp::kAckRequested, "1"},
                                   {CExtentProp::kAckContext, "ack-context"}};
    return r;
}

// Returns a copy of the finished packet, since the builder and its storage end with this function.
// packetSize() covers the header as well as the body.
std::string frame(uint32_t uri, const TransCommonV3::Marshallable& m) {
    TransCommonV3::PackBuffer builder;
    builder.marshal(uri, m);
    builder.finish();
    return std::string(builder.data(), builder.packetSize());
}

// The baseline: copying the framed bytes into a reused buffer.
void copyBaseline(benchmark::State& state, const std::string& bytes) {
    // Sized before the loop, so the allocation is not part of the measured time.
    std::vector<char> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        // Nothing reads the copied bytes, so without these two calls the compiler could drop the
        // memcpy and the baseline would measure an empty loop.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// One builder serves all iterations, and reset() drops the previous packet before the next is
// marshalled. The size argument only feeds the throughput figure, so it has to be the framed size
// of the same m under the same uri.
void encode(benchmark::State& state, uint32_t uri, const TransCommonV3::Marshallable& m, std::size_t size) {
    TransCommonV3::PackBuffer builder;
    for (auto _ : state) {
        builder.reset();
        builder.marshal(uri, m);
        if (!builder.finish()) state.SkipWithError("finish failed");
        benchmark::DoNotOptimize(builder.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Push_Copy(benchmark::State& state) { copyBaseline(state, frame(PDLServiceMsgByUid2::kUri, push())); }

void BM_Push_EncodeFrame(benchmark::State& state) {
    const PDLServiceMsgByUid2 m = push();
    encode(state, PDLServiceMsgByUid2::kUri, m, frame(PDLServiceMsgByUid2::kUri, m).size());
}

// The message object is created and destroyed inside the loop, so its string and property
// allocations count towards the decode time.
void BM_Push_Decode(benchmark::State& state) {
    const std::string bytes = frame(PDLServiceMsgByUid2::kUri, push());
    for (auto _ : state) {
        TransCommonV3::Request request(bytes.data(), bytes.size());
        // The header is read first; request.up is then positioned for the message's own fields.
        if (!request.head()) state.SkipWithError("incomplete");
        PDLServiceMsgByUid2 m;
        m.unmarshal(request.up);
        benchmark::DoNotOptimize(m.msg.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Frames the push and cuts off the 10 header bytes, leaving only the marshalled fields. The uri
// goes into that header alone, so the 0 given here never reaches the payload.
std::string routerInner() { return frame(0, push()).substr(10); }

void BM_Router_Copy(benchmark::State& state) { copyBaseline(state, frame(PAPRouter::kUri, router(routerInner()))); }

// The envelope is built and framed once outside the loop to learn its size; only marshalling and
// framing are timed.
void BM_Router_EncodeFrame(benchmark::State& state) {
    const PAPRouter r = router(routerInner());
    encode(state, PAPRouter::kUri, r, frame(PAPRouter::kUri, r).size());
}

// Reads the envelope with its headers and then the inner push from the payload view.
void BM_Router_Decode(benchmark::State& state) {
    const std::string bytes = frame(PAPRouter::kUri, router(routerInner()));
    for (auto _ : state) {
        TransCommonV3::Request request(bytes.data(), bytes.size());
        if (!request.head()) state.SkipWithError("incomplete");
        PAPRouter r;
        try {
            r.unmarshal(request.up);
        } catch (const TransCommonV3::MarshalError& e) {
            // Leaves the loop, so no inner message is read from an envelope whose unmarshal threw.
            state.SkipWithError(e.what());
            break;
        }
        PDLServiceMsgByUid2 inner;
        // The payload has no frame header, so a plain Unpack starts at the first field, where a
        // Request would expect a header.
        TransCommonV3::Unpack payload(r.payloadData(), r.payloadSize());
        inner.unmarshal(payload);
        benchmark::DoNotOptimize(inner.msg.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

// Growing a packet from many small fields: 64 KiB of u32 pushes, against a copy of 64 KiB.
void BM_SmallFields_Copy(benchmark::State& state) { copyBaseline(state, std::string(65536, 'x')); }

// Makes 65536 / 4 = 16384 pushes of 4 bytes each, which matches the 65536 bytes of the copy
// baseline. The buffer is new in each iteration, so growing it from empty is part of the cost.
void BM_SmallFields_Push(benchmark::State& state) {
    for (auto _ : state) {
        TransCommonV3::PackBlockBuffer buffer;
        TransCommonV3::Pack pack(buffer);
        for (uint32_t i = 0; i < 65536 / 4; ++i) pack.push_uint32(i);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 65536));
}

}  // namespace

// The names carry meaning: RatioReporter pairs benchmarks by the text before the last underscore,
// so a new group needs its own _Copy entry to get a ratio.
BENCHMARK(BM_Push_Copy);
BENCHMARK(BM_Push_EncodeFrame);
BENCHMARK(BM_Push_Decode);
BENCHMARK(BM_Router_Copy);
BENCHMARK(BM_Router_EncodeFrame);
BENCHMARK(BM_Router_Decode);
BENCHMARK(BM_SmallFields_Copy);
BENCHMARK(BM_SmallFields_Push);

namespace {

// Prints, after the usual table, each library path's ratio to its copy baseline (the benchmark
// of the same group whose name ends in _Copy): library throughput / baseline throughput, so 1.0
// is as fast as copying the bytes.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Only collects times here; the ratios wait for Finalize(), when the baseline and the library
    // paths have all been reported.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // One time per benchmark: the median when repetitions are aggregated, else the run's own.
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type != Run::RT_Iteration && !median) continue;
            const std::string name = run.run_name.str();
            // Means that the name already has an entry, not that its time changed. With three
            // repetitions the first time is stored, the next two leave it alone, and the median
            // then overwrites it.
            bool replaced = false;
            for (auto& entry : m_times)
                if (entry.first == name) {
                    if (median) entry.second = run.GetAdjustedRealTime();
                    replaced = true;
                }
            if (!replaced) m_times.emplace_back(name, run.GetAdjustedRealTime());
        }
    }
    // Both sides process the same number of bytes, so the throughput ratio is the baseline time
    // divided by the library time. A copy of 50 ns beside an encode of 200 ns prints 0.25.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const auto& entry : m_times) {
            const std::string& name = entry.first;
            // BM_Push_EncodeFrame is cut to BM_Push, which gives the baseline BM_Push_Copy. A
            // baseline that was filtered out or failed has no entry, and then no ratio is printed.
            const std::size_t cut = name.rfind('_');
            if (cut == std::string::npos || name.compare(cut, std::string::npos, "_Copy") == 0) continue;
            const std::string baseline = name.substr(0, cut) + "_Copy";
            for (const auto& other : m_times)
                if (other.first == baseline && entry.second > 0)
                    GetOutputStream() << name << " ratio " << other.second / entry.second << " (baseline " << baseline
                                      << ")\n";
        }
    }

private:
    // A vector rather than a map, so the ratios come out in the order the benchmarks ran.
    std::vector<std::pair<std::string, double>> m_times;
};

}  // namespace

int main(int argc, char** argv) {
    // Initialize() removes the flags it knows from argv, so it has to run before the check for
    // unrecognized ones.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
