// Per-frame and per-crossing costs of the batch store on a real disk (/tmp)
// and on tmpfs (/dev/shm). A crossing rewrites and syncs the state file.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "batch/batch_store.hpp"

namespace {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& base) {
        std::string tmpl = base + "/tallygate-bench-XXXXXX";
        if (mkdtemp(tmpl.data())) path = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string path;
};

std::unique_ptr<BatchStore> make_store(const ScratchDir& dir) {
    return std::make_unique<BatchStore>(dir.path + "/t.db", dir.path + "/s.json", "CC1",
                                        "ayam-potong", "20:00", 1000.0f, 30.0f, 0, 0,
                                        [](const std::string&) {});
}

const char* base_of(int64_t arg) {
    return arg == 0 ? "/tmp" : "/dev/shm";
}

// arg 0: /tmp, arg 1: /dev/shm
void BM_RecordAyamCrossing(benchmark::State& st) {
    ScratchDir dir(base_of(st.range(0)));
    if (dir.path.empty()) {
        st.SkipWithError("no scratch directory");
        return;
    }
    auto store = make_store(dir);
    int id = 1;
    for (auto _ : st) {
        benchmark::DoNotOptimize(store->record_ayam_crossing(id++));
        // Batches of 100: the id list a crossing scans and rewrites stays realistic.
        if (id % 100 == 0) {
            st.PauseTiming();
            store->reset();
            st.ResumeTiming();
        }
    }
    st.SetLabel(base_of(st.range(0)));
}
BENCHMARK(BM_RecordAyamCrossing)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Once per frame with an ayam detection.
void BM_PingActivity(benchmark::State& st) {
    ScratchDir dir("/tmp");
    auto store = make_store(dir);
    store->record_ayam_crossing(1);
    for (auto _ : st) store->ping_activity();
}
BENCHMARK(BM_PingActivity)->Unit(benchmark::kMicrosecond);

// Once per frame: one summary query plus the open count.
void BM_DisplayTotal(benchmark::State& st) {
    ScratchDir dir("/tmp");
    auto store = make_store(dir);
    for (int id = 1; id <= 5; ++id) store->record_ayam_crossing(id);
    store->reset();
    store->record_ayam_crossing(100);
    for (auto _ : st) benchmark::DoNotOptimize(store->display_total());
}
BENCHMARK(BM_DisplayTotal)->Unit(benchmark::kMicrosecond);

// A close that stores: one transaction with two statements and a file removal.
void BM_StoreBatch(benchmark::State& st) {
    ScratchDir dir(base_of(st.range(0)));
    if (dir.path.empty()) {
        st.SkipWithError("no scratch directory");
        return;
    }
    auto store = make_store(dir);
    int id = 1;
    for (auto _ : st) {
        st.PauseTiming();
        store->record_ayam_crossing(id++);
        st.ResumeTiming();
        store->reset();
    }
    st.SetLabel(base_of(st.range(0)));
}
BENCHMARK(BM_StoreBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
